// The company list and the day count failing, the run's re-runs and the catch-up of missed days.
// The charging run when things around it fail, against the real MariaDB, Redis and NATS: a
// company list or a day count that cannot be read, a warning that cannot be stored, and the
// run's summary record.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "TimeMonitor/DailyRun.h"
#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "models/Orm.h"
#include "models/Warning/NoticeKinds.h"
#include "models/Warning/WarningSand.h"
#include "platform/sql/sql.h"
#include "support/charge_run.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using testsupport::LocalTime;
using TimeMonitor::CompanyOutcome;
using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;

testsupport::ChargeRunEnvironment* const g_environment = testsupport::AddChargeRunEnvironment();

std::string Id(int64_t id) { return std::to_string(id); }

// The run's moment, in the zone the environment sets: it charges 4 March 2024.
platform::TimePoint RunTime() { return LocalTime(2024, 3, 5, 1, 0, 0); }

class RunFaults : public testsupport::ChargeRunTest {
 protected:
  static constexpr const char* kTable = "warning_sand_202403";

  // The notice table is created by the first Company(): some tests want it missing.
  RunFaults() : ChargeRunTest(kTable) {}

  void SetUp() override {
    ChargeRunTest::SetUp();
    db().Exec("DROP TRIGGER IF EXISTS refuse_warning");
    db().Exec("DROP TRIGGER IF EXISTS refuse_bill");
  }

  // A company (no administrators: its warning needs no gateway) with sms and phone notices on
  // 4 March 2024.
  int64_t Company(const std::string& money, int sms, int phone) {
    const int64_t id = NextId();
    testsupport::InsertCompany(db(), id, "公司" + Id(id % 1000), money, 1, "2024-01-01 08:00:00");
    CreateNoticeTable();
    AddNotices(id, 1, sms, "2024-03-04 10:00:00");
    AddNotices(id, 2, phone, "2024-03-04 10:00:00");
    return id;
  }

  RunSummary Run() { return RunQuietly(OptionsAt(RunTime())); }

  std::vector<std::string> Lines() const { return log().Lines(); }
  // The records whose line starts with prefix.
  std::vector<std::string> Starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
};

// The summary record is the run's last record, once, after the specified lines.
void ExpectSummaryLast(const std::vector<std::string>& lines, bool ok) {
  ASSERT_FALSE(lines.empty());
  const std::string prefix = std::string(ok ? "I " : "E ") + TimeMonitor::kSummaryTag;
  EXPECT_EQ(lines.back().rfind(prefix, 0), 0u) << lines.back();
  int n = 0;
  for (const auto& l : lines) n += l.find(TimeMonitor::kSummaryTag) != std::string::npos;
  // A failed run's record goes to both files, the capture sees it once.
  EXPECT_EQ(n, 1);
}

TEST_F(RunFaults, UnreadableCompanyListIsAnErrorNotAQuietNight) {
  const int64_t id = Company("12", 1, 1);
  db().Exec("RENAME TABLE company TO company_away");
  const RunSummary s = Run();
  db().Exec("RENAME TABLE company_away TO company");

  EXPECT_TRUE(s.list_failed);
  EXPECT_NE(s.list_error.find("1146"), std::string::npos) << s.list_error;
  EXPECT_EQ(s.listed, 0);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Starting("E Read_Company_All err:").size(), 1u);
  // The specified lines of an empty list, then the error, then the summary.
  const auto lines = Lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "I 2024-03-04 []");
  EXPECT_EQ(lines[1], "I TABLE_name: [warning_sand_202403]");
  ExpectSummaryLast(lines, false);
  EXPECT_NE(lines.back().find("list_failed yes"), std::string::npos) << lines.back();
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(id)), "0");
}

