// The NATS connection and subscriptions on private nats-servers: requests, losses, reconnects.

#include <gtest/gtest.h>
#include <nats/nats.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/connection.h"
#include "support/expect_ok.h"
#include "support/process.h"
#include "support/test_env.h"

namespace platform::bus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A failed connect is recorded here without ending the test, and the pointer that comes back may
// then be null. Each caller therefore checks it with ASSERT_TRUE before using it.
std::shared_ptr<Connection> MustConnect(const std::string& urls, const Options& o = {}) {
  auto [c, err] = Connection::Connect(urls, o);
  EXPECT_OK(err);
  return c;
}

TEST(BusConnection, EchoReplyKeepsEveryByte) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const std::string subject = testsupport::UniqueId("bus_echo");
  // The handler holds c by reference. sub is declared after c, so it is destroyed first and the
  // subscription ends while the connection still exists.
  auto [sub, err] =
      c->Subscribe(subject, [&c](const Message& m) { (void)c->Publish(m.reply, "re:" + m.data); });
  ASSERT_OK(err);
  ASSERT_FALSE(c->Flush(2s));
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would stop after "a" and the other four bytes would go untested.
  const std::string payload("a\0b\xff\x84", 5);
  auto [reply, rerr] = c->Request(subject, payload, 2s);
  ASSERT_OK(rerr);
  EXPECT_EQ(reply, "re:" + payload);
}

// The subject is unique and nobody subscribes to it, so the server itself reports that there is no
// one to answer. An elapsed time under 20 s of the 60 s allowed shows that the error was that
// report and not the timer.
TEST(BusConnection, NoRespondersFailsAtOnce) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const auto start = Clock::now();
  // A time-out far beyond the bound: a loaded machine cannot blur "at once" and "timed out".
  auto [reply, err] = c->Request(testsupport::UniqueId("bus_nobody"), "x", 60s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nats: no responders available for request");
  EXPECT_LT(Clock::now() - start, 20s);
}

TEST(BusConnection, SilentResponderTimesOut) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const std::string subject = testsupport::UniqueId("bus_silent");
  // An empty handler still counts as a responder, so the server does not report "no responders"
  // and only the request's own time-out can end the wait.
  auto [sub, err] = c->Subscribe(subject, [](const Message&) {});
  ASSERT_OK(err);
  ASSERT_FALSE(c->Flush(2s));
  const auto start = Clock::now();
  auto [reply, rerr] = c->Request(subject, "x", 300ms);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.message(), "nats: timeout");
  EXPECT_GE(Clock::now() - start, 250ms);  // the client's timer has millisecond steps
}

TEST(BusConnection, DeadAddressFailsWithoutRetry) {
  const int dead = testsupport::FreePort();
  const auto start = Clock::now();
  auto [c, err] = Connection::Connect("127.0.0.1:" + std::to_string(dead));
  EXPECT_FALSE(c);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  // A refused loopback dial returns quickly, so the bound leaves no room for waiting and dialling
  // again.
  EXPECT_LT(Clock::now() - start, 2s);
}

TEST(BusConnection, SecondServerServesWhenFirstIsDead) {
  const std::string live = testsupport::RequireServices().nats_hostport();
  // The blanks around the comma are part of the test: the address list must be accepted with them.
  const std::string urls = "127.0.0.1:" + std::to_string(testsupport::FreePort()) + " , " + live;
  // The list is shuffled, so try a few times to meet the dead one first at least once.
  for (int i = 0; i < 4; ++i) {
    // With an even shuffle of two addresses, the dead one comes first at least once in four rounds
    // with a chance of 15 in 16. Each round has to succeed in either order.
    auto c = MustConnect(urls);
    ASSERT_TRUE(c);
    auto [reply, err] = c->Request(testsupport::UniqueId("bus_nobody"), "x", 1s);
    // This error comes from a running server, so it also proves that the connection reached the
    // live address.
    EXPECT_EQ(err.message(), "nats: no responders available for request");
  }
}

