#include "ops/MetricsServer.h"

#include <chrono>

#include "ops/Health.h"
#include "ops/Metrics.h"
#include "platform/metrics/text_format.h"

namespace ops {

namespace {

class MetricsController : public platform::web::Controller {
 public:
  void Get(const platform::web::Request&, platform::web::Response& res) override {
    res.status = 200;
    res.Set("Content-Type", platform::metrics::kContentType);
    res.body = Metrics_Text();
  }
  void Head(const platform::web::Request& req, platform::web::Response& res) override {
    Get(req, res);
  }
};

class HealthController : public platform::web::Controller {
 public:
  void Get(const platform::web::Request&, platform::web::Response& res) override {
    const Health h = Health_Answer(std::chrono::seconds(2));
    res.status = h.ok ? 200 : 503;
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.Set("Cache-Control", "no-store");
    res.body = h.text;
  }
};

}  // namespace

std::unique_ptr<platform::web::Server> Metrics_Server(const std::string& addr) {
  auto server = std::make_unique<platform::web::Server>();
  platform::web::Settings& s = server->settings();
  // host:port as one address: the port field stays 0 so the address is used as written.
  s.listen_address = addr;
  s.port = 0;
  s.run_mode = "prod";  // no access line per scrape, no Server header
  s.app_name = s.server_name = "fee-alert-metrics";
  // No static files here: a directory that cannot exist.
  s.work_dir = "/nonexistent/fee-alert-metrics";
  // A scrape now and then: one loop; the health check waits for the servers, off the loop.
  s.event_loops = 1;
  s.handlers_may_wait = true;
  server->Handle<MetricsController>("/metrics", {"GET", "HEAD"});
  server->Handle<HealthController>("/healthz", {"GET"});
  return server;
}

}  // namespace ops
