// Redis, NATS and the gateway failing under the charging run, and the warnings' recovery.
// The charging run while its servers fail: a Redis of the test's own (refusing writes, killed
// with -9 and started again), a private nats-server with and without the gateway stand-in, and
// the real MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "integration/platform/private_redis.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "support/charge_run.h"
#include "support/process.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using testsupport::LocalTime;
using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;

testsupport::PrivateRedis* g_redis = nullptr;

// A Redis of the program's own, which tests may fill, kill and start again.
testsupport::ChargeRunSettings WithPrivateRedis() {
  testsupport::ChargeRunSettings settings;
  settings.more = [] {
    g_redis = new testsupport::PrivateRedis();
    conf::Redis_address = g_redis->address();
  };
  settings.more_teardown = [] {
    delete g_redis;
    g_redis = nullptr;
  };
  return settings;
}
testsupport::ChargeRunEnvironment* const g_environment =
    testsupport::AddChargeRunEnvironment(WithPrivateRedis());

std::string Id(int64_t id) { return std::to_string(id); }

std::string NatsHostPort() {
  return "127.0.0.1:" + std::to_string(testsupport::ChargeRunEnvironment::nats_port());
}

class FaultRun : public testsupport::ChargeRunTest {
 protected:
  FaultRun() : ChargeRunTest("warning_sand_202403") {}

  void SetUp() override {
    ChargeRunTest::SetUp();
    CreateNoticeTable();
    probe_ = std::make_unique<testsupport::RedisProbe>("127.0.0.1", g_redis->port());
  }
  void TearDown() override {
    // Whatever a test did to the server, the next one finds it up and accepting writes.
    probe_.reset();
    try {
      testsupport::RedisProbe p("127.0.0.1", g_redis->port());
      p.Command({"CONFIG", "SET", "maxmemory", "0"});
    } catch (const std::exception&) {
      g_redis->Stop();
      g_redis->Start();
    }
  }

  // A copy as another service would read it, holding a balance that is not the row's.
  void PutOldCopy(int64_t id) {
    probe_->Command({"SET", "redis_Company:" + Id(id), "{\"Id\":" + Id(id) + ",\"T_money\":99}"});
  }
  bool CopyExists(int64_t id) {
    return probe_->Command({"EXISTS", "redis_Company:" + Id(id)}) == "1";
  }

  RunSummary Run(platform::TimePoint now) { return RunQuietly(OptionsAt(now)); }
  static RunSummary Run(const RunOptions& o) { return RunQuietly(o); }

  // The gateway stand-in on the private server, ready when this returns.
  static std::unique_ptr<testsupport::ChildProcess> StartGateway(std::vector<std::string> args) {
    args.insert(args.begin(),
                {testsupport::ToolPath("wx-gateway-sim"), "--server", NatsHostPort()});
    auto sim = std::make_unique<testsupport::ChildProcess>(args);
    EXPECT_TRUE(sim->WaitStderr("ready", std::chrono::seconds(10))) << "wx-gateway-sim not ready";
    return sim;
  }

  // Confirmed WeChat notices to one openid, in the notice table of the runs' month (the runs'
  // clocks stamp them).
  std::string Sent(const std::string& openid, const std::string& table = "warning_sand_202403") {
    db().Exec(models::CREATE(table));
    return Col("SELECT COUNT(*) FROM `" + table + "` WHERE t__ntype = 0 AND t__notice = '" +
               openid + "'");
  }
  // The company's balance warnings: t__log of each, oldest first.
  std::vector<std::string> Journals(int64_t id) {
    const std::string rows = db().Rows(
        "SELECT REPLACE(t__log, '\n', '~') FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(id) +
        " ORDER BY ID");
    std::vector<std::string> out;
    size_t start = 0;
    while (!rows.empty() && start <= rows.size()) {
      const size_t nl = rows.find('\n', start);
      std::string row =
          rows.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      for (char& c : row) {
        if (c == '~') c = '\n';
      }
      out.push_back(row);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  std::vector<std::string> Errors(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : log().records()) {
      if (r.level == 3 && r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
    }
    return out;
  }
  std::unique_ptr<testsupport::RedisProbe> probe_;
};

// Redis out of memory refuses every write: the copies that would keep the old balance for a day
// are deleted, the money is written, and the run logs one Redis error, not one per company.
TEST_F(FaultRun, RedisRefusingWritesDeletesTheCopiesAndIsLoggedOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(AddCompany("满载公司" + std::to_string(i), "10"));
    AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
    PutOldCopy(ids.back());
  }
  ASSERT_EQ(probe_->Command({"CONFIG", "SET", "maxmemory", "1"}), "OK");

  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0));

  EXPECT_EQ(s.charged, 3);
  EXPECT_TRUE(s.redis_failed);
  EXPECT_EQ(s.copies_not_refreshed, 3);
  EXPECT_TRUE(s.copies_left.empty());
  for (int64_t id : ids) {
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(id)), "9.88") << id;
    EXPECT_FALSE(CopyExists(id)) << id;
  }
  const auto redis_errors = Errors("Redis 异常: [");
  ASSERT_EQ(redis_errors.size(), 1u);
  EXPECT_NE(redis_errors[0].find("OOM"), std::string::npos) << redis_errors[0];
  EXPECT_EQ(Errors("redis_Company 未刷新:"),
            std::vector<std::string>{"redis_Company 未刷新: [3 未删除: []]"});
  // The refresh keeps its own line as specified.
  EXPECT_EQ(log().Starting("set key: [").size(), 3u);
}

