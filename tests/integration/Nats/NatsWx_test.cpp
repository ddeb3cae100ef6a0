// The WeChat request's tries, waits, failure warnings and gateway breaker on a private nats-server.

#include "Nats/NatsServer/NatsWx.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/Nats/wx_fixture.h"
#include "lib/lib.h"
#include "platform/bus/connection.h"
#include "platform/text/value_text.h"
#include "support/expect_ok.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using SteadyClock = std::chrono::steady_clock;

// Drives NatsServer::Wx_MessageTemplate against a private nats-server, with a wx-gateway-sim child
// process that accepts, refuses, stays silent or is absent. Each outcome is read back from the
// journal in T_Log, the database rows, the captured log records and the waits. Waits are normally
// recorded instead of slept, and on_wait_ uses the moment between two tries to start or stop the
// gateway. The breaker's state outlives a single call: SetUp resets it for each test, and a body
// that trips it must reset it before expecting ordinary tries again.
const std::string kTemplate = "tpl_0123456789abcdefghijklmnopqrstuvwxyzABC";  // 43 characters
// The t__log text of a failure warning whose last try got no reply. NoReplyLine carries the same
// words inside a journal line, so the two must change together.
const std::string kNoReply = "微信服务通讯 异常！Nats Err!";

class WxMessageTemplateTest : public bustest::WxTestBase {
 protected:
  // One connection serves the whole suite, because gateways are started and stopped as separate
  // clients of the same server and the service's side need not reconnect.
  static void SetUpTestSuite() {
    auto& env = bustest::WxEnvironment::Get();
    auto [c, err] = platform::bus::Connection::Connect(env.nats().hostport());
    ASSERT_OK(err);
    lib::SetNats(c);
  }

  // T_Log starts non-empty so that each expected journal shows the call appending to earlier text
  // instead of replacing it. The other fields have distinct values, so a mixed-up column shows in
  // the compared rows.
  models::Warning MakeWarning() {
    models::Warning w;
    w.T_pid = 4321;
    w.T_tp = 1002;
    w.T_sn = "SN-1";
    w.T_D_name = "主机一";
    w.T_DS_name = "设备一";
    w.T_Remark = "余额 1.5";
    w.T_id = 77;
    w.T_Log = "已有\n";
    return w;
  }

  static std::string NoReplyLine(int n) {
    return "---->微信服务通讯 异常！Nats Err!尝试发送 " + std::to_string(n) + " 次\n";
  }
  // The reply goes between the brackets unchanged, so an empty reply gives "[]" and the line still
  // counts as a refusal.
  static std::string RefusalLine(const std::string& reply, int n) {
    return "---->微信服务发送失败！[" + reply + "]!尝试发送 " + std::to_string(n) + " 次\n";
  }
};

// The type and T_id given to the warning, then what they must turn into: the type's name in the
// notice and the Parameter sent to the gateway.
struct SuccessCase {
  int64_t type;
  int64_t t_id;
  const char* type_name;
  const char* parameter;
};

