// The service's /metrics and /healthz listener against the real MariaDB and Redis, a private
// nats-server and the gateway stand-in: the figures after charging runs, line by line, and the
// health answer with a server stopped.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "fee_version.h"
#include "models/Warning/WarningSand.h"
#include "ops/Health.h"
#include "ops/Metrics.h"
#include "ops/MetricsServer.h"
#include "support/conf_env.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/record_packages.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using TimeMonitor::RunSummary;
using namespace std::chrono_literals;

testsupport::TestDatabase* g_db = nullptr;
testsupport::PrivateNatsServer* g_nats = nullptr;
platform::web::Server* g_server = nullptr;
int g_port = 0;
testsupport::NotifySocket* notify = nullptr;

class OpsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    testsupport::RequireServices();
    g_nats = new testsupport::PrivateNatsServer();
    ASSERT_TRUE(g_nats->ready());
    g_db = new testsupport::TestDatabase();
    testsupport::PointConfAt(g_db->name(), 2, 8);
    conf::NatsServer_Url = g_nats->hostport();
    logs_ = std::make_unique<testsupport::TempDir>();
    log_ = testsupport::StartRecordPackages(*g_db, logs_->path());
    // As the service does: every run's figures go to the registry and its status line to the
    // service manager, here a socket of the test's own.
    notify = new testsupport::NotifySocket(logs_->path() / "notify.sock");
    setenv("NOTIFY_SOCKET", (logs_->path() / "notify.sock").c_str(), 1);
    TimeMonitor::Set_Run_Observer(ops::Service_Run_Observer);
    // Never destroyed: its connection threads may outlive the tests.
    g_server = ops::Metrics_Server("127.0.0.1:0").release();
    std::thread([] { g_server->Run(); }).detach();
    g_port = g_server->WaitListening(10s);
    ASSERT_NE(g_port, 0);
  }
  void TearDown() override {
    delete g_db;
    delete g_nats;
  }

 private:
  std::unique_ptr<testsupport::TempDir> logs_;
  std::unique_ptr<testsupport::LogCapture> log_;
};
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new OpsEnvironment);

// The samples of a text exposition: "name{labels}" -> value. Fails the test on a line that is
// not a comment, a blank or a sample, and on a sample without its family's TYPE line before it.
std::map<std::string, double> ParseExposition(const std::string& text) {
  static const std::regex sample(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*"(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*")*)?\})? (\S+)$)");
  static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|untyped)$)");
  std::map<std::string, double> out;
  std::map<std::string, bool> typed;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      typed[m[1]] = true;
    } else if (line.rfind("# HELP ", 0) == 0 || line.empty()) {
    } else if (std::regex_match(line, m, sample)) {
      EXPECT_TRUE(typed[m[1]]) << "no TYPE before " << line;
      EXPECT_EQ(out.count(std::string(m[1]) + std::string(m[2])), 0u) << "twice: " << line;
      out[std::string(m[1]) + std::string(m[2])] = std::stod(m[7]);
    } else {
      ADD_FAILURE() << "not in the text format: " << line;
    }
  }
  return out;
}

std::map<std::string, double> Scrape() {
  const auto reply = testsupport::HttpGet(g_port, "/metrics");
  EXPECT_TRUE(reply);
  if (!reply) return {};
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->content_type, "text/plain; version=0.0.4; charset=utf-8");
  return ParseExposition(reply->body);
}

