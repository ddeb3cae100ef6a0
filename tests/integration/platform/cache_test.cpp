// The Redis handle against the real Redis: commands, pool, time-outs, broken connections.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/platform/private_redis.h"
#include "platform/cache/probe.h"
#include "platform/cache/redis_cache.h"
#include "support/expect_ok.h"
#include "support/test_env.h"

namespace platform::cache {
namespace {

using testsupport::PrivateRedis;
using testsupport::RedisProbe;

// A clock the test moves by hand.
struct ManualClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1'000'000);
  Clock clock() const {
    auto s = secs;
    return [s] { return TimePoint(std::chrono::seconds(s->load())); };
  }
  void Advance(int64_t by) { *secs += by; }
};

std::string Config(const PrivateRedis& r, const std::string& db = "0",
                   const std::string& password = "") {
  return ConfigText("redis_T", r.address(), db, password);
}

TEST(RedisCache, PutGetIsExistUseThePrefixedKey) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(server)));

  EXPECT_FALSE(cache.Put("K", "1", std::chrono::seconds(1800)));
  EXPECT_EQ(probe.Command({"GET", "redis_T:K"}), "1");
  EXPECT_EQ(probe.Command({"TTL", "redis_T:K"}), "1800");
  EXPECT_EQ(cache.Get("K").value_or("<none>"), "1");
  EXPECT_TRUE(cache.IsExist("K"));

  EXPECT_FALSE(cache.Get("missing").has_value());
  EXPECT_FALSE(cache.IsExist("missing"));

  std::string raw("a\0b\xff", 4);
  EXPECT_FALSE(cache.Put("bytes", raw, std::chrono::seconds(60)));
  EXPECT_EQ(cache.Get("bytes").value_or(""), raw);
}

TEST(RedisCache, PutIfAbsentSetsOnceAndKeepsTheFirstExpiry) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(server)));

  auto [set, err] = cache.PutIfAbsent("mark", "1", std::chrono::seconds(1800));
  EXPECT_TRUE(set);
  EXPECT_FALSE(err);
  EXPECT_EQ(probe.Command({"GET", "redis_T:mark"}), "1");
  EXPECT_EQ(probe.Command({"TTL", "redis_T:mark"}), "1800");

  probe.Command({"EXPIRE", "redis_T:mark", "100"});
  auto [again, again_err] = cache.PutIfAbsent("mark", "2", std::chrono::seconds(1800));
  EXPECT_FALSE(again);
  EXPECT_FALSE(again_err);
  EXPECT_EQ(probe.Command({"GET", "redis_T:mark"}), "1");
  EXPECT_EQ(probe.Command({"TTL", "redis_T:mark"}), "100") << "a present mark is not extended";
}