TEST_F(WxMessageTemplateTest, FirstReplyWithSuccessRecordsOneNoticeWithoutWaiting) {
  auto sim = StartSim({"--print", "--reply", "模板消息发送成功"});
  // Only type 1002 is in the warning_type table, so 9999 must fall back to the unknown-type name.
  // The ids 0 and -5 show that T_id reaches the Parameter without a range check.
  const SuccessCase cases[] = {
      {1002, 77, "余额不足", "index?wid=77"},
      {9999, 0, "未知报警", "index?wid=0"},
      {1002, -5, "余额不足", "index?wid=-5"},
  };
  const std::string reqdata = R"({"thing22":{"value":"公司 \"A\""}})";
  for (const auto& c : cases) {
    models::Warning w = MakeWarning();
    w.T_tp = c.type;
    w.T_id = c.t_id;
    const std::string openid = testsupport::UniqueId("oWx");
    NatsServer::Wx_MessageTemplate(w, openid, kTemplate, reqdata);

    EXPECT_EQ(w.T_Log, "已有\n->模板消息发送成功\n");
    // The notice says WID 0 even when T_id is 77; the id appears only in the Parameter of the
    // gateway request.
    const std::string notice = std::string("WID：0\n类型：") + c.type_name +
                               "\nSN：SN-1\n主机：主机一\n设备：设备一\n备注：余额 1.5\n"
                               "通知方式：短信通知\n通知对象：" +
                               openid;
    EXPECT_EQ(SandRows(openid), "4321|" + std::to_string(c.type) + "|0|" + openid + "|" + notice);

    // The gateway runs through all the cases and prints one line per request, so each pass must
    // take exactly its own line or the next case compares the wrong one.
    const auto line = sim->StdoutLine(5s);
    ASSERT_TRUE(line);
    // Reqdata travels as a JSON string inside the JSON request, not as a nested object. It is
    // therefore escaped once more: the \" around A in reqdata becomes \\\" on the wire.
    EXPECT_EQ(*line, "{\"Openid\":\"" + openid + "\",\"Templateid\":\"" + kTemplate +
                         "\",\"Parameter\":\"" + c.parameter +
                         R"(","Reqdata":"{\"thing22\":{\"value\":\"公司 \\\"A\\\"\"}}"})");
    const auto entry = Records(6, " => Nats");
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.back(),
              platform::text::RecordText(" => Nats", "fee-alert/Nats/NatsServer.Wx_MessageTemplate",
                                         openid, kTemplate, reqdata));
  }
  EXPECT_TRUE(waits().empty());
  EXPECT_EQ(Records(6, "Wx_MessageTemplate => : %s\n").back(),
            platform::text::RecordText("Wx_MessageTemplate => : %s\n", "模板消息发送成功"));
  EXPECT_TRUE(Records(3, "微信通知").empty());
}

// The gateway's arguments and the reply they produce, which is expected both in the journal lines
// and as the t__log of the failure warning.
struct RefusalCase {
  std::vector<std::string> sim_args;
  std::string reply;
};

