#pragma once

// A one-off MySQL connection for checks (configuration check, health): its own dial with
// connect, read and write time-outs, text statements only, never pooled.

#include <chrono>
#include <memory>
#include <string>

#include "platform/sql/sql.h"

typedef struct st_mysql MYSQL;

namespace platform::sql {

class Probe {
 public:
  // Dials with the pool's settings (TCP, utf8mb4); every wait is bounded by timeout.
  static std::pair<std::unique_ptr<Probe>, SqlError> Open(const Options& options,
                                                          std::chrono::milliseconds timeout);
  ~Probe();
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // One statement in the text protocol; rows as the pool gives them.
  QueryResult Query(const std::string& sql);
  SqlError Exec(const std::string& sql);

 private:
  explicit Probe(MYSQL* m) : m_(m) {}
  SqlError LastError() const;
  MYSQL* m_;
};

}  // namespace platform::sql
