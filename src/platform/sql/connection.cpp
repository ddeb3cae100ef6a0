/*
 * Runs SQL over one link through the MySQL C client library and hands back rows, counts or an
 * SqlError. A call without parameters is sent as plain text; one with parameters, and every
 * QueryEach, goes through a prepared statement. Such a statement is taken out of a per-connection
 * cache, bound, executed, drained and only then put back, so a failed run leaves nothing behind in
 * the cache. Errors read from the link or a statement pass through Note, which marks the
 * connection broken when the link is lost, and Alive then reports it as gone.
 */
#include "platform/sql/connection.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <poll.h>

#include <cstring>
#include <mutex>

namespace platform::sql {
namespace {

// mysql_library_init must not run in two threads at once, so the first dial does it under this
// flag.
std::once_flag library_once;

// Number 1213, state "40001" and text "x" give "Error 1213 (40001): x"; an empty state drops the
// parentheses. The number is also stored in the error, because Note classifies by it and not by
// the text.
SqlError MakeError(unsigned number, const char* sqlstate, const char* text) {
  std::string msg = "Error " + std::to_string(number);
  if (sqlstate && *sqlstate) msg += std::string(" (") + sqlstate + ")";
  msg += ": ";
  msg += text ? text : "";
  return SqlError(std::move(msg), number);
}

// Errors after which the link cannot carry another statement.
bool IsLinkError(unsigned number) {
  switch (number) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case 4031:  // ER_CLIENT_INTERACTION_TIMEOUT: the server closed an idle link
    // A cluster node cut off from its primary component ("WSREP has not yet prepared node for
    // application use"): the link is fine but the node serves nothing until it rejoins; the next
    // dial goes to another node.
    case ER_UNKNOWN_COM_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Every number IsLinkError accepts must be listed as unreachable here too; the three extra ones,
// 2002, 2003 and 2005, arise while dialling, before a Connection exists.
platform::ErrorCode CodeOfNumber(unsigned number) {
  switch (number) {
    case CR_CONNECTION_ERROR:      // 2002
    case CR_CONN_HOST_ERROR:       // 2003
    case CR_UNKNOWN_HOST:          // 2005
    case CR_SERVER_GONE_ERROR:     // 2006
    case CR_SERVER_LOST:           // 2013
    case CR_SERVER_LOST_EXTENDED:  // 2055
    case CR_COMMANDS_OUT_OF_SYNC:  // 2014: the link is unusable
    case ER_CONNECTION_KILLED:     // 1927
    case ER_SERVER_SHUTDOWN:       // 1053
    case 4031:                     // ER_CLIENT_INTERACTION_TIMEOUT
    case ER_UNKNOWN_COM_ERROR:     // 1047: a cluster node outside its primary component
      return platform::ErrorCode::kUnreachable;
    // These two end the statement or its transaction but not the link, so IsLinkError leaves them
    // out and the connection stays usable.
    case ER_LOCK_DEADLOCK:      // 1213
    case ER_LOCK_WAIT_TIMEOUT:  // 1205
      return platform::ErrorCode::kTransient;
    default:
      return platform::ErrorCode::kFailed;
  }
}

// With null rows the result is still read to its end but nothing is stored. Cells are keyed by
// column name, so of two columns with the same name the later one wins.
void TakeRows(MYSQL_RES* res, std::vector<Row>* rows) {
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    // The lengths belong to the row just fetched. They are needed because a value may contain zero
    // bytes, which would cut a string built from the pointer alone.
    unsigned long* lens = mysql_fetch_lengths(res);
    if (!rows) continue;
    Row row;
    for (unsigned i = 0; i < n; ++i) {
      // A null pointer is SQL NULL and becomes an empty Cell, distinct from a Cell holding an
      // empty string.
      row[fields[i].name] = r[i] ? Cell(std::string(r[i], lens[i])) : Cell();
    }
    rows->push_back(std::move(row));
  }
}

SqlError LinkError(MYSQL* m) {
  return MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
}

// On success the caller owns the handle and must close it; on failure the handle is already closed
// and null is returned with the error.
std::pair<MYSQL*, SqlError> DialLink(const Options& o, unsigned connect_s, unsigned read_s,
                                     unsigned write_s) {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return {nullptr, SqlError("sql: out of memory")};
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Without this the client library would use a Unix socket for the host "localhost" and ignore
  // the port.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // A silent reconnect would drop the session and invalidate the cached prepared statements, so a
  // lost link has to surface as an error.
  my_bool no = 0;
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_s);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_s);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_s);
  // No CLIENT_FOUND_ROWS: affected rows count rows changed, not rows matched.
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0)) {
    // The error text lives in the handle, so it is copied before the close.
    SqlError e = LinkError(m);
    mysql_close(m);
    return {nullptr, e};
  }
  return {m, SqlError()};
}

