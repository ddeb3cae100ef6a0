/*
 * Builds the servers, database and log capture once for a test program, keeps them in file-level
 * variables, and cleans up between tests. The static accessors dereference those variables without
 * a check, so they hold only after the environment's SetUp has finished and until its TearDown.
 * Each ChargeRunTest then starts from emptied tables, seeds rows through the Add helpers and runs
 * FeeAlertStatus with RunQuietly.
 */
#include "support/charge_run.h"

#include <cstdlib>
#include <ctime>
#include <random>

#include "conf/config.h"
#include "models/Warning/WarningSand.h"
#include "support/conf_env.h"
#include "support/record_packages.h"
#include "support/seed_rows.h"

namespace testsupport {
namespace {

TestDatabase* g_db = nullptr;
std::unique_ptr<LogCapture> g_log;
int g_nats_port = 0;
pid_t g_nats_pid = -1;

}  // namespace

void ChargeRunEnvironment::SetUp() {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  RequireServices();
  g_nats_port = FreePort();
  nats_ = StartNatsServer(g_nats_port);
  g_nats_pid = nats_ ? nats_->pid() : -1;
  // StartNatsServer returns even if the server never answered, so this is where that shows. The
  // assertion leaves SetUp with g_db still null, which the delete in TearDown accepts.
  ASSERT_TRUE(CanConnect(g_nats_port)) << "nats-server not ready";
  g_db = new TestDatabase();
  conf::AppName = "fee-alert";
  PointConfAt(g_db->name(), settings_.max_idle, settings_.max_open);
  conf::NatsServer_Url = "127.0.0.1:" + std::to_string(g_nats_port);
  // Runs after the common conf:: values are set, so it can replace them before the record packages
  // start.
  if (settings_.more) settings_.more();
  logs_dir_ = std::make_unique<TempDir>();
  g_log = StartRecordPackages(*g_db, logs_dir_->path());
}

void ChargeRunEnvironment::TearDown() {
  // The reload task may still log while the process ends; the capture is gone by then.
  g_log.reset();
  delete g_db;
  g_db = nullptr;
  nats_.reset();
  if (settings_.more_teardown) settings_.more_teardown();
}

TestDatabase& ChargeRunEnvironment::db() { return *g_db; }
LogCapture& ChargeRunEnvironment::log() { return *g_log; }
int ChargeRunEnvironment::nats_port() { return g_nats_port; }
pid_t ChargeRunEnvironment::nats_pid() { return g_nats_pid; }

ChargeRunEnvironment* AddChargeRunEnvironment(ChargeRunSettings settings) {
  auto* env = new ChargeRunEnvironment(std::move(settings));
  testing::AddGlobalTestEnvironment(env);
  return env;
}

void ChargeRunTest::SetUp() {
  log().Clear();
  ClearChargeTables(db());
  db().Exec("DROP TABLE IF EXISTS `" + notice_table_ + "`");
  static std::mt19937_64 rng(std::random_device{}());
  // The start lies in 100000000 to 1099999999. NextId adds 10 before returning, so a start of
  // 100000000 gives 100000010 first, then 100000020.
  next_id_ = 100000000 + static_cast<int64_t>(rng() % 1000000000);
}

void ChargeRunTest::CreateNoticeTable() { db().Exec(models::CREATE(notice_table_)); }

int64_t ChargeRunTest::AddCompany(const std::string& name, const std::string& money, int state) {
  const int64_t id = NextId();
  InsertCompany(db(), id, name, money, state, company_created_);
  return id;
}

int64_t ChargeRunTest::AddAdmin(int64_t company, const std::string& name, const std::string& wx) {
  const int64_t id = NextId();
  InsertAdmin(db(), id, company, name, wx, 1);
  return id;
}

void ChargeRunTest::AddNotices(int64_t company, int ntype, int n, const std::string& at) {
  InsertNotices(db(), notice_table_, company, ntype, n, at);
}

TimeMonitor::RunOptions ChargeRunTest::OptionsAt(platform::TimePoint now) {
  TimeMonitor::RunOptions o;
  // now is captured by value, so the clock gives the same time however long the run takes.
  o.clock = [now] { return now; };
  return o;
}

TimeMonitor::RunSummary ChargeRunTest::RunQuietly(const TimeMonitor::RunOptions& options) {
  testing::internal::CaptureStdout();
  TimeMonitor::RunSummary s = TimeMonitor::FeeAlertStatus(options);
  testing::internal::GetCapturedStdout();
  return s;
}

}  // namespace testsupport