// The GET sent along with a SET NX, on another handle (another server here): each answer as
// the command alone gives it, a failure of one leaves the other's answer, and every
// connection goes back to its pool only when its answer was read.
TEST(RedisCache, PutIfAbsentWithGetAlongKeepsEachAnswer) {
  PrivateRedis marks_server;
  auto copies_server = std::make_unique<PrivateRedis>();
  RedisProbe copies_probe("127.0.0.1", copies_server->port());
  RedisCache marks, copies;
  ASSERT_FALSE(marks.Open(Config(marks_server)));
  ASSERT_FALSE(copies.Open(ConfigText("redis_C", copies_server->address(), "0", "")));
  copies_probe.Command({"SET", "redis_C:7", "copy of 7"});

  GetAlong along{&copies, "7", std::nullopt};
  auto [set, err] = marks.PutIfAbsent("m", "1", std::chrono::seconds(1800), &along);
  EXPECT_TRUE(set);
  EXPECT_FALSE(err);
  EXPECT_EQ(along.value.value_or("<none>"), "copy of 7");

  along = {&copies, "missing", std::string("stale")};
  auto [again, again_err] = marks.PutIfAbsent("m", "1", std::chrono::seconds(1800), &along);
  EXPECT_FALSE(again) << "the mark is there already";
  EXPECT_FALSE(again_err);
  EXPECT_FALSE(along.value.has_value());
  EXPECT_EQ(marks.IdleCount(), 1u);
  EXPECT_EQ(copies.IdleCount(), 1u);

  // The copies' server gone: the mark is still set and answered.
  copies_server->Stop();
  along = {&copies, "7", std::nullopt};
  auto [set2, err2] = marks.PutIfAbsent("m2", "1", std::chrono::seconds(1800), &along);
  EXPECT_TRUE(set2);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(along.value.has_value());
  EXPECT_EQ(copies.IdleCount(), 0u) << "a connection that saw an error must not go back";
  EXPECT_EQ(marks.IdleCount(), 1u);

  // The marks' handle unusable: its error, and the copy still read.
  copies_server->Start();
  RedisProbe("127.0.0.1", copies_server->port()).Command({"SET", "redis_C:7", "copy of 7"});
  RedisCache unopened;
  along = {&copies, "7", std::nullopt};
  auto [set3, err3] = unopened.PutIfAbsent("m3", "1", std::chrono::seconds(1800), &along);
  EXPECT_FALSE(set3);
  EXPECT_TRUE(err3);
  EXPECT_EQ(along.value.value_or("<none>"), "copy of 7");
  EXPECT_EQ(copies.IdleCount(), 1u);
}

// A server out of memory refuses SETEX but still deletes; every failed command is counted,
// also those of a server that is gone.
TEST(RedisCache, DeleteWorksWhenWritesAreRefusedAndFailuresAreCounted) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_OK(cache.Open(Config(server)));
  ASSERT_OK(cache.Put("copy", "old", std::chrono::seconds(60)));
  EXPECT_OK(cache.Delete("never-set"));

  ASSERT_EQ(probe.Command({"CONFIG", "SET", "maxmemory", "1"}), "OK");
  const uint64_t before = FailureCount();
  const Error refused = cache.Put("copy", "new", std::chrono::seconds(60));
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.message().find("OOM"), std::string::npos) << refused.message();
  EXPECT_EQ(FailureCount(), before + 1);
  EXPECT_EQ(FailuresSoFar().last.message(), refused.message());
  EXPECT_OK(cache.Delete("copy"));
  EXPECT_EQ(probe.Command({"EXISTS", "redis_T:copy"}), "0");
  EXPECT_EQ(FailureCount(), before + 1);
  ASSERT_EQ(probe.Command({"CONFIG", "SET", "maxmemory", "0"}), "OK");

  server.Stop();
  EXPECT_TRUE(cache.Delete("copy"));
  EXPECT_FALSE(cache.IsExist("copy"));
  EXPECT_EQ(FailureCount(), before + 3);
  server.Start();
  EXPECT_OK(cache.Put("copy", "again", std::chrono::seconds(60)));
  EXPECT_EQ(FailureCount(), before + 3);
}

TEST(RedisCache, ExpiryFractionsAreDropped) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(server)));
  // Long enough that a stalled machine still reads the key before it expires.
  EXPECT_FALSE(cache.Put("half", "v", std::chrono::milliseconds(30500)));
  int64_t pttl = std::stoll(probe.Command({"PTTL", "redis_T:half"}));
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 30000);
}

TEST(RedisCache, SelectsTheConfiguredDatabase) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  struct {
    const char* db_num;
    const char* db;
  } cases[] = {{"3", "3"}, {"", "0"}, {"x", "0"}};
  for (const auto& c : cases) {
    RedisCache cache;
    ASSERT_FALSE(cache.Open(Config(server, c.db_num)));
    std::string key = testsupport::UniqueId("db");
    ASSERT_FALSE(cache.Put(key, c.db_num, std::chrono::seconds(60)));
    probe.Command({"SELECT", c.db});
    EXPECT_EQ(probe.Command({"GET", "redis_T:" + key}), c.db_num) << "dbNum " << c.db_num;
  }
}

