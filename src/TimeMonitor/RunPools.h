#pragma once

#include <cstdint>

namespace TimeMonitor {

// For its lifetime, the database pool and the Redis handles a charging run uses keep at least
// n idle connections (the database pool never above MysqlServer_MaxOpenConnections). A worker
// holds at most one connection of each at a time, so n = workers + a margin lets the workers'
// statements end together, as they do when a slow gateway answers them all at once, without
// a dial per statement beyond MysqlServer_MaxIdleConnections or the handles' idle limit of 3.
class RunPools {
 public:
  explicit RunPools(int64_t n);
  ~RunPools();
  RunPools(const RunPools&) = delete;
  RunPools& operator=(const RunPools&) = delete;

 private:
  int64_t n_;
};

// Beyond the workers: the process's other tasks (HTTP, the warning-type reload) meanwhile.
inline constexpr int64_t kRunPoolsMargin = 2;

}  // namespace TimeMonitor