double Epoch(platform::TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

class OpsMetrics : public testing::Test {
 protected:
  void SetUp() override { testsupport::ClearChargeTables(*g_db); }
};

TEST_F(OpsMetrics, FiguresAfterTwoRunsEqualTheRuns) {
  auto gateway = std::make_unique<testsupport::Child>(
      std::vector<std::string>{testsupport::ToolPath("wx-gateway-sim"), "--server",
                               g_nats->hostport(), "--refuse-prefix", "refuse-"},
      "ready");
  const std::string table = "warning_sand_202405";
  g_db->Exec(models::CREATE(table));
  // Charged (with a WeChat binding that is sent and one that is refused), charged without
  // administrators, and WeChat only (nothing to charge).
  // Ids unique per run: the 30-minute marks and company copies live on the shared Redis.
  static std::mt19937_64 rng(std::random_device{}());
  const int64_t a = 300000000 + static_cast<int64_t>(rng() % 100000000) * 10, b = a + 1, c = a + 2;
  testsupport::InsertCompany(*g_db, a, "甲", "20", 1, "2024-01-01 08:00:00");
  testsupport::InsertAdmin(*g_db, a + 5, a, "甲一", "oOps1/x|refuse-Ops/y", 1);
  testsupport::InsertNotices(*g_db, table, a, 1, 3, "2024-05-10 08:00:00");
  testsupport::InsertNotices(*g_db, table, a, 2, 2, "2024-05-10 09:00:00");
  testsupport::InsertCompany(*g_db, b, "乙", "5", 1, "2024-01-01 08:00:00");
  testsupport::InsertNotices(*g_db, table, b, 1, 1, "2024-05-10 10:00:00");
  testsupport::InsertCompany(*g_db, c, "丙", "5", 1, "2024-01-01 08:00:00");
  testsupport::InsertNotices(*g_db, table, c, 0, 4, "2024-05-10 10:00:00");

  TimeMonitor::RunOptions o;
  const platform::TimePoint now = testsupport::LocalTime(2024, 5, 11, 1, 0, 0);
  o.clock = [now] { return now; };
  testing::internal::CaptureStdout();
  const RunSummary first = TimeMonitor::FeeAlertStatus(o);
  const RunSummary second = TimeMonitor::FeeAlertStatus(o);  // the day is already charged
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(first.charged, 2);
  ASSERT_EQ(second.already_charged, 2);
  // One binding confirmed, one refused: the message figures are not all zero.
  ASSERT_EQ(first.notices.sent, 1);
  ASSERT_EQ(first.notices.refused, 1);
  EXPECT_EQ(notify->Receive(),
            "STATUS=last run 2024-05-10: 2 charged, 0 already charged, 0 failed, total 0.78");
  EXPECT_EQ(notify->Receive(),
            "STATUS=last run 2024-05-10: 0 charged, 2 already charged, 0 failed, total 0.00");

  const auto m = Scrape();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.at("fee_alert_build_info{version=\"" FEE_ALERT_VERSION "\"}"), 1);
  const struct {
    const char* outcome;
    int64_t total, last;
  } companies[] = {
      {"charged", first.charged + second.charged, second.charged},
      {"already_charged", first.already_charged + second.already_charged, second.already_charged},
      {"nothing_to_charge", first.nothing_to_charge + second.nothing_to_charge,
       second.nothing_to_charge},
      {"failed", first.failed + second.failed, second.failed},
  };
  for (const auto& c : companies) {
    const std::string label = std::string("{outcome=\"") + c.outcome + "\"}";
    EXPECT_EQ(m.at("fee_alert_companies_total" + label), c.total) << c.outcome;
    EXPECT_EQ(m.at("fee_alert_run_last_companies" + label), c.last) << c.outcome;
  }
  const TimeMonitor::NoticeCounts n = first.notices;
  const struct {
    const char* outcome;
    int64_t total, last;
  } warnings[] = {
      {"sent", n.sent + second.notices.sent, second.notices.sent},
      {"refused", n.refused + second.notices.refused, second.notices.refused},
      {"failed", n.failed + second.notices.failed, second.notices.failed},
      {"deduplicated", n.deduplicated + second.notices.deduplicated, second.notices.deduplicated},
      {"not_sent", n.not_sent + second.notices.not_sent, second.notices.not_sent},
  };
  for (const auto& w : warnings) {
    const std::string label = std::string("{outcome=\"") + w.outcome + "\"}";
    EXPECT_EQ(m.at("fee_alert_warnings_total" + label), w.total) << w.outcome;
    EXPECT_EQ(m.at("fee_alert_run_last_warnings" + label), w.last) << w.outcome;
  }
  EXPECT_DOUBLE_EQ(m.at("fee_alert_charged_yuan_total"),
                   static_cast<double>(first.total_cents + second.total_cents) / 100);
  EXPECT_DOUBLE_EQ(m.at("fee_alert_charged_yuan_total"), 0.12 * 4 + 0.15 * 2);
  // The second run is the last; it read the list, counted the day and failed nowhere.
  EXPECT_NEAR(m.at("fee_alert_run_last_start_timestamp_seconds"), Epoch(second.start_time), 0.001);
  EXPECT_NEAR(m.at("fee_alert_run_last_success_timestamp_seconds"), Epoch(second.end_time), 0.001);
  EXPECT_DOUBLE_EQ(m.at("fee_alert_run_last_duration_seconds"),
                   static_cast<double>(second.duration.count()) / 1000);
  EXPECT_EQ(m.at("fee_alert_run_last_warnings_not_sent"), second.warnings_not_sent);
  EXPECT_EQ(m.at("fee_alert_run_last_list_failed"), 0);
  EXPECT_EQ(m.at("fee_alert_run_last_counting_failed"), 0);
  EXPECT_EQ(m.at("fee_alert_nats_connected"), 1);
  EXPECT_GE(m.at("fee_alert_sql_connections{state=\"open\"}"),
            m.at("fee_alert_sql_connections{state=\"idle\"}"));
  EXPECT_GE(m.at("fee_alert_sql_connections{state=\"idle\"}"), 1);  // the runs returned theirs
  EXPECT_GT(m.at("process_start_time_seconds"), 0);
}

