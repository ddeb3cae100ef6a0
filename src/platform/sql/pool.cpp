/*
 * Lends database links to callers and runs statements and transactions on them, and reads the
 * server lists those links are dialled from. A call goes through Take, which reuses an idle link,
 * dials one or waits, and then through Give, which keeps the link or drops it and wakes a waiter.
 * Both work on the idle list, the open count and the generation under mu_, while dials, liveness
 * checks and retry pauses run with mu_ released. Transient failures loop back through
 * RetryTransient after the link has been returned, so a pausing caller holds no connection.
 */
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "platform/sql/connection.h"
#include "platform/sql/sql.h"
#include "platform/text/split.h"

namespace platform::sql {

// Cuts at the last colon, so "db:3307" gives db and 3307, and the colons inside a bracketed IPv6
// address stay in the host.
void SplitHostPort(const std::string& host_port, std::string& host, unsigned& port) {
  host = host_port;
  port = 3306;
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return;
  // "[::1]:3306" keeps its brackets off the host.
  host = host_port.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string p = host_port.substr(colon + 1);
  // std::stoul throws on text without digits, so the port is checked first. "db:" and "db:x" keep
  // 3306.
  if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      p.size() <= 5) {
    port = static_cast<unsigned>(std::stoul(p));
  }
}

std::vector<Endpoint> SplitHostList(const std::string& list) {
  std::vector<Endpoint> out;
  for (std::string_view item : text::SplitList(list)) {
    Endpoint ep;
    SplitHostPort(std::string(item), ep.host, ep.port);
    out.push_back(std::move(ep));
  }
  return out;
}

// "a:3307,b" gives host a, port 3307 and b:3306 in more_hosts. A list with no items still
// overwrites host and port, so no earlier server lingers in o.
void SetHostList(Options& o, const std::string& list) {
  std::vector<Endpoint> all = SplitHostList(list);
  o.more_hosts.clear();
  if (all.empty()) {
    SplitHostPort(list, o.host, o.port);
    return;
  }
  o.host = all.front().host;
  o.port = all.front().port;
  o.more_hosts.assign(all.begin() + 1, all.end());
}

Pool::Pool() = default;

Pool::Pool(Options options) { Configure(std::move(options)); }

// Closes idle links only. A Lease points back at its pool, so no call may still be running when
// the pool is destroyed.
Pool::~Pool() {
  MutexLock lk(mu_);
  stats_.open -= static_cast<int64_t>(idle_.size());
  idle_.clear();
}

void Pool::Configure(Options options) {
  // Declared outside the locked block so that the old links close after mu_ is released and do not
  // hold up other callers.
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    options_ = std::move(options);
    // Same order of limits as SetMaxIdle then SetMaxOpen.
    if (options_.max_open > 0 && options_.max_idle > options_.max_open) {
      options_.max_idle = options_.max_open;
    }
    configured_ = true;
    // Links in use right now keep the old number and stay counted in open until Give sees the
    // mismatch and drops them.
    ++generation_;
    // The index refers to the replaced server list and may not exist in the new one.
    preferred_ = 0;
    drop.swap(idle_);
    stats_.open -= static_cast<int64_t>(drop.size());
  }
  cv_.NotifyAll();
}

// The larger of max_idle and the holds, capped by the open limit: max_idle 2, holds of 8 and
// max_open 5 give 5. Negative settings count as 0.
int64_t Pool::IdleLimitLocked() const {
  const int64_t idle = std::max<int64_t>({options_.max_idle, held_idle_, 0});
  if (options_.max_open > 0) return std::min(idle, options_.max_open);
  return idle;
}

void Pool::DropIdleAboveLimitLocked(std::vector<std::unique_ptr<Connection>>& drop) {
  while (static_cast<int64_t>(idle_.size()) > IdleLimitLocked()) {
    drop.push_back(std::move(idle_.front()));
    idle_.erase(idle_.begin());
    --stats_.open;
  }
}

