// The bus start-up: an unreachable server ends the process; requests before the connection.

#include "Nats/Nats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "conf/config.h"
#include "integration/Nats/wx_fixture.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "platform/text/value_text.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Checks how Nats::NatsInit brings up the bus connection that Wx_MessageTemplate uses. With
// nothing listening, it must log the failure and end the process with a non-zero status, so it
// runs in a death-test child and the parent matches the child's stderr. With a server present, it
// is called from the wait after a failed first try, and the second try must then succeed over the
// new connection.
TEST(NatsInitDeathTest, UnreachableServerEndsTheProcessAfterTheWait) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  conf::NatsServer_Url = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const auto start = SteadyClock::now();
  EXPECT_EXIT(
      {
        // The child's log records go to stderr, where the parent can see them.
        logs::SetObserverForTest([](int, const std::string& text) {
          std::fprintf(stderr, "record: %s\n", text.c_str());
        });
        Nats::NatsInit();
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      testing::AllOf(testing::HasSubstr("record: nats 连接失败！"),
                     testing::HasSubstr("No server available")));
  // Only a lower bound, since the measured time also includes starting the child process.
  EXPECT_GE(SteadyClock::now() - start, 3s);
}

class NatsInitTest : public bustest::WxTestBase {};

TEST_F(NatsInitTest, RequestBeforeConnectFailsThenSucceedsOnceConnected) {
  conf::NatsServer_Url = hostport();
  auto sim = StartSim({});
  // Needs a process in which nothing has connected yet. The death test does not disturb this, as
  // its NatsInit runs only in the child.
  ASSERT_FALSE(lib::Nats());
  std::vector<std::chrono::milliseconds> init_waits;
  on_wait_ = [&](int n) {
    // The callback takes the place of the start-up sleep and records its length, so the 3 s wait
    // is checked without being spent.
    if (n == 1) Nats::NatsInit([&](std::chrono::milliseconds d) { init_waits.push_back(d); });
  };
  models::Warning w;
  w.T_pid = 9;
  w.T_tp = 1002;
  const std::string openid = testsupport::UniqueId("oWx");
  NatsServer::Wx_MessageTemplate(w, openid, "tpl", "{}");

  EXPECT_EQ(w.T_Log, "---->微信服务通讯 异常！Nats Err!尝试发送 1 次\n->发送成功\n");
  EXPECT_EQ(Records(3, "Wx_MessageTemplate %s"),
            std::vector<std::string>{
                platform::text::RecordText("Wx_MessageTemplate %s", "nats: invalid connection")});
  EXPECT_EQ(init_waits, std::vector<std::chrono::milliseconds>{3s});
  EXPECT_EQ(Records(6, "nats OK！"),
            std::vector<std::string>{platform::text::RecordText("nats OK！")});
  EXPECT_TRUE(lib::Nats());
  EXPECT_NE(SandRows(openid), "");
}

}  // namespace