TEST_F(OpsMetrics, FailedRunKeepsTheLastSuccess) {
  const double success_before = Scrape().at("fee_alert_run_last_success_timestamp_seconds");
  // A table name the counting refuses: the day is not counted, the run is not a success.
  testsupport::InsertCompany(*g_db, 7201, "丁", "5", 1, "2024-01-01 08:00:00");
  TimeMonitor::RunOptions o;
  o.clock = [] { return testsupport::LocalTime(2024, 6, 11, 1, 0, 0); };
  g_db->Exec("CREATE VIEW warning_sand_202406 AS SELECT 1 AS x");  // exists, cannot be counted
  testing::internal::CaptureStdout();
  const RunSummary s = TimeMonitor::FeeAlertStatus(o);
  testing::internal::GetCapturedStdout();
  g_db->Exec("DROP VIEW warning_sand_202406");
  ASSERT_TRUE(s.counting_failed) << TimeMonitor::Summary_Text(s);

  const auto m = Scrape();
  EXPECT_EQ(m.at("fee_alert_run_last_counting_failed"), 1);
  EXPECT_EQ(m.at("fee_alert_run_last_companies{outcome=\"failed\"}"), s.failed);
  EXPECT_NEAR(m.at("fee_alert_run_last_start_timestamp_seconds"), Epoch(s.start_time), 0.001);
  EXPECT_EQ(m.at("fee_alert_run_last_success_timestamp_seconds"), success_before);
}

// /healthz once the answer kept from the requests before has run out.
std::optional<testsupport::HttpReply> FreshHealthz() {
  std::this_thread::sleep_for(ops::kHealthKept + 100ms);
  return testsupport::HttpGet(g_port, "/healthz");
}

TEST_F(OpsMetrics, HealthzNamesTheServerThatIsStopped) {
  auto ok = FreshHealthz();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
  EXPECT_EQ(ok->body, "ok\n");

  g_nats->Stop();
  const auto down = FreshHealthz();
  const auto m = Scrape();
  g_nats->Start();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body.rfind("nats: ", 0), 0u) << down->body;
  EXPECT_EQ(down->body.find("mysql"), std::string::npos) << down->body;
  EXPECT_EQ(down->body.find("redis"), std::string::npos) << down->body;
  EXPECT_EQ(m.at("fee_alert_nats_connected"), 0);

  // Back once the client has reconnected (it retries every 2 s).
  std::optional<testsupport::HttpReply> again;
  for (int i = 0; i < 300 && !(again && again->status == 200); ++i) {
    std::this_thread::sleep_for(100ms);
    again = testsupport::HttpGet(g_port, "/healthz");
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
}

// A server that takes the connection and never says a word, as a stopped (SIGSTOP) one does:
// the kernel completes the handshake from the backlog, nobody answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(OpsMetrics, HealthzAnswersWhileAServerHangs) {
  const struct {
    const char* name;
    std::string* address;
  } cases[] = {{"mysql", &conf::MysqlServer_UrlPort}, {"redis", &conf::Redis_address}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentListener hung;
    const std::string saved = *c.address;
    *c.address = hung.hostport();  // the health check reads the address at each check
    const auto down = FreshHealthz();
    *c.address = saved;
    ASSERT_TRUE(down);
    EXPECT_EQ(down->status, 503);
    EXPECT_EQ(down->body.rfind(std::string(c.name) + ": ", 0), 0u) << down->body;
    EXPECT_EQ(std::count(down->body.begin(), down->body.end(), '\n'), 1) << down->body;
  }
  const auto ok = FreshHealthz();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

// A server that accepts every connection, counts it and never answers.
class CountingListener {
 public:
  CountingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        accepted_.push_back(c);
        ++count_;
      }
    });
  }
  ~CountingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string hostport() const { return "127.0.0.1:" + std::to_string(port_); }
  int count() const { return count_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> count_{0};
  std::vector<int> accepted_;  // the accepting thread's alone until it ends
  std::thread thread_;
};

int Threads() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                        std::filesystem::directory_iterator()));
}

// Many requests at once while a check waits for a hung Redis: one check answers them all, on
// one connection, with no thread per request; its answer is kept for a second.
TEST_F(OpsMetrics, HealthzAnswersManyRequestsFromOneCheck) {
  CountingListener hung;
  const std::string saved = conf::Redis_address;
  std::this_thread::sleep_for(ops::kHealthKept + 100ms);
  conf::Redis_address = hung.hostport();
  const int64_t checks_before = ops::Health_Checks();
  const int threads_before = Threads();

  constexpr int kRequests = 40;
  std::atomic<bool> flooding{true};
  std::atomic<int> most_threads{0};
  std::thread sampler([&] {
    while (flooding) {
      most_threads = std::max(most_threads.load(), Threads());
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::optional<testsupport::HttpReply>> replies(kRequests);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.emplace_back([&replies, i] { replies[i] = testsupport::HttpGet(g_port, "/healthz"); });
  }
  for (auto& t : clients) t.join();
  flooding = false;
  sampler.join();
  conf::Redis_address = saved;
  // Still the answer of the hung Redis: kept for a second.
  const auto kept = testsupport::HttpGet(g_port, "/healthz");

  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body.rfind("redis: ", 0), 0u) << r->body;
  }
  const int64_t checks = ops::Health_Checks() - checks_before;
  EXPECT_GE(checks, 1);
  EXPECT_LE(checks, 2);
  EXPECT_EQ(hung.count(), checks);  // one connection per check, none per request
  // The clients and the sampler are threads of this process too; the server adds a few at most.
  EXPECT_LE(most_threads - threads_before, kRequests + 1 + 4);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 503);
  const auto ok = FreshHealthz();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << ok->body;
}

}  // namespace