// Redis killed: nothing can be refreshed or deleted; the run charges, logs the failure once and
// names the copies left. Once Redis is back, the next run deletes them.
TEST_F(FaultRun, RedisKilledIsLoggedOnceAndItsCopiesDeletedWhenItIsBack) {
  const int64_t a = AddCompany("断线公司甲", "10");
  const int64_t b = AddCompany("断线公司乙", "10");
  for (int64_t id : {a, b}) AddNotices(id, 1, 1, "2024-03-04 08:00:00");
  probe_.reset();
  g_redis->Stop();

  const RunSummary down = Run(LocalTime(2024, 3, 5, 1, 0, 0));

  EXPECT_EQ(down.charged, 2);
  EXPECT_TRUE(down.redis_failed);
  EXPECT_EQ(down.copies_not_refreshed, 2);
  EXPECT_EQ(down.copies_left, (std::vector<int64_t>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(Errors("Redis 异常: [").size(), 1u);
  EXPECT_EQ(Errors("redis_Company 未刷新:"),
            std::vector<std::string>{"redis_Company 未刷新: [2 未删除: [" + Id(std::min(a, b)) +
                                     " " + Id(std::max(a, b)) + "]]"});

  // A server that kept its data (ours does not persist): the old copies are still there.
  g_redis->Start();
  probe_ = std::make_unique<testsupport::RedisProbe>("127.0.0.1", g_redis->port());
  PutOldCopy(a);
  PutOldCopy(b);
  log().Clear();
  const RunSummary back = Run(LocalTime(2024, 3, 6, 1, 0, 0));  // nothing to charge that day
  EXPECT_EQ(back.charged, 0);
  EXPECT_FALSE(back.redis_failed);
  EXPECT_TRUE(back.copies_left.empty());
  EXPECT_FALSE(CopyExists(a));
  EXPECT_FALSE(CopyExists(b));
  EXPECT_TRUE(Errors("").empty());
}

std::string NoReplyLine(int n) {
  return "---->微信服务通讯 异常！Nats Err!尝试发送 " + std::to_string(n) + " 次\n";
}

// No gateway at all: the first binding spends its three tries and finds the gateway gone; every
// later company is charged without a try, its warning recorded as not sent. Once the gateway
// answers, the next run of the day delivers exactly those warnings, into the same rows.
TEST_F(FaultRun, GoneGatewayCostsOneBindingAndTheWarningsFollowWhenItIsBack) {
  std::vector<int64_t> ids, admins;
  std::vector<std::string> openids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(AddCompany("无网关公司" + std::to_string(i), "10"));
    openids.push_back(testsupport::UniqueId("oGone"));
    admins.push_back(AddAdmin(ids.back(), "管理员" + std::to_string(i), openids.back() + "/x"));
    AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
  }
  // Listed last (highest id): the gateway is known gone by its turn; it has no administrator,
  // which is journaled as such: nobody waits for that warning.
  const int64_t lonely = AddCompany("无人公司", "10");
  AddNotices(lonely, 1, 1, "2024-03-04 08:00:00");
  const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
  const std::string down = NatsServer::kGatewayDownLine;
  const std::string nobody = "！！！没有要通知的用户！！！\n";

  const RunSummary gone = Run(now);

  EXPECT_EQ(gone.charged, 5);
  EXPECT_EQ(gone.warnings_sent, 1);
  EXPECT_EQ(gone.warnings_not_sent, 4);
  EXPECT_FALSE(gone.ok());
  EXPECT_EQ(gone.notices.not_sent, 4);
  EXPECT_EQ(Journals(lonely), std::vector<std::string>{nobody});
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(ids[i])), "9.88");
    const std::string head = "通知 用户ID列表 -> [" + Id(admins[i]) + "|]\n通知-> [" +
                             Id(admins[i]) + "|管理员" + std::to_string(i) + "]\n";
    // The first binding found the gateway gone with its three tries; the others were not tried.
    EXPECT_EQ(Journals(ids[i]),
              std::vector<std::string>{
                  i == 0 ? head + NoReplyLine(1) + NoReplyLine(2) + NoReplyLine(3) + down : down});
    EXPECT_TRUE(TimeMonitor::Delivery_Pending(Journals(ids[i]).at(0)));
  }
  EXPECT_EQ(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1012"), "1");
  EXPECT_EQ(log().Starting("Wx_MessageTemplate %s").size(), 3u);

  auto gateway = StartGateway({"--reply", "补发成功"});
  log().Clear();
  RunOptions again;
  again.clock = [now] { return now + std::chrono::hours(1); };
  const RunSummary back = Run(again);

  EXPECT_EQ(back.charged, 0);
  EXPECT_EQ(back.already_charged, 5);
  EXPECT_EQ(back.warnings_recovered, 4);
  EXPECT_EQ(Journals(lonely), std::vector<std::string>{nobody});
  EXPECT_EQ(back.warnings_not_sent, 0);
  EXPECT_TRUE(back.ok());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(ids[i])), "1");
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(ids[i])), "9.88");
    const auto journals = Journals(ids[i]);
    ASSERT_EQ(journals.size(), 1u);  // the same row, its journal continued
    const std::string tail = std::string(TimeMonitor::kResendLine) + "通知 用户ID列表 -> [" +
                             Id(admins[i]) + "|]\n通知-> [" + Id(admins[i]) + "|管理员" +
                             std::to_string(i) + "]\n->补发成功\n";
    ASSERT_GE(journals[0].size(), tail.size());
    EXPECT_EQ(journals[0].substr(journals[0].size() - tail.size()), tail);
    EXPECT_FALSE(TimeMonitor::Delivery_Pending(journals[0]));
    EXPECT_EQ(Sent(openids[i]), "1");
  }

  // Delivered: a third run finds nothing to do.
  const RunSummary third = Run(again);
  EXPECT_EQ(third.warnings_recovered, 0);
  EXPECT_EQ(third.already_charged, 5);
  for (const std::string& openid : openids) EXPECT_EQ(Sent(openid), "1");
}

