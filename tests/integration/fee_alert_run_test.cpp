// One night's charging run when nothing fails: who is charged, for which day, once.
// The charging run against the real MariaDB and Redis, a private nats-server and the real
// wx-gateway-sim binary.

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/FeeAlert.h"
#include "models/Warning/WarningSand.h"
#include "support/charge_run.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using testsupport::ChargeRunEnvironment;
using TimeMonitor::CompanyOutcome;
using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;

testsupport::ChargeRunEnvironment* const g_environment = testsupport::AddChargeRunEnvironment();

// ---- child processes ----------------------------------------------------------------------

using testsupport::Child;
using testsupport::ToolPath;

// A gateway stand-in on the private NATS server.
std::unique_ptr<Child> StartGateway(std::vector<std::string> extra) {
  std::vector<std::string> argv = {
      ToolPath("wx-gateway-sim"), "--server",
      "127.0.0.1:" + std::to_string(ChargeRunEnvironment::nats_port())};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return std::make_unique<Child>(argv, "ready");
}

// ---- log records --------------------------------------------------------------------------

// "I <text>" or "E <text>"
std::vector<std::string> Logs() { return ChargeRunEnvironment::log().Lines(); }

bool HasLog(const std::string& line) {
  const auto logs = Logs();
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

bool HasLogStarting(const std::string& prefix) {
  for (const auto& l : Logs()) {
    if (l.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

bool HasLogContaining(const std::string& part) {
  for (const auto& l : Logs()) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

// True when the lines appear in this order (others may lie between).
bool InOrder(const std::vector<std::string>& lines) {
  const auto logs = Logs();
  auto it = logs.begin();
  for (const auto& want : lines) {
    it = std::find(it, logs.end(), want);
    if (it == logs.end()) return false;
    ++it;
  }
  return true;
}

// ---- the shared Redis ---------------------------------------------------------------------

redisContext* Redis() {
  static redisContext* const redis = [] {
    const testsupport::Services& s = testsupport::RequireServices();
    return redisConnect(s.redis_host.c_str(), s.redis_port);
  }();
  return redis;
}

long long RedisTtl(const std::string& key) {
  auto* r = static_cast<redisReply*>(redisCommand(Redis(), "TTL %s", key.c_str()));
  const long long ttl = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -100;
  if (r) freeReplyObject(r);
  return ttl;
}

std::string RedisGet(const std::string& key) {
  auto* r = static_cast<redisReply*>(redisCommand(Redis(), "GET %s", key.c_str()));
  std::string v = r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
  if (r) freeReplyObject(r);
  return v;
}

using testsupport::LocalTime;

class FeeAlertRun : public testsupport::ChargeRunTest {
 protected:
  FeeAlertRun() : ChargeRunTest("warning_sand_202403") {}

  void SetUp() override {
    ChargeRunTest::SetUp();
    // Every month's notice table: the cases at a month's start use others than March 2024's.
    const std::string tables = db().Rows(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
        "table_name LIKE 'warning\\_sand\\_%'");
    size_t start = 0;
    while (start < tables.size()) {
      size_t end = tables.find('\n', start);
      if (end == std::string::npos) end = tables.size();
      if (end > start) db().Exec("DROP TABLE `" + tables.substr(start, end - start) + "`");
      start = end + 1;
    }
  }

  // Notices into the month table named (created when missing).
  void AddNotices(const std::string& table, int64_t company, int ntype, int n,
                  const std::string& at) {
    db().Exec(models::CREATE(table));
    testsupport::InsertNotices(db(), table, company, ntype, n, at);
  }

  std::string Balance(int64_t id) {
    return Col("SELECT t_money FROM company WHERE ID = " + std::to_string(id));
  }
  std::string Count(const std::string& table, const std::string& where) {
    return Col("SELECT COUNT(*) FROM `" + table + "` WHERE " + where);
  }
  std::string BalanceWarning(int64_t id, const std::string& cols) {
    return db().Rows("SELECT " + cols +
                     " FROM warning WHERE t_tp = 1002 AND t_pid = " + std::to_string(id));
  }

  // One run at a fixed "now"; the banner goes to stdout_.
  RunSummary Run(platform::TimePoint now, TimeMonitor::NoticeCounter counter = {}) {
    RunOptions o = OptionsAt(now);
    o.counter = std::move(counter);
    testing::internal::CaptureStdout();
    RunSummary s = TimeMonitor::FeeAlertStatus(o);
    stdout_ = testing::internal::GetCapturedStdout();
    return s;
  }

  std::string stdout_;
};

std::string Id(int64_t id) { return std::to_string(id); }

// Several companies over one day: balances, bills, warnings with their journals, notice rows,
// Redis copies and marks, and the log lines of the run.
TEST_F(FeeAlertRun, ChargesEveryActiveCompanyForYesterday) {
  auto gateway = StartGateway({"--reply", "发送成功", "--refuse-prefix", "refuse-"});
  const std::string table = "warning_sand_202403";

  const int64_t a = AddCompany("华东冷链", "12");
  const int64_t a1 = AddAdmin(a, "张三", "oA1/x");
  AddNotices(table, a, 1, 1, "2024-03-04 00:00:00");
  AddNotices(table, a, 2, 1, "2024-03-04 23:59:59");
  AddNotices(table, a, 0, 2, "2024-03-04 12:00:00");
  AddNotices(table, a, 1, 4, "2024-03-03 23:59:59");  // other days are not counted
  AddNotices(table, a, 2, 4, "2024-03-05 00:00:00");

  const int64_t b = AddCompany("华南冷链", "10.2");
  const int64_t b_low = AddAdmin(b, "李四", "");  // no binding: no request, mark still set
  const int64_t b_high = AddAdmin(b, "王五", "oB1/x|oB2/y");
  AddNotices(table, b, 1, 1, "2024-03-04 08:00:00");
  AddNotices(table, b, 2, 1, "2024-03-04 09:00:00");

  const int64_t c = AddCompany("西北冷链", "0.12");
  const int64_t c1 = AddAdmin(c, "赵六", "refuse-C/x");
  AddNotices(table, c, 1, 1, "2024-03-04 10:00:00");

  const int64_t d = AddCompany("东北冷链", "0.1");  // no administrators
  AddNotices(table, d, 1, 1, "2024-03-04 11:00:00");

  const int64_t e = AddCompany("微信客户", "5");  // WeChat only: free
  AddNotices(table, e, 0, 3, "2024-03-04 11:00:00");

  const int64_t f = AddCompany("停用公司", "50", 0);  // inactive: not listed
  AddNotices(table, f, 1, 5, "2024-03-04 11:00:00");

  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0));

  EXPECT_EQ(stdout_.rfind("==============定时 通知扣费================\n", 0), 0u) << stdout_;
  EXPECT_EQ(s.day.date_text, "2024-03-04");
  EXPECT_EQ(s.listed, 5);
  EXPECT_EQ(s.charged, 4);
  EXPECT_EQ(s.already_charged, 0);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.nothing_to_charge, 1);
  EXPECT_EQ(s.warnings_sent, 4);
  EXPECT_EQ(s.warnings_not_sent, 0);
  EXPECT_EQ(s.total_cents, 78);
  EXPECT_TRUE(s.ok());

  const struct {
    int64_t id;
    const char* balance;
    const char* bill;  // "" when no bill
    const char* remark;
  } want[] = {
      {a, "11.73", "2024-03-04通知计费(天)，短信条数:1条,电话条数:1条|0.27|11.73", ""},
      {b, "9.93", "2024-03-04通知计费(天)，短信条数:1条,电话条数:1条|0.27|9.93",
       "您当前余额不足10元,请及时充值"},
      {c, "0.00", "2024-03-04通知计费(天)，短信条数:1条,电话条数:0条|0.12|0.00",
       "您当前余额0.00元,请及时充值"},
      {d, "-0.02", "2024-03-04通知计费(天)，短信条数:1条,电话条数:0条|0.12|-0.02",
       "您当前余额-0.02元,请及时充值"},
      {e, "5.00", "", nullptr},
      {f, "50.00", "", nullptr},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.id);
    EXPECT_EQ(Balance(w.id), w.balance);
    EXPECT_EQ(db().Rows("SELECT t_bill, t_charging, t_balance FROM company_bill WHERE t_pid = " +
                        Id(w.id)),
              w.bill);
    if (w.remark) {
      EXPECT_EQ(Col("SELECT t_type FROM company_bill WHERE t_pid = " + Id(w.id)), "扣费");
      EXPECT_EQ(Col("SELECT t_project FROM company_bill WHERE t_pid = " + Id(w.id)),
                "通知计费(天)");
      const std::string name = Col("SELECT t_name FROM company WHERE ID = " + Id(w.id));
      EXPECT_EQ(BalanceWarning(w.id, "t__remark, t__d_name, t__d_s_name, t__state, t__ut"),
                std::string(w.remark) + "|" + name + "|" + name + "|1|2024-03-05 01:00:00");
      // The company copy is refreshed from the row as written, for 24 hours.
      const long long ttl = RedisTtl("redis_Company:" + Id(w.id));
      EXPECT_GT(ttl, 86000);
      EXPECT_LE(ttl, 86400);
      EXPECT_EQ(RedisGet("redis_Company:" + Id(w.id)).rfind("{\"Id\":" + Id(w.id) + ",", 0), 0u);
    } else {
      EXPECT_EQ(BalanceWarning(w.id, "ID"), "");
      EXPECT_EQ(RedisTtl("redis_Company:" + Id(w.id)), -2);
    }
  }

  // Journals, as the fan-out and the gateway requests wrote them before the warning was stored.
  EXPECT_EQ(BalanceWarning(a, "t__log"),
            "通知 用户ID列表 -> [" + Id(a1) + "|]\n通知-> [" + Id(a1) + "|张三]\n->发送成功\n");
  EXPECT_EQ(BalanceWarning(b, "t__log"),
            "通知 用户ID列表 -> [" + Id(b_high) + "|" + Id(b_low) + "|]\n通知-> [" + Id(b_high) +
                "|王五]\n->发送成功\n->发送成功\n通知-> [" + Id(b_low) + "|李四]\n");
  const std::string c_log = BalanceWarning(c, "t__log");
  EXPECT_EQ(c_log.rfind("通知 用户ID列表 -> [" + Id(c1) + "|]\n通知-> [" + Id(c1) + "|赵六]\n", 0),
            0u)
      << c_log;
  for (const char* n : {"1", "2", "3"}) {
    EXPECT_NE(c_log.find("]!尝试发送 " + std::string(n) + " 次\n"), std::string::npos) << c_log;
  }
  EXPECT_EQ(Count("warning", "t_tp = 1012"), "1");  // the failure warning names no company
  EXPECT_EQ(BalanceWarning(d, "t__log"), "！！！没有要通知的用户！！！\n");

  // Confirmed messages are notice records stamped by the run's clock; the refused one is not.
  const std::string sent = "create_time = '2024-03-05 01:00:00' AND ";
  EXPECT_EQ(Count(table, sent + "t__ntype = 0 AND t_pid = " + Id(a)), "1");
  EXPECT_EQ(Count(table, sent + "t__ntype = 0 AND t_pid = " + Id(b)), "2");
  EXPECT_EQ(Count(table, sent + "t_pid = " + Id(c)), "0");

  // De-duplication marks for 30 minutes, also for the administrator without a binding.
  for (int64_t admin : {a1, b_high, b_low, c1}) {
    const long long ttl = RedisTtl("redis_WarningNum:A" + Id(admin) + "||1002");
    EXPECT_GT(ttl, 1700) << admin;
    EXPECT_LE(ttl, 1800) << admin;
  }

  EXPECT_TRUE(InOrder({"I 2024-03-04 []", "I TABLE_name: [warning_sand_202403]",
                       "I ======= [" + Id(a) + " 华东冷链]", "I 微信条数: [2  金额： 0]",
                       "I 短信条数: [1  金额： 0.1]", "I 电话条数: [1  金额： 0.1]",
                       "I 华东冷链 [ 扣费记录 -  当期余额： 12    2024-03-04 扣除： 0.27]",
                       "I ======= [" + Id(b) + " 华南冷链]",
                       "I 华南冷链 [ 扣费记录 -  当期余额： 10.2    2024-03-04 扣除： 0.27]",
                       "I 西北冷链 [ 扣费记录 -  当期余额： 0.12    2024-03-04 扣除： 0.12]",
                       "I 东北冷链 [ 扣费记录 -  当期余额： 0.1    2024-03-04 扣除： 0.12]",
                       "I ======= [" + Id(e) + " 微信客户]", "I 微信条数: [3  金额： 0]",
                       "I 短信条数: [0  金额： 0]", "I 电话条数: [0  金额： 0]"}));
  // The balance line comes between the last count line and the balance update's own line.
  const auto logs = Logs();
  const auto balance_line =
      std::find(logs.begin(), logs.end(),
                "I 华东冷链 [ 扣费记录 -  当期余额： 12    2024-03-04 扣除： 0.27]");
  ASSERT_NE(balance_line, logs.end());
  ASSERT_NE(balance_line, logs.begin());
  ASSERT_NE(balance_line + 1, logs.end());
  EXPECT_EQ(*(balance_line - 1), "I 电话条数: [1  金额： 0.1]");
  EXPECT_EQ(*(balance_line + 1), "I Number of records updated in database: [1]");
  EXPECT_FALSE(HasLogContaining("微信客户 [ 扣费记录"));
  EXPECT_FALSE(HasLogContaining("停用公司"));
}

// No active company: the banner and the two day lines, nothing else of the run.
TEST_F(FeeAlertRun, EmptyCompanyListEndsAfterTheDayLines) {
  AddCompany("停用公司", "50", 0);
  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0));
  EXPECT_EQ(stdout_, "==============定时 通知扣费================\n");
  EXPECT_EQ(s.listed, 0);
  EXPECT_TRUE(s.companies.empty());
  EXPECT_TRUE(InOrder({"I 2024-03-04 []", "I TABLE_name: [warning_sand_202403]"}));
  EXPECT_FALSE(HasLogStarting("I ======= ["));
  EXPECT_FALSE(HasLogContaining("Get_WarningSandNum"));
}

