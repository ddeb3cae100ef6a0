// The built programs as an operator runs them: READY=1 on the service manager's socket,
// --check-config with good and broken configurations, fee-charge's JSON summary and metrics
// file against the run.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "models/Warning/NoticeKinds.h"
#include "platform/base/local_time.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunProgram;

// A Redis database number that only the checks use: they must add no key to it.
constexpr int kCheckRedisDb = 13;

std::string FeeAlert() { return (testsupport::BinaryDir() / "src" / "fee-alert").string(); }
std::string FeeCharge() { return testsupport::ToolPath("fee-charge"); }

struct Conf {
  std::string mysql_password;
  std::string nats;
  std::string metrics_addr;
  int http_port = 0;
  int redis_db = 0;
  std::string drop;   // a key whose line is left out
  std::string extra;  // lines at the end (a repeated key takes the later value)
};

void WriteConf(const fs::path& dir, const std::string& db, const Conf& c) {
  const testsupport::Services& s = testsupport::RequireServices();
  fs::create_directories(dir / "conf");
  std::ostringstream text;
  text << "appname = svc\nHTTPPort = " << c.http_port << "\n"
       << "Redis_address = " << s.redis_hostport() << "\nRedis_password =\n"
       << "Redis_dbNum = " << c.redis_db << "\n"
       << "MysqlServer_UrlPort = " << s.mysql_hostport() << "\n"
       << "MysqlServer_Database = " << db << "\n"
       << "MysqlServer_Username = " << s.mysql_user
       << "\n"
       // The password through the environment, as the package's unit gives it.
       << "MysqlServer_Password = ${FEE_E2E_MYSQL_PASSWORD}\n"
       << "MysqlServer_MaxIdleConnections = 2\nMysqlServer_MaxOpenConnections = 4\n"
       << "NatsServer_Url = " << c.nats << "\n"
       << "MetricsAddr = " << c.metrics_addr << "\n";
  std::ofstream out(dir / "conf" / "app.conf");
  std::istringstream lines(text.str());
  for (std::string line; std::getline(lines, line);) {
    if (c.drop.empty() || line.rfind(c.drop + " =", 0) != 0) out << line << "\n";
  }
  out << c.extra;
  setenv("FEE_E2E_MYSQL_PASSWORD", c.mysql_password.c_str(), 1);
}

long long RedisKeys(int db) {
  const testsupport::Services& s = testsupport::RequireServices();
  redisContext* c = redisConnect(s.redis_host.c_str(), s.redis_port);
  long long n = -1;
  if (c && !c->err) {
    freeReplyObject(redisCommand(c, "SELECT %d", db));
    auto* r = static_cast<redisReply*>(redisCommand(c, "DBSIZE"));
    if (r && r->type == REDIS_REPLY_INTEGER) n = r->integer;
    if (r) freeReplyObject(r);
  }
  if (c) redisFree(c);
  return n;
}

class OpsE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    testsupport::RequireServices();
    nats_ = new testsupport::PrivateNatsServer();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }
  Conf Good() const {
    Conf c;
    c.mysql_password = testsupport::RequireServices().mysql_password;
    c.nats = nats_->hostport();
    return c;
  }
  static testsupport::PrivateNatsServer* nats_;
};
testsupport::PrivateNatsServer* OpsE2E::nats_ = nullptr;