// A run killed between a charge and its warning's record (here: the row is gone, as if never
// written) leaves the charge alone and gets the warning a later run: stamped with the charge's
// moment, built from the bill. A charge younger than the grace is waited for at the run's end.
TEST_F(FaultRun, MissingBalanceWarningIsRecordedAndSentByTheNextRun) {
  auto gateway = StartGateway({"--reply", "发送成功"});
  const int64_t id = AddCompany("断电公司", "10.2");
  const std::string openid = testsupport::UniqueId("oLost");
  AddAdmin(id, "周九", openid + "/x");
  AddNotices(id, 1, 1, "2024-03-04 08:00:00");
  AddNotices(id, 2, 1, "2024-03-04 08:00:00");
  const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);

  ASSERT_EQ(Run(now).warnings_sent, 1);
  const std::string moment = Col("SELECT create_time FROM company_bill WHERE t_pid = " + Id(id));
  EXPECT_EQ(moment, "2024-03-05 01:00:00");
  EXPECT_EQ(Col("SELECT t__ut FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(id)), moment);
  db().Exec("DELETE FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(id));
  probe_->Command({"FLUSHALL"});  // marks of the first delivery: a late one sends all the same

  // A run within the grace waits at its end, then delivers.
  RunOptions soon;
  soon.clock = [now] { return now + std::chrono::milliseconds(1500); };
  soon.warning_grace = std::chrono::seconds(2);
  const RunSummary rerun = Run(soon);

  EXPECT_EQ(rerun.already_charged, 1);
  EXPECT_EQ(rerun.warnings_recovered, 1);
  EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(id)), "1");
  EXPECT_EQ(db().Rows("SELECT t__remark, t__d_name, t__state, t__ut FROM warning WHERE t_tp = "
                      "1002 AND t_pid = " +
                      Id(id)),
            "您当前余额不足10元,请及时充值|断电公司|1|" + moment);
  EXPECT_EQ(Journals(id).at(0).rfind(TimeMonitor::kResendLine, 0), 0u);
  // Its binding's outcome outlived the row: delivered once, by the first run, not again.
  EXPECT_EQ(Sent(openid), "1");
  EXPECT_TRUE(log().Starting("补发余额报警: [").size() == 1u);
}

