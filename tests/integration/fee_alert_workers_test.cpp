// The charging run's day count and its workers, against the real MariaDB and Redis, a private
// nats-server and the real wx-gateway-sim binary.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "TimeMonitor/RunPools.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "platform/cache/redis_cache.h"
#include "platform/text/value_text.h"
#include "support/charge_run.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using TimeMonitor::CompanyOutcome;
using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;

using testsupport::Child;
using testsupport::LocalTime;
using testsupport::ToolPath;

using Record = testsupport::LogRecord;

testsupport::ChargeRunEnvironment* const g_environment = testsupport::AddChargeRunEnvironment({
    .max_idle = 8,
    .max_open = 16,
});

std::vector<Record> Logs() { return testsupport::ChargeRunEnvironment::log().records(); }

std::string Id(int64_t id) { return std::to_string(id); }

// The environment's nats-server, for the gateway stand-in.
std::string NatsAddress() {
  return "127.0.0.1:" + Id(testsupport::ChargeRunEnvironment::nats_port());
}

constexpr const char* kTable = "warning_sand_203105";
// The runs' moment, read after the environment set the zone (a namespace-scope constant took the
// machine's): it charges 2031-05-10.
platform::TimePoint RunTime() { return LocalTime(2031, 5, 11, 1, 0, 0); }

class WorkersRun : public testsupport::ChargeRunTest {
 protected:
  WorkersRun() : ChargeRunTest(kTable) { company_created_ = "2031-01-01 08:00:00"; }

  void SetUp() override {
    ChargeRunTest::SetUp();
    CreateNoticeTable();
  }

  RunSummary Run(RunOptions o) {
    const platform::TimePoint now = RunTime();
    o.clock = [now] { return now; };
    return RunQuietly(o);
  }
};

// The day is read once, before the first company: a row added while the run is going does not
// change a later company's counts (counting per company would have seen it).
TEST_F(WorkersRun, DayIsCountedOnceBeforeTheFirstCompany) {
  const int64_t first = AddCompany("先到公司", "20");
  const int64_t second = AddCompany("后到公司", "20");
  AddNotices(first, 1, 1, "2031-05-10 08:00:00");
  AddNotices(second, 1, 2, "2031-05-10 08:00:00");
  RunOptions o;
  o.progress = [&](const CompanyOutcome& c, int64_t, int64_t) {
    if (c.id == first) AddNotices(second, 1, 3, "2031-05-10 09:00:00");
  };

  const RunSummary s = Run(o);

  EXPECT_EQ(s.workers, 1);
  ASSERT_EQ(s.companies.size(), 2u);
  ASSERT_EQ(s.companies[1].id, second);
  EXPECT_EQ(s.companies[1].counts.sms, 2);
  EXPECT_EQ(Col("SELECT t_bill FROM company_bill WHERE t_pid = " + Id(second)),
            "2031-05-10通知计费(天)，短信条数:2条,电话条数:0条");
  bool logged = false;
  for (const Record& r : Logs()) {
    logged |= r.Line() == "I Get_WarningSandNum: [" + std::string(kTable) + " " + Id(second) +
                              " 1 2031-05-10 00:00:00 2031-05-10 23:59:59 2]";
  }
  EXPECT_TRUE(logged);
}

// A month without a table: every company's counts are 0 with the error-journal line, and no
// company is charged.
TEST_F(WorkersRun, MissingTableCountsZeroForEveryCompany) {
  db().Exec(std::string("DROP TABLE ") + kTable);
  const int64_t a = AddCompany("甲公司", "20");
  const int64_t b = AddCompany("乙公司", "20");

  const RunSummary s = Run(RunOptions{});

  EXPECT_EQ(s.listed, 2);
  EXPECT_EQ(s.charged, 0);
  for (int64_t id : {a, b}) {
    for (int ntype : {0, 1, 2}) {
      const std::string want = "E 执行错误!!! [Get_WarningSandNum: " + std::string(kTable) + " " +
                               Id(id) + " " + std::to_string(ntype) +
                               " 2031-05-10 00:00:00 2031-05-10 23:59:59 []]";
      int seen = 0;
      for (const Record& r : Logs()) seen += r.Line() == want;
      EXPECT_EQ(seen, 1) << want;
    }
  }
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill"), "0");
}

