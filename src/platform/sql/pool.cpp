#include <algorithm>

#include "platform/sql/connection.h"
#include "platform/sql/sql.h"

namespace platform::sql {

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
  if (!p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      p.size() <= 5) {
    port = static_cast<unsigned>(std::stoul(p));
  }
}

Pool::Pool() = default;

Pool::Pool(Options options) { Configure(std::move(options)); }

Pool::~Pool() {
  MutexLock lk(mu_);
  stats_.open -= static_cast<int64_t>(idle_.size());
  idle_.clear();
}

void Pool::Configure(Options options) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    options_ = std::move(options);
    // Same order of limits as SetMaxIdle then SetMaxOpen.
    if (options_.max_open > 0 && options_.max_idle > options_.max_open) {
      options_.max_idle = options_.max_open;
    }
    configured_ = true;
    ++generation_;
    drop.swap(idle_);
    stats_.open -= static_cast<int64_t>(drop.size());
  }
  cv_.NotifyAll();
}

int64_t Pool::IdleLimitLocked() const {
  if (options_.max_idle <= 0) return 0;
  if (options_.max_open > 0) return std::min(options_.max_idle, options_.max_open);
  return options_.max_idle;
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

void Pool::SetMaxOpen(int64_t n) {
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lk(mu_);
    options_.max_open = n;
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
  s.idle = static_cast<int64_t>(idle_.size());
  return s;
}

std::pair<std::unique_ptr<Connection>, SqlError> Pool::Take() {
  MutexLock lk(mu_);
  if (!configured_) return {nullptr, SqlError("sql: database is not registered")};
  for (;;) {
    if (!idle_.empty()) {
      std::unique_ptr<Connection> c = std::move(idle_.back());
      idle_.pop_back();
      lk.Unlock();
      if (c->Alive()) return {std::move(c), SqlError()};
      c.reset();  // gone while idle: drop it and look again
      lk.Lock();
      --stats_.open;
      continue;
    }
    if (options_.max_open <= 0 || stats_.open < options_.max_open) {
      ++stats_.open;
      stats_.max_seen = std::max(stats_.max_seen, stats_.open);
      Options o = options_;
      uint64_t gen = generation_;
      lk.Unlock();
      auto [c, err] = Connection::Dial(o);
      lk.Lock();
      if (!c) {
        --stats_.open;
        lk.Unlock();
        cv_.NotifyOne();
        return {nullptr, err};
      }
      ++stats_.dials;
      c->generation = gen;
      return {std::move(c), SqlError()};
    }
    cv_.Wait(mu_);
  }
}

void Pool::Give(std::unique_ptr<Connection> c) {
  MutexLock lk(mu_);
  if (c->broken() || c->generation != generation_ ||
      static_cast<int64_t>(idle_.size()) >= IdleLimitLocked()) {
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

template <class Result, class Run>
Result Pool::OnOneConnection(const Run& run) {
  auto [c, err] = Take();
  if (!c) {
    Result r;
    r.err = err;
    return r;
  }
  Result r = run(*c);
  Give(std::move(c));
  return r;
}

ExecResult Pool::Exec(const std::string& sql, const std::vector<Value>& params) {
  return OnOneConnection<ExecResult>([&](Connection& c) { return c.Exec(sql, params); });
}

QueryResult Pool::Query(const std::string& sql, const std::vector<Value>& params) {
  return OnOneConnection<QueryResult>([&](Connection& c) { return c.Query(sql, params); });
}

// A taken connection, handed back on every way out, exceptions included.
struct Pool::Lease {
  Pool* pool;
  std::unique_ptr<Connection> c;
  ~Lease() { pool->Give(std::move(c)); }
};

SqlError Pool::QueryEach(const std::string& sql, const std::vector<Value>& params,
                         const RowSink& sink) {
  if (params.empty()) return SqlError("sql: a streamed read takes bound parameters");
  auto [c, err] = Take();
  if (!c) return err;
  Lease h{this, std::move(c)};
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

SqlError Pool::Transaction(const std::function<SqlError(Tx&)>& fn, Isolation isolation) {
  auto [c, err] = Take();
  if (!c) return err;
  Lease h{this, std::move(c)};
  Connection& conn = *h.c;

  // Set on the session once per link rather than before every transaction: one round trip
  // fewer per transaction. A link keeps the level for its later statements too.
  if (conn.session_isolation != isolation) {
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
    conn.Exec("ROLLBACK", {});
    throw;
  }
  if (result) {
    conn.Exec("ROLLBACK", {});
    return result;
  }
  ExecResult commit = conn.Exec("COMMIT", {});
  if (commit.err) {
    conn.Exec("ROLLBACK", {});
    return commit.err;
  }
  return SqlError();
}

ExecResult Tx::Exec(const std::string& sql, const std::vector<Value>& params) {
  return conn_.Exec(sql, params);
}

QueryResult Tx::Query(const std::string& sql, const std::vector<Value>& params) {
  return conn_.Query(sql, params);
}

}  // namespace platform::sql