TEST_F(RunFaults, FailedDayCountFailsEveryCompanyInsteadOfNothingToCharge) {
  const int64_t a = Company("12", 1, 1);
  const int64_t b = Company("12", 0, 2);
  db().Exec(std::string("ALTER TABLE `") + kTable + "` DROP COLUMN `t__ntype`");

  const RunSummary s = Run();

  EXPECT_TRUE(s.counting_failed);
  EXPECT_NE(s.counting_error.find("1054"), std::string::npos) << s.counting_error;
  EXPECT_EQ(s.listed, 2);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.nothing_to_charge, 0);
  EXPECT_FALSE(s.ok());
  for (const auto& c : s.companies) {
    EXPECT_EQ(c.kind, CompanyOutcome::Kind::Failed);
    EXPECT_EQ(c.error.rfind("day not counted", 0), 0u) << c.error;
  }
  EXPECT_EQ(Starting("E WarningSandDay err:").size(), 1u);
  // Each company still logs its specified lines.
  EXPECT_EQ(Starting("I ======= [").size(), 2u);
  ExpectSummaryLast(Lines(), false);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid IN (" + Id(a) + "," + Id(b) + ")"),
            "0");
}

TEST_F(RunFaults, MissingMonthTableMeansNothingToCharge) {
  Company("12", 0, 0);
  db().Exec(std::string("DROP TABLE `") + kTable + "`");

  const RunSummary s = Run();

  EXPECT_FALSE(s.counting_failed);
  EXPECT_EQ(s.nothing_to_charge, 1);
  EXPECT_TRUE(s.ok());
  ExpectSummaryLast(Lines(), true);
}

TEST_F(RunFaults, ChargedCompanyWhoseWarningWasNotStoredIsNotAPlainSuccess) {
  const int64_t refused = Company("12", 1, 0);
  const int64_t fine = Company("12", 1, 0);
  db().Exec("CREATE TRIGGER refuse_warning BEFORE INSERT ON warning FOR EACH ROW IF NEW.t_pid = " +
            Id(refused) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no warnings'; END IF");

  const RunSummary s = Run();
  db().Exec("DROP TRIGGER refuse_warning");

  EXPECT_EQ(s.charged, 2);
  EXPECT_EQ(s.warnings_sent, 1);
  EXPECT_EQ(s.warnings_not_sent, 1);
  EXPECT_FALSE(s.ok());
  ASSERT_EQ(s.companies.size(), 2u);
  for (const auto& c : s.companies) {
    EXPECT_EQ(c.kind, CompanyOutcome::Kind::Charged);
    EXPECT_EQ(c.warning_sent, c.id == fine) << c.id;
    if (c.id == refused) {
      EXPECT_NE(c.error.find("no warnings"), std::string::npos) << c.error;
    }
  }
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill"), "2");
  const auto lines = Lines();
  ExpectSummaryLast(lines, false);
  EXPECT_NE(lines.back().find("charged 2 "), std::string::npos) << lines.back();
  EXPECT_NE(lines.back().find("warnings_sent 1 warnings_not_sent 1"), std::string::npos)
      << lines.back();
}

// 59 charges of 0.27 sum to 15.930001 in single precision; as money they are 15.93.
TEST_F(RunFaults, SummaryTotalIsMoney) {
  for (int i = 0; i < 59; ++i) Company("20", 1, 1);
  db().Exec("INSERT INTO company (ID, t_mid, t_name, t_key, t_money, t__state) VALUES (" +
            Id(NextId()) + ", 0, 'quiet', '', 1, 1)");

  const RunSummary s = Run();

  EXPECT_TRUE(s.ok());
  EXPECT_EQ(s.listed, 60);
  EXPECT_EQ(s.charged, 59);
  EXPECT_EQ(s.nothing_to_charge, 1);
  EXPECT_EQ(s.total_cents, 1593);
  const auto lines = Lines();
  ExpectSummaryLast(lines, true);
  const std::string& rec = lines.back();
  EXPECT_NE(rec.find("[day 2024-03-04 listed 60 charged 59 already_charged 0 nothing_to_charge 1 "
                     "failed 0 list_failed no counting_failed no warnings_sent 59 "
                     "warnings_not_sent 0 "),
            std::string::npos)
      << rec;
  EXPECT_NE(rec.find(" total 15.93 duration "), std::string::npos) << rec;
  EXPECT_NE(rec.find(" start 2024-03-05T01:00:00+08:00 end 2024-03-05T01:00:00+08:00"),
            std::string::npos)
      << rec;
}

// A balance whose result does not fit numeric(12,2) fails that company alone, clearly.
TEST_F(RunFaults, BalanceBeyondTheColumnFailsThatCompanyAlone) {
  const int64_t deep = Company("-9999999999.99", 1, 0);
  const int64_t rich = Company("131072.07", 1, 1);

  const RunSummary s = Run();

  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.charged, 1);
  ASSERT_EQ(s.companies.size(), 2u);
  EXPECT_EQ(s.companies[0].kind, CompanyOutcome::Kind::Failed);
  EXPECT_NE(s.companies[0].error.find("does not fit"), std::string::npos) << s.companies[0].error;
  EXPECT_EQ(s.companies[1].balance_after_cents, 13107180);
  const auto errors = Starting("E 扣费失败: [" + Id(deep) + " ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("-10000000000.11, does not fit the numeric(12,2) balance column"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(deep)), "-9999999999.99");
  EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(rich)), "131071.80");
  EXPECT_EQ(Col("SELECT t_balance FROM company_bill WHERE t_pid = " + Id(rich)), "131071.80");
}