// Twenty companies on eight workers (the setting): every bill, warning and journal exactly
// once and for its own company, each company's lines in order on one thread, the summary
// exact; a second run finds every day charged.
TEST_F(WorkersRun, EightWorkersChargeEveryCompanyExactlyOnce) {
  Child gateway({ToolPath("wx-gateway-sim"), "--server", NatsAddress(), "--reply", "发送成功"},
                "ready");
  struct Seeded {
    int64_t id, admin;
    std::string name;
    int sms, phone;
  };
  std::vector<Seeded> seeded;
  std::mt19937 rng(6);
  for (int i = 0; i < 20; ++i) {
    Seeded c;
    c.name = "并发公司" + std::to_string(i);
    c.id = AddCompany(c.name, "30");
    c.admin = AddAdmin(c.id, "管理员" + std::to_string(i), "o" + Id(i) + "a/x|o" + Id(i) + "b/y");
    // Every fifth company has WeChat records only: listed, counted, not charged.
    c.sms = i % 5 == 4 ? 0 : 1 + static_cast<int>(rng() % 6);
    c.phone = i % 5 == 4 ? 0 : static_cast<int>(rng() % 4);
    AddNotices(c.id, 0, 1, "2031-05-10 07:00:00");
    AddNotices(c.id, 1, c.sms, "2031-05-10 08:00:00");
    AddNotices(c.id, 2, c.phone, "2031-05-10 23:59:59");
    seeded.push_back(c);
  }
  RunOptions o;
  o.workers = 8;
  const int64_t dials = models::DB().stats().dials;

  const RunSummary s = Run(o);

  // Each worker holds one connection at a time and the idle limit keeps eight: connections are
  // reused, not dialled per statement.
  EXPECT_LE(models::DB().stats().dials - dials, 8);

  int64_t total = 0;
  int64_t charged = 0;
  ASSERT_EQ(s.companies.size(), seeded.size());
  for (size_t i = 0; i < seeded.size(); ++i) {
    const Seeded& c = seeded[i];
    const CompanyOutcome& out = s.companies[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(out.id, c.id);  // the summary keeps list order
    EXPECT_EQ(out.counts.sms, c.sms);
    EXPECT_EQ(out.counts.phone, c.phone);
    const float charge = TimeMonitor::Charge_Amount(c.sms, c.phone);
    EXPECT_EQ(out.charge, charge);
    if (charge == 0) {
      EXPECT_EQ(out.kind, CompanyOutcome::Kind::NoCharge);
      EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(c.id)), "0");
      EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_pid = " + Id(c.id)), "0");
      continue;
    }
    ++charged;
    total += TimeMonitor::Money_Cents(charge);
    EXPECT_EQ(out.kind, CompanyOutcome::Kind::Charged);
    EXPECT_EQ(out.balance_after, TimeMonitor::New_Balance(30.0f, charge));
    EXPECT_EQ(db().Rows("SELECT t_bill FROM company_bill WHERE t_pid = " + Id(c.id)),
              TimeMonitor::Bill_Text("2031-05-10", c.sms, c.phone));
    EXPECT_EQ(db().Rows("SELECT t__log FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(c.id)),
              "通知 用户ID列表 -> [" + Id(c.admin) + "|]\n通知-> [" + Id(c.admin) + "|管理员" +
                  std::to_string(i) + "]\n->发送成功\n->发送成功\n");
    // The messages, stamped by the run's clock after the counted day.
    EXPECT_EQ(Col("SELECT GROUP_CONCAT(t__notice ORDER BY ID) FROM `" + std::string(kTable) +
                  "` WHERE create_time > '2031-05-10 23:59:59' AND t_pid = " + Id(c.id)),
              "o" + Id(i) + "a,o" + Id(i) + "b");
  }
  EXPECT_EQ(s.listed, 20);
  EXPECT_EQ(s.workers, 8);
  EXPECT_EQ(s.charged, charged);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.already_charged, 0);
  EXPECT_EQ(s.total_cents, total);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill"), Id(charged));
  EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1002"), Id(charged));
  EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1012"), "0");

  // Per thread, a company's head line is followed directly by its six count lines.
  std::map<std::thread::id, std::vector<std::string>> by_thread;
  for (const Record& r : Logs()) by_thread[r.thread].push_back(r.Line());
  std::map<int64_t, int> heads;  // company -> head lines
  for (const auto& [thread, lines] : by_thread) {
    for (size_t k = 0; k < lines.size(); ++k) {
      for (size_t i = 0; i < seeded.size(); ++i) {
        const Seeded& c = seeded[i];
        if (lines[k] != "I ======= [" + Id(c.id) + " " + c.name + "]") continue;
        ++heads[c.id];
        const std::string get = "I Get_WarningSandNum: [" + std::string(kTable) + " " + Id(c.id);
        const std::string tail = " 2031-05-10 00:00:00 2031-05-10 23:59:59 ";
        const std::vector<std::string> want = {
            get + " 0" + tail + "1]",
            "I 微信条数: [1  金额： 0]",
            get + " 1" + tail + Id(c.sms) + "]",
            "I 短信条数: [" + Id(c.sms) + "  金额： " +
                platform::text::Float32Text(TimeMonitor::Log_Amount(c.sms)) + "]",
            get + " 2" + tail + Id(c.phone) + "]",
            "I 电话条数: [" + Id(c.phone) + "  金额： " +
                platform::text::Float32Text(TimeMonitor::Log_Amount(c.phone)) + "]",
        };
        ASSERT_LE(k + want.size(), lines.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin() + k + 1, lines.begin() + k + 7), want);
      }
    }
  }
  EXPECT_EQ(heads.size(), seeded.size());
  for (const auto& [id, n] : heads) EXPECT_EQ(n, 1) << "company " << id << " handled " << n;
  EXPECT_GT(by_thread.size(), 2u);  // the workers did run side by side

  const RunSummary again = Run(RunOptions{});
  EXPECT_EQ(again.charged, 0);
  EXPECT_EQ(again.already_charged, charged);
  EXPECT_EQ(again.failed, 0);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill"), Id(charged));
  EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1002"), Id(charged));
}

