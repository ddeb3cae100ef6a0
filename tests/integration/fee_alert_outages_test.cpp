// The charging run while its servers fail: a Redis of the test's own (refusing writes, killed
// with -9 and started again), a private nats-server with and without the gateway stand-in, and
// the real MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "integration/platform/private_redis.h"
#include "models/Account/Company.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "support/conf_env.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/record_packages.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

using TimeMonitor::RunOptions;
using TimeMonitor::RunSummary;
using testsupport::LocalTime;

testsupport::TestDatabase* g_db = nullptr;
testsupport::PrivateRedis* g_redis = nullptr;
testsupport::PrivateNatsServer* g_nats = nullptr;
std::unique_ptr<testsupport::LogCapture> g_log;

class FaultEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    testsupport::RequireServices();
    g_redis = new testsupport::PrivateRedis();
    g_nats = new testsupport::PrivateNatsServer();
    ASSERT_TRUE(g_nats->ready());
    g_db = new testsupport::TestDatabase();
    conf::AppName = "fee-alert";
    testsupport::PointConfAt(g_db->name(), 4, 16);
    conf::Redis_address = g_redis->address();
    conf::NatsServer_Url = g_nats->hostport();
    conf::ChargeWorkers = 1;
    logs_dir_ = std::make_unique<testsupport::TempDir>();
    g_log = testsupport::StartRecordPackages(*g_db, logs_dir_->path());
  }
  void TearDown() override {
    delete g_db;
    delete g_nats;
    delete g_redis;
  }

 private:
  std::unique_ptr<testsupport::TempDir> logs_dir_;
};
const testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new FaultEnvironment);

std::string Id(int64_t id) { return std::to_string(id); }

class FaultRun : public testing::Test {
 protected:
  void SetUp() override {
    g_log->Clear();
    testsupport::ClearChargeTables(*g_db);
    static std::mt19937_64 rng(std::random_device{}());
    next_id_ = 100000000 + static_cast<int64_t>(rng() % 1000000000);
    probe_ = std::make_unique<testsupport::RedisProbe>("127.0.0.1", g_redis->port());
  }
  void TearDown() override {
    // Whatever a test did to the server, the next one finds it up and accepting writes.
    probe_.reset();
    try {
      testsupport::RedisProbe p("127.0.0.1", g_redis->port());
      p.Command({"CONFIG", "SET", "maxmemory", "0"});
    } catch (const std::exception&) {
      g_redis->Stop();
      g_redis->Start();
    }
  }

  int64_t AddCompany(const std::string& name, const std::string& money) {
    const int64_t id = next_id_ += 10;
    testsupport::InsertCompany(*g_db, id, name, money, 1, "2024-01-01 08:00:00");
    return id;
  }
  int64_t AddAdmin(int64_t company, const std::string& name, const std::string& wx) {
    const int64_t id = next_id_ += 10;
    testsupport::InsertAdmin(*g_db, id, company, name, wx, 1);
    return id;
  }
  void AddNotices(int64_t company, int ntype, int n, const std::string& at) {
    const std::string table = "warning_sand_" + at.substr(0, 4) + at.substr(5, 2);
    g_db->Exec(models::CREATE(table));
    testsupport::InsertNotices(*g_db, table, company, ntype, n, at);
  }
  // A copy as another service would read it, holding a balance that is not the row's.
  void PutOldCopy(int64_t id) {
    probe_->Command({"SET", "redis_Company:" + Id(id), "{\"Id\":" + Id(id) + ",\"T_money\":99}"});
  }
  bool CopyExists(int64_t id) {
    return probe_->Command({"EXISTS", "redis_Company:" + Id(id)}) == "1";
  }

  RunSummary Run(platform::TimePoint now, int workers = 1) {
    RunOptions o;
    o.clock = [now] { return now; };
    o.workers = workers;
    testing::internal::CaptureStdout();
    RunSummary s = TimeMonitor::FeeAlertStatus(o);
    testing::internal::GetCapturedStdout();
    return s;
  }