void Pool::SetMaxIdle(int64_t n) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    options_.max_idle = (options_.max_open > 0 && n > options_.max_open) ? options_.max_open : n;
    DropIdleAboveLimitLocked(drop);
  }
  cv_.NotifyAll();
}

// Wakes nobody: waiters wait for an idle link or a free open slot, and a higher idle limit
// provides neither.
void Pool::HoldIdle(int64_t n) {
  MutexLock lk(mu_);
  held_idle_ += std::max<int64_t>(n, 0);
}

void Pool::ReleaseIdle(int64_t n) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    // Floored at 0, so releasing more than was held cannot eat into later holds.
    held_idle_ = std::max<int64_t>(held_idle_ - std::max<int64_t>(n, 0), 0);
    DropIdleAboveLimitLocked(drop);
  }
  cv_.NotifyAll();
}

void Pool::SetMaxOpen(int64_t n) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    options_.max_open = n;
    // The lowered idle limit stays when a later call raises n again. Links in use are not cut off,
    // so open can exceed n until they come back.
    if (n > 0 && options_.max_idle > n) options_.max_idle = n;
    DropIdleAboveLimitLocked(drop);
  }
  cv_.NotifyAll();
}

void Pool::CloseIdle() {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    drop.swap(idle_);
    stats_.open -= static_cast<int64_t>(drop.size());
  }
  cv_.NotifyAll();
}

Pool::Stats Pool::stats() const {
  MutexLock lk(mu_);
  Stats s = stats_;
  // idle and preferred are filled in on the copy only; stats_ itself does not keep them up to
  // date.
  s.idle = static_cast<int64_t>(idle_.size());
  s.preferred = static_cast<int64_t>(preferred_);
  return s;
}

std::pair<std::unique_ptr<Connection>, SqlError> Pool::Take() {
  MutexLock lk(mu_);
  if (!configured_) return {nullptr, SqlError("sql: database is not registered")};
  for (;;) {
    if (!idle_.empty()) {
      // Taking the newest lets the least used links gather at the front, where
      // DropIdleAboveLimitLocked removes first.
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      // The liveness check runs unlocked. The link is off the idle list but still counted in open,
      // so nobody else can take it or its slot.
      lk.Unlock();
      if (c->Alive()) return {std::move(c), SqlError()};
      c.reset();  // gone while idle: drop it and look again
      lk.Lock();
      --stats_.open;
      continue;
    }
    if (options_.max_open <= 0 || stats_.open < options_.max_open) {
      // The slot is claimed before unlocking: with max_open 1, a second taker sees open at 1 and
      // waits instead of dialling too. max_seen therefore includes dials that later fail.
      ++stats_.open;
      stats_.max_seen = std::max(stats_.max_seen, stats_.open);
      Options o = options_;
      uint64_t gen = generation_;
      const size_t first = preferred_;
      lk.Unlock();
      size_t used = first;
      auto [c, err] = DialAny(o, first, &used);
      lk.Lock();
      if (!c) {
        // A failed dial returns its slot and wakes one waiter, which may then try a dial of its
        // own.
        --stats_.open;
        lk.Unlock();
        cv_.NotifyOne();
        return {nullptr, err};
      }
      ++stats_.dials;
      // If Configure ran during the dial, used is an index into the old list and must not be
      // stored. The link still serves this caller, and its old generation makes Give drop it
      // afterwards.
      if (gen == generation_) preferred_ = used;
      c->generation = gen;
      c->server = used;
      return {std::move(c), SqlError()};
    }
    // The wait releases mu_, and another taker may get in first after a wake-up, so the loop
    // examines everything again.
    cv_.Wait(mu_);
  }
}