// The first day of a month charges the last day of the previous month from its own table.
TEST_F(FeeAlertRun, FirstOfMonthReadsThePreviousMonthsTable) {
  const struct {
    platform::TimePoint now;
    const char* day;
    const char* table;
    const char* other_table;
    const char* other_at;
  } cases[] = {
      {LocalTime(2024, 3, 1, 1, 0, 0), "2024-02-29", "warning_sand_202402", "warning_sand_202403",
       "2024-03-01 00:10:00"},
      {LocalTime(2025, 1, 1, 1, 0, 0), "2024-12-31", "warning_sand_202412", "warning_sand_202501",
       "2025-01-01 00:10:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day);
    SetUp();
    const int64_t id = AddCompany("月初公司", "20");
    AddNotices(c.table, id, 1, 2, std::string(c.day) + " 12:00:00");
    AddNotices(c.other_table, id, 1, 5, c.other_at);
    const RunSummary s = Run(c.now);
    EXPECT_EQ(s.day.table_name, c.table);
    EXPECT_TRUE(HasLog(std::string("I TABLE_name: [") + c.table + "]"));
    EXPECT_EQ(
        db().Rows("SELECT t_bill, t_charging, t_balance FROM company_bill WHERE t_pid = " + Id(id)),
        std::string(c.day) + "通知计费(天)，短信条数:2条,电话条数:0条|0.24|19.76");
    EXPECT_EQ(Balance(id), "19.76");
  }
}

// A second run for the same day finds the bill and leaves the company alone.
TEST_F(FeeAlertRun, SecondRunSameDaySkips) {
  auto gateway = StartGateway({"--reply", "发送成功"});
  const int64_t id = AddCompany("重复公司", "12");
  AddAdmin(id, "钱七", "oR1/x");
  AddNotices("warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");
  AddNotices("warning_sand_202403", id, 2, 1, "2024-03-04 08:00:00");
  const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);

  const RunSummary first = Run(now);
  const RunSummary second = Run(now + std::chrono::hours(2));

  EXPECT_EQ(first.charged, 1);
  EXPECT_EQ(second.charged, 0);
  EXPECT_EQ(second.already_charged, 1);
  EXPECT_EQ(second.companies.at(0).kind, CompanyOutcome::Kind::AlreadyCharged);
  EXPECT_EQ(Balance(id), "11.73");
  EXPECT_EQ(Count("company_bill", "t_pid = " + Id(id)), "1");
  EXPECT_EQ(Count("warning", "t_tp = 1002 AND t_pid = " + Id(id)), "1");
  // The first run's message, stamped by its clock (the seeded notices are of the day before).
  EXPECT_EQ(
      Count("warning_sand_202403", "create_time > '2024-03-04 23:59:59' AND t_pid = " + Id(id)),
      "1");
  EXPECT_TRUE(HasLog("I 已扣费 跳过: [" + Id(id) + " 重复公司 2024-03-04]"));

  // A dry run of the charged day reports what a real run would do: skip it.
  RunOptions dry = OptionsAt(now);
  dry.dry_run = true;
  const RunSummary preview = RunQuietly(dry);
  EXPECT_EQ(preview.charged, 0);
  EXPECT_EQ(preview.already_charged, 1);
  EXPECT_EQ(preview.companies.at(0).kind, CompanyOutcome::Kind::AlreadyCharged);
  EXPECT_EQ(Count("company_bill", "t_pid = " + Id(id)), "1");
}

