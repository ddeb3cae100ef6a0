#include <atomic>
#include <memory>

#include "lib/lib.h"
#include "platform/bus/connection.h"

namespace lib {

namespace {
// Written once by NatsInit's task, read by the daily run; the atomic makes a reader see
// either nothing or the whole connection.
std::atomic<std::shared_ptr<platform::bus::Connection>> g_nats;
}  // namespace

std::shared_ptr<platform::bus::Connection> Nats() { return g_nats.load(); }

void SetNats(std::shared_ptr<platform::bus::Connection> connection) {
  // Set once: a later call (there is none in the service) leaves the first connection.
  std::shared_ptr<platform::bus::Connection> empty;
  g_nats.compare_exchange_strong(empty, std::move(connection));
}

}  // namespace lib
