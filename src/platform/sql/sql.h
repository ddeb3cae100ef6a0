#pragma once

// MySQL access on MariaDB Connector/C: a connection pool, statements with bound parameters,
// results as rows of column name -> text or NULL, and transactions on one held connection.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/datetime.h"
#include "platform/base/error.h"
#include "platform/base/mutex.h"

namespace platform::sql {

// The kind of a server's (or client library's) error number: kUnreachable when the server could
// not be reached or the link broke (refused or failed connect, unknown host, server gone or lost,
// commands out of sync, a read or write past its time-out, the connection killed, the server
// shutting down, a cluster node outside its primary component): a fault of the server, not of the
// statement, so the same statement may succeed once the server is back. kTransient for a
// deadlock (1213; also how a Galera node reports a certification failure) and a lock wait
// time-out (1205): the server rolled the work back and the same work may succeed when run again;
// the pool does that itself (Options::transient_tries). Statement errors (no such table or right,
// a refused value) and 0 are kFailed.
platform::ErrorCode CodeOfNumber(unsigned number);

// An error value that also carries the server's (or client library's) error number, so callers
// can test for 1146 and the like; its code follows from the number (CodeOfNumber), or is given
// for errors of our own. Slices to a plain platform::Error where only the text and code matter.
// Server and client errors read "Error <number> (<sqlstate>): <text>".
class [[nodiscard]] SqlError : public platform::Error {
 public:
  SqlError() = default;
  explicit SqlError(std::string message, unsigned number = 0)
      : platform::Error(std::move(message), CodeOfNumber(number)), number_(number) {}
  SqlError(std::string message, platform::ErrorCode code)
      : platform::Error(std::move(message), code) {}
  // 0 for errors of our own (no row, missed pk value ...).
  unsigned number() const { return number_; }

 private:
  unsigned number_ = 0;
};

// A bound parameter. A zero DateTime is sent as NULL, any other as its local wall-clock text
// "YYYY-MM-DD HH:MM:SS" (whole seconds).
using Value = std::variant<std::nullptr_t, int64_t, double, std::string, DateTime>;

// One result cell: text as the server gives it, or nullopt for NULL.
using Cell = std::optional<std::string>;
using Row = std::map<std::string, Cell>;

// A streamed result: the column names once, then each row's cells in column order. The cells are
// reused from row to row; copy what is kept.
using RowSink =
    std::function<void(const std::vector<std::string>& columns, const std::vector<Cell>& cells)>;

struct [[nodiscard]] ExecResult {
  int64_t rows_affected = 0;  // rows changed (not merely matched)
  int64_t last_insert_id = 0;
  SqlError err;
};

struct [[nodiscard]] QueryResult {
  std::vector<Row> rows;
  SqlError err;
};

// What both the pool and a transaction can run. Every value goes as a bound parameter ("?").
class Executor {
 public:
  virtual ~Executor() = default;
  virtual ExecResult Exec(const std::string& sql, const std::vector<Value>& params = {}) = 0;
  virtual QueryResult Query(const std::string& sql, const std::vector<Value>& params = {}) = 0;
};

struct Endpoint {
  std::string host;
  unsigned port = 3306;
};

struct Options {
  std::string host;  // name or address
  unsigned port = 3306;
  // Further servers of the same data (the other nodes of a cluster). A dial tries the server
  // that answered last, then the others in list order (host:port first); a link that broke
  // moves the next dial on to the server after its own.
  std::vector<Endpoint> more_hosts;
  std::string user;
  std::string password;
  std::string database;
  // Limits: none when <= 0. Idle connections are never kept above the open limit.
  int64_t max_idle = 2;
  int64_t max_open = 0;
  // Bounds on waiting for the server, in whole seconds (0 or less: the default). A connect,
  // or a read or write of a statement, that takes longer fails like a broken link (2013, a
  // kUnreachable error) and the connection is closed, never reused: a hung server cannot hold
  // a caller for longer. The read bound must exceed the longest statement the caller runs.
  int64_t connect_timeout = 10;
  int64_t read_timeout = 60;
  int64_t write_timeout = 60;
  // Tries in all of a statement or transaction that fails kTransient, with pauses of about
  // 10, 20, 40 ... ms (jittered, so two losers of a conflict do not meet again) in between.
  int64_t transient_tries = 6;
};

// Splits "host:port" (a missing port gives 3306).
void SplitHostPort(const std::string& host_port, std::string& host, unsigned& port);
// Splits "host:port,host:port,..." into its servers, in order, each as SplitHostPort reads it;
// blanks around items and empty items are skipped.
std::vector<Endpoint> SplitHostList(const std::string& list);
// Sets o.host, o.port and o.more_hosts from such a list.
void SetHostList(Options& o, const std::string& list);

class Connection;  // one MariaDB connection (internal)

enum class Isolation { kDefault, kReadCommitted, kRepeatableRead, kSerializable };

class Tx;

// Safe for concurrent use. Each statement takes one connection for its length; at most max_open
// connections exist at once (takers wait when all are busy). A connection that saw a broken
// link is dropped and a later take dials anew; idle ones are checked before reuse. Connections
// have no maximum lifetime. Dials lazily: constructing or configuring never connects.
class Pool : public Executor {
 public:
  Pool();  // unconfigured: every take fails with "sql: database is not registered"
  explicit Pool(Options options);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Replaces the connection settings and limits; drops idle connections.
  void Configure(Options options);
  void SetMaxIdle(int64_t n);
  void SetMaxOpen(int64_t n);  // also lowers the idle limit to it
  // Closes idle connections; later takes dial again.
  void CloseIdle();
  // While held, the idle limit is at least the sum of the holds (still never above the open
  // limit): a run of n workers keeps the n connections it uses instead of dialling a new one
  // whenever more than max_idle statements end together. Release closes what is then beyond.
  void HoldIdle(int64_t n);
  void ReleaseIdle(int64_t n);

