/*
 * Shared helpers for the SQL integration tests: pool options built from the test services, an
 * executor wrapper that logs statement texts before forwarding them, and a reader that turns any
 * result cell into a comparable string.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/sql/sql.h"
#include "support/test_env.h"

namespace ormtest {

inline platform::sql::Options OptionsFor(const testsupport::TestDatabase& db, int64_t idle = 2,
                                         int64_t open = 0) {
  const auto& s = testsupport::RequireServices();
  platform::sql::Options o;
  o.host = s.mysql_host;
  o.port = static_cast<unsigned>(s.mysql_port);
  o.user = s.mysql_user;
  o.password = s.mysql_password;
  o.database = db.name();
  o.max_idle = idle;
  o.max_open = open;
  return o;
}

// Passes statements through to a pool and keeps their texts, so tests can see what was sent.
class Recorder : public platform::sql::Executor {
 public:
  // Holds only a reference, so the wrapped executor must outlive the recorder.
  explicit Recorder(platform::sql::Executor& inner) : inner_(inner) {}
  platform::sql::ExecResult Exec(const std::string& sql,
                                 const std::vector<platform::sql::Value>& params = {}) override {
    {
      // The lock covers just the append; the statement itself runs outside it, so concurrent
      // callers are not serialized here.
      std::lock_guard<std::mutex> lk(mu_);
      execs.push_back(sql);
    }
    return inner_.Exec(sql, params);
  }
  platform::sql::QueryResult Query(const std::string& sql,
                                   const std::vector<platform::sql::Value>& params = {}) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      queries.push_back(sql);
    }
    return inner_.Query(sql, params);
  }
  // Public and unguarded for readers: look at them once no other thread is still sending
  // statements.
  std::vector<std::string> execs, queries;

 private:
  std::mutex mu_;
  platform::sql::Executor& inner_;
};

// A missing column and SQL NULL give different texts, so a wrong result fails a comparison
// readably. A stored string "NULL" cannot be told from SQL NULL.
inline std::string Text(const platform::sql::Row& row, const std::string& col) {
  auto it = row.find(col);
  if (it == row.end()) return "<missing>";
  return it->second ? *it->second : "NULL";
}

}  // namespace ormtest
