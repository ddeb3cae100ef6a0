// The built fee-charge binary in a temporary working directory, against the real MariaDB and
// Redis and a private nats-server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "models/Warning/NoticeKinds.h"
#include "platform/base/local_time.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

using testsupport::FreePort;

using testsupport::ReadFile;

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

class Process : public testsupport::RedirectedChild {
 public:
  Process(const fs::path& cwd, const std::vector<std::string>& argv, const std::string& tag)
      : RedirectedChild(cwd.string(), argv, tag) {}
};

std::string FeeCharge() { return testsupport::ToolPath("fee-charge"); }

struct Result {
  int status;
  std::string out, err;
};

class FeeCharge_E2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    const testsupport::Services& s = testsupport::RequireServices();
    nats_port_ = FreePort();
    nats_ = testsupport::StartNatsServer(nats_port_).release();
    db_ = new testsupport::TestDatabase();
    dir_ = new testsupport::TempDir();
    fs::create_directories(dir_->path() / "conf");
    std::ofstream(dir_->path() / "conf" / "app.conf")
        << "appname = fee-alert\n"
        << "HTTPPort = 8080\n"
        << "Redis_address = " << s.redis_hostport() << "\n"
        << "Redis_password = \n"
        << "Redis_dbNum = 0\n"
        << "MysqlServer_UrlPort = " << s.mysql_hostport() << "\n"
        << "MysqlServer_Database = " << db_->name() << "\n"
        << "MysqlServer_Username = " << s.mysql_user << "\n"
        << "MysqlServer_Password = " << s.mysql_password << "\n"
        << "MysqlServer_MaxIdleConnections = 2\n"
        << "MysqlServer_MaxOpenConnections = 10\n"
        << "NatsServer_Url = 127.0.0.1:" << nats_port_ << "\n";
    // The first start creates the schema; on an empty database there is nothing to charge.
    Process p(dir_->path(), {FeeCharge(), "--dry-run"}, "schema");
    ASSERT_EQ(p.Wait(), 0) << p.Err();
    ASSERT_NE(p.Out().find("listed 0, would charge 0"), std::string::npos) << p.Out();
  }
  static void TearDownTestSuite() {
    delete db_;
    delete dir_;
    delete nats_;
    nats_ = nullptr;
  }

  void SetUp() override {
    testsupport::ClearChargeTables(*db_);
    db_->Exec("DROP TABLE IF EXISTS warning_sand_202402");
    static std::mt19937_64 rng(std::random_device{}());
    next_id_ = 200000000 + static_cast<int64_t>(rng() % 1000000000);
  }

  Result Run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FeeCharge()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(dir_->path(), argv, "run");
    const int status = p.Wait();
    return {status, p.Out(), p.Err()};
  }

  // A company with sms and phone notices on 29 February 2024.
  int64_t Seed(const std::string& money, int sms, int phone) {
    const int64_t id = next_id_ += 10;
    db_->Exec("INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state) VALUES (" +
              std::to_string(id) + ", 0, 'E2E公司', '', " + money + ", 1)");
    db_->Exec(
        "CREATE TABLE IF NOT EXISTS `warning_sand_202402` (`ID` integer AUTO_INCREMENT NOT NULL "
        "PRIMARY KEY, `t_pid` integer, `t_tp` integer, `t__ntype` integer, `t__notice` "
        "varchar(256), `t__remark` longtext, `create_time` datetime) ENGINE=InnoDB;");
    testsupport::InsertNotices(*db_, "warning_sand_202402", id, 1, sms, "2024-02-29 10:00:00");
    testsupport::InsertNotices(*db_, "warning_sand_202402", id, 2, phone, "2024-02-29 10:00:00");
    return id;
  }

  std::string Q(const std::string& sql) { return db_->Scalar(sql); }
  std::string Bills(int64_t id) {
    return Q("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + std::to_string(id));
  }

  static testsupport::TestDatabase* db_;
  static testsupport::TempDir* dir_;
  static int nats_port_;
  static testsupport::Child* nats_;
  int64_t next_id_ = 0;
};
testsupport::TestDatabase* FeeCharge_E2E::db_ = nullptr;
testsupport::TempDir* FeeCharge_E2E::dir_ = nullptr;
int FeeCharge_E2E::nats_port_ = 0;
testsupport::Child* FeeCharge_E2E::nats_ = nullptr;