TEST_F(WxMessageTemplateTest, ThreeRefusalsWaitAndRaiseFailureWarning) {
  const RefusalCase cases[] = {
      {{"--reply", "拒收 A"}, "拒收 A"},
      {{"--reply", ""}, ""},  // an empty reply is a refusal too
      {{"--refuse"}, "发送失败：用户拒收"},
  };
  for (const auto& c : cases) {
    // Scoped to the pass, so the previous gateway is gone before the next one starts and two never
    // answer the same subject.
    auto sim = StartSim(c.sim_args);
    // The database is shared by every test of the binary and waits() grows across the cases, so
    // both are compared with their size before the call.
    const size_t before = FailureRows(c.reply).size();
    const size_t waits_before = waits().size();
    models::Warning w = MakeWarning();
    const std::string openid = testsupport::UniqueId("oWx");
    NatsServer::Wx_MessageTemplate(w, openid, kTemplate, "{}");

    EXPECT_EQ(w.T_Log, "已有\n" + RefusalLine(c.reply, 1) + RefusalLine(c.reply, 2) +
                           RefusalLine(c.reply, 3));
    const auto all = waits();
    // There is a wait after the third refusal too: three tries give waits of 1, 2 and 3 s, not
    // just the two between tries.
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(all.begin() + waits_before, all.end()),
              (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
    EXPECT_EQ(SandRows(openid), "");
    const auto rows = FailureRows(c.reply);
    ASSERT_EQ(rows.size(), before + 1) << "reply: " << c.reply;
    // Columns follow FailureRows: type 1012, state 3, then pid 0, an empty SN, id 0 and an empty
    // device name. The failure warning does not take over 4321, SN-1 or 77 from the warning being
    // sent; the final 1 means it was stamped within the last minute.
    EXPECT_EQ(rows.back(), "1012|微信服务通讯|微信服务通讯 异常！|" + c.reply + "|3|0||0||1");
  }
  EXPECT_EQ(Records(3, "微信通知").size(), std::size(cases));
  EXPECT_EQ(Records(3, "微信通知").back(),
            platform::text::RecordText("微信通知", "微信服务通讯 异常！"));
}

// The second send goes out without a Gateway_Reset, so this also shows that three refusals do not
// open the breaker: a refusal is still a reply from a living gateway.
TEST_F(WxMessageTemplateTest, RefusePrefixRefusesOnlyMatchingOpenids) {
  auto sim = StartSim({"--refuse-prefix", "bad"});
  models::Warning refused = MakeWarning();
  const std::string bad = testsupport::UniqueId("bad");
  NatsServer::Wx_MessageTemplate(refused, bad, kTemplate, "{}");
  const std::string refusal = "发送失败：用户拒收";
  EXPECT_EQ(refused.T_Log,
            "已有\n" + RefusalLine(refusal, 1) + RefusalLine(refusal, 2) + RefusalLine(refusal, 3));
  EXPECT_EQ(SandRows(bad), "");

  models::Warning ok = MakeWarning();
  const std::string good = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(ok, good, kTemplate, "{}");
  EXPECT_EQ(ok.T_Log, "已有\n->发送成功\n");
  EXPECT_NE(SandRows(good), "");
}

struct NoReplyCase {
  std::vector<std::string> sim_args;  // empty: no gateway at all
  const char* error;
  // Bounds on the real time of the whole call. The waits are only recorded, so what remains is the
  // request time: almost nothing without a responder, and about 3 x 3 s = 9 s when each try times
  // out.
  std::chrono::milliseconds min_elapsed, max_elapsed;
  const char* tail;  // after the three lines: a gateway plainly gone is journaled as such
};

TEST_F(WxMessageTemplateTest, NoReplyTriesThreeTimesThenRaisesFailureWarning) {
  const NoReplyCase cases[] = {
      {{}, "nats: no responders available for request", 0ms, 2s, NatsServer::kGatewayDownLine},
      // Three time-outs in a row (a silent gateway) open the breaker as well.
      {{"--silent"}, "nats: timeout", 8500ms, 12s, NatsServer::kGatewayDownLine},
  };
  for (const auto& c : cases) {
    NatsServer::Gateway_Reset();  // the first case leaves the gateway known to be gone
    std::unique_ptr<ChildProcess> sim;
    if (!c.sim_args.empty()) sim = StartSim(c.sim_args);
    const size_t errors_before = Records(3, "Wx_MessageTemplate %s").size();
    const size_t failures_before = FailureRows(kNoReply).size();
    models::Warning w = MakeWarning();
    const std::string openid = testsupport::UniqueId("oWx");
    const auto start = SteadyClock::now();
    NatsServer::Wx_MessageTemplate(w, openid, kTemplate, "{}");
    const auto elapsed = SteadyClock::now() - start;

    EXPECT_GE(elapsed, c.min_elapsed) << c.error;
    EXPECT_LT(elapsed, c.max_elapsed) << c.error;
    EXPECT_EQ(w.T_Log, "已有\n" + NoReplyLine(1) + NoReplyLine(2) + NoReplyLine(3) + c.tail);
    const auto errors = Records(3, "Wx_MessageTemplate %s");
    // Each failed try logs its own error, so one call adds three records, while the failure
    // warning below is raised once per call.
    ASSERT_EQ(errors.size(), errors_before + 3);
    EXPECT_EQ(errors.back(), platform::text::RecordText("Wx_MessageTemplate %s", c.error));
    EXPECT_EQ(FailureRows(kNoReply).size(), failures_before + 1);
    EXPECT_EQ(SandRows(openid), "");
  }
}

// Three requests in a row without a responder: the gateway is plainly gone. The binding that
// found it out keeps its three tries, waits and failure warning; later bindings are not tried at
// all (no wait, no failure warning) until a reply comes or a new run starts.
TEST_F(WxMessageTemplateTest, GoneGatewayIsNotTriedAgainAfterThreeNoResponders) {
  const size_t failures_before = FailureRows(kNoReply).size();
  models::Warning first = MakeWarning();
  // Starts as the opposite of the expected result, so the check fails if the call leaves the
  // outcome untouched.
  NatsServer::Wx_Outcome outcome = NatsServer::Wx_Outcome::kSent;
  NatsServer::Wx_MessageTemplate(first, testsupport::UniqueId("oWx"), kTemplate, "{}", &outcome);
  EXPECT_EQ(outcome, NatsServer::Wx_Outcome::kNotSent);
  EXPECT_EQ(first.T_Log, "已有\n" + NoReplyLine(1) + NoReplyLine(2) + NoReplyLine(3) +
                             NatsServer::kGatewayDownLine);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
  EXPECT_EQ(FailureRows(kNoReply).size(), failures_before + 1);
  EXPECT_TRUE(NatsServer::Gateway_Unreachable(false));

  // Taken after the first binding has logged its errors, so the later equality shows that the
  // skipped binding adds none.
  const size_t errors_before = Records(3, "").size();
  auto sim = StartSim({"--reply", "恢复后发送成功"});  // back, but not yet known to be
  models::Warning later = MakeWarning();
  const std::string later_openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(later, later_openid, kTemplate, "{}", &outcome);
  EXPECT_EQ(outcome, NatsServer::Wx_Outcome::kNotSent);
  EXPECT_EQ(later.T_Log, std::string("已有\n") + NatsServer::kGatewayDownLine);
  // Still the three waits of the first binding; the skipped one returns without waiting.
  EXPECT_EQ(waits().size(), 3u);
  EXPECT_EQ(FailureRows(kNoReply).size(), failures_before + 1);
  EXPECT_EQ(Records(3, "").size(), errors_before);
  EXPECT_EQ(SandRows(later_openid), "");

  NatsServer::Gateway_Reset();  // what the next run does first
  models::Warning next = MakeWarning();
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(next, openid, kTemplate, "{}", &outcome);
  EXPECT_EQ(outcome, NatsServer::Wx_Outcome::kSent);
  EXPECT_EQ(next.T_Log, "已有\n->恢复后发送成功\n");
  EXPECT_NE(SandRows(openid), "");
}

// While the gateway is known to be gone, one try per probe interval still goes out: a gateway
// that is back answers it and every later binding is tried again (interval lowered here).
TEST_F(WxMessageTemplateTest, ProbeFindsTheGatewayBack) {
  models::Warning first = MakeWarning();
  NatsServer::Wx_MessageTemplate(first, testsupport::UniqueId("oWx"), kTemplate, "{}");
  // Must hold before going on: with the breaker closed, the next send would be an ordinary first
  // try and prove nothing about probing.
  ASSERT_TRUE(NatsServer::Gateway_Unreachable(false));

  auto sim = StartSim({"--reply", "探测发送成功"});
  // With an interval of 0 ms a probe is due at once, so the next call goes out although the
  // gateway is marked as gone. The setting is not part of the fixture, hence the second call
  // straight after the send.
  NatsServer::Gateway_SetProbeEveryForTest(0ms);
  models::Warning probe = MakeWarning();
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_Outcome outcome = NatsServer::Wx_Outcome::kNotSent;
  NatsServer::Wx_MessageTemplate(probe, openid, kTemplate, "{}", &outcome);
  NatsServer::Gateway_SetProbeEveryForTest(-1ms);
  EXPECT_EQ(outcome, NatsServer::Wx_Outcome::kSent);
  EXPECT_EQ(probe.T_Log, "已有\n->探测发送成功\n");
  EXPECT_FALSE(NatsServer::Gateway_Unreachable(false));
  EXPECT_NE(SandRows(openid), "");
}

TEST_F(WxMessageTemplateTest, FailureWarningCarriesTheThirdTry) {
  // No gateway, then a refusing one, then none again.
  std::unique_ptr<ChildProcess> sim;
  // The hook runs inside the call, after try n and before the next one. StartSim returns only when
  // the gateway is ready, so try 2 is certain to meet it, and the reset after wait 2 leaves try 3
  // without a responder.
  on_wait_ = [&](int n) {
    if (n == 1) sim = StartSim({"--reply", "拒收 B"});
    if (n == 2) sim.reset();
  };
  const size_t before = FailureRows(kNoReply).size();
  models::Warning w = MakeWarning();
  NatsServer::Wx_MessageTemplate(w, testsupport::UniqueId("oWx"), kTemplate, "{}");
  // No gateway-down line follows: the refusal in the middle breaks the row of unanswered tries, so
  // the breaker stays closed.
  EXPECT_EQ(w.T_Log, "已有\n" + NoReplyLine(1) + RefusalLine("拒收 B", 2) + NoReplyLine(3));
  EXPECT_EQ(FailureRows(kNoReply).size(), before + 1);
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s, 3s}));
}