TEST(BusConnection, CredentialsComeFromTheUrl) {
  const int port = testsupport::FreePort();
  testsupport::ChildProcess server({"nats-server", "-a", "127.0.0.1", "-p", std::to_string(port),
                                    "--user", "fee", "--pass", "s3cret"});
  // Without this wait the two refusals below could come from a server that is not listening yet,
  // and would say nothing about credentials.
  ASSERT_TRUE(testsupport::WaitTcp(port, 10s));
  const std::string hp = "127.0.0.1:" + std::to_string(port);
  auto [anon, anon_err] = Connection::Connect(hp);
  EXPECT_TRUE(anon_err);
  auto [wrong, wrong_err] = Connection::Connect("nats://fee:nope@" + hp);
  EXPECT_TRUE(wrong_err);
  auto [good, good_err] = Connection::Connect("nats://fee:s3cret@" + hp);
  EXPECT_OK(good_err);
  EXPECT_TRUE(good);
}

TEST(BusConnection, ClosedForGoodAfterReconnectAttemptsRunOut) {
  testsupport::PrivateNatsServer server;
  ASSERT_TRUE(server.ready());
  Options o;
  // Two attempts 50 ms apart with no jitter are used up about 0.1 s after the loss; the 10 s
  // deadline below is only a ceiling for a slow machine.
  o.max_reconnect = 2;
  o.reconnect_wait = 50ms;
  o.reconnect_jitter = 0ms;
  auto c = MustConnect(server.hostport(), o);
  ASSERT_TRUE(c);
  server.Stop();
  const auto end = Clock::now() + 10s;
  while (!c->Closed() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(c->Closed());
  // The server is brought back so that the request cannot fail for want of one: the error must
  // come from the connection having closed for good.
  server.Start();
  ASSERT_TRUE(server.ready());
  auto [reply, err] = c->Request("anything", "x", 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "nats: connection closed");
}

// The connection outlives an outage longer than 60 attempts would last: the reconnect wait is
// lowered here (60 x 20 ms), the attempts are left at the service's setting.
TEST(BusConnection, ReconnectsWithoutLimitAfterALongOutage) {
  testsupport::PrivateNatsServer server;
  ASSERT_TRUE(server.ready());
  Options o;
  o.reconnect_wait = 20ms;
  o.reconnect_jitter = 0ms;
  auto client = MustConnect(server.hostport(), o);
  auto responder = MustConnect(server.hostport(), o);
  ASSERT_TRUE(client && responder);
  auto [sub, err] = responder->Subscribe(
      "bus_outage", [&responder](const Message& m) { (void)responder->Publish(m.reply, "back"); });
  ASSERT_FALSE(err);
  // The responder has its own connection, so nothing orders its subscription before the client's
  // requests. The flush waits until the server has handled the subscription.
  ASSERT_FALSE(responder->Flush(2s));

  server.Kill();
  // Sixty attempts of 20 ms would be spent in about 1.2 s; a limit would have closed by then.
  std::this_thread::sleep_for(4s);
  EXPECT_FALSE(client->Closed());
  EXPECT_FALSE(responder->Closed());
  server.Start();
  ASSERT_TRUE(server.ready());

  std::string got;
  const auto end = Clock::now() + 15s;
  // The two connections reconnect independently, so early requests may fail while either is still
  // away. The loop repeats them until one is answered or the deadline leaves got empty, which
  // fails the check below.
  while (got.empty() && Clock::now() < end) {
    auto [reply, rerr] = client->Request("bus_outage", "x", 500ms);
    if (!rerr)
      got = reply;
    else
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(got, "back");
}

TEST(BusConnection, RequestAfterServerRestartSucceeds) {
  testsupport::PrivateNatsServer server;
  ASSERT_TRUE(server.ready());
  auto client = MustConnect(server.hostport());
  auto responder = MustConnect(server.hostport());
  ASSERT_TRUE(client && responder);
  auto [sub, err] = responder->Subscribe(
      "bus_restart", [&responder](const Message& m) { (void)responder->Publish(m.reply, "ok"); });
  ASSERT_OK(err);
  ASSERT_FALSE(responder->Flush(2s));
  server.Stop();
  // Nothing can answer while the server is down, so the request has to come back with an error
  // instead of hanging.
  auto [down_reply, down_err] = client->Request("bus_restart", "x", 300ms);
  EXPECT_TRUE(down_err);
  server.Start();
  ASSERT_TRUE(server.ready());
  // Both clients come back after the 2 s reconnect wait; the responder resubscribes.
  std::string got;
  const auto end = Clock::now() + 15s;
  while (got.empty() && Clock::now() < end) {
    auto [reply, rerr] = client->Request("bus_restart", "x", 1s);
    if (!rerr)
      got = reply;
    else
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, "ok");
  EXPECT_FALSE(client->Closed());
}

TEST(BusConnection, FallsBackToTheOtherServerAfterALoss) {
  testsupport::PrivateNatsServer a, b;
  ASSERT_TRUE(a.ready() && b.ready());
  // One responder on each server: the servers are not clustered.
  Options no_reconnect;
  // A responder whose server is stopped gives up at once and does not keep dialling for the rest
  // of the test.
  no_reconnect.allow_reconnect = false;
  // Subscriptions go before their connections (declared after them).
  std::vector<std::shared_ptr<Connection>> responders;
  std::vector<std::unique_ptr<Subscription>> subs;
  for (auto* s : {&a, &b}) {
    auto r = MustConnect(s->hostport(), no_reconnect);
    ASSERT_TRUE(r);
    const std::string name = s == &a ? "a" : "b";
    // The handler answers with the name of its own server, which tells the test where the client
    // is connected. It takes a plain pointer, so the subscription does not keep its connection
    // alive; the responders vector does that.
    auto [sub, err] = r->Subscribe(
        "bus_fallback", [r = r.get(), name](const Message& m) { (void)r->Publish(m.reply, name); });
    ASSERT_OK(err);
    ASSERT_FALSE(r->Flush(2s));
    subs.push_back(std::move(sub));
    responders.push_back(r);
  }
  auto client = MustConnect(a.hostport() + "," + b.hostport());
  ASSERT_TRUE(client);
  // Repeats the request until some server answers and returns that server's name. After 15 s
  // without an answer it returns an empty string, which matches neither "a" nor "b" and so fails
  // the checks.
  const auto answer = [&client] {
    const auto end = Clock::now() + 15s;
    while (Clock::now() < end) {
      auto [reply, err] = client->Request("bus_fallback", "x", 500ms);
      if (!err) return reply;
      std::this_thread::sleep_for(100ms);
    }
    return std::string();
  };
  const std::string first = answer();
  ASSERT_TRUE(first == "a" || first == "b") << first;
  // Stop the server the client is on; it must carry on through the other one.
  (first == "a" ? a : b).Stop();
  // If the first answer was "a", server a is now stopped and only "b" can come back, and the other
  // way round. The retries inside answer cover the time the client needs to switch.
  EXPECT_EQ(answer(), first == "a" ? "b" : "a");
  EXPECT_FALSE(client->Closed());
}

// Globals, not captures: without the wait the handler would outlive its subscription.
std::atomic<bool> g_handler_entered{false};
std::atomic<bool> g_handler_returned{false};

TEST(BusSubscription, DestructionWaitsForTheRunningHandler) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const std::string subject = testsupport::UniqueId("bus_inflight");
  auto [sub, err] = c->Subscribe(subject, [](const Message&) {
    g_handler_entered = true;
    std::this_thread::sleep_for(300ms);
    g_handler_returned = true;
  });
  ASSERT_OK(err);
  ASSERT_FALSE(c->Publish(subject, "x"));
  const auto end = Clock::now() + 5s;
  while (!g_handler_entered && Clock::now() < end) std::this_thread::sleep_for(5ms);
  // The reset below must happen while the handler is in its 300 ms sleep; ending the subscription
  // before the message arrived would prove nothing.
  ASSERT_TRUE(g_handler_entered);
  // This has to block until the handler returns. If it came back early, g_handler_returned would
  // still be false at the next line.
  sub.reset();
  EXPECT_TRUE(g_handler_returned);
}

TEST(BusSubscription, HandlerMayEndItsOwnSubscription) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const std::string subject = testsupport::UniqueId("bus_self_end");
  std::unique_ptr<Subscription> sub;
  auto ended = std::make_shared<std::promise<void>>();
  auto [s, err] = c->Subscribe(subject, [&sub, ended](const Message&) {
    const auto keep = ended;  // the closure goes with the subscription
    // Here the subscription is ended from the very handler that ending it normally waits for.
    // Waiting for itself would deadlock, and the promise would stay unset until the 5 s wait below
    // runs out.
    sub.reset();
    keep->set_value();
  });
  ASSERT_OK(err);
  // The move must come before the publish: a message handled earlier would find sub empty and end
  // nothing.
  sub = std::move(s);
  ASSERT_FALSE(c->Publish(subject, "x"));
  EXPECT_EQ(ended->get_future().wait_for(5s), std::future_status::ready);
}

