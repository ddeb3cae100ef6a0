#include "platform/sql/probe.h"

#include <mysql.h>

#include <algorithm>

#include "platform/sql/connection.h"

namespace platform::sql {

std::pair<std::unique_ptr<Probe>, SqlError> Probe::Open(const Options& o,
                                                        std::chrono::milliseconds timeout) {
  // Connector/C counts these in whole seconds; a stopped server must not hold a check longer.
  unsigned secs = static_cast<unsigned>(std::max<int64_t>(1, (timeout.count() + 999) / 1000));
  // Any server of the list will do: they hold the same data.
  SqlError first_err;
  for (size_t i = 0; i <= o.more_hosts.size(); ++i) {
    Options one = o;
    if (i > 0) {
      one.host = o.more_hosts[i - 1].host;
      one.port = o.more_hosts[i - 1].port;
    }
    auto [m, err] = DialLink(one, secs, secs, secs);
    if (!err) return {std::unique_ptr<Probe>(new Probe(m)), SqlError()};
    if (i == 0) first_err = err;
  }
  return {nullptr, first_err};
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
