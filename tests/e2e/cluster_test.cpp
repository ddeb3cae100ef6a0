// The built fee-charge against real clusters from scripts/test-services start-cluster: a 3-node
// Galera cluster, a 3-node NATS cluster and Redis with a replica and three Sentinels. Several
// runs at once on different nodes, a database node killed, a Redis failover and a NATS node
// killed mid-run; after each, every company's money adds up and every company-day has one bill
// and one balance warning. Skipped when the clusters are not running.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/platform/private_redis.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

constexpr int kCompanies = 300;
constexpr int kWorkers = 4;
constexpr const char* kOpening = "1000.00";

std::map<std::string, std::string> ReadEnv(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

fs::path ClusterEnvPath() {
  if (const char* e = std::getenv("FEE_CLUSTER_ENV")) return e;
  if (const char* e = std::getenv("FEE_TEST_ENV")) return fs::path(e).parent_path() / "cluster.env";
  return fs::path(FEE_SOURCE_DIR) / ".fee-test" / "cluster.env";
}

// fee-charge in a working directory, stdout and stderr to files there.
class FeeChargeRun : public testsupport::RedirectedChild {
 public:
  FeeChargeRun(const fs::path& cwd, const std::vector<std::string>& args, const std::string& tag)
      : RedirectedChild(cwd.string(), Argv(args), tag) {}
  std::string Output() const { return Out() + Err(); }

 private:
  static std::vector<std::string> Argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testsupport::ToolPath("fee-charge")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

class ClusterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    env_ = new std::map<std::string, std::string>(ReadEnv(ClusterEnvPath()));
    if (env_->count("FEE_GALERA_PORTS") == 0) return;
    const testsupport::Services& s = testsupport::RequireServices();
    galera_ = Split(env_->at("FEE_GALERA_PORTS"));
    nats_ = Split(env_->at("FEE_NATS_CLUSTER_PORTS"));
    std::mt19937_64 rng(std::random_device{}());
    database_ = "fee_cluster_" + std::to_string(rng() % 1000000000);
    pool_ = new platform::sql::Pool(NodeOptions(0, ""));
    ASSERT_FALSE(pool_->Exec("CREATE DATABASE `" + database_ + "`").err);
    pool_->Configure(NodeOptions(0, database_));

    dir_ = new testsupport::TempDir();
    // One working directory per node, one that knows every node, one that knows only the
    // first NATS node (the others it learns from the cluster), and one on the third database
    // node that gives up on an answer after a second.
    for (int n = 0; n < 6; ++n) {
      const fs::path d = Dir(n);
      fs::create_directories(d / "conf");
      std::string mysql, nats;
      for (int k = 0; k < 3; ++k) {
        if ((n < 3 && k != n) || (n == 5 && k != 2)) continue;
        mysql += (mysql.empty() ? "" : ",") + std::string("127.0.0.1:") + galera_[k];
        if (n == 4 && k > 0) continue;
        nats += (nats.empty() ? "" : ",") + std::string("127.0.0.1:") + nats_[k];
      }
      std::ofstream(d / "conf" / "app.conf")
          << "appname = fee-alert\nHTTPPort = 8080\n"
          << "Redis_address = 127.0.0.1:1\nRedis_password = \nRedis_dbNum = 0\n"
          << "Redis_sentinels = 127.0.0.1:" << Split(env_->at("FEE_SENTINEL_PORTS"))[0]
          << ",127.0.0.1:" << Split(env_->at("FEE_SENTINEL_PORTS"))[1]
          << ",127.0.0.1:" << Split(env_->at("FEE_SENTINEL_PORTS"))[2] << "\n"
          << "Redis_master_name = " << env_->at("FEE_SENTINEL_MASTER") << "\n"
          << "MysqlServer_UrlPort = " << mysql << "\n"
          << "MysqlServer_Database = " << database_ << "\n"
          << "MysqlServer_Username = " << s.mysql_user << "\n"
          << "MysqlServer_Password = " << s.mysql_password << "\n"
          << "MysqlServer_MaxIdleConnections = " << kWorkers + 2 << "\n"
          << "MysqlServer_MaxOpenConnections = 0\n"
          << "MysqlServer_ReadTimeout = " << (n == 5 ? 1 : 10) << "\n"
          << "OutageWaitMinutes = 2\n"
          << "ChargeWorkers = " << kWorkers << "\n"
          << "NatsServer_Url = " << nats << "\n";
    }
    // The gateway listens on the third NATS node: every request crosses the cluster's routes.
    gateway_ = new testsupport::ChildProcess(
        {testsupport::ToolPath("wx-gateway-sim"), "--server", "127.0.0.1:" + nats_[2]});
    ASSERT_TRUE(gateway_->WaitStderr("ready", std::chrono::seconds(10)));

    FeeChargeRun schema(Dir(0), {"--dry-run"}, "schema");
    ASSERT_EQ(schema.Wait(), 0) << schema.Output();
    Seed();
    // A node still catching up (after an earlier suite's stall, say) would not know the database.
    WaitAllCaughtUp();
  }

  static void TearDownTestSuite() {
    delete gateway_;
    if (pool_ && !database_.empty()) {
      EXPECT_FALSE(pool_->Exec("DROP DATABASE IF EXISTS `" + database_ + "`").err);
    }
    delete pool_;
    delete dir_;
    delete env_;
  }

  void SetUp() override {
    if (galera_.empty()) GTEST_SKIP() << "no clusters (scripts/test-services start-cluster)";
  }

  static platform::sql::Options NodeOptions(int node, const std::string& db) {
    const testsupport::Services& s = testsupport::RequireServices();
    platform::sql::Options o;
    // Any node will do for the checks; the others follow it.
    platform::sql::SetHostList(o, "127.0.0.1:" + galera_[node] +
                                      ",127.0.0.1:" + galera_[(node + 1) % 3] +
                                      ",127.0.0.1:" + galera_[(node + 2) % 3]);
    o.user = s.mysql_user;
    o.password = s.mysql_password;
    o.database = db;
    o.max_idle = 1;
    return o;
  }

  // Until every node answers a read of the test's data that waits for what the cluster has
  // committed (at most a minute).
  static void WaitAllCaughtUp() {
    for (int node = 0; node < 3; ++node) {
      platform::sql::Options o = NodeOptions(node, database_);
      o.more_hosts.clear();
      platform::sql::Pool one(o);
      std::string last;
      bool caught_up = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!caught_up && std::chrono::steady_clock::now() < deadline) {
        const platform::sql::SqlError err = Causal(one, "SELECT COUNT(*) FROM company").err;
        caught_up = !err;
        if (err) {
          last = err.message();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      ASSERT_TRUE(caught_up) << "galera node " << node + 1 << ": " << last;
    }
  }

  static fs::path Dir(int n) { return dir_->path() / ("node" + std::to_string(n)); }

  // kCompanies companies with kOpening yuan, two administrators each, and one SMS and one phone
  // notice on each of the first ten days of November 2026.
  static void Seed() {
    auto exec = [](const std::string& sql) {
      auto r = pool_->Exec(sql);
      ASSERT_FALSE(r.err) << sql << ": " << r.err.message();
    };
    const std::string n = std::to_string(kCompanies);
    exec(
        "INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state) SELECT seq, 0, "
        "CONCAT('集群', seq), '', " +
        std::string(kOpening) + ", 1 FROM seq_1_to_" + n);
    exec(
        "INSERT INTO admin (ID, t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, "
        "t_phone, t_mail, t_wx, t__state) SELECT seq, '', (seq + 1) DIV 2, '', 0, '', '', "
        "CONCAT('管理', seq), '', '', CONCAT('oCluster', seq, '/x'), 1 FROM seq_1_to_" +
        std::to_string(2 * kCompanies));
    exec(
        "CREATE TABLE IF NOT EXISTS `warning_sand_202611` (`ID` integer AUTO_INCREMENT NOT NULL "
        "PRIMARY KEY, `t_pid` integer, `t_tp` integer, `t__ntype` integer, `t__notice` "
        "varchar(256), `t__remark` longtext, `create_time` datetime) ENGINE=InnoDB");
    for (int type : {1, 2}) {
      exec(
          "INSERT INTO warning_sand_202611 (t_pid, t_tp, t__ntype, t__notice, t__remark, "
          "create_time) SELECT c.seq, 1, " +
          std::to_string(type) +
          ", 'x', '', CONCAT('2026-11-', LPAD(d.seq, 2, '0'), ' 10:00:00') FROM seq_1_to_" + n +
          " c JOIN seq_1_to_10 d");
    }
  }

  // A read on one node that waits until the node has applied what the cluster committed before
  // it (a run on another node may have ended a moment ago).
  static platform::sql::QueryResult Causal(platform::sql::Pool& pool, const std::string& sql) {
    platform::sql::QueryResult r;
    const platform::sql::SqlError err = pool.Transaction([&](platform::sql::Tx& tx) {
      if (auto set = tx.Exec("SET SESSION wsrep_sync_wait = 1"); set.err) return set.err;
      r = tx.Query(sql);
      return r.err;
    });
    if (err && !r.err) r.err = err;
    return r;
  }

  static std::string Q(const std::string& sql) {
    auto r = Causal(*pool_, sql);
    EXPECT_FALSE(r.err) << sql << ": " << r.err.message();
    if (r.rows.empty() || r.rows[0].empty()) return "";
    const auto& cell = r.rows[0].begin()->second;
    return cell ? *cell : "NULL";
  }

  // The money invariant for every company, over every day charged so far.
  static void ExpectChargedOnce(int days) {
    const std::string total = std::to_string(kCompanies * days);
    EXPECT_EQ(Q("SELECT COUNT(*) FROM company_bill"), total);
    EXPECT_EQ(Q("SELECT COUNT(*) FROM (SELECT t_pid, LEFT(t_bill, 10) d FROM company_bill GROUP "
                "BY t_pid, d HAVING COUNT(*) > 1) x"),
              "0")
        << "a company-day billed twice";
    EXPECT_EQ(BalancesOff(), "0") << "a balance that is not the opening balance less its bills";
    EXPECT_EQ(Q("SELECT COUNT(*) FROM fee_alert_charge_day"), total);
    EXPECT_EQ(BillsByWarnings("<> 1"), "0")
        << "a charge without exactly one balance warning:\n"
        << Rows(
               "SELECT b.t_pid, b.t_bill, b.create_time, w.ID, w.t__ut, w.t__log FROM "
               "company_bill b LEFT JOIN warning w ON w.t_pid = b.t_pid AND w.t_tp = 1002 WHERE "
               "(SELECT COUNT(*) FROM warning x WHERE x.t_pid = b.t_pid AND x.t_tp = 1002 AND "
               "x.t__ut = b.create_time) <> 1 ORDER BY b.t_pid, b.create_time, w.ID");
  }

  // Companies whose balance is not the opening balance less their bills.
  static std::string BalancesOff() {
    return Q("SELECT COUNT(*) FROM company c WHERE c.t_money <> " + std::string(kOpening) +
             " - (SELECT COALESCE(SUM(b.t_charging), 0) FROM company_bill b WHERE b.t_pid = c.ID)");
  }
  // Bills whose count of balance warnings stamped with their moment satisfies `test`.
  static std::string BillsByWarnings(const std::string& test) {
    return Q(
        "SELECT COUNT(*) FROM company_bill b WHERE (SELECT COUNT(*) FROM warning w WHERE "
        "w.t_pid = b.t_pid AND w.t_tp = 1002 AND w.t__ut = b.create_time) " +
        test);
  }

  // Each row of a query on a line, for a failure's message.
  static std::string Rows(const std::string& sql) {
    auto r = Causal(*pool_, sql);
    if (r.err) return r.err.message();
    std::string out;
    for (const auto& row : r.rows) {
      for (const auto& [name, cell] : row) out += name + "=" + (cell ? *cell : "NULL") + " ";
      out += "\n";
    }
    return out;
  }

  static std::string Node(const std::string& what) {
    return env_->at("FEE_CLUSTER_DIR") + "/" + what;
  }
  static void Kill(const std::string& pidfile) {
    const pid_t pid = std::stoi(ReadFile(Node(pidfile)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  static void Services(const std::string& verb, const std::string& arg) {
    const std::string cmd = std::string(FEE_SOURCE_DIR) + "/scripts/test-services " + verb + " " +
                            arg + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  static std::map<std::string, std::string>* env_;
  static std::vector<std::string> galera_, nats_;
  static std::string database_;
  static platform::sql::Pool* pool_;
  static testsupport::TempDir* dir_;
  static testsupport::ChildProcess* gateway_;
};
std::map<std::string, std::string>* ClusterTest::env_ = nullptr;
std::vector<std::string> ClusterTest::galera_, ClusterTest::nats_;
std::string ClusterTest::database_;
platform::sql::Pool* ClusterTest::pool_ = nullptr;
testsupport::TempDir* ClusterTest::dir_ = nullptr;
testsupport::ChildProcess* ClusterTest::gateway_ = nullptr;

// Each node locks only its own copy of a company's row: without the database's key on company
// and day, two nodes both charged some companies twice. Three runs at once, one per node, three
// nights in a row: every run succeeds, every company is charged once a night.
TEST_F(ClusterTest, ThreeRunsOnThreeNodesChargeEachCompanyOncePerDay) {
  for (int day = 1; day <= 3; ++day) {
    const std::string date = "2026-11-0" + std::to_string(day);
    std::vector<std::unique_ptr<FeeChargeRun>> runs;
    for (int n = 0; n < 3; ++n) {
      runs.push_back(
          std::make_unique<FeeChargeRun>(Dir(n), std::vector<std::string>{"--date", date},
                                         "day" + std::to_string(day) + "-" + std::to_string(n)));
    }
    for (auto& r : runs) EXPECT_EQ(r->Wait(), 0) << date << "\n" << r->Output();
    ExpectChargedOnce(day);
  }
}

// The node a run is on dies: the run goes on through the other nodes of its list.
TEST_F(ClusterTest, ADatabaseNodeKilledMidRunIsLeftForTheNextOne) {
  const int days = std::stoi(Q("SELECT COUNT(DISTINCT t_day) FROM fee_alert_charge_day"));
  FeeChargeRun run(Dir(3), {"--date", "2026-11-04"}, "node-killed");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  Kill("g1.pid");
  const int status = run.Wait();
  // The checks go through the surviving nodes.
  pool_->Configure(NodeOptions(1, database_));
  // No company fails. A fan-out that could not read its administrators while the node went
  // leaves that warning not delivered (exit 1); the day's next run delivers it.
  if (status != 0) {
    EXPECT_EQ(status, 1) << run.Output();
    EXPECT_NE(run.Output().find(", failed 0, "), std::string::npos) << run.Output();
    FeeChargeRun again(Dir(3), {"--date", "2026-11-04"}, "node-killed-again");
    EXPECT_EQ(again.Wait(), 0) << again.Output();
  }
  ExpectChargedOnce(days + 1);
  Services("restart-galera", "1");
}

// The Redis master dies mid-run and Sentinel promotes the replica. No company copy may keep an
// old balance: a copy the run could neither refresh nor delete makes the run fail (exit 1),
// and the next run deletes it.
TEST_F(ClusterTest, RedisFailoverLeavesNoCopyWithAnOldBalance) {
  const int days = std::stoi(Q("SELECT COUNT(DISTINCT t_day) FROM fee_alert_charge_day"));
  const std::string old_master = env_->at("FEE_REDIS_MASTER_PORT");
  platform::cache::Settings sentinel;
  for (const auto& p : Split(env_->at("FEE_SENTINEL_PORTS"))) {
    sentinel.sentinels.push_back("127.0.0.1:" + p);
  }
  sentinel.master_name = env_->at("FEE_SENTINEL_MASTER");
  auto [before, before_err] = platform::cache::MasterAddress(sentinel, std::chrono::seconds(2));
  ASSERT_FALSE(before_err) << before_err.message();

  FeeChargeRun run(Dir(3), {"--date", "2026-11-05"}, "failover");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string master_pidfile =
      before == "127.0.0.1:" + old_master ? "redis-master.pid" : "redis-replica.pid";
  Kill(master_pidfile);
  const int status = run.Wait();
  // Copies the run could neither refresh nor delete (Redis had no master for a while) are
  // named in the errors file and fail the run; no other copy may lie.
  std::set<int64_t> named;
  if (status != 0) {
    EXPECT_EQ(status, 1) << run.Output();
    const std::string errors = ReadFile(Dir(3) / "logs" / "logxE" / "logx.log");
    const auto at = errors.rfind("未删除:");
    ASSERT_NE(at, std::string::npos) << errors;
    std::stringstream ids(errors.substr(at, errors.find('\n', at) - at));
    std::string word;
    while (ids >> word) {
      word.erase(std::remove_if(word.begin(), word.end(), [](char c) { return !std::isdigit(c); }),
                 word.end());
      if (!word.empty()) named.insert(std::stoll(word));
    }
  }
  // Once the failover is done, a run of the same day deletes what is left.
  std::string after;
  for (int i = 0; i < 100; ++i) {
    auto [a, err] = platform::cache::MasterAddress(sentinel, std::chrono::seconds(2));
    if (!err && a != before) {
      after = a;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(after.empty()) << "no failover";
  FeeChargeRun again(Dir(3), {"--date", "2026-11-05"}, "failover-again");
  EXPECT_EQ(again.Wait(), 0) << again.Output();
  ExpectChargedOnce(days + 1);

  testsupport::RedisProbe redis("127.0.0.1", std::stoi(after.substr(after.rfind(':') + 1)));
  int copies = 0;
  for (int id = 1; id <= kCompanies; ++id) {
    const std::string copy = redis.Command({"GET", "redis_Company:" + std::to_string(id)});
    if (copy == "(nil)" || named.count(id)) continue;
    ++copies;
    const double cached = nlohmann::json::parse(copy).at("T_money").get<double>();
    const double stored =
        std::stod(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(id)));
    EXPECT_NEAR(cached, stored, 0.005) << "company " << id << " copy " << copy;
  }
  EXPECT_GT(copies, 0);
  Services("restart-redis", master_pidfile == "redis-master.pid" ? "master" : "replica");
}

// The NATS node a run is on dies: the client moves to another node of the cluster and the
// requests go on; a request in flight may time out and be sent again.
TEST_F(ClusterTest, ANatsNodeKilledMidRunLosesNoWarning) {
  const int days = std::stoi(Q("SELECT COUNT(DISTINCT t_day) FROM fee_alert_charge_day"));
  FeeChargeRun run(Dir(4), {"--date", "2026-11-06"}, "nats-killed");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Kill("n1.pid");
  EXPECT_EQ(run.Wait(), 0) << run.Output();
  ExpectChargedOnce(days + 1);
  Services("restart-nats", "1");
}

// The database node a run is on stops answering for a few seconds at a time (within the
// cluster's suspect time-out), and the run gives up on an answer after one second: statements
// it tries again may meet the first ones still on their way to commit. No warning may be stored
// twice (before the warning had its key, 3 of 7 such runs left a charge without exactly one),
// and the money still adds up. Warnings the run could not deliver are reported (exit 1) and
// left for a later run.
TEST_F(ClusterTest, ADatabaseNodeThatStallsStoresNoWarningTwice) {
  const int days = std::stoi(Q("SELECT COUNT(DISTINCT t_day) FROM fee_alert_charge_day"));
  FeeChargeRun run(Dir(5), {"--date", "2026-11-07"}, "stalled");
  const pid_t g3 = std::stoi(ReadFile(Node("g3.pid")));
  for (int k = 0; k < 6; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_EQ(::kill(g3, SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(::kill(g3, SIGCONT), 0);
  }
  const int status = run.Wait();
  WaitAllCaughtUp();  // the stalled node, for what comes after
  if (status == 0) {
    ExpectChargedOnce(days + 1);
    return;
  }
  EXPECT_EQ(status, 1) << run.Output();
  EXPECT_NE(run.Output().find(", failed 0, "), std::string::npos) << run.Output();
  EXPECT_EQ(Q("SELECT COUNT(*) FROM company_bill"), std::to_string(kCompanies * (days + 1)));
  EXPECT_EQ(BalancesOff(), "0");
  EXPECT_EQ(BillsByWarnings("> 1"), "0") << "a balance warning stored twice";
}

}  // namespace