TEST_F(OpsE2E, CheckConfigSaysOkOrNamesWhatFails) {
  const int closed_port = testsupport::FreePort();
  const struct {
    const char* name;
    void (*broken)(Conf&, int);
    int status;
    std::vector<std::string> lines;  // parts of the report, in order
  } cases[] = {
      {"good",
       [](Conf&, int) {},
       0,
       {"settings:", "Redis_password", "(empty)", "MysqlServer_Password", "(set)",
        "environment FEE_E2E_MYSQL_PASSWORD", "mysql ", "OK", "redis ", "OK", "nats nats://", "OK",
        "CREATE on ", "OK", "result: OK"}},
      {"wrong password",
       [](Conf& c, int) { c.mysql_password = "not-the-password"; },
       1,
       {"mysql ", "FAILED: Error 1045", "result: FAILED (1 problem)"}},
      {"NATS down",
       [](Conf& c, int port) { c.nats = "127.0.0.1:" + std::to_string(port); },
       1,
       {"nats nats://127.0.0.1:", "FAILED: ", "result: FAILED (1 problem)"}},
  };
  for (const std::string& program : {FeeAlert(), FeeCharge()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ", " + c.name);
      testsupport::TestDatabase db;
      testsupport::TempDir dir;
      Conf conf = Good();
      conf.redis_db = kCheckRedisDb;
      c.broken(conf, closed_port);
      WriteConf(dir.path(), db.name(), conf);
      const long long keys_before = RedisKeys(kCheckRedisDb);
      ASSERT_GE(keys_before, 0);

      const auto r = RunProgram({program, "--check-config"}, dir.path().string());
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      size_t at = 0;
      for (const std::string& part : c.lines) {
        const size_t found = r.out.find(part, at);
        ASSERT_NE(found, std::string::npos) << "\"" << part << "\" after " << at << " in\n"
                                            << r.out;
        at = found + part.size();
      }
      // The password's value never shows; nothing is created.
      EXPECT_EQ(r.out.find(testsupport::RequireServices().mysql_password), std::string::npos);
      EXPECT_FALSE(fs::exists(dir.path() / "logs"));
      EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                          "DATABASE()"),
                "0");
      EXPECT_EQ(RedisKeys(kCheckRedisDb), keys_before);
    }
  }
}

// True when every part is found in text, each after the one before.
testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) {
      return testing::AssertionFailure() << "\"" << part << "\" after " << at << " in\n" << text;
    }
    at = found + part.size();
  }
  return testing::AssertionSuccess();
}

// What the service cannot work with fails the check, one line each: a required setting
// missing or empty, an integer that is not one, log files it could not write.
TEST_F(OpsE2E, CheckConfigFailsOnSettingsAndLogFilesTheServiceCannotUse) {
  const struct {
    const char* name;
    std::string drop;
    std::string extra;
    void (*files)(const fs::path& dir);
    std::vector<std::string> lines;
  } cases[] = {
      {"database missing",
       "MysqlServer_Database",
       "",
       nullptr,
       {"MysqlServer_Database", "\"\"", "not set (required)", "MysqlServer_Database",
        "FAILED: missing, but required", "log files:", "result: FAILED ("}},
      {"database empty",
       "",
       "MysqlServer_Database =\n",
       nullptr,
       {"MysqlServer_Database", "FAILED: empty, but required", "result: FAILED ("}},
      {"port not a number",
       "",
       "HTTPPort = eighty\n",
       nullptr,
       {"HTTPPort", "FAILED: not an integer: \"eighty\" in [default]",
        "result: FAILED (1 problem)"}},
      {"port out of range",
       "",
       "HTTPPort = 70000\n",
       nullptr,
       {"HTTPPort", "FAILED: not a port number (0 to 65535): 70000", "result: FAILED (1 problem)"}},
      {"logs is a file",
       "",
       "",
       [](const fs::path& dir) { std::ofstream(dir / "logs") << "not a directory\n"; },
       {"log files:", "logs/logx/logx.log", "FAILED: logs is not a directory",
        "logs/logxE/logx.log", "FAILED: logs is not a directory", "result: FAILED (2 problems)"}},
      {"log file is a link",
       "",
       "",
       [](const fs::path& dir) {
         fs::create_directories(dir / "logs" / "logx");
         std::ofstream(dir / "elsewhere") << "x\n";
         fs::create_symlink(dir / "elsewhere", dir / "logs" / "logx" / "logx.log");
       },
       {"logs/logx/logx.log", "FAILED: a symbolic link, which the service does not follow",
        "logs/logxE/logx.log", "OK", "result: FAILED (1 problem)"}},
      {"logs not writable",
       "",
       "",
       [](const fs::path& dir) {
         fs::create_directories(dir / "logs");
         fs::permissions(dir / "logs", fs::perms::owner_read | fs::perms::owner_exec);
       },
       {"logs/logx/logx.log", "FAILED: logs is not writable: Permission denied",
        "result: FAILED (2 problems)"}},
  };
  for (const std::string& program : {FeeAlert(), FeeCharge()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ", " + c.name);
      if (std::string(c.name) == "logs not writable" && ::geteuid() == 0) continue;  // root may
      testsupport::TestDatabase db;
      testsupport::TempDir dir;
      Conf conf = Good();
      conf.redis_db = kCheckRedisDb;
      conf.drop = c.drop;
      conf.extra = c.extra;
      WriteConf(dir.path(), db.name(), conf);
      if (c.files) c.files(dir.path());
      const auto r = RunProgram({program, "--check-config"}, dir.path().string());
      if (fs::exists(dir.path() / "logs")) {
        fs::permissions(dir.path() / "logs", fs::perms::owner_all, fs::perm_options::add);
      }
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(InOrder(r.out, c.lines));
      EXPECT_FALSE(fs::exists(dir.path() / "logs" / "logxE"));
    }
  }
}

