#include "platform/sql/probe.h"

#include <mysql.h>

#include <mutex>

namespace platform::sql {

namespace {
std::once_flag probe_library_once;
}  // namespace

std::pair<std::unique_ptr<Probe>, SqlError> Probe::Open(const Options& o,
                                                        std::chrono::milliseconds timeout) {
  std::call_once(probe_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  MYSQL* m = mysql_init(nullptr);
  if (!m) return {nullptr, SqlError("sql: out of memory")};
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  // Connector/C counts these in whole seconds; a stopped server must not hold a check longer.
  unsigned secs = static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, 0)) {
    SqlError err("Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
                     "): " + mysql_error(m),
                 mysql_errno(m));
    mysql_close(m);
    return {nullptr, err};
  }
  return {std::unique_ptr<Probe>(new Probe(m)), SqlError()};
}

Probe::~Probe() { mysql_close(m_); }

SqlError Probe::LastError() const {
  return SqlError("Error " + std::to_string(mysql_errno(m_)) + " (" + mysql_sqlstate(m_) +
                      "): " + mysql_error(m_),
                  mysql_errno(m_));
}

QueryResult Probe::Query(const std::string& sql) {
  QueryResult out;
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) {
    out.err = LastError();
    return out;
  }
  MYSQL_RES* res = mysql_store_result(m_);
  if (!res) {
    if (mysql_field_count(m_) != 0) out.err = LastError();
    return out;
  }
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  while (MYSQL_ROW r = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    Row row;
    for (unsigned i = 0; i < n; ++i) {
      row[fields[i].name] = r[i] ? Cell(std::string(r[i], lens[i])) : Cell();
    }
    out.rows.push_back(std::move(row));
  }
  mysql_free_result(res);
  return out;
}

SqlError Probe::Exec(const std::string& sql) { return Query(sql).err; }

}  // namespace platform::sql
