#pragma once

// One MariaDB Connector/C connection. Internal to platform/sql; not thread-safe on its own.

#include <mysql.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"

namespace platform::sql {

// What a pooled connection and the one-off Probe share.
// Dials o's server: utf8mb4, always TCP (also for "localhost", as the address names
// host:port), no automatic reconnect, connect/read/write bounded by the given whole seconds.
std::pair<MYSQL*, SqlError> DialLink(const Options& o, unsigned connect_s, unsigned read_s,
                                     unsigned write_s);
// The link's last error as "Error <number> (<sqlstate>): <text>".
SqlError LinkError(MYSQL* m);
// Reads every row of a text-protocol result (rows null: reads and drops them).
void TakeRows(MYSQL_RES* res, std::vector<Row>* rows);

class Connection {
 public:
  static std::pair<std::unique_ptr<Connection>, SqlError> Dial(const Options& o);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ExecResult Exec(const std::string& sql, const std::vector<Value>& params);
  QueryResult Query(const std::string& sql, const std::vector<Value>& params);
  // Rows one at a time from the server (prepared, unbuffered).
  SqlError QueryEach(const std::string& sql, const std::vector<Value>& params, const RowSink& sink);
  SqlError Ping();

  // True once a statement failed in a way that leaves the link unusable.
  bool broken() const { return broken_; }
  // False when the server has closed the link (or sent anything unasked) while it was idle.
  bool Alive() const;

  uint64_t generation = 0;
  size_t server = 0;  // which of the pool's servers it was dialled to (Pool::DialAny)
  // The isolation level this link's session was last set to (kDefault: the server's own).
  Isolation session_isolation = Isolation::kDefault;

 private:
  explicit Connection(MYSQL* m) : m_(m) {}
  SqlError ConnError();
  SqlError StmtError(MYSQL_STMT* st);
  void Note(const SqlError& e);
  // Runs one statement; fills rows (when it yields a result set) and the counts.
  SqlError Run(const std::string& sql, const std::vector<Value>& params, std::vector<Row>* rows,
               ExecResult* counts);
  SqlError RunText(const std::string& sql, std::vector<Row>* rows, ExecResult* counts);
  SqlError RunPrepared(const std::string& sql, const std::vector<Value>& params,
                       std::vector<Row>* rows, ExecResult* counts);
  // The prepared path with its rows handed to sink; buffered reads the whole result first (as
  // Query does), unbuffered fetches each row from the link as sink is ready for it.
  SqlError RunPreparedInto(const std::string& sql, const std::vector<Value>& params,
                           const RowSink* sink, ExecResult* counts, bool buffered);
  // The rows of an executed statement, every column as text, handed to sink (skipped when
  // null). meta is the statement's result metadata (the caller frees it).
  SqlError FetchRows(MYSQL_STMT* st, MYSQL_RES* meta, const RowSink* sink, bool buffered);

  // A prepared statement of this connection for sql: from the cache (taken out of it) or
  // prepared now. The caller owns it until it hands it back with KeepStatement.
  MYSQL_STMT* TakeStatement(const std::string& sql, SqlError* err);
  // Keeps a statement that ran cleanly for the next run of the same text.
  void KeepStatement(const std::string& sql, MYSQL_STMT* st);

  MYSQL* m_;
  bool broken_ = false;
  // Statements prepared once per connection and text: one run per company would otherwise
  // cost a prepare round trip each time. Reads with "*" in their text are not kept: after an
  // ALTER TABLE that changes the column count, a kept one fails its next run and leaves the link
  // out of sync. Reads of named columns are kept: the server re-prepares them after a change
  // and sends their metadata with every execution. Most recently used first, bounded.
  static constexpr size_t kStatementCache = 64;
  std::list<std::pair<std::string, MYSQL_STMT*>> statements_;
  std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator>
      statement_index_;
};

}  // namespace platform::sql