// Passwords inside addresses show as set or empty too: Redis' redis://password@host, NATS'
// user:password@host and token@host, in a list of several.
TEST_F(OpsE2E, CheckConfigShowsNoPasswordOfAnAddress) {
  const testsupport::Services& s = testsupport::RequireServices();
  const int closed_port = testsupport::FreePort();
  testsupport::TestDatabase db;
  testsupport::TempDir dir;
  Conf conf = Good();
  conf.redis_db = kCheckRedisDb;
  conf.nats = "fee:nats-secret-1@" + nats_->hostport() +
              ",nats://nats-token-2@127.0.0.1:" + std::to_string(closed_port) +
              ",nobody:@127.0.0.1:" + std::to_string(closed_port);
  conf.extra = "Redis_address = redis://redis-secret-3@" + s.redis_hostport() + "\n";
  WriteConf(dir.path(), db.name(), conf);
  for (const std::string& program : {FeeAlert(), FeeCharge()}) {
    SCOPED_TRACE(program);
    const auto r = RunProgram({program, "--check-config"}, dir.path().string());
    const std::string nats_shown = "fee:(set)@" + nats_->hostport() +
                                   ",nats://(set)@127.0.0.1:" + std::to_string(closed_port) +
                                   ",nobody:(empty)@127.0.0.1:" + std::to_string(closed_port);
    EXPECT_TRUE(
        InOrder(r.out, {"Redis_address", "\"redis://(set)@" + s.redis_hostport() + "\"",
                        "NatsServer_Url", "\"" + nats_shown + "\"", "nats nats://" + nats_shown}));
    for (const char* secret : {"nats-secret-1", "nats-token-2", "redis-secret-3"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    }
  }
}

TEST_F(OpsE2E, CheckConfigOfAFileThatDoesNotParse) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() / "conf");
  std::ofstream(dir.path() / "conf" / "app.conf") << "appname = svc\nRedis_address\n";
  for (const std::string& program : {FeeAlert(), FeeCharge()}) {
    const auto r = RunProgram({program, "--check-config"}, dir.path().string());
    EXPECT_EQ(r.status, 1) << program;
    EXPECT_NE(r.out.find("configuration: FAILED: read the content error: \"Redis_address\", "
                         "should key = val"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fs::exists(dir.path() / "logs"));
  }
}

TEST_F(OpsE2E, CheckConfigFindsAUserThatMayOnlyRead) {
  testsupport::TestDatabase db;
  testsupport::TempDir dir;
  WriteConf(dir.path(), db.name(), Good());
  // The schema as the service leaves it.
  ASSERT_EQ(RunProgram({FeeCharge(), "--dry-run"}, dir.path().string()).status, 0);
  const std::string user = testsupport::UniqueId("ro").substr(0, 30);
  db.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'ro-pass'");
  db.Exec("GRANT SELECT ON `" + db.name() + "`.* TO '" + user + "'@'127.0.0.1'");
  testsupport::TempDir ro_dir;
  fs::create_directories(ro_dir.path() / "conf");
  std::string text = testsupport::ReadFile(dir.path() / "conf" / "app.conf");
  text.replace(text.find("MysqlServer_Username = "), std::string("MysqlServer_Username = ").size(),
               "MysqlServer_Username = " + user + "\n#");
  std::ofstream(ro_dir.path() / "conf" / "app.conf") << text;
  setenv("FEE_E2E_MYSQL_PASSWORD", "ro-pass", 1);

  const auto r = RunProgram({FeeAlert(), "--check-config"}, ro_dir.path().string());
  db.Exec("DROP USER '" + user + "'@'127.0.0.1'");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("company read/write"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FAILED: insert: Error 1142"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no CREATE privilege"), std::string::npos) << r.out;
}

