// The bus without a server: server lists, status texts, requests without a connection.

#include <gtest/gtest.h>
#include <nats/nats.h>

#include <string>
#include <vector>

#include "platform/bus/connection.h"

namespace platform::bus {
namespace {

// Checks the parts of the bus that need no server: splitting a configured address text into server
// URLs, turning status numbers into errors, and refusing a request that has no connection. The
// first two run over tables of inputs and expected results.
struct ServerListCase {
  const char* urls;
  std::vector<std::string> want;
};

TEST(BusServerList, NormalisesEachEntry) {
  const ServerListCase cases[] = {
      {"127.0.0.1:4222", {"nats://127.0.0.1:4222"}},
      {"nats://h", {"nats://h:4222"}},
      {"h", {"nats://h:4222"}},
      {" a:1 ,\tb ", {"nats://a:1", "nats://b:4222"}},
      {"nats://a:1,b:2", {"nats://a:1", "nats://b:2"}},
      {"a,,b", {"nats://a:4222", "nats://b:4222"}},
      {"nats://u:p@h", {"nats://u:p@h:4222"}},
      {"nats://u:p@h:9", {"nats://u:p@h:9"}},
      {"token@h", {"nats://token@h:4222"}},
      {"tls://h:5", {"tls://h:5"}},
      {"nats://[::1]", {"nats://[::1]:4222"}},
      {"nats://[::1]:7", {"nats://[::1]:7"}},
      {"", {}},
      {" , ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerList(c.urls), c.want) << "urls: \"" << c.urls << "\"";
  }
}

struct StatusCase {
  int status;
  const char* want;
  ErrorCode code;
};

// The gateway's breaker tells a closed link, nobody listening and a silent gateway apart by code.
TEST(BusStatusError, FourFixedTextsThenLibraryText) {
  // The last two rows take their expected text from the library itself, so they hold whatever
  // wording it uses.
  const StatusCase cases[] = {
      {kNoConnection, "nats: invalid connection", ErrorCode::kFailed},
      {NATS_CONNECTION_CLOSED, "nats: connection closed", ErrorCode::kUnreachable},
      {NATS_NO_RESPONDERS, "nats: no responders available for request", ErrorCode::kNoResponder},
      {NATS_TIMEOUT, "nats: timeout", ErrorCode::kTimedOut},
      {NATS_NO_SERVER, natsStatus_GetText(NATS_NO_SERVER), ErrorCode::kFailed},
      {NATS_INVALID_ARG, natsStatus_GetText(NATS_INVALID_ARG), ErrorCode::kFailed},
  };
  for (const auto& c : cases) {
    const Error e = StatusError(c.status);
    EXPECT_TRUE(e) << c.status;
    EXPECT_EQ(e.message(), c.want) << c.status;
    EXPECT_EQ(e.code(), c.code) << c.status;
  }
  // Success gives an error object that tests false, so callers can check the result directly.
  EXPECT_FALSE(StatusError(NATS_OK));
}

// The null connection is reported as an error with an empty reply, with the same text that
// StatusError gives for kNoConnection.
TEST(BusRequest, AbsentConnectionFailsAtOnce) {
  auto [reply, err] = Request(nullptr, "Wx_MessageTemplate", "x", std::chrono::seconds(3));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nats: invalid connection");
  EXPECT_EQ(reply, "");
}

}  // namespace
}  // namespace platform::bus
