// The run history (fee_alert_run) through the built programs: fee-charge's runs recorded and
// listed by --history, and the service's run in progress, its end and the metrics read back
// from the history after restarts, a run killed half-way included.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/local_time.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::RunProgram;

std::string FeeAlert() { return (testsupport::BinaryDir() / "src" / "fee-alert").string(); }
std::string FeeCharge() { return testsupport::ToolPath("fee-charge"); }

// Each test gets its own database and directory, because gtest builds a new fixture object per
// test. The NATS server is static and serves the whole suite. The programs run with the temporary
// directory as working directory, so conf/app.conf and logs/ there belong to one test.
class RunHistoryE2E : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before any program starts: child processes inherit the zone, and the day this process
    // computes with LocalTm then matches the day the programs compute.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    testsupport::RequireServices();
    nats_ = new testsupport::PrivateNatsServer();
  }
  static void TearDownTestSuite() {
    delete nats_;
    nats_ = nullptr;
  }

  // The extra text is appended as it stands after the last setting, so each line in it must end
  // with its own newline. The temporary stream closes at the end of the statement, which puts the
  // file on disk before a program is started.
  void WriteConf(const std::string& extra = "") {
    const testsupport::Services& s = testsupport::RequireServices();
    fs::create_directories(dir_.path() / "conf");
    std::ofstream(dir_.path() / "conf" / "app.conf")
        << "appname = svc\nHTTPPort = " << testsupport::FreePort() << "\n"
        << "Redis_address = " << s.redis_hostport() << "\nRedis_password =\nRedis_dbNum = 0\n"
        << "MysqlServer_UrlPort = " << s.mysql_hostport() << "\n"
        << "MysqlServer_Database = " << db_.name() << "\n"
        << "MysqlServer_Username = " << s.mysql_user << "\n"
        << "MysqlServer_Password = " << s.mysql_password << "\n"
        << "MysqlServer_MaxIdleConnections = 2\nMysqlServer_MaxOpenConnections = 4\n"
        << "NatsServer_Url = " << nats_->hostport() << "\n"
        << "RerunMinutes = 0\n"
        << extra;
  }
  testsupport::ProgramResult Charge(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {FeeCharge()};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, dir_.path().string());
  }
  // A company with sms SMS notices at noon of the day "YYYY-MM-DD" of the table.
  void Seed(int64_t id, const std::string& table, const std::string& day, int sms) {
    // One table holds a month, and the second test seeds two companies into the same one, so the
    // table may already exist. The caller must pass the table of the day's month, such as
    // warning_sand_202402 for 2024-02-29.
    db_.Exec("CREATE TABLE IF NOT EXISTS `" + table +
             "` (`ID` integer AUTO_INCREMENT NOT NULL PRIMARY KEY, `t_pid` integer, `t_tp` "
             "integer, `t__ntype` integer, `t__notice` varchar(256), `t__remark` longtext, "
             "`create_time` datetime) ENGINE=InnoDB");
    testsupport::InsertCompany(db_, id, "历史" + std::to_string(id), "30", 1,
                               "2024-01-01 08:00:00");
    testsupport::InsertNotices(db_, table, id, 1, sms, day + " 12:00:00");
  }

  testsupport::TestDatabase db_;
  testsupport::TempDir dir_;
  static testsupport::PrivateNatsServer* nats_;
};
testsupport::PrivateNatsServer* RunHistoryE2E::nats_ = nullptr;

