#pragma once

// The second HTTP listener of the service, on MetricsAddr: GET /metrics and GET /healthz.
// Apart from the service's own listener, whose answers it does not touch.

#include <memory>
#include <string>

#include "platform/web/server.h"

namespace ops {

// Configures a server for addr ("host:port") with the two routes; Run() it on a thread.
std::unique_ptr<platform::web::Server> Metrics_Server(const std::string& addr);

}  // namespace ops