// The run's pool pointed at a port nobody listens on (every statement fails with 2003, as with
// the server down) and back, without touching the shared server.
class PoolAddress {
 public:
  ~PoolAddress() { Reach(); }
  void Lose() { Point("127.0.0.1:" + std::to_string(dead_port_)); }
  void Reach() { Point(testsupport::RequireServices().mysql_hostport()); }

 private:
  static void Point(const std::string& hostport) {
    platform::sql::Options o;
    platform::sql::SplitHostPort(hostport, o.host, o.port);
    o.user = conf::MysqlServer_Username;
    o.password = conf::MysqlServer_Password;
    o.database = conf::MysqlServer_Database;
    o.max_idle = 4;
    o.max_open = 16;
    models::DB().Configure(o);
  }
  int dead_port_ = testsupport::FreePort();
};

// The database goes away after the second company and comes back during the third pause: the
// run waits with growing pauses and charges every company exactly once.
TEST_F(RunFaults, UnreachableDatabaseIsWaitedOutAndEveryCompanyChargedOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Company("20", 1, 1));
  PoolAddress pool;
  std::vector<int64_t> pauses;
  RunOptions o = OptionsAt(RunTime());
  o.sleeper = [&](std::chrono::milliseconds d) {
    pauses.push_back(d.count());
    if (pauses.size() == 3) pool.Reach();
  };
  o.progress = [&](const CompanyOutcome&, int64_t done, int64_t) {
    if (done == 2) pool.Lose();
  };
  const RunSummary s = RunQuietly(o);

  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 4000}));
  EXPECT_EQ(s.charged, 4);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.retries, 3);
  EXPECT_TRUE(s.ok());
  ASSERT_EQ(s.companies.size(), 4u);
  EXPECT_EQ(s.companies[2].retries, 3);
  for (int64_t id : ids) {
    EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(id)), "1") << id;
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(id)), "19.73") << id;
  }
  EXPECT_EQ(Starting("E 数据库不可达:").size(), 1u);
  EXPECT_EQ(Starting("I 数据库恢复:").size(), 1u);
  EXPECT_EQ(Starting("E 扣费失败:").size(), 0u);
}