// Several companies handled at once give the same records as one after another, in list order.
TEST_F(FeeAlertRun, SeveralCompaniesAtOnceChargeEachOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 7; ++i) {
    ids.push_back(AddCompany("并行公司" + std::to_string(i), "10"));
    AddNotices("warning_sand_202403", ids.back(), 1, i + 1, "2024-03-04 08:00:00");
  }
  RunOptions o = OptionsAt(LocalTime(2024, 3, 5, 1, 0, 0));
  o.workers = 3;
  const RunSummary s = RunQuietly(o);

  EXPECT_EQ(s.charged, 7);
  ASSERT_EQ(s.companies.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    const float charge = TimeMonitor::Charge_Amount(i + 1, 0);
    EXPECT_EQ(s.companies[i].charge, charge);
    EXPECT_EQ(Count("company_bill", "t_pid = " + Id(ids[i])), "1");
    EXPECT_EQ(Count("warning", "t_tp = 1002 AND t_pid = " + Id(ids[i])), "1");
    EXPECT_EQ(s.companies[i].balance_after, TimeMonitor::New_Balance(10.0f, charge));
  }
}

// The list is read in pages of two: across the page boundaries every active company is handled
// once, in ID order, by one worker or by several.
TEST_F(FeeAlertRun, PagedListHandlesEveryActiveCompanyOnceInIdOrder) {
  std::vector<int64_t> active;
  for (int i = 0; i < 9; ++i) {
    const int state = i % 3 == 1 ? 0 : 1;
    const int64_t id = AddCompany("分页公司" + Id(i), "10", state);
    AddNotices("warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");
    if (state == 1) active.push_back(id);
  }
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    log().Clear();
    RunOptions o = OptionsAt(LocalTime(2024, 3, 5, 1, 0, 0));
    o.dry_run = true;  // the same companies can be listed again
    o.workers = workers;
    o.page_size = 2;
    const RunSummary s = RunQuietly(o);

    EXPECT_EQ(s.listed, 6);
    EXPECT_EQ(s.charged, 6);
    std::vector<int64_t> kept;
    for (const auto& c : s.companies) kept.push_back(c.id);
    EXPECT_EQ(kept, active);
    std::vector<int64_t> headed;  // the "=======" line of each company, in log order
    for (const std::string& text : log().Texts()) {
      if (text.rfind("======= [", 0) == 0) headed.push_back(std::stoll(text.substr(9)));
    }
    if (workers == 1) {
      EXPECT_EQ(headed, active);
    } else {
      std::sort(headed.begin(), headed.end());
      EXPECT_EQ(headed, active);
    }
  }
}