  std::vector<std::string> Errors(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : g_log->records()) {
      if (r.level == 3 && r.text.rfind(prefix, 0) == 0) out.push_back(r.text);
    }
    return out;
  }
  std::string Col(const std::string& sql) { return g_db->Scalar(sql); }

  int64_t next_id_ = 0;
  std::unique_ptr<testsupport::RedisProbe> probe_;
};

// Redis out of memory refuses every write: the copies that would keep the old balance for a day
// are deleted, the money is written, and the run logs one Redis error, not one per company.
TEST_F(FaultRun, RedisRefusingWritesDeletesTheCopiesAndIsLoggedOnce) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(AddCompany("满载公司" + std::to_string(i), "10"));
    AddNotices(ids.back(), 1, 1, "2024-03-04 08:00:00");
    PutOldCopy(ids.back());
  }
  ASSERT_EQ(probe_->Command({"CONFIG", "SET", "maxmemory", "1"}), "OK");

  const RunSummary s = Run(LocalTime(2024, 3, 5, 1, 0, 0));

  EXPECT_EQ(s.charged, 3);
  EXPECT_TRUE(s.redis_failed);
  EXPECT_EQ(s.copies_not_refreshed, 3);
  EXPECT_TRUE(s.copies_left.empty());
  for (int64_t id : ids) {
    EXPECT_EQ(Col("SELECT t_money FROM company WHERE ID = " + Id(id)), "9.88") << id;
    EXPECT_FALSE(CopyExists(id)) << id;
  }
  const auto redis_errors = Errors("Redis 异常: [");
  ASSERT_EQ(redis_errors.size(), 1u);
  EXPECT_NE(redis_errors[0].find("OOM"), std::string::npos) << redis_errors[0];
  EXPECT_EQ(Errors("redis_Company 未刷新:"),
            std::vector<std::string>{"redis_Company 未刷新: [3 未删除: []]"});
  // The refresh keeps its own line as specified.
  EXPECT_EQ(g_log->Starting("set key: [").size(), 3u);
}

// Redis killed: nothing can be refreshed or deleted; the run charges, logs the failure once and
// names the copies left. Once Redis is back, the next run deletes them.
TEST_F(FaultRun, RedisKilledIsLoggedOnceAndItsCopiesDeletedWhenItIsBack) {
  const int64_t a = AddCompany("断线公司甲", "10");
  const int64_t b = AddCompany("断线公司乙", "10");
  for (int64_t id : {a, b}) AddNotices(id, 1, 1, "2024-03-04 08:00:00");
  probe_.reset();
  g_redis->Stop();

  const RunSummary down = Run(LocalTime(2024, 3, 5, 1, 0, 0));

  EXPECT_EQ(down.charged, 2);
  EXPECT_TRUE(down.redis_failed);
  EXPECT_EQ(down.copies_not_refreshed, 2);
  EXPECT_EQ(down.copies_left, (std::vector<int64_t>{std::min(a, b), std::max(a, b)}));
  EXPECT_EQ(Errors("Redis 异常: [").size(), 1u);
  EXPECT_EQ(Errors("redis_Company 未刷新:"),
            std::vector<std::string>{"redis_Company 未刷新: [2 未删除: [" + Id(std::min(a, b)) +
                                     " " + Id(std::max(a, b)) + "]]"});

  // A server that kept its data (ours does not persist): the old copies are still there.
  g_redis->Start();
  probe_ = std::make_unique<testsupport::RedisProbe>("127.0.0.1", g_redis->port());
  PutOldCopy(a);
  PutOldCopy(b);
  g_log->Clear();
  const RunSummary back = Run(LocalTime(2024, 3, 6, 1, 0, 0));  // nothing to charge that day
  EXPECT_EQ(back.charged, 0);
  EXPECT_FALSE(back.redis_failed);
  EXPECT_TRUE(back.copies_left.empty());
  EXPECT_FALSE(CopyExists(a));
  EXPECT_FALSE(CopyExists(b));
  EXPECT_TRUE(Errors("").empty());
}

}  // namespace