TEST_F(FeeCharge_E2E, DateChargesThatDayOnce) {
  const int64_t id = Seed("12", 1, 1);

  const Result first = Run({"--date", "2024-02-29"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("\n==============定时 通知扣费================\n"), std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("listed 1, charged 1, already charged 0, nothing to charge 0, failed "
                           "0, warnings sent 1, not sent 0, total 0.27\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "11.73");
  EXPECT_EQ(Q("SELECT t_bill FROM company_bill WHERE t_pid = " + std::to_string(id)),
            "2024-02-29通知计费(天)，短信条数:1条,电话条数:1条");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM warning WHERE t_tp = 1002 AND t_pid = " + std::to_string(id)),
            "1");
  const std::string log = ReadFile(dir_->path() / "logs" / "logx" / "logx.log");
  EXPECT_NE(log.find("TABLE_name: [warning_sand_202402]"), std::string::npos);
  EXPECT_NE(log.find("FeeAlertStatus summary: [day 2024-02-29 listed 1 charged 1 "),
            std::string::npos);

  const Result again = Run({"--date=2024-02-29"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("charged 0, already charged 1"), std::string::npos) << again.out;
  EXPECT_EQ(Bills(id), "1");
  EXPECT_EQ(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "11.73");
}

TEST_F(FeeCharge_E2E, DryRunPrintsTheChargeAndWritesNothing) {
  const int64_t id = Seed("10.2", 3, 0);

  const Result r = Run({"--dry-run", "--date", "2024-02-29"});

  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("dry run"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("0.36"), std::string::npos) << r.out;  // the charge as money
  EXPECT_NE(r.out.find("would charge 1,"), std::string::npos) << r.out;
  // The table: a column per notice kind, the company's counts in them.
  std::vector<std::string> head = {"id", "company"};
  std::vector<std::string> row = {std::to_string(id), "E2E公司"};
  const models::DayCounts seeded{.sms = 3};
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    head.push_back(k.name);
    row.push_back(std::to_string(seeded.*k.count));
  }
  const std::vector<std::string> words = Words(r.out);
  EXPECT_NE(std::search(words.begin(), words.end(), head.begin(), head.end()), words.end())
      << r.out;
  EXPECT_NE(std::search(words.begin(), words.end(), row.begin(), row.end()), words.end()) << r.out;
  EXPECT_EQ(Bills(id), "0");
  EXPECT_EQ(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "10.20");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM warning"), "0");
}

TEST_F(FeeCharge_E2E, BadCommandLinesExitTwoWithAMessage) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--date", "2024-02-30"}, "bad --date \"2024-02-30\""},
      {{"--date", "2024-13-01"}, "bad --date"},
      {{"--date=yesterday"}, "bad --date \"yesterday\""},
      {{"--date", "2024-2-1"}, "bad --date"},
      {{"--date"}, "--date needs a value"},
      {{"--force"}, "unknown option \"--force\""},
  };
  const int64_t id = Seed("12", 1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Bills(id), "0");

  const Result help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--date YYYY-MM-DD"), std::string::npos) << help.out;
}

// Two instances over the same day: each company still gets exactly one bill.
TEST_F(FeeCharge_E2E, TwoProcessesAtOnceChargeEachCompanyOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Seed("20", 1 + i, i));

  Process p1(dir_->path(), {FeeCharge(), "--date", "2024-02-29"}, "p1");
  Process p2(dir_->path(), {FeeCharge(), "--date", "2024-02-29"}, "p2");
  ASSERT_EQ(p1.Wait(), 0) << p1.Err();
  ASSERT_EQ(p2.Wait(), 0) << p2.Err();

  for (int64_t id : ids) EXPECT_EQ(Bills(id), "1") << id;
  EXPECT_EQ(Q("SELECT COUNT(*) FROM warning WHERE t_tp = 1002"), "6");
  EXPECT_EQ(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(ids[0])), "19.88");
  // Between them the two runs charged every company once.
  auto charged = [](const std::string& out) {
    const size_t at = out.find(", charged ");
    return at == std::string::npos ? -1 : std::stoi(out.substr(at + 10));
  };
  EXPECT_EQ(charged(p1.Out()) + charged(p2.Out()), 6) << p1.Out() << p2.Out();
}

// Each server unreachable at start: exit 3 before the run, nothing charged.
TEST_F(FeeCharge_E2E, UnreachableServerAtStartExitsThree) {
  const testsupport::Services& s = testsupport::RequireServices();
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  const struct {
    const char* server;
    std::string redis, mysql, nats;
    const char* message;
  } cases[] = {
      {"mysql", s.redis_hostport(), dead, "127.0.0.1:" + std::to_string(nats_port_),
       "register db Ping `default`"},
      {"redis", dead, s.mysql_hostport(), "127.0.0.1:" + std::to_string(nats_port_),
       "failed to init redis"},
      {"nats", s.redis_hostport(), s.mysql_hostport(), dead, ""},
  };
  const int64_t id = Seed("12", 1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    testsupport::TempDir dir;
    fs::create_directories(dir.path() / "conf");
    std::ofstream(dir.path() / "conf" / "app.conf")
        << "Redis_address = " << c.redis << "\n"
        << "MysqlServer_UrlPort = " << c.mysql << "\nMysqlServer_Database = " << db_->name()
        << "\nMysqlServer_Username = " << s.mysql_user
        << "\nMysqlServer_Password = " << s.mysql_password << "\n"
        << "NatsServer_Url = " << c.nats << "\n";
    Process p(dir.path(), {FeeCharge(), "--date", "2024-02-29"}, "down");
    EXPECT_EQ(p.Wait(), 3) << p.Err();
    EXPECT_NE((p.Out() + p.Err()).find(c.message), std::string::npos) << p.Out() << p.Err();
    EXPECT_EQ(p.Out().find("定时 通知扣费"), std::string::npos) << p.Out();
  }
  EXPECT_EQ(Bills(id), "0");
}

