// Balance warnings delivered once per WeChat binding through faults: a silent gateway, two
// recoveries at once, a reply that is not UTF-8, mariadbd held stopped (SIGSTOP) during a
// fan-out. After the fault and a clean re-run, every binding has exactly one outcome in
// warning_delivery, delivered or refused, and the gateway got exactly one request per binding.
// Holds the shared mariadbd stopped: runs alone (RUN_SERIAL).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "models/Orm.h"
#include "support/charge_run.h"
#include "support/process.h"
#include "support/service_control.h"
#include "support/test_env.h"

namespace {

using testsupport::LocalTime;
using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;

testsupport::ChargeRunEnvironment* const g_environment = testsupport::AddChargeRunEnvironment();

std::string Id(int64_t id) { return std::to_string(id); }

class DeliveryRun : public testsupport::ChargeRunTest {
 protected:
  DeliveryRun() : ChargeRunTest("warning_sand_202403") {}
  void SetUp() override {
    ChargeRunTest::SetUp();
    CreateNoticeTable();
  }

  // A gateway stand-in printing each request it gets (one line per request).
  static std::unique_ptr<testsupport::ChildProcess> StartGateway(std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {testsupport::ToolPath("wx-gateway-sim"), "--server",
         "127.0.0.1:" + std::to_string(testsupport::ChargeRunEnvironment::nats_port()), "--print"});
    auto sim = std::make_unique<testsupport::ChildProcess>(args);
    EXPECT_TRUE(sim->WaitStderr("ready", std::chrono::seconds(10))) << "wx-gateway-sim not ready";
    return sim;
  }
  // The requests a gateway printed so far, per openid.
  static std::map<std::string, int> Requests(testsupport::ChildProcess& sim) {
    std::map<std::string, int> out;
    while (auto line = sim.StdoutLine(std::chrono::milliseconds(300))) {
      const std::string key = "{\"Openid\":\"";
      if (line->rfind(key, 0) != 0) continue;
      ++out[line->substr(key.size(), line->find('"', key.size()) - key.size())];
    }
    return out;
  }

  // Each binding's outcome by openid; rows with an empty openid as "admin:<id>" (an administrator
  // unreadable) or "fanout:<company>" (a fan-out not made).
  std::map<std::string, std::string> Outcomes() {
    std::map<std::string, std::string> out;
    const std::string rows = db().Rows(
        "SELECT IF(admin_id = 0, CONCAT('fanout:', t_pid), admin_id), openid, outcome FROM "
        "warning_delivery");
    size_t start = 0;
    while (start < rows.size()) {
      size_t nl = rows.find('\n', start);
      if (nl == std::string::npos) nl = rows.size();
      const std::string row = rows.substr(start, nl - start);
      start = nl + 1;
      const size_t a = row.find('|'), b = row.find('|', a + 1);
      const std::string openid = row.substr(a + 1, b - a - 1);
      const std::string who = row.substr(0, a);
      const std::string key = !openid.empty()                ? openid
                              : who.rfind("fanout:", 0) == 0 ? who
                                                             : "admin:" + who;
      EXPECT_EQ(out.count(key), 0u) << key;
      out[key] = row.substr(b + 1);
    }
    return out;
  }
  std::string Sent(const std::string& openid) {
    return Col("SELECT COUNT(*) FROM warning_sand_202403 WHERE t__ntype = 0 AND t__notice = '" +
               openid + "'");
  }
  std::string Journal(int64_t id) {
    return Col("SELECT t__log FROM warning WHERE t_tp = 1002 AND t_pid = " + Id(id));
  }

  // One company per entry of bindings, one administrator each holding those openids.
  std::vector<int64_t> Seed(const std::vector<std::vector<std::string>>& bindings) {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < bindings.size(); ++i) {
      ids.push_back(AddCompany("送达公司" + std::to_string(i), "10"));
      std::string wx;
      for (const std::string& o : bindings[i]) wx += (wx.empty() ? "" : "|") + o + "/x";
      AddAdmin(ids.back(), "管理员" + std::to_string(i), wx);
      AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
    }
    return ids;
  }

  static RunOptions At(platform::TimePoint t) {
    RunOptions o = OptionsAt(t);
    o.warning_grace = std::chrono::seconds(0);
    return o;
  }
  const platform::TimePoint now_ = LocalTime(2024, 3, 5, 1, 0, 0);
};

