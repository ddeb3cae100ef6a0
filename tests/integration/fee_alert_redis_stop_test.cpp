// The charging run while the Redis server of scripts/test-services is held stopped (SIGSTOP):
// every Redis command fails after its time-out, the run charges all the same, logs the failure
// once, and deletes the copies it could not refresh as soon as Redis answers again.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "integration/platform/private_redis.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/WarningSand.h"
#include "support/conf_env.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/record_packages.h"
#include "support/seed_rows.h"
#include "support/service_control.h"
#include "support/test_env.h"

namespace {

using testsupport::LocalTime;

std::string Id(int64_t id) { return std::to_string(id); }

TEST(RedisStopped, RunChargesLogsOnceAndDropsTheCopiesWhenRedisAnswersAgain) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  const testsupport::Services& s = testsupport::RequireServices();
  testsupport::PrivateNatsServer nats;
  ASSERT_TRUE(nats.ready());
  testsupport::TestDatabase db;
  conf::AppName = "fee-alert";
  testsupport::PointConfAt(db.name(), 4, 16);
  conf::NatsServer_Url = nats.hostport();
  conf::Redis_Timeout = 1;  // seconds; lowered for the test
  testsupport::TempDir logs_dir;
  auto log = testsupport::StartRecordPackages(db, logs_dir.path());

  std::mt19937_64 rng(std::random_device{}());
  const int64_t base = 500000000 + static_cast<int64_t>(rng() % 100000000) * 10;
  const std::vector<int64_t> ids = {base + 1, base + 2};
  testsupport::RedisProbe probe(s.redis_host, s.redis_port);
  db.Exec(models::CREATE("warning_sand_202403"));
  for (int64_t id : ids) {
    testsupport::InsertCompany(db, id, "停摆公司" + Id(id), "10", 1, "2024-01-01 08:00:00");
    testsupport::InsertNotices(db, "warning_sand_202403", id, 1, 1, "2024-03-04 08:00:00");
    probe.Command({"SET", "redis_Company:" + Id(id), "{\"Id\":" + Id(id) + ",\"T_money\":99}"});
  }

  TimeMonitor::RunSummary summary;
  {
    testsupport::StoppedServer stopped("redis");
    TimeMonitor::RunOptions o;
    const platform::TimePoint now = LocalTime(2024, 3, 5, 1, 0, 0);
    o.clock = [now] { return now; };
    o.workers = 1;
    // Redis comes back after the last company, before the run's end.
    o.progress = [&](const TimeMonitor::CompanyOutcome&, int64_t done, int64_t) {
      if (done == static_cast<int64_t>(ids.size())) stopped.Continue();
    };
    testing::internal::CaptureStdout();
    summary = TimeMonitor::FeeAlertStatus(o);
    testing::internal::GetCapturedStdout();
  }

  EXPECT_EQ(summary.charged, 2);
  EXPECT_TRUE(summary.redis_failed);
  EXPECT_EQ(summary.copies_not_refreshed, 2);
  EXPECT_TRUE(summary.copies_left.empty());
  int redis_errors = 0;
  for (const auto& r : log->records()) {
    if (r.level == 3 && r.text.rfind("Redis 异常: [", 0) == 0) ++redis_errors;
  }
  EXPECT_EQ(redis_errors, 1);
  for (int64_t id : ids) {
    SCOPED_TRACE(id);
    EXPECT_EQ(db.Scalar("SELECT t_money FROM company WHERE ID = " + Id(id)), "9.88");
    // Gone, or (a refresh written before the stop, carried out after it) the new balance:
    // never the old one.
    const std::string copy = probe.Command({"GET", "redis_Company:" + Id(id)});
    EXPECT_TRUE(copy == "(nil)" || copy.find("\"T_money\":9.88") != std::string::npos) << copy;
  }

  // Stopped to the end this time, with many copies left to delete: each cache handle waits out
  // one time-out (its dials included), not one per copy.
  std::vector<int64_t> more;
  for (int i = 1; i <= 30; ++i) {
    more.push_back(base + 100 + i);
    testsupport::InsertCompany(db, more.back(), "久停公司" + Id(i), "10", 1, "2024-01-01 08:00:00");
    testsupport::InsertNotices(db, "warning_sand_202403", more.back(), 1, 1, "2024-03-05 08:00:00");
  }
  TimeMonitor::RunSummary hung;
  {
    testsupport::StoppedServer stopped("redis");
    TimeMonitor::RunOptions o;
    const platform::TimePoint now = LocalTime(2024, 3, 6, 1, 0, 0);
    o.clock = [now] { return now; };
    o.workers = 4;
    testing::internal::CaptureStdout();
    hung = TimeMonitor::FeeAlertStatus(o);
    testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(hung.charged, 30) << db.Rows("SELECT t_pid, t_bill FROM company_bill WHERE t_pid < " +
                                         Id(base + 100));
  EXPECT_EQ(hung.copies_left.size(), 30u);
  // The marks, the copies and the end's deletions: three handles' worth of time-outs of 1 s.
  EXPECT_LT(hung.duration, std::chrono::milliseconds(4500)) << hung.duration.count();
  EXPECT_TRUE(models::Redis_Company_DropPending().empty());
}

}  // namespace