// A database that answers but refuses the login is a configuration problem: exit 2.
TEST_F(FeeCharge_E2E, RefusedDatabaseLoginExitsTwo) {
  const testsupport::Services& s = testsupport::RequireServices();
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "app.conf")
      << "Redis_address = " << s.redis_hostport() << "\n"
      << "MysqlServer_UrlPort = " << s.mysql_hostport()
      << "\nMysqlServer_Database = " << db_->name() << "\nMysqlServer_Username = " << s.mysql_user
      << "\nMysqlServer_Password = wrong-" << s.mysql_password << "\n"
      << "NatsServer_Url = 127.0.0.1:" << nats_port_ << "\n";
  Process p(dir.path(), {FeeCharge(), "--date", "2024-02-29"}, "login");
  EXPECT_EQ(p.Wait(), 2) << p.Err();
  EXPECT_NE(p.Err().find("1045"), std::string::npos) << p.Err();
}

// The table's balances are the row's cents, before as after: not the single-precision value
// (1000000.07 is 1000000.0625 in single precision).
TEST_F(FeeCharge_E2E, TableShowsBothBalancesExactly) {
  const int64_t id = Seed("1000000.07", 1, 0);
  const Result r = Run({"--date", "2024-02-29"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Q("SELECT t_money FROM company WHERE ID = " + std::to_string(id)), "999999.95");
  EXPECT_NE(r.out.find("1000000.07"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("999999.95"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("1000000.06"), std::string::npos) << r.out;
}

// No configuration file, or one of our own integer settings that is not an integer: exit 2
// before any server is tried.
TEST_F(FeeCharge_E2E, ConfigurationErrorsExitTwo) {
  const struct {
    const char* conf;  // nullptr: no conf/app.conf at all
    const char* message;
  } cases[] = {
      {nullptr, "no conf/app.conf"},
      {"ChargeWorkers = abc\n", "ChargeWorkers = abc: not an integer"},
      {"MysqlServer_ReadTimeout = 5s\n", "MysqlServer_ReadTimeout = 5s: not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testsupport::TempDir dir;
    if (c.conf) {
      fs::create_directories(dir.path() / "conf");
      std::ofstream(dir.path() / "conf" / "app.conf") << c.conf;
    }
    Process p(dir.path(), {FeeCharge(), "--date", "2024-02-29"}, "conf");
    EXPECT_EQ(p.Wait(), 2) << p.Err();
    EXPECT_NE(p.Err().find(c.message), std::string::npos) << p.Err();
  }
}

// A day that is not over yet is refused before anything is read or written.
TEST_F(FeeCharge_E2E, DateNotOverYetIsRefused) {
  const int64_t id = Seed("12", 1, 0);
  auto day = [](int offset_days) {
    const std::tm tm = platform::LocalTm(std::time(nullptr) + offset_days * 86400);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  for (const std::string& d : {day(0), day(1), std::string("2999-01-01")}) {
    SCOPED_TRACE(d);
    const Result r = Run({"--date", d});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is not over yet"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(Bills(id), "0");
}

// Exit 1 when the run ended but not everything went well; the summary says why.
TEST_F(FeeCharge_E2E, PartialRunsExitOne) {
  const int64_t id = Seed("12", 1, 0);
  db_->Exec(
      "CREATE TRIGGER refuse_bill BEFORE INSERT ON company_bill FOR EACH ROW IF NEW.t_pid "
      "= " +
      std::to_string(id) +
      " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'bill refused'; END IF");
  const Result failed = Run({"--date", "2024-02-29"});
  db_->Exec("DROP TRIGGER refuse_bill");
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find(", failed 1,"), std::string::npos) << failed.out;
  EXPECT_NE(failed.out.find("bill refused"), std::string::npos) << failed.out;
  EXPECT_EQ(Bills(id), "0");

  db_->Exec(
      "CREATE TRIGGER refuse_warning BEFORE INSERT ON warning FOR EACH ROW SIGNAL "
      "SQLSTATE '45000' SET MESSAGE_TEXT = 'warning refused'");
  const Result unwarned = Run({"--date", "2024-02-29"});
  db_->Exec("DROP TRIGGER refuse_warning");
  EXPECT_EQ(unwarned.status, 1) << unwarned.err;
  EXPECT_NE(unwarned.out.find("charged, WARNING NOT SENT"), std::string::npos) << unwarned.out;
  EXPECT_NE(unwarned.out.find("warnings sent 0, not sent 1"), std::string::npos) << unwarned.out;
  EXPECT_EQ(Bills(id), "1");
}

}  // namespace
