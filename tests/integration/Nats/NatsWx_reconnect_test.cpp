// The WeChat request while the nats-server is down and after it is back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "Nats/NatsServer/NatsWx.h"
#include "integration/Nats/wx_fixture.h"
#include "lib/lib.h"
#include "platform/bus/connection.h"
#include "platform/text/value_text.h"
#include "support/expect_ok.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

class WxReconnectTest : public bustest::WxTestBase {};

TEST_F(WxReconnectTest, FailsWhileServerIsDownAndSucceedsAfterReconnect) {
  auto [c, err] = platform::bus::Connection::Connect(hostport());
  ASSERT_OK(err);
  lib::SetNats(c);
  auto sim = StartSim({"--reply", "重连后发送成功"});

  testsupport::PrivateNatsServer& server = bustest::WxEnvironment::Get().nats();
  server.Stop();
  bool back = false;
  on_wait_ = [&](int n) {
    if (n != 1) return;
    server.Start();
    // Both the service's client and the gateway's reconnect by themselves (2 s wait).
    const auto end = SteadyClock::now() + 20s;
    while (!back && SteadyClock::now() < end) {
      auto [reply, probe_err] =
          platform::bus::Request(lib::Nats().get(), "Wx_MessageTemplate", "", 500ms);
      back = !probe_err;
      if (!back) std::this_thread::sleep_for(100ms);
    }
  };
  models::Warning w;
  w.T_tp = 1002;
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(w, openid, "tpl", "{}");

  ASSERT_TRUE(back) << "no reconnect within 20 s";
  EXPECT_EQ(w.T_Log, "---->微信服务通讯 异常！Nats Err!尝试发送 1 次\n->重连后发送成功\n");
  // While down the request waits in the client's buffer until the 3 s timeout.
  EXPECT_EQ(Records(3, "Wx_MessageTemplate %s"),
            std::vector<std::string>{
                platform::text::RecordText("Wx_MessageTemplate %s", "nats: timeout")});
  EXPECT_NE(SandRows(openid), "");
}

}  // namespace