// A gateway that is subscribed and never answers: the first binding's three time-outs open the
// breaker, the rest of the run goes without a try, nothing counts as sent. Once a gateway answers,
// the next run sends each binding once: delivered, or refused (final: never again).
TEST_F(DeliveryRun, SilentGatewayCostsThreeTimeOutsAndEveryBindingFollowsOnce) {
  const std::vector<std::vector<std::string>> bindings = {
      {"oSil1a", "oRef1b"}, {"oSil2"}, {"oSil3"}, {"oRef4"}};
  const std::vector<int64_t> ids = Seed(bindings);
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(300));
  NatsServer::SetWaiterForTest([](std::chrono::milliseconds) {});
  auto silent = StartGateway({"--silent"});
  const auto t0 = std::chrono::steady_clock::now();
  const RunSummary first = RunQuietly(At(now_));
  const auto took = std::chrono::steady_clock::now() - t0;
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(-1));

  EXPECT_EQ(first.charged, 4);
  EXPECT_EQ(first.warnings_sent, 0);
  EXPECT_EQ(first.warnings_not_sent, 4);
  EXPECT_FALSE(first.ok());
  // The binding whose tries opened the breaker, the next one, three fan-outs not made.
  EXPECT_EQ(first.notices.not_sent, 5);
  EXPECT_EQ(Requests(*silent), (std::map<std::string, int>{{"oSil1a", 3}}));
  EXPECT_LT(took, std::chrono::seconds(3));
  std::map<std::string, std::string> waiting = {{"oRef1b", "not_delivered"},
                                                {"oSil1a", "not_delivered"}};
  for (size_t i = 1; i < ids.size(); ++i) waiting["fanout:" + Id(ids[i])] = "not_delivered";
  EXPECT_EQ(Outcomes(), waiting);
  for (const int64_t id : ids) EXPECT_TRUE(TimeMonitor::Delivery_Pending(Journal(id))) << id;
  silent->Stop();

  auto gateway = StartGateway({"--refuse-prefix", "oRef"});
  const RunSummary second = RunQuietly(At(now_ + std::chrono::hours(1)));
  EXPECT_EQ(second.already_charged, 4);
  EXPECT_EQ(second.warnings_recovered, 4);
  EXPECT_TRUE(second.ok());
  const std::map<std::string, std::string> final_outcomes = {{"oRef1b", "refused"},
                                                             {"oRef4", "refused"},
                                                             {"oSil1a", "delivered"},
                                                             {"oSil2", "delivered"},
                                                             {"oSil3", "delivered"}};
  EXPECT_EQ(Outcomes(), final_outcomes);
  // A refusal is tried three times within its one send.
  EXPECT_EQ(Requests(*gateway),
            (std::map<std::string, int>{
                {"oRef1b", 3}, {"oRef4", 3}, {"oSil1a", 1}, {"oSil2", 1}, {"oSil3", 1}}));
  for (const int64_t id : ids) EXPECT_FALSE(TimeMonitor::Delivery_Pending(Journal(id))) << id;

  const RunSummary third = RunQuietly(At(now_ + std::chrono::hours(2)));
  EXPECT_EQ(third.warnings_recovered, 0);
  EXPECT_TRUE(third.ok());
  EXPECT_TRUE(Requests(*gateway).empty());
  EXPECT_EQ(Outcomes(), final_outcomes);
  for (const char* o : {"oSil1a", "oSil2", "oSil3"}) EXPECT_EQ(Sent(o), "1") << o;
  NatsServer::SetWaiterForTest({});
}

