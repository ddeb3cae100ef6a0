#include "platform/sql/probe.h"

#include <mysql.h>

#include <algorithm>

#include "platform/sql/connection.h"

namespace platform::sql {

std::pair<std::unique_ptr<Probe>, SqlError> Probe::Open(const Options& o,
                                                        std::chrono::milliseconds timeout) {
  // Connector/C counts these in whole seconds; a stopped server must not hold a check longer.
  unsigned secs = static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  auto [m, err] = DialLink(o, secs, secs, secs);
  if (err) return {nullptr, err};
  return {std::unique_ptr<Probe>(new Probe(m)), SqlError()};
}

Probe::~Probe() { mysql_close(m_); }

SqlError Probe::LastError() const { return LinkError(m_); }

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
  TakeRows(res, &out.rows);
  mysql_free_result(res);
  return out;
}

SqlError Probe::Exec(const std::string& sql) { return Query(sql).err; }

}  // namespace platform::sql
