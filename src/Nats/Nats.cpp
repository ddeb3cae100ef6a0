#include "Nats/Nats.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "conf/config.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "platform/bus/connection.h"

namespace Nats {

void NatsInit() { NatsInit(platform::SystemSleep); }

void NatsInit(const platform::Sleeper& sleeper, int exit_status) {
  // Gives the rest of start-up a head start; requests before then fail at once.
  sleeper(std::chrono::seconds(3));
  auto [connection, err] = platform::bus::Connection::Connect("nats://" + conf::NatsServer_Url);
  lib::SetNats(connection);
  if (err) {
    logs::Println("nats 连接失败！");
    std::fprintf(stderr, "%s\n", err.message().c_str());
    std::fflush(nullptr);
    // Other threads (HTTP, scheduler) are still running: leave without static destructors.
    std::_Exit(exit_status);
  }
  logs::Println("nats OK！");
}

}  // namespace Nats