TEST_F(RunHistoryE2E, FeeChargeRecordsEachRunAndHistoryListsThemNewestFirst) {
  WriteConf();
  // Nothing recorded yet, not even the table.
  auto none = Charge({"--history"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "no charging run recorded\n");
  // A dry run writes nothing, in the history neither.
  ASSERT_EQ(Charge({"--dry-run"}).status, 0);
  // The query itself needs the table, so this also shows that the dry run created the schema while
  // adding no row. The seeding and the triggers below rely on that schema.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM fee_alert_run"), "0");

  Seed(8101, "warning_sand_202402", "2024-02-29", 2);
  // The signal makes every insert of a bill fail, so the seeded company cannot be charged and the
  // run ends with status 1. The trigger must go before the second run, which charges the same day
  // again.
  db_.Exec(
      "CREATE TRIGGER refuse_bill BEFORE INSERT ON company_bill FOR EACH ROW SIGNAL SQLSTATE "
      "'45000' SET MESSAGE_TEXT = 'bill refused'");
  ASSERT_EQ(Charge({"--date", "2024-02-29"}).status, 1);
  db_.Exec("DROP TRIGGER refuse_bill");
  const auto clean = Charge({"--date", "2024-02-29"});
  ASSERT_EQ(clean.status, 0) << clean.err;

  const auto table = Charge({"--history"});
  ASSERT_EQ(table.status, 0) << table.err;
  std::istringstream lines(table.out);
  std::vector<std::string> rows;
  for (std::string l; std::getline(lines, l);) rows.push_back(l);
  // The header and two runs; the dry run has no line.
  ASSERT_EQ(rows.size(), 3u) << table.out;
  EXPECT_EQ(rows[0].rfind("id  ", 0), 0u) << rows[0];
  EXPECT_NE(rows[0].find("state"), std::string::npos);
  // Newest first: the clean run, then the one whose company failed.
  EXPECT_NE(rows[1].find("2024-02-29  fee-charge"), std::string::npos) << rows[1];
  // The state is the last column with nothing after it, so the row's tail is compared: 5
  // characters for "clean", 8 for "1 failed".
  EXPECT_EQ(rows[1].substr(rows[1].size() - 5), "clean") << rows[1];
  EXPECT_EQ(rows[2].substr(rows[2].size() - 8), "1 failed") << rows[2];

  // The number limits the list, so of the two recorded runs only the newest comes back.
  const auto json = Charge({"--history", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json j = nlohmann::json::parse(json.out);
  ASSERT_EQ(j.size(), 1u) << json.out;
  EXPECT_EQ(j[0]["day"], "2024-02-29");
  EXPECT_EQ(j[0]["program"], "fee-charge");
  EXPECT_EQ(j[0]["finished"], true);
  EXPECT_EQ(j[0]["clean"], true);
  EXPECT_EQ(j[0]["listed"], 1);
  EXPECT_EQ(j[0]["charged"], 1);
  EXPECT_EQ(j[0]["failed"], 0);
  EXPECT_EQ(j[0]["warnings_sent"], 1);
  // The total is a JSON string, compared as exact decimal text: the two seeded notices come to
  // 0.24.
  EXPECT_EQ(j[0]["total"], "0.24");
  EXPECT_EQ(j[0]["id"].get<int64_t>(), std::stoll(db_.Scalar("SELECT MAX(id) FROM fee_alert_run")));

  // A history that cannot be written costs an error record, never the run.
  db_.Exec(
      "CREATE TRIGGER refuse_run BEFORE INSERT ON fee_alert_run FOR EACH ROW SIGNAL SQLSTATE "
      "'45000' SET MESSAGE_TEXT = 'history refused'");
  // The clean run has already billed this company and day, so this run finds it charged and still
  // exits with 0.
  const auto unrecorded = Charge({"--date", "2024-02-29"});
  db_.Exec("DROP TRIGGER refuse_run");
  EXPECT_EQ(unrecorded.status, 0) << unrecorded.err;
  EXPECT_NE(unrecorded.out.find("already charged 1"), std::string::npos) << unrecorded.out;
  const std::string errors = testsupport::ReadFile(dir_.path() / "logs" / "logxE" / "logx.log");
  EXPECT_NE(errors.find("Add_FeeAlertRun err:"), std::string::npos) << errors;
  EXPECT_NE(errors.find("history refused"), std::string::npos) << errors;
  // Still the failed run and the clean one; the refused insert left no row.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM fee_alert_run"), "2");

  const auto bad = Charge({"--history", "--date", "2024-02-29"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--history goes with --json alone"), std::string::npos) << bad.err;
}

// The name includes its labels, if any. The newline before it and the space after it make the
// match a whole sample name at the start of a line, not a longer name or a comment line. Failures
// give negative values, -1 for no reply and -2 for a missing sample, so waiting for 0 is not
// satisfied by a service that is still starting.
double Sample(int port, const std::string& name) {
  const auto reply = testsupport::HttpGet(port, "/metrics");
  if (!reply) return -1;
  const size_t at = reply->body.find("\n" + name + " ");
  if (at == std::string::npos) return -2;
  return std::stod(reply->body.substr(at + name.size() + 2));
}

// Polls a gauge of the service until it has the value; false after the timeout.
bool WaitSample(int port, const std::string& name, double value, std::chrono::seconds timeout) {
  // The comparison is exact, and a value that lasts less than the 50 ms between polls can be
  // missed.
  for (auto end = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
    if (Sample(port, name) == value) return true;
  }
  return false;
}

TEST_F(RunHistoryE2E, ServiceRunInProgressItsEndAndTheLastSuccessSurviveRestarts) {
  const int metrics_port = testsupport::FreePort();
  // The catch-up at start charges yesterday: a run right away.
  WriteConf("CatchUpDays = 1\nMetricsAddr = 127.0.0.1:" + std::to_string(metrics_port) + "\n");
  ASSERT_EQ(Charge({"--dry-run"}).status, 0);  // the schema
  // The zone has no daylight saving time now, so 24 hours back is the previous calendar day. On
  // 2024-03-01 this gives the table warning_sand_202402 and the day 2024-02-29.
  const std::tm tm = platform::LocalTm(std::time(nullptr) - 24 * 3600);
  char table[64], day[64];
  std::strftime(table, sizeof table, "warning_sand_%Y%m", &tm);
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  Seed(8201, table, day, 1);
  Seed(8202, table, day, 1);
  // Each bill takes 2 s: time to look at the run while it goes, and to kill it.
  db_.Exec(
      "CREATE TRIGGER slow_bill BEFORE INSERT ON company_bill FOR EACH ROW SET @slept = "
      "SLEEP(2)");
  // With exec the service replaces the shell, so Kill and Stop act on the service itself and not
  // on a parent shell.
  const std::string start = "cd '" + dir_.path().string() + "' && exec '" + FeeAlert() + "'";
  const std::string run_in_progress = "fee_alert_run_in_progress";
  {
    testsupport::ChildProcess svc({"/bin/sh", "-c", start});
    ASSERT_TRUE(WaitSample(metrics_port, run_in_progress, 1, 60s));
    EXPECT_GT(Sample(metrics_port, "fee_alert_run_last_start_timestamp_seconds"), 0);
    EXPECT_EQ(Sample(metrics_port, "fee_alert_run_last_success_timestamp_seconds"), 0);
    // The row is inserted when the run starts, with its end left NULL until the run is over.
    EXPECT_EQ(db_.Rows("SELECT program, day, end_time FROM fee_alert_run"),
              std::string("fee-alert|") + day + "|NULL");
    svc.Kill();  // a crash during the run
  }
  // The kill comes while the first slow insert is still going, so both companies remain to be
  // charged.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM company_bill"), "0");

  double success = 0;
  {
    // The next start charges the rest of the day (here all of it) and completes its record.
    testsupport::ChildProcess svc({"/bin/sh", "-c", start});
    // The gauge is also 0 before the run begins, so seeing 1 first is what makes the following 0
    // mean the end of the run.
    ASSERT_TRUE(WaitSample(metrics_port, run_in_progress, 1, 60s));
    ASSERT_TRUE(WaitSample(metrics_port, run_in_progress, 0, 60s));
    success = Sample(metrics_port, "fee_alert_run_last_success_timestamp_seconds");
    EXPECT_GT(success, 0);
    EXPECT_EQ(Sample(metrics_port, "fee_alert_run_last_companies{outcome=\"charged\"}"), 2);
    svc.Stop();
  }
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM company_bill"), "2");
  {
    // Nothing left to charge: no run, the figures come from the history (in whole seconds, as
    // it keeps them).
    testsupport::ChildProcess svc({"/bin/sh", "-c", start});
    // A success at 1709136000.75 is served with its fraction by the process that ran it, but as
    // 1709136000 after a restart.
    ASSERT_TRUE(WaitSample(metrics_port, "fee_alert_run_last_success_timestamp_seconds",
                           std::floor(success), 30s));
    EXPECT_EQ(Sample(metrics_port, run_in_progress), 0);
    EXPECT_EQ(Sample(metrics_port, "fee_alert_run_last_companies{outcome=\"charged\"}"), 2);
    EXPECT_EQ(Sample(metrics_port, "fee_alert_run_last_list_failed"), 0);
    // This counter covers the current process alone and starts from 0, unlike the last run's
    // figures above, which are restored.
    EXPECT_EQ(Sample(metrics_port, "fee_alert_companies_total{outcome=\"charged\"}"), 0);
    svc.Stop();
  }

  const auto history = Charge({"--history", "--json"});
  ASSERT_EQ(history.status, 0) << history.err;
  const nlohmann::json j = nlohmann::json::parse(history.out);
  // The killed run keeps its own unfinished row, the second start added another, and the third
  // start added none.
  ASSERT_EQ(j.size(), 2u) << history.out;
  EXPECT_EQ(j[0]["program"], "fee-alert");
  EXPECT_EQ(j[0]["clean"], true);
  EXPECT_EQ(j[0]["charged"], 2);
  EXPECT_EQ(j[1]["finished"], false);
  EXPECT_EQ(j[1]["end"], nullptr);
  const auto table_text = Charge({"--history"});
  EXPECT_NE(table_text.out.find("unfinished\n"), std::string::npos) << table_text.out;
}

}  // namespace