std::pair<std::unique_ptr<Connection>, SqlError> Pool::DialAny(const Options& o, size_t first,
                                                               size_t* used) {
  const size_t n = 1 + o.more_hosts.size();
  std::string tried;
  SqlError last;
  for (size_t k = 0; k < n; ++k) {
    // Wraps round the list: three servers with first 2 are tried as 2, 0, 1. Index 0 is o.host
    // itself, hence the i - 1 into more_hosts.
    const size_t i = (first + k) % n;
    Options one = o;
    if (i > 0) {
      one.host = o.more_hosts[i - 1].host;
      one.port = o.more_hosts[i - 1].port;
    }
    auto [c, err] = Connection::Dial(one);
    if (c) {
      *used = i;
      return {std::move(c), SqlError()};
    }
    if (n == 1) return {nullptr, err};
    if (!tried.empty()) tried += "; ";
    tried += one.host + ":" + std::to_string(one.port) + ": " + err.message();
    last = err;
  }
  // The number of the last failure: an unreachable cluster reads as an unreachable server.
  return {nullptr, SqlError(tried, last.number())};
}

void Pool::Give(std::unique_ptr<Connection> c) {
  MutexLock lk(mu_);
  // A link that broke on the server the next dial would try first: try the next one first.
  if (c->broken() && c->generation == generation_ && c->server == preferred_ &&
      !options_.more_hosts.empty()) {
    // Several links lost with the same server advance this just once: after the first moves it
    // from 0 to 1, the others' server 0 no longer matches. The last server wraps to 0.
    preferred_ = (preferred_ + 1) % (1 + options_.more_hosts.size());
  }
  if (c->broken() || c->generation != generation_ ||
      static_cast<int64_t>(idle_.size()) >= IdleLimitLocked()) {
    // The slot is freed and a waiter woken before the link is closed, so the waiter need not sit
    // through the close.
    --stats_.open;
    lk.Unlock();
    cv_.NotifyOne();
    c.reset();
    return;
  }
  idle_.push_back(std::move(c));
  lk.Unlock();
  cv_.NotifyOne();
}

SqlError Pool::Ping() {
  auto [c, err] = Take();
  if (!c) return err;
  SqlError e = c->Ping();
  Give(std::move(c));
  return e;
}

bool Pool::RetryTransient(const SqlError& err, int64_t tries) {
  if (!err.Is(platform::ErrorCode::kTransient)) return false;
  int64_t limit = 0;
  {
    MutexLock lk(mu_);
    limit = options_.transient_tries;
    // tries counts the run that just failed, so a limit of 6 allows five repeats.
    if (tries >= limit) return false;
    ++stats_.transient_retries;
  }
  // 10, 20, 40 ... ms, each between half and one and a half of that.
  thread_local std::minstd_rand jitter(
      static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id())));
  // Try 1 gives 10 ms, spread over 5 to 15 ms. The shift stops at 6, which caps the base at 640
  // ms.
  const int64_t base_us = 10'000LL << std::min<int64_t>(tries - 1, 6);
  std::uniform_int_distribution<int64_t> spread(base_us / 2, base_us + base_us / 2);
  std::this_thread::sleep_for(std::chrono::microseconds(spread(jitter)));
  return true;
}

template <class Result, class Run>
Result Pool::OnOneConnection(const Run& run) {
  for (int64_t tries = 1;; ++tries) {
    auto [c, err] = Take();
    if (!c) {
      Result r;
      r.err = err;
      return r;
    }
    Result r = run(*c);
    // Returned before the pause below, so others can use the link meanwhile. The next try may get
    // a different one.
    Give(std::move(c));
    // Outside a transaction the statement was all the work: the server undid it whole.
    if (!RetryTransient(r.err, tries)) return r;
  }
}

ExecResult Pool::Exec(const std::string& sql, const std::vector<Value>& params) {
  return OnOneConnection<ExecResult>([&](Connection& c) { return c.Exec(sql, params); });
}

QueryResult Pool::Query(const std::string& sql, const std::vector<Value>& params) {
  QueryResult r = OnOneConnection<QueryResult>([&](Connection& c) { return c.Query(sql, params); });
  // A read whose server went away goes once more to the next server of a list: it changed
  // nothing, and another node holds the same data. (One server: the caller's outage wait.)
  if (r.err.Is(platform::ErrorCode::kUnreachable) && sql.size() >= 6 &&
      strncasecmp(sql.c_str(), "SELECT", 6) == 0) {
    bool more = false;
    {
      MutexLock lk(mu_);
      more = !options_.more_hosts.empty();
    }
    // The second result replaces the first, so the caller sees the later error if both fail. Text
    // that starts with a blank or a parenthesis misses the SELECT test and is not sent again.
    if (more) r = OnOneConnection<QueryResult>([&](Connection& c) { return c.Query(sql, params); });
  }
  return r;
}