TEST_F(OpsE2E, ReadyOnceHttpListensNatsIsConnectedAndTheJobIsRegistered) {
  testsupport::TestDatabase db;
  testsupport::TempDir dir;
  Conf conf = Good();
  conf.http_port = testsupport::FreePort();
  const int metrics_port = testsupport::FreePort();
  conf.metrics_addr = "127.0.0.1:" + std::to_string(metrics_port);
  WriteConf(dir.path(), db.name(), conf);
  testsupport::NotifySocket notify(dir.path() / "notify.sock");

  setenv("NOTIFY_SOCKET", (dir.path() / "notify.sock").c_str(), 1);
  testsupport::ChildProcess svc(
      {"/bin/sh", "-c", "cd '" + dir.path().string() + "' && exec '" + FeeAlert() + "'"});
  unsetenv("NOTIFY_SOCKET");
  const std::string ready = notify.Receive();
  EXPECT_EQ(ready, "READY=1\nSTATUS=serving; no charging run yet");
  // By then both listeners accept, NATS answers and the scheduler said so on stdout.
  EXPECT_TRUE(testsupport::CanConnect(conf.http_port));
  const auto health = testsupport::HttpGet(metrics_port, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
  bool registered = false;
  for (int i = 0; i < 300 && !registered; ++i) {
    const auto line = svc.StdoutLine(100ms);
    registered = line && *line == "初始化成功";
  }
  EXPECT_TRUE(registered);
  const auto metrics = testsupport::HttpGet(metrics_port, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\nfee_alert_nats_connected 1\n"), std::string::npos);
  // The service's own listener answers as ever.
  const auto root = testsupport::HttpGet(conf.http_port, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 405);
}

// "name{labels}" -> value of every sample line.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

TEST_F(OpsE2E, FeeChargeJsonAndMetricsFileAreTheRun) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  testsupport::TestDatabase db;
  testsupport::TempDir dir;
  WriteConf(dir.path(), db.name(), Good());
  ASSERT_EQ(RunProgram({FeeCharge(), "--dry-run"}, dir.path().string()).status, 0);
  // Yesterday, as fee-charge takes it by default.
  const std::tm tm = platform::LocalTm(std::time(nullptr) - 24 * 3600);
  char table[64], day[64];
  std::strftime(table, sizeof table, "warning_sand_%Y%m", &tm);
  std::strftime(day, sizeof day, "%Y-%m-%d 12:00:00", &tm);
  db.Exec(std::string("CREATE TABLE `") + table +
          "` (`ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY, `t_pid` integer, `t_tp` integer, "
          "`t__ntype` integer, `t__notice` varchar(256), `t__remark` longtext, `create_time` "
          "datetime) ENGINE=InnoDB");
  testsupport::InsertCompany(db, 7301, "戊", "30", 1, "2024-01-01 08:00:00");
  testsupport::InsertNotices(db, table, 7301, 1, 5, day);
  testsupport::InsertNotices(db, table, 7301, 2, 3, day);
  testsupport::InsertCompany(db, 7302, "己", "30", 1, "2024-01-01 08:00:00");

  const fs::path file = dir.path() / "collector" / "fee_charge.prom";
  fs::create_directories(file.parent_path());
  const auto r =
      RunProgram({FeeCharge(), "--json", "--metrics-file", file.string()}, dir.path().string());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Standard output is the document alone; the banner went to standard error.
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_NE(r.err.find("==============定时 通知扣费================"), std::string::npos);
  EXPECT_EQ(j["ok"], true);
  const auto& t = j["totals"];
  EXPECT_EQ(t["listed"], 2);
  EXPECT_EQ(t["charged"], 1);
  EXPECT_EQ(t["nothing_to_charge"], 1);
  EXPECT_EQ(t["charged_yuan"], "1.05");
  ASSERT_EQ(j["companies"].size(), 2u);
  EXPECT_EQ(j["companies"][0]["id"], 7301);
  EXPECT_EQ(j["companies"][0]["outcome"], "charged");
  EXPECT_EQ(j["companies"][0]["sms"], 5);
  const models::DayCounts seeded{.sms = 5, .phone = 3};
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    EXPECT_EQ(j["companies"][0][k.name], seeded.*k.count) << k.name;
  }
  EXPECT_EQ(j["companies"][0]["charge_yuan"], "1.05");
  EXPECT_EQ(j["companies"][1]["outcome"], "nothing_to_charge");

  // The collector's file: only the file itself in its directory, figures equal to the JSON.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  const auto m = Samples(testsupport::ReadFile(file));
  const char* outcomes[] = {"charged", "already_charged", "nothing_to_charge", "failed"};
  for (const char* o : outcomes) {
    const std::string label = std::string("{outcome=\"") + o + "\"}";
    EXPECT_EQ(m.at("fee_alert_companies_total" + label), t[o].get<double>()) << o;
    EXPECT_EQ(m.at("fee_alert_run_last_companies" + label), t[o].get<double>()) << o;
  }
  for (const char* o : {"sent", "refused", "failed", "deduplicated", "not_sent"}) {
    EXPECT_EQ(m.at(std::string("fee_alert_warnings_total{outcome=\"") + o + "\"}"),
              t["notices"][o].get<double>())
        << o;
  }
  EXPECT_DOUBLE_EQ(m.at("fee_alert_charged_yuan_total"), 1.05);
  EXPECT_NEAR(m.at("fee_alert_run_last_start_timestamp_seconds"), j["start"].get<double>(), 0.002);
  EXPECT_NEAR(m.at("fee_alert_run_last_success_timestamp_seconds"), j["end"].get<double>(), 0.002);
  EXPECT_DOUBLE_EQ(m.at("fee_alert_run_last_duration_seconds"),
                   j["duration_seconds"].get<double>());
  const std::string version = RunProgram({FeeCharge(), "--version"}, ".").out;  // "fee-charge V\n"
  EXPECT_EQ(
      m.at("fee_alert_build_info{version=\"" + version.substr(11, version.size() - 12) + "\"}"), 1);
  // The exposition linter, where Prometheus' tools are installed.
  if (std::system("command -v promtool >/dev/null 2>&1") == 0) {
    const auto lint =
        RunProgram({"sh", "-c", "promtool check metrics < '" + file.string() + "'"}, ".");
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
  }
  // Live state of a service has no place in a file a run leaves behind.
  EXPECT_EQ(m.count("fee_alert_nats_connected"), 0u);
  // The day the file is about, as a label and as its local midnight.
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  const auto midnight =
      platform::LocalMktime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0);
  ASSERT_TRUE(midnight);
  EXPECT_EQ(m.at("fee_alert_run_last_day_timestamp_seconds{day=\"" + std::string(day) + "\"}"),
            static_cast<double>(*midnight));
}

