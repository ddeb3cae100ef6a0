#include <memory>

#include "lib/lib.h"
#include "platform/base/mutex.h"
#include "platform/bus/connection.h"

namespace lib {

namespace {
// Written once by NatsInit's task, read by the daily run and the readiness check. A plain
// mutex rather than std::atomic<std::shared_ptr>: GCC 12's lock-bit implementation of that
// atomic is invisible to ThreadSanitizer, which then reports every set/read pair as a race.
platform::Mutex g_nats_mu;
std::shared_ptr<platform::bus::Connection> g_nats GUARDED_BY(g_nats_mu);
}  // namespace

std::shared_ptr<platform::bus::Connection> Nats() {
  platform::MutexLock lock(g_nats_mu);
  return g_nats;
}

void SetNats(std::shared_ptr<platform::bus::Connection> connection) {
  platform::MutexLock lock(g_nats_mu);
  // Set once: a later call (there is none in the service) leaves the first connection.
  if (!g_nats) g_nats = std::move(connection);
}

}  // namespace lib
