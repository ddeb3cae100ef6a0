#include "TimeMonitor/RunPools.h"

#include <array>

#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"

namespace TimeMonitor {
namespace {

// The run's Redis handles: the company copies, the administrators', the 30-minute marks.
std::array<platform::cache::RedisCache*, 3> Handles() {
  return {&models::redisCache_Company, &models::redisCache_Admin, &models::redisCache_Warning};
}

}  // namespace

RunPools::RunPools(int64_t n) : n_(n > 0 ? n : 0) {
  models::DB().HoldIdle(n_);
  for (auto* c : Handles()) c->HoldIdle(static_cast<size_t>(n_));
}

RunPools::~RunPools() {
  models::DB().ReleaseIdle(n_);
  for (auto* c : Handles()) c->ReleaseIdle(static_cast<size_t>(n_));
}

}  // namespace TimeMonitor