// A timeout of zero or less is replaced by the default from a fresh Options, so it cannot be used
// to switch a timeout off.
std::pair<std::unique_ptr<Connection>, SqlError> Connection::Dial(const Options& o) {
  const Options defaults;
  auto seconds = [](int64_t v, int64_t fallback) {
    return static_cast<unsigned>(v > 0 ? v : fallback);
  };
  auto [m, err] = DialLink(o, seconds(o.connect_timeout, defaults.connect_timeout),
                           seconds(o.read_timeout, defaults.read_timeout),
                           seconds(o.write_timeout, defaults.write_timeout));
  if (err) return {nullptr, err};
  return {std::unique_ptr<Connection>(new Connection(m)), SqlError()};
}

Connection::~Connection() {
  // Statements go first, since closing one still uses the link.
  for (auto& [sql, st] : statements_) mysql_stmt_close(st);
  mysql_close(m_);
}

// Ownership moves to the caller: a cached statement leaves the cache while it runs, so it can be
// neither evicted nor closed twice. Returns null with *err filled when preparing fails.
MYSQL_STMT* Connection::TakeStatement(const std::string& sql, SqlError* err) {
  auto it = statement_index_.find(sql);
  if (it != statement_index_.end()) {
    MYSQL_STMT* st = it->second->second;
    // The list node is erased through the index entry, so that entry must go last.
    statements_.erase(it->second);
    statement_index_.erase(it);
    return st;
  }
  MYSQL_STMT* st = mysql_stmt_init(m_);
  if (!st) {
    *err = ConnError();
    return nullptr;
  }
  if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) {
    *err = StmtError(st);
    mysql_stmt_close(st);
    return nullptr;
  }
  return st;
}

// Takes ownership of st, which is either cached or closed here. The text must not be in the cache
// already; TakeStatement ensures that by removing it.
void Connection::KeepStatement(const std::string& sql, MYSQL_STMT* st) {
  // A kept "*" read whose table gained or lost a column fails its next run and leaves the
  // link out of sync; a read of named columns gets fresh metadata with every execution.
  const bool star_read = mysql_stmt_field_count(st) != 0 && sql.find('*') != std::string::npos;
  // The test looks for any "*" in the text, so a read that multiplies is prepared afresh each time
  // too. A statement without result columns, such as INSERT ... SELECT *, is kept.
  if (broken_ || star_read) {
    mysql_stmt_close(st);
    return;
  }
  // The front is the most recently used and the back is evicted. One is added per call, so one
  // eviction restores the limit.
  statements_.emplace_front(sql, st);
  statement_index_[sql] = statements_.begin();
  if (statements_.size() > kStatementCache) {
    // The key is read from the list node, so the index entry is erased before the node is popped.
    statement_index_.erase(statements_.back().first);
    mysql_stmt_close(statements_.back().second);
    statements_.pop_back();
  }
}

SqlError Connection::ConnError() {
  SqlError e = LinkError(m_);
  Note(e);
  return e;
}

// Statement calls report their errors on the statement handle, so this must run before that handle
// is closed.
SqlError Connection::StmtError(MYSQL_STMT* st) {
  SqlError e = MakeError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
  Note(e);
  return e;
}

void Connection::Note(const SqlError& e) {
  if (IsLinkError(e.number())) broken_ = true;
}

// Costs no round trip. Call it only between statements, because unread rows would make a working
// link look dead.
bool Connection::Alive() const {
  if (broken_) return false;
  pollfd p{};
  p.fd = mysql_get_socket(m_);
  // poll ignores a negative descriptor and would return 0, which would pass for a live link.
  if (p.fd < 0) return false;
  p.events = POLLIN;
  // An idle link has nothing to read; EOF, an error packet (KILL) or a hang-up means it is gone.
  int n = ::poll(&p, 1, 0);
  // Only 0, nothing pending, counts as alive; a failed poll returns -1 and is treated as a dead
  // link as well.
  return n == 0;
}

SqlError Connection::Ping() {
  if (mysql_ping(m_) != 0) return ConnError();
  return SqlError();
}

ExecResult Connection::Exec(const std::string& sql, const std::vector<Value>& params) {
  ExecResult r;
  // Null rows means that any rows the statement returns are read and dropped.
  r.err = Run(sql, params, nullptr, &r);
  return r;
}