// The metrics file goes through a temporary that nobody can have planted a link at, and a
// link at the target is replaced, not followed. A file that cannot be written gets its own
// exit status, after a run that went well.
TEST_F(OpsE2E, MetricsFileFollowsNoLinkAndItsFailureExitsFour) {
  testsupport::TempDir dir;
  testsupport::TestDatabase db;
  WriteConf(dir.path(), db.name(), Good());
  ASSERT_EQ(RunProgram({FeeCharge(), "--dry-run"}, dir.path().string()).status, 0);
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "precious\n";
  const fs::path collector = dir.path() / "collector";
  fs::create_directories(collector);
  const fs::path file = collector / "fee_charge.prom";
  fs::create_symlink(victim, file);
  // Links at every temporary name of the next pids, as a name made from the pid would be.
  int last_pid = 0;
  std::ifstream("/proc/sys/kernel/ns_last_pid") >> last_pid;
  for (int pid = last_pid + 1; pid <= last_pid + 500; ++pid) {
    fs::create_symlink(victim, file.string() + ".tmp." + std::to_string(pid));
  }
  const auto r = RunProgram({FeeCharge(), "--metrics-file", file.string()}, dir.path().string());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_NE(testsupport::ReadFile(file).find("\nfee_alert_run_last_duration_seconds "),
            std::string::npos);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  for (const auto& entry : fs::directory_iterator(collector)) {
    EXPECT_TRUE(entry.path() == file || fs::is_symlink(entry.path())) << entry.path();
  }

  const auto missing = RunProgram(
      {FeeCharge(), "--metrics-file", (dir.path() / "none" / "fee_charge.prom").string()},
      dir.path().string());
  EXPECT_EQ(missing.status, 4) << missing.out << missing.err;
  EXPECT_NE(missing.err.find("fee-charge: --metrics-file: create a temporary file in " +
                             (dir.path() / "none").string() + "/: No such file or directory"),
            std::string::npos)
      << missing.err;
}

}  // namespace
