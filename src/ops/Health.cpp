#include "ops/Health.h"

#include <future>

#include "lib/lib.h"
#include "models/Cache.h"
#include "models/Orm.h"
#include "platform/bus/connection.h"
#include "platform/cache/probe.h"
#include "platform/sql/probe.h"

namespace ops {

platform::cache::Settings Redis_Settings() {
  // Through the handles' own configuration text, so "redis://" and "pass@host" read the same.
  auto [settings, err] = platform::cache::ParseConfigText(models::Cache_Config(""));
  return settings;
}

Health Health_Check(std::chrono::milliseconds timeout) {
  auto mysql = std::async(std::launch::async, [timeout]() -> std::string {
    auto [probe, err] = platform::sql::Probe::Open(models::Mysql_Options(), timeout);
    if (err) return err.message();
    if (auto e = probe->Exec("SELECT 1")) return e.message();
    return "";
  });
  auto redis = std::async(std::launch::async, [timeout]() -> std::string {
    platform::Error err = platform::cache::Ping(Redis_Settings(), timeout);
    return err ? err.message() : "";
  });
  std::string nats_err;
  const auto nats = lib::Nats();
  if (!nats) {
    nats_err = "not connected yet";
  } else if (!nats->Connected()) {
    nats_err = nats->Closed() ? "connection closed" : "disconnected";
  } else if (platform::Error e = nats->Flush(timeout)) {
    nats_err = e.message();
  }

  Health h;
  const std::pair<const char*, std::string> answers[] = {
      {"mysql", mysql.get()}, {"redis", redis.get()}, {"nats", nats_err}};
  for (const auto& [name, err] : answers) {
    if (!err.empty()) h.text += std::string(name) + ": " + err + "\n";
  }
  h.ok = h.text.empty();
  if (h.ok) h.text = "ok\n";
  return h;
}

}  // namespace ops