// IDs of zero and below are companies like the others: listed first, in ID order, and charged
// across the page boundaries.
TEST_F(FeeAlertRun, CompaniesOfEveryIdSignAreCharged) {
  const int64_t positive = AddCompany("正号公司", "10");
  testsupport::InsertCompany(db(), -7, "负七公司", "10", 1, company_created_);
  testsupport::InsertCompany(db(), -1, "负一公司", "10", 1, company_created_);
  // An insert of ID 0 would take the next AUTO_INCREMENT value instead.
  const int64_t zero = AddCompany("零号公司", "10");
  db().Exec("UPDATE company SET ID = 0 WHERE ID = " + Id(zero));
  const std::vector<int64_t> ids = {-7, -1, 0, positive};
  for (int64_t id : ids) AddNotices("warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");

  RunOptions o = OptionsAt(LocalTime(2024, 3, 5, 1, 0, 0));
  o.page_size = 2;
  const RunSummary s = RunQuietly(o);

  EXPECT_EQ(s.listed, 4);
  EXPECT_EQ(s.charged, 4);
  std::vector<int64_t> kept;
  for (const auto& c : s.companies) kept.push_back(c.id);
  EXPECT_EQ(kept, ids);
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Balance(id), "9.88");
    EXPECT_EQ(Count("company_bill", "t_pid = " + Id(id)), "1");
  }
}