// Sixteen workers against a gateway that answers 50 ms late: they reach the database and Redis
// together after every answer, more of them than the idle limits (8 database connections, 3
// per Redis handle). For the run the pools keep what the workers hold: no more dials than
// connections held at once, and the limits hold again afterwards.
TEST_F(WorkersRun, WorkersAgainstASlowGatewayDialNoMoreThanTheyHold) {
  Child gateway({ToolPath("wx-gateway-sim"), "--server", NatsAddress(), "--delay-ms", "50"},
                "ready");
  constexpr int64_t kWorkers = 16;
  constexpr int kCompanies = 400;
  for (int i = 0; i < kCompanies; ++i) {
    const int64_t id = AddCompany("慢网关公司" + std::to_string(i), "30");
    AddAdmin(id, "管理员" + std::to_string(i), "s" + Id(i) + "/x");
    AddNotices(id, 1, 1, "2031-05-10 08:00:00");
  }
  platform::cache::RedisCache* handles[] = {&models::redisCache_Company,
                                            &models::redisCache_Warning};
  std::vector<uint64_t> redis_dials;
  for (auto* h : handles) redis_dials.push_back(h->Dials());
  const int64_t dials = models::DB().stats().dials;
  RunOptions o;
  o.workers = kWorkers;

  const RunSummary s = Run(o);

  EXPECT_EQ(s.charged, kCompanies);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1002 AND t__log LIKE '%->发送成功%'"),
            Id(kCompanies));
  EXPECT_LE(models::DB().stats().dials - dials, kWorkers);  // the open limit is 16 too
  for (size_t k = 0; k < std::size(handles); ++k) {
    EXPECT_LE(handles[k]->Dials() - redis_dials[k], kWorkers + TimeMonitor::kRunPoolsMargin)
        << "handle " << k;
    EXPECT_LE(handles[k]->IdleCount(), platform::cache::kMaxIdle) << "handle " << k;
  }
  EXPECT_LE(models::DB().stats().idle, 8);
}