// A taken connection, handed back on every way out, exceptions included.
struct Pool::Lease {
  Pool* pool;
  std::unique_ptr<Connection> c;
  // Give dereferences c, so a Lease is built only after the take has been checked for null.
  ~Lease() { pool->Give(std::move(c)); }
};

SqlError Pool::QueryEach(const std::string& sql, const std::vector<Value>& params,
                         const RowSink& sink) {
  if (params.empty()) return SqlError("sql: a streamed read takes bound parameters");
  auto [c, err] = Take();
  if (!c) return err;
  Lease h{this, std::move(c)};
  // Not retried on failure: sink may already have received rows, and a second run would hand them
  // over again.
  return h.c->QueryEach(sql, params, sink);
}

namespace {

const char* IsolationSql(Isolation i) {
  switch (i) {
    case Isolation::kReadCommitted:
      return "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED";
    case Isolation::kRepeatableRead:
      return "SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ";
    case Isolation::kSerializable:
      return "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE";
    case Isolation::kDefault:
      break;
  }
  // Back to the server's level after a transaction that asked for another.
  return "SET SESSION tx_isolation = @@GLOBAL.tx_isolation";
}

}  // namespace

// The retry depends on what fn returns. An fn that swallows a deadlock error and reports success
// gets no new try.
SqlError Pool::Transaction(const std::function<SqlError(Tx&)>& fn, Isolation isolation) {
  for (int64_t tries = 1;; ++tries) {
    SqlError err = TransactionOnce(fn, isolation);
    if (!RetryTransient(err, tries)) return err;
  }
}

SqlError Pool::TransactionOnce(const std::function<SqlError(Tx&)>& fn, Isolation isolation) {
  auto [c, err] = Take();
  if (!c) return err;
  Lease h{this, std::move(c)};
  Connection& conn = *h.c;

  // Set on the session once per link rather than before every transaction: one round trip
  // fewer per transaction. A link keeps the level for its later statements too.
  if (conn.session_isolation != isolation) {
    // Sent before START TRANSACTION because a session level applies from the next transaction on.
    // The field changes only after success, so a failed SET is attempted again next time. A fresh
    // link asked for kDefault skips this.
    ExecResult r = conn.Exec(IsolationSql(isolation), {});
    if (r.err) return r.err;
    conn.session_isolation = isolation;
  }
  ExecResult begin = conn.Exec("START TRANSACTION", {});
  if (begin.err) return begin.err;

  Tx tx(conn);
  SqlError result;
  try {
    result = fn(tx);
  } catch (...) {
    (void)conn.Exec("ROLLBACK", {});
    // The Lease returns the link while the exception unwinds, after the rollback has ended the
    // transaction.
    throw;
  }
  // A ROLLBACK fails only on a broken link, which is not given back: nothing more to do.
  if (result || !tx.commit_) {
    (void)conn.Exec("ROLLBACK", {});
    // result is empty after EndWithoutCommit, so the caller sees success although nothing was
    // written.
    return result;
  }
  ExecResult commit = conn.Exec("COMMIT", {});
  if (commit.err) {
    (void)conn.Exec("ROLLBACK", {});
    // Reports the commit's error, not the rollback's, so that Transaction can recognise a
    // transient one and run fn again.
    return commit.err;
  }
  return SqlError();
}

// No retry at this level: a deadlock undoes the earlier statements too, so only a rerun of the
// whole fn can repair it.
ExecResult Tx::Exec(const std::string& sql, const std::vector<Value>& params) {
  return conn_.Exec(sql, params);
}

QueryResult Tx::Query(const std::string& sql, const std::vector<Value>& params) {
  return conn_.Query(sql, params);
}

}  // namespace platform::sql