QueryResult Connection::Query(const std::string& sql, const std::vector<Value>& params) {
  QueryResult r;
  ExecResult counts;
  r.err = Run(sql, params, &r.rows, &counts);
  // Rows gathered before a failure are discarded, so an error never comes with a partial result.
  if (r.err) r.rows.clear();
  return r;
}

SqlError Connection::Run(const std::string& sql, const std::vector<Value>& params,
                         std::vector<Row>* rows, ExecResult* counts) {
  if (params.empty()) return RunText(sql, rows, counts);
  return RunPrepared(sql, params, rows, counts);
}

// One text can yield several results, as a CALL does with its rows and then a final status. Only
// the first fills rows or counts, but all must be consumed, or the next statement fails as out of
// sync.
SqlError Connection::RunText(const std::string& sql, std::vector<Row>* rows, ExecResult* counts) {
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return ConnError();
  bool first = true;
  for (;;) {
    MYSQL_RES* res = mysql_store_result(m_);
    if (res) {
      TakeRows(res, first ? rows : nullptr);
      mysql_free_result(res);
    } else if (mysql_field_count(m_) != 0) {
      // No stored result although the statement has columns means that reading it failed, unlike a
      // write, which has no columns.
      return ConnError();
    } else if (first) {
      counts->rows_affected = static_cast<int64_t>(mysql_affected_rows(m_));
      counts->last_insert_id = static_cast<int64_t>(mysql_insert_id(m_));
    }
    first = false;
    // 0 means another result follows, -1 that there are no more, and a positive value is an error.
    int next = mysql_next_result(m_);
    if (next < 0) break;
    if (next > 0) return ConnError();
  }
  return SqlError();
}

namespace {

// Closes the statement on every way out except a clean write, which keeps it (release()).
struct StmtGuard {
  MYSQL_STMT* st;
  ~StmtGuard() {
    if (st) mysql_stmt_close(st);
  }
  MYSQL_STMT* release() {
    MYSQL_STMT* s = st;
    st = nullptr;
    return s;
  }
};

// The parameters bound for one execution, with the storage their binds point into.
struct ParamBinds {
  explicit ParamBinds(const std::vector<Value>& params);
  // The binds point into the vectors below, so a copy would still refer to the storage of the
  // original.
  ParamBinds(const ParamBinds&) = delete;
  ParamBinds& operator=(const ParamBinds&) = delete;

  std::vector<MYSQL_BIND> binds;
  std::vector<int64_t> ints;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
};

// All vectors get their final size up front, because growing one would leave earlier binds
// dangling. Parameter i uses slot i throughout: for {7, "ab"}, binds[0] points at ints[0] = 7 and
// binds[1] at texts[1] with lengths[1] = 2.
ParamBinds::ParamBinds(const std::vector<Value>& params)
    : binds(params.size()),
      ints(params.size()),
      doubles(params.size()),
      texts(params.size()),
      lengths(params.size()) {
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const Value& v = params[i];
    if (std::holds_alternative<int64_t>(v)) {
      ints[i] = std::get<int64_t>(v);
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
    } else if (std::holds_alternative<double>(v)) {
      doubles[i] = std::get<double>(v);
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &doubles[i];
    } else if (std::holds_alternative<std::string>(v) ||
               (std::holds_alternative<DateTime>(v) && !std::get<DateTime>(v).IsZero())) {
      texts[i] = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                        : std::get<DateTime>(v).LocalText();
      lengths[i] = texts[i].size();
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = texts[i].data();
      b.buffer_length = texts[i].size();
      b.length = &lengths[i];
    } else {
      // A zero DateTime ends up here and is sent as NULL, as is any value without a type handled
      // above.
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
}

}  // namespace

SqlError Connection::RunPrepared(const std::string& sql, const std::vector<Value>& params,
                                 std::vector<Row>* rows, ExecResult* counts) {
  if (!rows) return RunPreparedInto(sql, params, nullptr, counts, true);
  const RowSink into_rows = [rows](const std::vector<std::string>& columns,
                                   const std::vector<Cell>& cells) {
    Row row;
    for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = cells[i];
    rows->push_back(std::move(row));
  };
  return RunPreparedInto(sql, params, &into_rows, counts, true);
}

// Rows are handed over as they arrive instead of being stored first, so the link is busy while
// sink runs and sink must not use this connection. If an error is returned, sink may already have
// received some rows.
SqlError Connection::QueryEach(const std::string& sql, const std::vector<Value>& params,
                               const RowSink& sink) {
  ExecResult counts;
  try {
    return RunPreparedInto(sql, params, &sink, &counts, false);
  } catch (...) {
    // Rows may still be on their way: this link cannot carry another statement.
    broken_ = true;
    throw;
  }
}

SqlError Connection::RunPreparedInto(const std::string& sql, const std::vector<Value>& params,
                                     const RowSink* sink, ExecResult* counts, bool buffered) {
  SqlError prepare_err;
  StmtGuard g{TakeStatement(sql, &prepare_err)};
  MYSQL_STMT* st = g.st;
  if (!st) return prepare_err;
  // The library reads as many binds as the statement has placeholders, so a shorter list would be
  // read past its end.
  if (mysql_stmt_param_count(st) != params.size()) {
    return SqlError("sql: expected " + std::to_string(mysql_stmt_param_count(st)) +
                    " arguments, got " + std::to_string(params.size()));
  }

  // Binding stores only pointers, so this object has to live until the execute is done.
  ParamBinds binds(params);
  if (mysql_stmt_bind_param(st, binds.binds.data()) != 0) return StmtError(st);
  if (mysql_stmt_execute(st) != 0) return StmtError(st);

  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (!meta) {
    // Missing metadata is normal for a write; with result columns present it signals a failure.
    if (mysql_stmt_field_count(st) != 0) return StmtError(st);
    counts->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(st));
    counts->last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(st));
    KeepStatement(sql, g.release());
    return SqlError();
  }
  struct MetaGuard {
    MYSQL_RES* r;
    ~MetaGuard() { mysql_free_result(r); }
  } mg{meta};
  if (SqlError e = FetchRows(st, meta, sink, buffered)) return e;
  // The result is released before the statement is cached, so that neither the next run nor the
  // link finds it pending.
  if (mysql_stmt_free_result(st) != 0) return StmtError(st);
  KeepStatement(sql, g.release());
  return SqlError();
}