// A database gone for longer than the budget: the waiting company fails after the budget, the
// others get one try each and no pause (the outage was given up), and the run ends.
TEST_F(RunFaults, OutageLongerThanTheBudgetIsGivenUpOnce) {
  for (int i = 0; i < 4; ++i) Company("20", 1, 0);
  PoolAddress pool;
  std::vector<int64_t> pauses;
  RunOptions o = OptionsAt(RunTime());
  o.outage_wait = std::chrono::milliseconds(2500);
  o.sleeper = [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  o.progress = [&](const CompanyOutcome&, int64_t done, int64_t) {
    if (done == 1) pool.Lose();
  };
  const RunSummary s = RunQuietly(o);
  pool.Reach();

  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 1500}));
  EXPECT_EQ(s.charged, 1);
  EXPECT_EQ(s.failed, 3);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Starting("E 数据库不可达 放弃等待:").size(), 1u);
  EXPECT_EQ(Starting("E 扣费失败:").size(), 3u);
}

// The company list is waited for as well.
TEST_F(RunFaults, UnreachableDatabaseAtTheListReadIsWaitedOut) {
  const int64_t id = Company("20", 1, 1);
  PoolAddress pool;
  pool.Lose();
  int pauses = 0;
  RunOptions o = OptionsAt(RunTime());
  o.sleeper = [&](std::chrono::milliseconds) {
    if (++pauses == 2) pool.Reach();
  };
  const RunSummary s = RunQuietly(o);

  EXPECT_FALSE(s.list_failed) << s.list_error;
  EXPECT_EQ(s.retries, 2);
  EXPECT_EQ(s.charged, 1);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(id)), "1");
}

// A company whose bill is refused fails the run; the re-run after the first pause charges it,
// and only it, and the series ends clean.
TEST_F(RunFaults, RerunChargesWhatTheFirstRunCouldNot) {
  const int64_t refused = Company("20", 1, 1);
  const int64_t fine = Company("20", 1, 1);
  db().Exec(
      "CREATE TRIGGER refuse_bill BEFORE INSERT ON company_bill FOR EACH ROW IF NEW.t_pid = " +
      Id(refused) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'bill refused'; END IF");
  platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
  std::vector<std::chrono::minutes> pauses;
  RunOptions o;
  o.clock = [&now] { return now; };
  o.reference = TimeMonitor::Reference_Time(now);
  o.sleeper = [&](std::chrono::milliseconds d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::minutes>(d));
    now += d;
    db().Exec("DROP TRIGGER IF EXISTS refuse_bill");
  };
  testing::internal::CaptureStdout();
  const RunSummary first = TimeMonitor::FeeAlertStatus(o);
  const auto reruns = TimeMonitor::Rerun_Until_Clean(o, first, TimeMonitor::Rerun_Pauses("5,15,60"),
                                                     now + std::chrono::hours(23));
  testing::internal::GetCapturedStdout();
  db().Exec("DROP TRIGGER IF EXISTS refuse_bill");

  EXPECT_EQ(first.failed, 1);
  EXPECT_TRUE(TimeMonitor::Needs_Rerun(first));
  ASSERT_EQ(reruns.size(), 1u);
  EXPECT_EQ(pauses, (std::vector<std::chrono::minutes>{std::chrono::minutes(5)}));
  EXPECT_EQ(reruns[0].day.date_text, "2024-03-04");
  EXPECT_EQ(reruns[0].charged, 1);
  EXPECT_EQ(reruns[0].already_charged, 1);
  EXPECT_FALSE(TimeMonitor::Needs_Rerun(reruns[0]));
  for (int64_t id : {refused, fine}) {
    EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(id)), "1") << id;
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(id)), "19.73") << id;
  }
}