// NATS stopped (SIGSTOP) after the first company: the next requests time out, the breaker
// opens, the rest waits; the server continued, the next run delivers what did not arrive. The
// timed-out requests reach the gateway late (the server held them): their outcome was unknown,
// so that binding is the one that may get its message twice.
TEST_F(DeliveryRun, NatsStoppedDuringARunLeavesTheRestForTheNextRun) {
  const std::vector<int64_t> ids = Seed({{"oNs1"}, {"oNs2"}, {"oNs3"}, {"oNs4"}});
  auto gateway = StartGateway({});
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(300));
  NatsServer::SetWaiterForTest([](std::chrono::milliseconds) {});
  const pid_t nats = testsupport::ChargeRunEnvironment::nats_pid();
  ASSERT_GT(nats, 0);
  RunOptions o = At(now_);
  o.progress = [&](const TimeMonitor::CompanyOutcome&, int64_t done, int64_t) {
    if (done == 1) ::kill(nats, SIGSTOP);
  };
  const RunSummary stopped = RunQuietly(o);
  ::kill(nats, SIGCONT);
  NatsServer::SetRequestTimeoutForTest(std::chrono::milliseconds(-1));

  EXPECT_EQ(stopped.charged, 4);
  EXPECT_EQ(stopped.warnings_sent, 1);
  EXPECT_EQ(stopped.warnings_not_sent, 3);
  EXPECT_EQ(Outcomes(),
            (std::map<std::string, std::string>{{"oNs1", "delivered"},
                                                {"oNs2", "not_delivered"},
                                                {"fanout:" + Id(ids[2]), "not_delivered"},
                                                {"fanout:" + Id(ids[3]), "not_delivered"}}));

  const RunSummary again = RunQuietly(At(now_ + std::chrono::hours(1)));
  NatsServer::SetWaiterForTest({});
  EXPECT_EQ(again.warnings_recovered, 3);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(Outcomes(), (std::map<std::string, std::string>{{"oNs1", "delivered"},
                                                            {"oNs2", "delivered"},
                                                            {"oNs3", "delivered"},
                                                            {"oNs4", "delivered"}}));
  std::map<std::string, int> requests = Requests(*gateway);
  EXPECT_EQ(requests["oNs1"], 1);
  EXPECT_EQ(requests["oNs3"], 1);
  EXPECT_EQ(requests["oNs4"], 1);
  EXPECT_GE(requests["oNs2"], 1);
  for (const char* o : {"oNs1", "oNs2", "oNs3", "oNs4"}) EXPECT_EQ(Sent(o), "1") << o;
}

// Two instances recovering the same warnings at once: each binding is sent by one of them (the
// warning's claim), once.
TEST_F(DeliveryRun, TwoRecoveriesAtOnceSendEachBindingOnce) {
  const std::vector<std::vector<std::string>> bindings = {{"oTw1a", "oTw1b"}, {"oTw2"}, {"oTw3"},
                                                          {"oTw4"},           {"oTw5"}, {"oTw6"}};
  const std::vector<int64_t> ids = Seed(bindings);
  // No gateway: no responders, the breaker opens, every warning waits.
  NatsServer::SetWaiterForTest([](std::chrono::milliseconds) {});
  ASSERT_EQ(RunQuietly(At(now_)).warnings_not_sent, 6);
  NatsServer::SetWaiterForTest({});

  auto gateway = StartGateway({"--delay-ms", "150"});
  RunOptions o = At(now_ + std::chrono::hours(1));
  o.warning_grace = TimeMonitor::kWarningGrace;  // a claim younger than that is a live run's
  o.workers = 2;
  RunSummary a, b;
  std::thread other([&] { b = TimeMonitor::FeeAlertStatus(o); });
  a = TimeMonitor::FeeAlertStatus(o);
  other.join();

  std::map<std::string, int> once;
  std::map<std::string, std::string> delivered;
  for (const auto& list : bindings) {
    for (const std::string& openid : list) {
      once[openid] = 1;
      delivered[openid] = "delivered";
    }
  }
  EXPECT_EQ(Requests(*gateway), once);
  EXPECT_EQ(Outcomes(), delivered);
  // What one left to the other counts as not sent there; a clean run then finds all done.
  EXPECT_EQ(a.warnings_recovered + b.warnings_recovered, 6);
  const RunSummary clean = RunQuietly(At(now_ + std::chrono::hours(2)));
  EXPECT_TRUE(clean.ok());
  EXPECT_EQ(clean.warnings_recovered, 0);
  EXPECT_TRUE(Requests(*gateway).empty());
  for (const int64_t id : ids) EXPECT_FALSE(TimeMonitor::Delivery_Pending(Journal(id))) << id;
}

// A reply of bytes that are not UTF-8: stored with each such byte as U+FFFD, the warning counted
// sent and never sent again.
TEST_F(DeliveryRun, ReplyThatIsNotUtf8IsStoredAsValidText) {
  const std::vector<int64_t> ids = Seed({{"oBin"}});
  auto gateway = StartGateway({"--reply", "\xff\xfe发送成功\xc3"});
  const RunSummary s = RunQuietly(At(now_));
  EXPECT_EQ(s.warnings_sent, 1);
  EXPECT_TRUE(s.ok());
  const std::string journal = Journal(ids[0]);
  EXPECT_NE(journal.find("->\xEF\xBF\xBD\xEF\xBF\xBD发送成功\xEF\xBF\xBD\n"), std::string::npos)
      << journal;
  EXPECT_EQ(RunQuietly(At(now_ + std::chrono::hours(1))).warnings_recovered, 0);
  EXPECT_EQ(Requests(*gateway), (std::map<std::string, int>{{"oBin", 1}}));
  EXPECT_EQ(Outcomes(), (std::map<std::string, std::string>{{"oBin", "delivered"}}));
}