TEST(RedisCache, AuthOnlyWithAPassword) {
  PrivateRedis plain;
  RedisCache no_auth;
  // AUTH sent to a server without a password would be refused, so opening proves none was sent.
  EXPECT_FALSE(no_auth.Open(Config(plain)));

  PrivateRedis locked("s3cret");
  struct {
    std::string conn, password;
    bool opens;
  } cases[] = {
      {locked.address(), "s3cret", true},
      {"redis://s3cret@" + locked.address(), "", true},
      {locked.address(), "wrong", false},
      {locked.address(), "", false},
  };
  for (const auto& c : cases) {
    RedisCache cache;
    Error err = cache.Open(ConfigText("redis_T", c.conn, "0", c.password));
    EXPECT_EQ(!err, c.opens) << c.conn << " / " << c.password << ": " << err.message();
    EXPECT_EQ(cache.usable(), c.opens);
  }
}

TEST(RedisCache, FiveConcurrentOperationsLeaveThreeIdle) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(server)));
  ASSERT_EQ(probe.OtherClientIds().size(), 1u);

  // Writes wait on the server while it is paused, so each of the five holds its connection.
  // The pause outlasts any start-up of the threads; it is lifted once all five are seen.
  probe.Command({"CLIENT", "PAUSE", "60000", "WRITE"});
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&cache, i] {
      EXPECT_FALSE(cache.Put("c" + std::to_string(i), "v", std::chrono::seconds(60)));
    });
  }
  size_t peak = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (peak < 5 && std::chrono::steady_clock::now() < end) {
    peak = std::max(peak, probe.OtherClientIds().size());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  probe.Command({"CLIENT", "UNPAUSE"});
  for (auto& t : threads) t.join();
  EXPECT_EQ(peak, 5u);
  EXPECT_EQ(cache.IdleCount(), kMaxIdle);
  EXPECT_EQ(probe.OtherClientIds().size(), kMaxIdle);
}

// A held handle keeps every connection its concurrent commands used: a second round of five
// dials none. Released, it closes the oldest down to three again.
// n writes at once, each waiting on the paused server with its own connection.
void WritesAtOnce(RedisCache& cache, RedisProbe& probe, int n) {
  probe.Command({"CLIENT", "PAUSE", "60000", "WRITE"});
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&cache, &started, i] {
      ++started;
      EXPECT_FALSE(cache.Put("c" + std::to_string(i), "v", std::chrono::seconds(60)));
    });
  }
  while (started.load() < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  probe.Command({"CLIENT", "UNPAUSE"});
  for (auto& t : threads) t.join();
}

TEST(RedisCache, HeldIdleKeepsTheConcurrentConnectionsUntilReleased) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(server)));
  cache.HoldIdle(5);

  WritesAtOnce(cache, probe, 5);
  EXPECT_EQ(cache.Dials(), 5u);
  EXPECT_EQ(cache.IdleCount(), 5u);
  WritesAtOnce(cache, probe, 5);
  EXPECT_EQ(cache.Dials(), 5u);
  EXPECT_EQ(probe.OtherClientIds().size(), 5u);

  cache.ReleaseIdle(5);
  EXPECT_EQ(cache.IdleCount(), kMaxIdle);
  EXPECT_EQ(probe.OtherClientIds().size(), kMaxIdle);
}

// A long run whose commands seldom overlap (workers waiting on a slow gateway): one command at a
// time, 30 s apart, for twice the idle time-out. The held connections all stay, and the next
// burst dials none.
TEST(RedisCache, HeldConnectionsDoNotIdleOutInALongQuietRun) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  ManualClock clock;
  RedisCache cache(clock.clock());
  ASSERT_FALSE(cache.Open(Config(server)));
  cache.HoldIdle(4);
  WritesAtOnce(cache, probe, 4);
  ASSERT_EQ(cache.Dials(), 4u);

  for (int i = 0; i < 12; ++i) {
    clock.Advance(30);
    EXPECT_FALSE(cache.Put("quiet", "v", std::chrono::seconds(60)));
  }
  EXPECT_EQ(cache.IdleCount(), 4u);
  WritesAtOnce(cache, probe, 4);
  EXPECT_EQ(cache.Dials(), 4u);
  cache.ReleaseIdle(4);
}