// A failure that lasts: re-runs after 5, 15, 60, 60 ... minutes, none at or after the next
// daily run, and the day is reported unfinished once.
TEST_F(RunFaults, RerunsStopBeforeTheNextDailyRun) {
  const int64_t refused = Company("20", 1, 0);
  db().Exec(
      "CREATE TRIGGER refuse_bill BEFORE INSERT ON company_bill FOR EACH ROW IF NEW.t_pid = " +
      Id(refused) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'bill refused'; END IF");
  platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
  const platform::TimePoint deadline = now + std::chrono::hours(3);
  std::vector<int64_t> pauses;
  RunOptions o;
  o.clock = [&now] { return now; };
  o.reference = TimeMonitor::Reference_Time(now);
  o.sleeper = [&](std::chrono::milliseconds d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::minutes>(d).count());
    now += d;
  };
  testing::internal::CaptureStdout();
  const RunSummary first = TimeMonitor::FeeAlertStatus(o);
  const auto reruns =
      TimeMonitor::Rerun_Until_Clean(o, first, TimeMonitor::Rerun_Pauses("5,15,60"), deadline);
  testing::internal::GetCapturedStdout();
  db().Exec("DROP TRIGGER IF EXISTS refuse_bill");

  EXPECT_EQ(pauses, (std::vector<int64_t>{5, 15, 60, 60}));
  EXPECT_EQ(reruns.size(), 4u);
  for (const auto& r : reruns) EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(Starting("E FeeAlertStatus 未完成:").size(), 1u);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(refused)), "0");
}

// CatchUpDays 3 on 5 March: 2, 3 and 4 March are looked at; 4 March is charged already, the two
// others are charged, oldest first, each in a later second than the run before it (a balance
// warning is found again by its bill's second).
TEST_F(RunFaults, CatchUpChargesMissedDaysOldestFirst) {
  const int64_t a = Company("20", 0, 0);
  const int64_t b = Company("20", 0, 0);
  AddNotices(a, 1, 1, "2024-03-02 10:00:00");
  AddNotices(b, 2, 1, "2024-03-03 10:00:00");
  AddNotices(a, 1, 2, "2024-03-04 10:00:00");
  AddNotices(b, 1, 2, "2024-03-04 11:00:00");
  platform::TimePoint now = LocalTime(2024, 3, 5, 9, 30, 0) + std::chrono::milliseconds(400);
  RunOptions o;
  o.clock = [&now] { return now; };
  o.sleeper = [&now](std::chrono::milliseconds d) { now += d; };
  testing::internal::CaptureStdout();
  const RunSummary yesterday = TimeMonitor::FeeAlertStatus(o);
  const auto runs = TimeMonitor::Catch_Up(o, 3);
  const auto again = TimeMonitor::Catch_Up(o, 3);
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(yesterday.charged, 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].day.date_text, "2024-03-02");
  EXPECT_EQ(runs[0].charged, 1);
  EXPECT_EQ(runs[1].day.date_text, "2024-03-03");
  EXPECT_EQ(runs[1].charged, 1);
  EXPECT_TRUE(again.empty());  // nothing left to catch up
  EXPECT_EQ(db().Rows("SELECT t_bill FROM company_bill WHERE t_pid = " + Id(a) + " ORDER BY ID"),
            "2024-03-04通知计费(天)，短信条数:2条,电话条数:0条\n"
            "2024-03-02通知计费(天)，短信条数:1条,电话条数:0条");
  EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(a)), "19.64");
  EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(b)), "19.61");
  EXPECT_EQ(db().Rows("SELECT create_time FROM company_bill WHERE t_pid IN (" + Id(a) + "," +
                      Id(b) + ") ORDER BY ID"),
            "2024-03-05 09:30:00\n2024-03-05 09:30:00\n2024-03-05 09:30:01\n"
            "2024-03-05 09:30:02");
}

