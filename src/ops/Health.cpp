#include "ops/Health.h"

#include <future>
#include <memory>
#include <string>

#include "lib/lib.h"
#include "models/Cache.h"
#include "models/Orm.h"
#include "platform/base/mutex.h"
#include "platform/bus/connection.h"
#include "platform/cache/probe.h"
#include "platform/sql/probe.h"

namespace ops {

platform::cache::Settings Redis_Settings() {
  // Through the handles' own configuration text, so "redis://" and "pass@host" read the same.
  auto [settings, err] = platform::cache::ParseConfigText(models::Cache_Config(""));
  return settings;
}

namespace {

using Steady = std::chrono::steady_clock;

// Longest pause between checks for which the MySQL link is kept.
constexpr std::chrono::seconds kKeptIdle{60};

// The kept connections and the last answer. A check runs outside mu (it waits for the
// servers); checking says one is under way and owns the connections meanwhile.
struct Checker {
  platform::Mutex mu;
  platform::CondVar done;
  bool checking GUARDED_BY(mu) = false;
  int64_t checks GUARDED_BY(mu) = 0;
  bool answered GUARDED_BY(mu) = false;
  Health last GUARDED_BY(mu);
  Steady::time_point last_end GUARDED_BY(mu){};

  // Touched only by the caller that set checking.
  std::unique_ptr<platform::sql::Probe> mysql;
  std::string mysql_dialled;  // the options mysql was dialled with
  Steady::time_point mysql_used{};
  platform::cache::Pinger redis;
};

Checker& TheChecker() {
  static auto* c = new Checker;  // never destroyed: a check may still run at exit
  return *c;
}

std::string MysqlIdentity(const platform::sql::Options& o, std::chrono::milliseconds timeout) {
  return o.host + "\n" + std::to_string(o.port) + "\n" + o.user + "\n" + o.password + "\n" +
         o.database + "\n" + std::to_string(timeout.count());
}

std::string CheckMysql(Checker& c, std::chrono::milliseconds timeout) {
  const platform::sql::Options options = models::Mysql_Options();
  const std::string identity = MysqlIdentity(options, timeout);
  // A link left idle for long may have been closed by the server (wait_timeout): dial anew
  // rather than report that as the server's failure.
  const auto now = Steady::now();
  if (c.mysql && (c.mysql_dialled != identity || now - c.mysql_used > kKeptIdle)) c.mysql.reset();
  c.mysql_used = now;
  if (!c.mysql) {
    auto [probe, err] = platform::sql::Probe::Open(options, timeout);
    if (err) return err.message();
    c.mysql = std::move(probe);
    c.mysql_dialled = identity;
  }
  if (auto e = c.mysql->Exec("SELECT 1")) {
    c.mysql.reset();  // a broken or timed-out link is closed, never asked again
    return e.message();
  }
  return "";
}

// The three servers, MySQL on a thread of the check while Redis and NATS are asked here.
Health CheckServers(Checker& c, std::chrono::milliseconds timeout) {
  auto mysql = std::async(std::launch::async, [&c, timeout] { return CheckMysql(c, timeout); });
  platform::Error redis_err = c.redis.Ping(Redis_Settings(), timeout);
  std::string nats_err;
  const auto nats = lib::Nats();
  if (!nats) {
    nats_err = "not connected yet";
  } else if (!nats->Connected()) {
    nats_err = nats->Closed() ? "connection closed" : "disconnected";
  } else if (platform::Error e = nats->Flush(timeout)) {
    nats_err = e.message();
  }

  Health h;
  const std::pair<const char*, std::string> answers[] = {
      {"mysql", mysql.get()}, {"redis", redis_err ? redis_err.message() : ""}, {"nats", nats_err}};
  for (const auto& [name, err] : answers) {
    if (!err.empty()) h.text += std::string(name) + ": " + err + "\n";
  }
  h.ok = h.text.empty();
  if (h.ok) h.text = "ok\n";
  return h;
}

// One check of the servers at a time. use_kept: the last answer while it is younger than
// kHealthKept, else that of the check under way or of a new one. Otherwise always a check begun
// after this call.
Health Check(bool use_kept, std::chrono::milliseconds timeout) {
  Checker& c = TheChecker();
  platform::MutexLock lock(c.mu);
  for (;;) {
    if (use_kept && c.answered && Steady::now() - c.last_end < kHealthKept) return c.last;
    if (!c.checking) break;
    const int64_t awaited = c.checks;
    while (c.checking && c.checks == awaited) c.done.Wait(c.mu);
    if (!use_kept) continue;  // the answer of a check begun before this call will not do
    return c.last;
  }
  c.checking = true;
  lock.Unlock();
  Health h;
  try {
    h = CheckServers(c, timeout);
  } catch (const std::exception& e) {
    h.text = std::string("check: ") + e.what() + "\n";
  }
  lock.Lock();
  c.checking = false;
  ++c.checks;
  c.answered = true;
  c.last = h;
  c.last_end = Steady::now();
  c.done.NotifyAll();
  return h;
}

}  // namespace

Health Health_Check(std::chrono::milliseconds timeout) { return Check(false, timeout); }

Health Health_Answer(std::chrono::milliseconds timeout) { return Check(true, timeout); }

int64_t Health_Checks() {
  Checker& c = TheChecker();
  platform::MutexLock lock(c.mu);
  return c.checks;
}

}  // namespace ops