  SqlError Ping();
  ExecResult Exec(const std::string& sql, const std::vector<Value>& params = {}) override;
  // A SELECT that fails kUnreachable is sent once more, to the next server, when there are
  // several (Options::more_hosts).
  QueryResult Query(const std::string& sql, const std::vector<Value>& params = {}) override;
  // Hands each row to sink as the server sends it: neither this layer nor the client library
  // holds the whole result, so a read of every row of a large table needs memory for one row.
  // A bound statement (params not empty). The connection is held until the last row, so sink
  // must not run statements of this pool (at its open limit they would wait for this one).
  // When sink throws, the link is dropped and the exception goes on to the caller.
  SqlError QueryEach(const std::string& sql, const std::vector<Value>& params, const RowSink& sink);

  // Runs fn on one held connection between BEGIN and COMMIT; ROLLBACK when fn returns an error
  // or throws (the exception is rethrown). A kTransient error of fn or of the commit rolls
  // back and runs fn again in a new transaction (up to Options::transient_tries in all), so fn
  // must start from scratch each time. The isolation level applies to this transaction; it
  // is set on the connection's session only when that differs from the level the connection
  // last ran a transaction with, and stays for the connection's later statements (for
  // autocommitted statements READ COMMITTED and REPEATABLE READ read alike).
  SqlError Transaction(const std::function<SqlError(Tx&)>& fn,
                       Isolation isolation = Isolation::kDefault);

  struct Stats {
    int64_t open = 0;  // connections that exist (idle + in use)
    int64_t idle = 0;
    int64_t max_seen = 0;  // highest `open` ever reached
    int64_t dials = 0;     // successful dials
    // Statements and transactions tried again after a kTransient error.
    int64_t transient_retries = 0;
    int64_t preferred = 0;  // the server the next dial tries first (0: host:port)
  };
  Stats stats() const;

 private:
  friend class Tx;
  struct Lease;
  std::pair<std::unique_ptr<Connection>, SqlError> Take();
  // Dials o's servers in turn, beginning with number `first` (0: host:port, then more_hosts);
  // sets *used to the one that answered.
  static std::pair<std::unique_ptr<Connection>, SqlError> DialAny(const Options& o, size_t first,
                                                                  size_t* used);
  void Give(std::unique_ptr<Connection> c);
  // One statement on a taken connection, given back after; a failed take is the result's error.
  template <class Result, class Run>
  Result OnOneConnection(const Run& run);
  SqlError TransactionOnce(const std::function<SqlError(Tx&)>& fn, Isolation isolation);
  // Whether a kTransient failure of try number `tries` (1, 2 ...) is tried again; if so,
  // counts it and pauses first.
  bool RetryTransient(const SqlError& err, int64_t tries);
  int64_t IdleLimitLocked() const REQUIRES(mu_);
  // Moves the oldest idle connections beyond the idle limit into drop, to be closed once mu_ is
  // released.
  void DropIdleAboveLimitLocked(std::vector<std::unique_ptr<Connection>>& drop) REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;
  Options options_ GUARDED_BY(mu_);
  bool configured_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped by Configure, older connections drop
  size_t preferred_ GUARDED_BY(mu_) = 0;     // the server the next dial tries first
  std::vector<std::unique_ptr<Connection>> idle_ GUARDED_BY(mu_);  // back = most recent
  int64_t held_idle_ GUARDED_BY(mu_) = 0;                          // sum of HoldIdle's
  Stats stats_ GUARDED_BY(mu_);
};

// A transaction on one connection, valid only inside Pool::Transaction's callback.
class Tx : public Executor {
 public:
  ExecResult Exec(const std::string& sql, const std::vector<Value>& params = {}) override;
  QueryResult Query(const std::string& sql, const std::vector<Value>& params = {}) override;
  // Once fn returns without an error, ROLLBACK instead of COMMIT, and the transaction still
  // succeeds: for work that found there is nothing to write (a normal outcome, not a failure).
  void EndWithoutCommit() { commit_ = false; }

 private:
  friend class Pool;
  explicit Tx(Connection& c) : conn_(c) {}
  Connection& conn_;
  bool commit_ = true;
};

}  // namespace platform::sql