// A day is caught up only for an active company's notices of a paid kind. A day with WeChat
// notices alone, or with an inactive company's paid ones, has nothing to charge: running it
// would charge nothing and leave it to be run again at every start.
TEST_F(RunFaults, CatchUpRunsOnlyTheDaysOfAnActiveCompanysPaidNotices) {
  CreateNoticeTable();
  const int64_t inactive = NextId();
  testsupport::InsertCompany(db(), inactive, "停用", "20", 0, "2024-01-01 08:00:00");
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    AddNotices(inactive, static_cast<int>(k.type), 2, "2024-03-01 10:00:00");
  }
  // From 2 March, one day per kind: an active company with notices of that kind alone.
  std::vector<std::string> want;
  int d = 2;
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    const std::string date = TimeMonitor::Charge_Day(LocalTime(2024, 3, d++, 12, 0, 0)).date_text;
    AddNotices(Company("20", 0, 0), static_cast<int>(k.type), 2, date + " 10:00:00");
    if (k.paid) want.push_back(date);
  }
  platform::TimePoint now = LocalTime(2024, 3, d, 9, 30, 0);
  RunOptions o;
  o.clock = [&now] { return now; };
  o.sleeper = [&now](std::chrono::milliseconds p) { now += p; };
  testing::internal::CaptureStdout();
  const auto runs = TimeMonitor::Catch_Up(o, d - 1);
  const auto again = TimeMonitor::Catch_Up(o, d - 1);
  testing::internal::GetCapturedStdout();

  std::vector<std::string> days;
  for (const RunSummary& r : runs) {
    days.push_back(r.day.date_text);
    EXPECT_EQ(r.charged, 1) << r.day.date_text;
  }
  EXPECT_EQ(days, want);
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(inactive)), "0");
}

// The scheduler's job: yesterday's run, then the catch-up of the day before (CatchUpDays 2), and
// no re-run when the run is clean. Real clock: the days are today's yesterday and the one before.
TEST_F(RunFaults, DailyJobRunsYesterdayThenCatchesUpTheDayBefore) {
  auto day = [](int back) {
    return TimeMonitor::Charge_Day(platform::SystemNow() - std::chrono::hours(24 * back));
  };
  const int64_t id = NextId();
  testsupport::InsertCompany(db(), id, "每日", "20", 1, "2024-01-01 08:00:00");
  for (int back : {1, 2}) {
    const TimeMonitor::ChargeDay d = day(back);
    db().Exec("DROP TABLE IF EXISTS `" + d.table_name + "`");
  }
  for (int back : {1, 2}) {
    const TimeMonitor::ChargeDay d = day(back);
    db().Exec(models::CREATE(d.table_name));
    testsupport::InsertNotices(db(), d.table_name, id, back, 1, d.date_text + " 12:00:00");
  }
  TimeMonitor::RunOptions settings;
  settings.catch_up_days = 2;
  settings.rerun_minutes = "5";
  testing::internal::CaptureStdout();
  TimeMonitor::FeeAlert_Daily(settings);
  testing::internal::GetCapturedStdout();

  // Yesterday by SMS first (the daily run), then the day before by phone (the catch-up).
  EXPECT_EQ(db().Rows("SELECT t_bill FROM company_bill WHERE t_pid = " + Id(id) + " ORDER BY ID"),
            TimeMonitor::Bill_Text(day(1).date_text, 1, 0) + "\n" +
                TimeMonitor::Bill_Text(day(2).date_text, 0, 1));
  EXPECT_EQ(Starting("I " + std::string(TimeMonitor::kSummaryTag)).size(), 2u);
  EXPECT_TRUE(Starting("I FeeAlertStatus 重新运行:").empty());
  for (int back : {1, 2}) db().Exec("DROP TABLE IF EXISTS `" + day(back).table_name + "`");
}

// A dry run waits as well: its look at the day's bill is a read like any other.
TEST_F(RunFaults, DryRunWaitsOutAnUnreachableDatabase) {
  for (int i = 0; i < 3; ++i) Company("20", 1, 0);
  PoolAddress pool;
  int pauses = 0;
  RunOptions o = OptionsAt(RunTime());
  o.dry_run = true;
  o.sleeper = [&](std::chrono::milliseconds) {
    ++pauses;
    pool.Reach();
  };
  o.progress = [&](const CompanyOutcome&, int64_t done, int64_t) {
    if (done == 1) pool.Lose();
  };
  const RunSummary s = RunQuietly(o);

  EXPECT_EQ(pauses, 1);
  EXPECT_EQ(s.charged, 3);  // would charge
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.retries, 1);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill"), "0");
}

}  // namespace