// The grace is waited out on the run's clock, looking once a second: a warning that another
// run records meanwhile is left to it, and the wait ends as soon as each one is recorded; one
// that never appears is delivered once the grace is over. The clock moves only as slept here.
TEST_F(FaultRun, YoungChargesAreLookedAtEverySecondOfTheGraceOnTheRunsClock) {
  auto gateway = StartGateway({"--reply", "发送成功"});
  const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
  const struct {
    bool second_appears;
    size_t pauses;  // the grace (120 s) less the 10 s the charges are old, or until both appear
    int64_t recovered;
  } cases[] = {{true, 3, 0}, {false, 110, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.second_appears);
    SetUp();
    int64_t ids[2];
    std::string openids[2];
    for (int i = 0; i < 2; ++i) {
      ids[i] = AddCompany("宽限公司" + std::to_string(i), "10");
      openids[i] = testsupport::UniqueId("oGrace");
      AddAdmin(ids[i], "管理员", openids[i] + "/x");
      AddNotices(ids[i], 1, 1, "2024-03-04 08:00:00");
    }
    ASSERT_EQ(Run(now).warnings_sent, 2);
    // The warnings as the charging run is still about to record them.
    db().Exec("DROP TABLE IF EXISTS held_warning");
    db().Exec("CREATE TABLE held_warning AS SELECT * FROM warning WHERE t_tp = 1002");
    db().Exec("DELETE FROM warning WHERE t_tp = 1002");
    probe_->Command({"FLUSHALL"});  // marks of the first delivery: a late one sends all the same
    const auto appear = [&](int64_t id) {
      db().Exec("INSERT INTO warning SELECT * FROM held_warning WHERE t_pid = " + Id(id));
    };

    platform::TimePoint t = now + std::chrono::seconds(10);
    std::vector<std::chrono::milliseconds> pauses;
    RunOptions o;
    o.clock = [&t] { return t; };
    o.sleeper = [&](std::chrono::milliseconds d) {
      pauses.push_back(d);
      t += d;
      if (pauses.size() == 2) appear(ids[0]);
      if (pauses.size() == 3 && c.second_appears) appear(ids[1]);
    };
    const RunSummary s = Run(o);
    db().Exec("DROP TABLE held_warning");

    EXPECT_EQ(s.already_charged, 2);
    EXPECT_EQ(s.warnings_recovered, c.recovered);
    EXPECT_TRUE(s.ok());
    EXPECT_EQ(log().Starting("补发余额报警 等待: [2 110000]").size(), 1u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::seconds(1)));
    EXPECT_EQ(Sent(openids[0]), "1");
    EXPECT_EQ(Sent(openids[1]), "1");  // the first delivery's outcome is recorded
    for (const int64_t id : ids) EXPECT_EQ(Journals(id).size(), 1u) << id;
    EXPECT_EQ(Journals(ids[1]).at(0).rfind(TimeMonitor::kResendLine, 0) == 0, !c.second_appears);
  }
}