// The run's database settings for one test: short time-outs, and back after it.
class ShortTimeouts {
 public:
  ShortTimeouts(int64_t read_s, int64_t connect_s)
      : read_(conf::MysqlServer_ReadTimeout), connect_(conf::MysqlServer_ConnectTimeout) {
    conf::MysqlServer_ReadTimeout = read_s;
    conf::MysqlServer_ConnectTimeout = connect_s;
    models::DB().Configure(models::Mysql_Options());
  }
  ~ShortTimeouts() {
    conf::MysqlServer_ReadTimeout = read_;
    conf::MysqlServer_ConnectTimeout = connect_;
    models::DB().Configure(models::Mysql_Options());
  }

 private:
  int64_t read_, connect_;
};

// A statement against a stopped mariadbd fails at the read time-out, not a multiple of it.
TEST_F(DeliveryRun, ReadTimeOutHoldsAtItsSetting) {
  const ShortTimeouts timeouts(2, 2);
  ASSERT_FALSE(models::DB().Query("SELECT 1").err);  // a pooled connection, idle
  testsupport::StoppedServer stopped("mariadb");
  for (const char* sql : {"SELECT 1", "SELECT ? + 1"}) {
    SCOPED_TRACE(sql);
    const auto t0 = std::chrono::steady_clock::now();
    const platform::sql::QueryResult r = std::string(sql).find('?') == std::string::npos
                                             ? models::DB().Query(sql)
                                             : models::DB().Query(sql, {int64_t{1}});
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(r.err.Is(platform::ErrorCode::kUnreachable)) << r.err.message();
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(3500));
  }
}

// mariadbd stopped when the fan-out begins (read time-out 1 s): the first administrator cannot be
// read and is "not delivered", its row written once the server answers again (the run's outage
// wait); the other one is delivered. The next run sends to the first one alone.
TEST_F(DeliveryRun, AdministratorUnreadableDuringAStoppedDatabaseGetsItLater) {
  const int64_t id = AddCompany("停库公司", "10");
  const int64_t first = AddAdmin(id, "甲", "oDbA/x");
  const int64_t second = AddAdmin(id, "乙", "oDbB/x");
  AddNotices(id, 1, 1, "2024-03-04 08:00:00");
  auto gateway = StartGateway({});
  const ShortTimeouts timeouts(1, 1);

  std::unique_ptr<testsupport::StoppedServer> stopped;
  std::thread resume;
  RunOptions o = At(now_);
  o.outage_wait = std::chrono::seconds(60);
  o.read_admins = [&] {
    models::AdminIdsByCompany ids;
    ids.Add(id, {std::max(first, second), std::min(first, second)});
    stopped = std::make_unique<testsupport::StoppedServer>("mariadb");
    resume = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stopped->Continue();
    });
    return std::make_pair(std::move(ids), platform::Error());
  };
  const RunSummary s = RunQuietly(o);
  resume.join();
  stopped.reset();

  const int64_t unread = std::max(first, second), read = std::min(first, second);
  const std::string read_openid = read == first ? "oDbA" : "oDbB";
  const std::string unread_openid = read == first ? "oDbB" : "oDbA";
  EXPECT_EQ(s.charged, 1);
  EXPECT_EQ(s.notices.unreadable, 1);
  EXPECT_EQ(s.notices.sent, 1);
  EXPECT_EQ(s.warnings_not_sent, 1);
  EXPECT_GT(s.retries, 0);
  EXPECT_NE(Journal(id).find("没找到 T_Admin_id:-> " + Id(unread) + "\n"), std::string::npos);
  EXPECT_EQ(Outcomes(), (std::map<std::string, std::string>{
                            {"admin:" + Id(unread), "not_delivered"}, {read_openid, "delivered"}}));

  const RunSummary again = RunQuietly(At(now_ + std::chrono::hours(1)));
  EXPECT_EQ(again.warnings_recovered, 1);
  EXPECT_TRUE(again.ok());
  EXPECT_EQ(Outcomes(),
            (std::map<std::string, std::string>{{"oDbA", "delivered"}, {"oDbB", "delivered"}}));
  EXPECT_EQ(Requests(*gateway), (std::map<std::string, int>{{"oDbA", 1}, {"oDbB", 1}}));
  EXPECT_FALSE(TimeMonitor::Delivery_Pending(Journal(id)));
}

}  // namespace