TEST(RedisCache, ConnectionIdleBeyondTimeoutIsClosedNotReused) {
  PrivateRedis server;
  RedisProbe probe("127.0.0.1", server.port());
  ManualClock clock;
  RedisCache cache(clock.clock());
  ASSERT_FALSE(cache.Open(Config(server)));
  auto first = probe.OtherClientIds();
  ASSERT_EQ(first.size(), 1u);

  clock.Advance(180);
  EXPECT_TRUE(cache.Put("k", "v", std::chrono::seconds(60)).ok());
  EXPECT_EQ(probe.OtherClientIds(), first) << "idle exactly 180 s is still reused";

  clock.Advance(181);
  EXPECT_TRUE(cache.Put("k", "v", std::chrono::seconds(60)).ok());
  auto second = probe.OtherClientIds();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second, first);
}

TEST(RedisCache, BrokenConnectionIsClosedAndServerDownFailsEachOperation) {
  auto server = std::make_unique<PrivateRedis>();
  RedisCache cache;
  ASSERT_FALSE(cache.Open(Config(*server)));
  ASSERT_FALSE(cache.Put("k", "v", std::chrono::seconds(60)));
  ASSERT_EQ(cache.IdleCount(), 1u);
  server->Stop();

  EXPECT_FALSE(cache.Get("k").has_value());
  EXPECT_EQ(cache.IdleCount(), 0u) << "a connection that saw an error must not go back";
  const platform::Error down = cache.Put("k", "v", std::chrono::seconds(60));
  EXPECT_TRUE(down.Is(platform::ErrorCode::kUnreachable)) << down.message();
  EXPECT_FALSE(cache.IsExist("k"));
  EXPECT_EQ(cache.IdleCount(), 0u);
}

TEST(RedisCache, HandleThatFailedToOpenBehavesAsOnError) {
  int port = testsupport::FreePort();
  RedisCache cache;
  EXPECT_TRUE(cache.Open(ConfigText("redis_T", "127.0.0.1:" + std::to_string(port), "0", "")));
  EXPECT_FALSE(cache.usable());
  EXPECT_TRUE(cache.Put("k", "v", std::chrono::seconds(1)));
  EXPECT_FALSE(cache.Get("k").has_value());
  EXPECT_FALSE(cache.IsExist("k"));
}

// The one-off check starts its connection as a handle does, so it fails with the same text.
TEST(RedisPing, FailsWithTheTextOpeningAHandleFailsWith) {
  PrivateRedis locked("s3cret");
  struct {
    std::string conn, password;
    bool ok;
  } cases[] = {
      {locked.address(), "s3cret", true}, {locked.address(), "wrong", false},
      {locked.address(), "", false},      {"127.0.0.1", "", false},
      {"127.0.0.1:x", "", false},
  };
  for (const auto& c : cases) {
    Settings s;
    s.key = "redis_T";
    s.conn = c.conn;
    s.password = c.password;
    Error ping = Ping(s, std::chrono::seconds(2));
    RedisCache cache;
    Error open = cache.Open(ConfigText("redis_T", c.conn, "0", c.password));
    EXPECT_EQ(!ping, c.ok) << c.conn << " / " << c.password << ": " << ping.message();
    EXPECT_EQ(ping.message(), open.message()) << c.conn << " / " << c.password;
  }
  Settings no_port;
  no_port.conn = "127.0.0.1";
  EXPECT_EQ(Ping(no_port, std::chrono::seconds(2)).message(),
            "dial tcp 127.0.0.1: missing or bad port in address");
}

}  // namespace
}  // namespace platform::cache