TEST(BusConnection, AsyncErrorIsOneLineOnStderr) {
  auto c = MustConnect(testsupport::RequireServices().nats_hostport());
  ASSERT_TRUE(c);
  const std::string subject = testsupport::UniqueId("bus_slow");
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto [sub, err] = c->Subscribe(subject, [&](const Message&) {
    // The first message blocks here, so the later ones pile up as pending. Once release is set the
    // predicate holds for the rest too, and they pass without waiting.
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  ASSERT_OK(err);
  ASSERT_FALSE(c->Flush(2s));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Text already buffered is written out first, so that it goes to the real stderr and not into
  // the pipe.
  fflush(stderr);
  const int saved = dup(2);
  // From here until stderr is restored and the handler released, no ASSERT may be used: its early
  // return would leave stderr in the pipe, and destroying sub would wait for a handler that nobody
  // wakes.
  dup2(fds[1], 2);
  // More than the 65536 pending messages a subscription holds: the client drops some and
  // reports a slow consumer through the asynchronous error callback.
  int unsent = 0;
  // With the handler blocked, 70000 messages exceed the limit by about 4,460. The overflow is on
  // the receiving side, so every publish is still expected to succeed.
  for (int i = 0; i < 70000; ++i) unsent += c->Publish(subject, "x") ? 1 : 0;
  const platform::Error flushed = c->Flush(5s);
  std::string text;
  const auto end = Clock::now() + 5s;
  while (text.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fds[0], POLLIN, 0};
    // The test itself holds the write end open, so a bare read would block forever if no report
    // came. Polling in steps of 100 ms lets the loop see its deadline.
    if (poll(&p, 1, 100) > 0) {
      char buf[512];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
  }
  fflush(stderr);
  // stderr is put back before the read end is closed, because a later write to a pipe without a
  // reader would raise SIGPIPE.
  dup2(saved, 2);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  {
    // The handler must be let go before the test returns: sub is destroyed before mu, cv and
    // release, and its destruction waits for the running handler.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();

  EXPECT_EQ(unsent, 0);
  EXPECT_FALSE(flushed) << flushed.message();
  // Only the first line is examined, so the status text, the connection and the subject must all
  // stand on that one line.
  const std::string line = text.substr(0, text.find('\n'));
  EXPECT_NE(line.find(natsStatus_GetText(NATS_SLOW_CONSUMER)), std::string::npos) << text;
  EXPECT_NE(line.find("on connection ["), std::string::npos) << text;
  EXPECT_NE(line.find(subject), std::string::npos) << text;
}

}  // namespace
}  // namespace platform::bus