// Each cell is first fetched into a fixed buffer of 256 bytes, and only longer values cost a
// second fetch. A null sink still drains the rows.
SqlError Connection::FetchRows(MYSQL_STMT* st, MYSQL_RES* meta, const RowSink* sink,
                               bool buffered) {
  const unsigned cols = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names(cols);
  for (unsigned i = 0; i < cols; ++i) names[i] = fields[i].name;
  // Every column is fetched as text; the client library converts numbers and date-times.
  constexpr unsigned long kInitial = 256;
  std::vector<MYSQL_BIND> out(cols);
  std::vector<std::vector<char>> bufs(cols, std::vector<char>(kInitial));
  std::vector<unsigned long> out_len(cols);
  std::vector<my_bool> is_null(cols), err(cols);
  for (unsigned i = 0; i < cols; ++i) {
    MYSQL_BIND& b = out[i];
    std::memset(&b, 0, sizeof b);
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = bufs[i].data();
    b.buffer_length = kInitial;
    b.length = &out_len[i];
    b.is_null = &is_null[i];
    b.error = &err[i];
  }
  if (mysql_stmt_bind_result(st, out.data()) != 0) return StmtError(st);
  // Storing moves the whole result to the client before the first fetch; without it each fetch
  // reads from the link.
  if (buffered && mysql_stmt_store_result(st) != 0) return StmtError(st);
  // The cells are reused from row to row, so a sink must copy what it wants to keep.
  std::vector<Cell> cells(cols);
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    // A truncated row has its own return code and passes on to the length check below.
    if (rc == 1) return StmtError(st);
    if (!sink) continue;
    for (unsigned i = 0; i < cols; ++i) {
      if (is_null[i]) {
        cells[i].reset();
        continue;
      }
      unsigned long len = out_len[i];
      // out_len holds the full length even when the buffer was too small: 256 bytes fit and are
      // copied from it, while 300 are fetched again from offset 0 into a string of 300.
      if (len <= kInitial) {
        if (cells[i]) {
          cells[i]->assign(bufs[i].data(), len);
        } else {
          cells[i].emplace(bufs[i].data(), len);
        }
        continue;
      }
      // Truncated: fetch the whole value into a buffer of its size.
      std::string big(len, '\0');
      MYSQL_BIND b;
      std::memset(&b, 0, sizeof b);
      unsigned long got = 0;
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = len;
      b.length = &got;
      if (mysql_stmt_fetch_column(st, &b, i, 0) != 0) return StmtError(st);
      big.resize(std::min(got, len));
      cells[i] = std::move(big);
    }
    (*sink)(names, cells);
  }
  return SqlError();
}

}  // namespace platform::sql