// A gateway that never answers: three no-reply tries open the breaker, the failure warning, and
// the balance warning is stored all the same, not counted as sent.
TEST_F(FeeAlertRun, SilentGatewayIsJournaledAndTheWarningStored) {
  auto gateway = StartGateway({"--silent"});
  const int64_t id = AddCompany("静默公司", "3");
  const int64_t admin = AddAdmin(id, "孙八", "oS1/x");
  AddNotices("warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");

  // Nothing ever answers: short tries end as the 3 s ones do (the gateway request's own tests
  // time those).
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(200));
  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0));
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(-1));

  EXPECT_EQ(s.charged, 1);
  std::string journal =
      "通知 用户ID列表 -> [" + Id(admin) + "|]\n通知-> [" + Id(admin) + "|孙八]\n";
  for (const char* n : {"1", "2", "3"}) {
    journal += "---->微信服务通讯 异常！Nats Err!尝试发送 " + std::string(n) + " 次\n";
  }
  journal += NatsServer::kGatewayDownLine;
  EXPECT_EQ(BalanceWarning(id, "t__log"), journal);
  EXPECT_EQ(s.warnings_not_sent, 1);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(db().Rows("SELECT t__log FROM warning WHERE t_tp = 1012"),
            "微信服务通讯 异常！Nats Err!");
  EXPECT_EQ(Balance(id), "2.88");
}