TEST_F(WxMessageTemplateTest, SuccessOnThirdTryAfterTwoNoReplies) {
  std::unique_ptr<ChildProcess> sim;
  // The gateway appears only after the second wait, so tries 1 and 2 find no responder and try 3
  // is answered. Success ends the call at once, which is why no 3 s wait is recorded.
  on_wait_ = [&](int n) {
    if (n == 2) sim = StartSim({"--reply", "第三次发送成功"});
  };
  models::Warning w = MakeWarning();
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(w, openid, kTemplate, "{}");
  EXPECT_EQ(w.T_Log, "已有\n" + NoReplyLine(1) + NoReplyLine(2) + "->第三次发送成功\n");
  EXPECT_EQ(waits(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
  EXPECT_NE(SandRows(openid), "");
  EXPECT_TRUE(Records(3, "微信通知").empty());
}

// What the call records is stamped by the given clock, not the system's: the failure warning
// (T_Ut, create_time, update_time) and the notice (its month's table and create_time).
TEST_F(WxMessageTemplateTest, RecordsAreStampedByTheGivenClock) {
  // A fixed moment far from the present, so a value stamped by the system clock cannot match by
  // chance. SandRows would look in the current month's table, so the notice is queried directly
  // from warning_sand_203105.
  const std::string at = "2031-05-10 12:34:56";
  const platform::TimePoint t = platform::DateTime::ParseLocal(at)->time_point();
  const platform::Clock clock = [t] { return t; };

  models::Warning failed = MakeWarning();
  NatsServer::Wx_MessageTemplate(failed, testsupport::UniqueId("oWx"), kTemplate, "{}", nullptr,
                                 clock);
  EXPECT_EQ(db().Rows("SELECT t__ut, create_time, update_time FROM warning WHERE t_tp=1012 AND "
                      "t__ut='" +
                      at + "'"),
            at + "|" + at + "|" + at);

  NatsServer::Gateway_Reset();  // three no-responders tripped it
  auto sim = StartSim({"--reply", "定时发送成功"});
  models::Warning sent = MakeWarning();
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(sent, openid, kTemplate, "{}", nullptr, clock);
  EXPECT_EQ(sent.T_Log, "已有\n->定时发送成功\n");
  EXPECT_EQ(
      db().Rows("SELECT create_time FROM warning_sand_203105 WHERE t__notice='" + openid + "'"),
      at);
}

TEST_F(WxMessageTemplateTest, RealWaitsAreOneTwoThreeSeconds) {
  // Removes the recording waiter installed by SetUp, so the call really sleeps.
  NatsServer::SetWaiterForTest(nullptr);
  auto sim = StartSim({"--reply", "拒收 C"});
  models::Warning w = MakeWarning();
  const auto start = SteadyClock::now();
  NatsServer::Wx_MessageTemplate(w, testsupport::UniqueId("oWx"), kTemplate, "{}");
  const auto elapsed = SteadyClock::now() - start;

  std::vector<SteadyClock::time_point> marks;
  for (const auto& r : records()) {
    // Picks the record of each reply and the level 3 failure record, which gives four time marks
    // in the order they were logged.
    if (r.text.find("Wx_MessageTemplate => : %s\n") != std::string::npos ||
        (r.level == 3 && r.text.find("微信通知") != std::string::npos)) {
      marks.push_back(r.at);
    }
  }
  ASSERT_EQ(marks.size(), 4u);  // three replies, then the failure record
  // Gap n lies between marks n-1 and n and must be at least n but under n+1 seconds. The last gap,
  // 3 to 4 s, runs from the third reply to the failure record, so the warning is raised only after
  // the final wait.
  for (int n = 1; n <= 3; ++n) {
    const auto gap = marks[n] - marks[n - 1];
    EXPECT_GE(gap, std::chrono::seconds(n)) << "wait " << n;
    EXPECT_LT(gap, std::chrono::seconds(n) + 1s) << "wait " << n;
  }
  EXPECT_GE(elapsed, 6s);
}

}  // namespace