// fee-charge killed with -9 again and again in the middle of a day (1 and 8 workers, the
// gateway answering in 15 ms so that kills land inside fan-outs), then one run of the day
// completes: every company has exactly one bill, and its balance warning recorded and sent.
TEST_F(FaultRun, KilledRunsAndACompletedRunLeaveEveryChargeWarnedOnce) {
  auto gateway = StartGateway({"--reply", "发送成功", "--delay-ms", "15"});
  const testsupport::Services& services = testsupport::RequireServices();
  constexpr int kCompanies = 40;
  constexpr int kKills = 3;
  for (const int workers : {1, 8}) {
    SCOPED_TRACE(workers);
    SetUp();
    std::vector<int64_t> ids;
    std::vector<std::string> openids;
    for (int i = 0; i < kCompanies; ++i) {
      ids.push_back(AddCompany("断续公司" + std::to_string(i), "10"));
      openids.push_back(testsupport::UniqueId("oKill"));
      AddAdmin(ids.back(), "管理员", openids.back() + "/x");
      AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
    }
    testsupport::TempDir dir;
    std::filesystem::create_directories(dir.path() / "conf");
    std::ofstream(dir.path() / "conf" / "app.conf")
        << "appname = fee-alert\n"
        << "Redis_address = " << g_redis->address() << "\n"
        << "Redis_dbNum = 0\n"
        << "MysqlServer_UrlPort = " << services.mysql_hostport() << "\n"
        << "MysqlServer_Database = " << db().name() << "\n"
        << "MysqlServer_Username = " << services.mysql_user << "\n"
        << "MysqlServer_Password = " << services.mysql_password << "\n"
        << "MysqlServer_MaxIdleConnections = 10\n"
        << "MysqlServer_MaxOpenConnections = 20\n"
        << "NatsServer_Url = " << NatsHostPort() << "\n"
        << "ChargeWorkers = " << workers << "\n";
    const auto bills = [&] { return std::stoi(Col("SELECT COUNT(*) FROM company_bill")); };
    int kills = 0;
    for (int k = 1; k <= kKills; ++k) {
      const int target = k * kCompanies / (kKills + 1);
      testsupport::ChildProcess run({"sh", "-c",
                                     "cd '" + dir.path().string() + "' && exec '" +
                                         testsupport::ToolPath("fee-charge") +
                                         "' --date 2024-03-04 >/dev/null"});
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (bills() < target && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      ASSERT_GE(bills(), target) << "fee-charge did not get that far";
      run.Kill();
      ++kills;
    }
    const int charged_before = bills();
    const int warned_before = std::stoi(Col("SELECT COUNT(*) FROM warning WHERE t_tp = 1002"));

    RunOptions o;
    o.reference = LocalTime(2024, 3, 4, 12, 0, 0);
    o.workers = workers;
    o.warning_grace = std::chrono::seconds(0);  // the killed runs are gone: no need to wait
    const RunSummary s = Run(o);

    EXPECT_EQ(s.charged + s.already_charged, kCompanies);
    EXPECT_EQ(s.already_charged, charged_before);
    EXPECT_EQ(s.failed, 0);
    EXPECT_TRUE(s.ok());
    for (int i = 0; i < kCompanies; ++i) {
      SCOPED_TRACE(ids[i]);
      EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(ids[i])), "1");
      EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(ids[i])), "9.88");
      const std::string moment =
          Col("SELECT create_time FROM company_bill WHERE t_pid = " + Id(ids[i]));
      const auto journals = Journals(ids[i]);
      ASSERT_EQ(journals.size(), 1u);
      EXPECT_EQ(Col("SELECT t__ut FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(ids[i])),
                moment);
      EXPECT_FALSE(TimeMonitor::Delivery_Pending(journals[0]));
      // fee-charge and this run read the system clock.
      EXPECT_GE(std::stoi(Sent(openids[i], models::WarningSand_TableName(platform::SystemNow()))),
                1);
    }
    std::cout << workers << " worker(s): " << kills << " kills, " << charged_before
              << " charged before the last run, " << warned_before << " of them warned; "
              << s.warnings_recovered << " warnings delivered late" << std::endl;
  }
}

// Two instances charging the same day at once: each company is charged by one of them; the other
// finds the charge while its warning is still on its way and, instead of delivering it a second
// time, looks again after the grace and finds it recorded. One bill, one warning, one message.
TEST_F(FaultRun, TwoRunsAtOnceSendEachWarningOnce) {
  auto gateway = StartGateway({"--reply", "发送成功", "--delay-ms", "20"});
  constexpr int kCompanies = 12;
  std::vector<int64_t> ids;
  std::vector<std::string> openids;
  for (int i = 0; i < kCompanies; ++i) {
    ids.push_back(AddCompany("并发公司" + std::to_string(i), "10"));
    openids.push_back(testsupport::UniqueId("oTwice"));
    AddAdmin(ids.back(), "管理员", openids.back() + "/x");
    AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
  }
  const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
  RunOptions o;
  o.clock = [now] { return now; };
  o.workers = 2;
  o.warning_grace = std::chrono::seconds(2);
  RunSummary a, b;
  std::thread other([&] { b = TimeMonitor::FeeAlertStatus(o); });
  a = TimeMonitor::FeeAlertStatus(o);
  other.join();

  EXPECT_EQ(a.charged + b.charged, kCompanies);
  EXPECT_EQ(a.already_charged + b.already_charged, kCompanies);
  EXPECT_EQ(a.warnings_recovered + b.warnings_recovered, 0);
  EXPECT_TRUE(a.ok() && b.ok());
  for (int i = 0; i < kCompanies; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(Col("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + Id(ids[i])), "1");
    EXPECT_EQ(Journals(ids[i]).size(), 1u);
    EXPECT_EQ(Sent(openids[i]), "1");
  }
}

}  // namespace