// The run reads the administrators once; a failed read falls back to one query per company.
// Either way every log line and journal is the one per-company reads give.
TEST_F(WorkersRun, AdministratorSnapshotAndItsFallbackGiveTheSameLinesAndJournals) {
  Child gateway({ToolPath("wx-gateway-sim"), "--server", NatsAddress(), "--reply", "发送成功"},
                "ready");
  struct Result {
    std::vector<std::string> lines;     // ids replaced by their seeding order
    std::vector<std::string> journals;  // per company, list order
    int reads = 0;
    int errors = 0;  // "E Read_Admin_Active_All ..." lines
  };
  auto run = [&](bool fail) {
    testsupport::ClearChargeTables(db());
    db().Exec(std::string("DELETE FROM ") + kTable);
    // Present for both runs: its creation on the first notice would log the insert twice.
    db().Exec(models::CREATE(models::WarningSand_TableName(RunTime())));
    std::vector<int64_t> ids;  // in seeding order
    auto company = [&](const std::string& name, int sms, int phone) {
      ids.push_back(AddCompany(name, "20"));
      AddNotices(ids.back(), 1, sms, "2031-05-10 08:00:00");
      AddNotices(ids.back(), 2, phone, "2031-05-10 09:00:00");
      return ids.back();
    };
    auto admin = [&](int64_t pid, const std::string& name, const std::string& wx, int state) {
      ids.push_back(AddAdmin(pid, name, wx));
      db().Exec("UPDATE admin SET t__state = " + std::to_string(state) +
                " WHERE ID = " + Id(ids.back()));
    };
    const int64_t a = company("甲公司", 2, 0);
    admin(a, "甲一", "o1/x", 1);
    admin(a, "甲停", "o2/x", 0);
    admin(a, "甲三", "o3/x|/y", 1);
    company("乙公司", 1, 0);  // charged, no administrator
    const int64_t c = company("丙公司", 0, 1);
    admin(c, "丙停", "o4/x", 0);
    const int64_t d = company("丁公司", 0, 0);  // not charged: no fan-out
    admin(d, "丁一", "o5/x", 1);
    admin(NextId(), "无名", "o6/x", 1);  // a company not listed

    Result r;
    RunOptions o;
    o.workers = 1;
    o.read_admins = [&]() -> std::pair<models::AdminIdsByCompany, platform::Error> {
      ++r.reads;
      if (fail) return {{}, platform::Error("Error 1054 (42S22): Unknown column 't__state'")};
      return models::Read_Admin_Active_All();
    };
    log().Clear();
    const RunSummary s = Run(o);
    EXPECT_EQ(s.charged, 3);
    // Ids by seeding order; wall-clock times (the notices' sending time) as "<now>".
    auto normal = [&](std::string text) {
      static const std::regex wall(R"(20[0-2][0-9]-[0-9]{2}-[0-9]{2} [0-9:]{8})");
      text = std::regex_replace(text, wall, "<now>");
      // The summary's duration differs from run to run.
      static const std::regex duration(R"(duration [0-9.]+s)");
      text = std::regex_replace(text, duration, "duration <d>");
      for (size_t k = 0; k < ids.size(); ++k) {
        const std::string id = Id(ids[k]);
        for (size_t at; (at = text.find(id)) != std::string::npos;) {
          text.replace(at, id.size(), "#" + std::to_string(k));
        }
      }
      return text;
    };
    // The run's own thread (one worker): not the lines of background tasks.
    for (const Record& rec : Logs()) {
      if (rec.thread != std::this_thread::get_id()) continue;
      if (rec.Line().rfind("E Read_Admin_Active_All", 0) == 0) {
        ++r.errors;
      } else {
        r.lines.push_back(normal(rec.Line()));
      }
    }
    for (const CompanyOutcome& out : s.companies) {
      r.journals.push_back(normal(Col(
          "SELECT IFNULL(GROUP_CONCAT(t__log), '-') FROM warning WHERE t_pid = " + Id(out.id))));
    }
    return r;
  };

  const Result snapshot = run(false);
  const Result fallback = run(true);
  EXPECT_EQ(snapshot.reads, 1);
  EXPECT_EQ(snapshot.errors, 0);
  EXPECT_EQ(fallback.reads, 1);
  EXPECT_EQ(fallback.errors, 1);
  // Line by line, so that a failure names the first line that differs.
  EXPECT_EQ(snapshot.lines.size(), fallback.lines.size());
  for (size_t k = 0; k < std::min(snapshot.lines.size(), fallback.lines.size()); ++k) {
    ASSERT_EQ(snapshot.lines[k], fallback.lines[k]) << "line " << k;
  }
  EXPECT_EQ(snapshot.journals, fallback.journals);
  EXPECT_EQ(snapshot.journals,
            (std::vector<std::string>{
                "通知 用户ID列表 -> [#3|#1|]\n通知-> [#3|甲三]\n->发送成功\n通知-> [#1|甲一]\n"
                "->发送成功\n",
                "！！！没有要通知的用户！！！\n", "！！！没有要通知的用户！！！\n", "-"}));

  // A day without a charge reads no administrator.
  db().Exec(std::string("DELETE FROM ") + kTable);
  int reads = 0;
  RunOptions quiet;
  quiet.read_admins = [&]() -> std::pair<models::AdminIdsByCompany, platform::Error> {
    ++reads;
    return models::Read_Admin_Active_All();
  };
  EXPECT_EQ(Run(quiet).charged, 0);
  EXPECT_EQ(reads, 0);
}

}  // namespace