// A fault inside one company and a company gone between listing and charging are logged as
// errors, get no bill and no warning, and the run goes on.
TEST_F(FeeAlertRun, FailuresStayWithTheirCompany) {
  const int64_t faulty = AddCompany("故障公司", "8");
  const int64_t gone = AddCompany("消失公司", "8");
  const int64_t fine = AddCompany("正常公司", "8");
  for (int64_t id : {faulty, gone, fine}) {
    AddNotices("warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");
  }
  const std::string table = "warning_sand_202403";
  auto counter = [&](int64_t pid, int64_t ntype) -> int64_t {
    if (pid == faulty && ntype == 1) throw std::runtime_error("count exploded");
    if (pid == gone && ntype == 2) {
      db().Exec("UPDATE company SET t__state = 0 WHERE ID = " + Id(gone));
    }
    return models::Get_WarningSandNum(table, pid, ntype, "2024-03-04 00:00:00",
                                      "2024-03-04 23:59:59");
  };

  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0), counter);

  EXPECT_EQ(s.listed, 3);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.charged, 1);
  for (int64_t id : {faulty, gone}) {
    EXPECT_EQ(Count("company_bill", "t_pid = " + Id(id)), "0") << id;
    EXPECT_EQ(Count("warning", "t_pid = " + Id(id)), "0") << id;
    EXPECT_EQ(Balance(id), "8.00") << id;
  }
  EXPECT_EQ(Balance(fine), "7.88");
  EXPECT_TRUE(HasLog("E FeeAlertStatus 异常: [" + Id(faulty) + " 故障公司 count exploded]"));
  EXPECT_TRUE(HasLogContaining("E 扣费失败: [" + Id(gone) + " 消失公司 2024-03-04 "));
}

}  // namespace
