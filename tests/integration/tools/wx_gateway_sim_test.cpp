// The gateway stand-in as the tests, the demo and the benchmark use it: the real binary on a
// private nats-server, driven with requests as the service encodes them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "platform/bus/connection.h"
#include "support/expect_ok.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Each test gets its own nats-server and client. client_ is declared after server_, so its
// reference is dropped before the server goes away.
class WxGatewaySimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready());
    auto [c, err] = platform::bus::Connection::Connect(server_.hostport());
    ASSERT_OK(err);
    client_ = c;
  }
  // Puts the binary path and server address in front of the given options and waits for "ready" on
  // stderr, so no request goes to a simulator that is still starting. A missed "ready" only
  // records a failure; the process is returned all the same and belongs to the caller.
  std::unique_ptr<testsupport::ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), {(testsupport::BinaryDir() / "tools" / "wx-gateway-sim").string(),
                               "--server", server_.hostport()});
    auto sim = std::make_unique<testsupport::ChildProcess>(args);
    EXPECT_TRUE(sim->WaitStderr("ready", 10s));
    return sim;
  }
  // Sends one fixed template message in which only the openid varies. Reqdata holds a backslash
  // followed by the letter n, not a real newline, so a JSON printout has to escape that backslash
  // once more.
  std::pair<std::string, platform::Error> Ask(const std::string& openid,
                                              std::chrono::milliseconds timeout = 2s) {
    struct NatsServer::Wx_MessageTemplate m;
    m.Openid = openid;
    m.Templateid = "tpl";
    m.Parameter = "index?wid=1";
    m.Reqdata = "{\"k\":\"v\\n\"}";
    auto [payload, err] = NatsServer::Marshal(m);
    EXPECT_OK(err);
    return client_->Request("Wx_MessageTemplate", payload, timeout);
  }

  testsupport::PrivateNatsServer server_;
  std::shared_ptr<platform::bus::Connection> client_;
};

struct ReplyCase {
  std::vector<std::string> args;
  const char* openid;
  bool success;  // the reply holds "成功"
};

TEST_F(WxGatewaySimTest, AnswersByOptionAndExitsZeroOnTerm) {
  const ReplyCase cases[] = {
      {{}, "o1", true},
      {{"--reply", "自定义成功"}, "o1", true},
      {{"--refuse"}, "o1", false},
      {{"--refuse-prefix", "bad"}, "bad-1", false},
      {{"--refuse-prefix", "bad"}, "ok-1", true},
  };
  // One simulator per case, stopped before the next one starts, so a reply can only come from the
  // options under test.
  for (const auto& c : cases) {
    auto sim = Start(c.args);
    auto [reply, err] = Ask(c.openid);
    ASSERT_OK(err);
    EXPECT_EQ(reply.find("成功") != std::string::npos, c.success) << reply;
    // A custom reply must come back byte for byte, not merely contain the success text.
    if (c.args.size() == 2 && c.args[0] == "--reply") {
      EXPECT_EQ(reply, c.args[1]);
    }
    EXPECT_EQ(sim->Stop(), 0);
  }
}

TEST_F(WxGatewaySimTest, SilentNeverAnswers) {
  auto sim = Start({"--silent"});
  auto [reply, err] = Ask("o1", 500ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nats: timeout");
}

TEST_F(WxGatewaySimTest, DelayHoldsTheAnswerBack) {
  auto sim = Start({"--delay-ms", "400"});
  // Taken before the request goes out, so the measured time covers the whole delay.
  const auto start = SteadyClock::now();
  auto [reply, err] = Ask("o1");
  ASSERT_OK(err);
  EXPECT_GE(SteadyClock::now() - start, 400ms);
  // 100 ms is shorter than the 400 ms delay, so this request gives up first, while the one above
  // fits into the default 2 s.
  auto [late, late_err] = Ask("o1", 100ms);
  EXPECT_EQ(late_err.message(), "nats: timeout");
}

TEST_F(WxGatewaySimTest, PrintWritesEachRequestAsOneJsonLine) {
  auto sim = Start({"--print"});
  // The second member is the error, false when an answer came. The quote in this openid has to
  // appear escaped in the printed line.
  ASSERT_FALSE(Ask("o\"1").second);
  ASSERT_FALSE(Ask("o2").second);
  // value_or turns a line that does not arrive within 2 s into a failed comparison instead of an
  // access to an empty optional.
  EXPECT_EQ(
      sim->StdoutLine(2s).value_or(""),
      R"({"Openid":"o\"1","Templateid":"tpl","Parameter":"index?wid=1","Reqdata":"{\"k\":\"v\\n\"}"})");
  EXPECT_EQ(
      sim->StdoutLine(2s).value_or(""),
      R"({"Openid":"o2","Templateid":"tpl","Parameter":"index?wid=1","Reqdata":"{\"k\":\"v\\n\"}"})");
}

}  // namespace
