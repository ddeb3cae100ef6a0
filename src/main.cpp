// fee-alert: started without arguments from the working directory that holds conf/app.conf.
// No handlers for interrupt, hang-up or termination: they end the process at once.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "Nats/Nats.h"
#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "fee_version.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Orm.h"
#include "ops/CheckConfig.h"
#include "ops/Metrics.h"
#include "ops/MetricsServer.h"
#include "ops/RunHistory.h"
#include "ops/Startup.h"
#include "platform/systemd/notify.h"
#include "platform/web/server.h"
#include "routers/router.h"

namespace {

constexpr const char* kUsage =
    "usage: fee-alert [--check-config | --help | --version]\n"
    "\n"
    "The notification charging service. Started without arguments from the working directory\n"
    "that holds conf/app.conf; it writes logs/ there, serves HTTP on HTTPPort and charges every\n"
    "active company at 01:00:00 local time. Other arguments are ignored.\n"
    "\n"
    "  --check-config  read the configuration as the service would, print each setting with\n"
    "                  where it came from, connect to MySQL, Redis and NATS and check the\n"
    "                  database user's rights on the service's tables; exit 0 when all\n"
    "                  holds, else 1. Creates no table, no log file, no key.\n"
    "  --help          this text\n"
    "  --version       the release number\n";

// READY=1 for the service manager once HTTP listens, NATS is connected and the daily job is
// registered (and the metrics listener listens, when there is one). Nothing outside systemd.
void NotifyWhenReady(const platform::web::Server& http, const platform::web::Server* metrics,
                     const std::atomic<bool>& job_registered) {
  using namespace std::chrono_literals;
  if (http.WaitListening(std::chrono::hours(24 * 365)) == 0) return;  // bind failed: exiting
  if (metrics) metrics->WaitListening(30s);  // a failed metrics bind does not hold readiness
  while (!lib::Nats() || !job_registered.load()) std::this_thread::sleep_for(20ms);
  platform::systemd::Notify("READY=1\nSTATUS=serving; no charging run yet");
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before anything else, so that asking touches no file and no server.
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::fputs("fee-alert " FEE_ALERT_VERSION "\n", stdout);
      return 0;
    }
    if (a == "--check-config") return ops::Check_Config(argv[0], std::cout);
  }
  // A peer that resets a Redis, MySQL or HTTP socket must cost one failed write, not the
  // process. Interrupt, hang-up and termination keep their default: they end it at once.
  std::signal(SIGPIPE, SIG_IGN);

  // 1-2: the settings, then the second file a/conf/app.conf for the HTTP layer (inside Load);
  // 3: the two log files; 4: records and caches, in this order (the device cache ends the
  // process when it fails).
  if (platform::Error err = ops::Start_Records(argv[0], 2)) {
    std::cerr << err.message() << std::endl;
    return 2;
  }

  // 5: the route "/".
  platform::web::Server server;
  routers::Init(server);

  // 6: database registration and schema sync; ends the process when MySQL is unreachable.
  models::Orm_Init();

  // 7: HTTP settings: the HTTP layer's own from the configuration in force, then the four that
  // start-up always sets. Start-up reads conf:: itself: it runs once, right after Load.
  platform::web::Settings& http = server.settings();
  http.listen_address = conf::HttpConfig().String(conf::kHTTPAddr);
  std::string name = conf::AppName + "_" + std::to_string(conf::HTTPPort);
  http.app_name = name;
  http.server_name = name;
  http.run_mode = "dev";
  http.port = conf::HTTPPort;

  // 8: the start line.
  logs::Println("MqttServer", " ======= 项目启动 ========");

  // Each run goes to the run history, its figures to /metrics and its summary to the service
  // manager's status; the last runs before this process come back from the history.
  ops::Keep_Run_History("fee-alert", ops::Record_Run_Start, ops::Service_Run_Observer);
  ops::Load_Run_History();

  // 9: background tasks, not waited for.
  static std::atomic<bool> job_registered{false};
  std::thread([] { Nats::NatsInit(); }).detach();
  std::thread([run = ops::Run_Options()] {
    TimeMonitor::FeeAlertInit(run, [](const platform::Error&) { job_registered = true; });
  }).detach();

  // The second listener, for /metrics and /healthz; its failure to bind is logged and the
  // service goes on without it. Never destroyed: its threads may still serve at exit.
  platform::web::Server* metrics = nullptr;
  if (!conf::MetricsAddr.empty()) {
    metrics = ops::Metrics_Server(conf::MetricsAddr).release();
    std::thread([metrics] {
      metrics->Run();
      logs::PrintlnError("MetricsAddr", "metrics listener not serving: " + conf::MetricsAddr);
    }).detach();
  }
  std::thread([&server, metrics] { NotifyWhenReady(server, metrics, job_registered); }).detach();

  // 10: serve in the foreground; returns only when the port cannot be bound.
  server.Run();
  // The background tasks still run: end without static destructors pulling state from under
  // them.
  std::fflush(nullptr);
  std::_Exit(0);
}
