#pragma once

// One MariaDB Connector/C connection. Internal to platform/sql; not thread-safe on its own.

#include <mysql.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/sql/sql.h"

namespace platform::sql {

class Connection {
 public:
  static std::pair<std::unique_ptr<Connection>, SqlError> Dial(const Options& o);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ExecResult Exec(const std::string& sql, const std::vector<Value>& params);
  QueryResult Query(const std::string& sql, const std::vector<Value>& params);
  SqlError Ping();

  // True once a statement failed in a way that leaves the link unusable.
  bool broken() const { return broken_; }
  // False when the server has closed the link (or sent anything unasked) while it was idle.
  bool Alive() const;

  uint64_t generation = 0;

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

  MYSQL* m_;
  bool broken_ = false;
};

}  // namespace platform::sql
