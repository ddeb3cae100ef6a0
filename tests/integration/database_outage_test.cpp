// The database outage: the shared MariaDB hung or killed and restarted (and a hung Redis handle).
// A hung or crashed server, made for real: SIGSTOP of the shared mariadbd and redis-server, and
// kill -9 of mariadbd with a restart on the same port and data. Runs alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TimeMonitor/FeeAlert.h"
#include "conf/config.h"
#include "integration/platform/sql_test_util.h"
#include "models/Orm.h"
#include "models/Warning/WarningSand.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"
#include "support/charge_run.h"
#include "support/service_control.h"
#include "support/test_env.h"

namespace {

using platform::sql::Pool;
using testsupport::StoppedServer;

class HungServer : public testing::Test {
 protected:
  void SetUp() override { testsupport::RequireServices(); }
  testsupport::TestDatabase db_;
};

// A statement on a stopped server fails after the read time-out like a broken link; the
// connection is closed, and once the server answers again a fresh one serves.
TEST_F(HungServer, MysqlStatementFailsAfterItsReadTimeoutAndTheLinkIsNotReused) {
  platform::sql::Options o = ormtest::OptionsFor(db_, 2, 0);
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.connect_timeout = 1;
  Pool pool(o);
  ASSERT_FALSE(pool.Query("SELECT 1").err);  // one idle connection
  ASSERT_EQ(pool.stats().dials, 1);
  {
    StoppedServer stopped("mariadb");
    const auto r = pool.Query("SELECT 1");
    EXPECT_TRUE(r.err.Is(platform::ErrorCode::kUnreachable))
        << "[" << r.err.message() << "] " << r.err.number() << " rows " << r.rows.size();
    EXPECT_EQ(pool.stats().open, 0);  // the timed-out link was closed
    // A new connection cannot get past the handshake either: bounded by the connect time-out.
    const auto p = pool.Ping();
    EXPECT_TRUE(p.Is(platform::ErrorCode::kUnreachable)) << p.message();
  }
  const auto again = pool.Query("SELECT 1");
  EXPECT_FALSE(again.err) << again.err.message();
  EXPECT_GE(pool.stats().dials, 2);
}

// The same for a transaction: a stopped server fails it, nothing stays half-written.
TEST_F(HungServer, MysqlTransactionFailsAfterItsReadTimeout) {
  platform::sql::Options o = ormtest::OptionsFor(db_, 2, 0);
  o.read_timeout = 1;
  o.write_timeout = 1;
  o.connect_timeout = 1;
  Pool pool(o);
  db_.Exec("CREATE TABLE t (id int PRIMARY KEY, v int)");
  db_.Exec("INSERT INTO t VALUES (1, 0)");
  platform::sql::SqlError err;
  {
    StoppedServer stopped("mariadb");
    err = pool.Transaction(
        [](platform::sql::Tx& tx) { return tx.Exec("UPDATE t SET v = 1 WHERE id = 1").err; });
  }
  EXPECT_TRUE(err.Is(platform::ErrorCode::kUnreachable)) << err.message();
  EXPECT_EQ(db_.Scalar("SELECT v FROM t"), "0");
}

// A command on a stopped Redis fails after the time-out and its connection is not kept; the
// handle then fails its commands at once (no second wait) for kHungPause, and tries again after
// it. The clock is the handle's own, moved by the test.
TEST_F(HungServer, RedisCommandFailsAfterItsTimeoutAndTheHandleStopsWaiting) {
  const testsupport::Services& s = testsupport::RequireServices();
  platform::TimePoint now = platform::SystemNow();
  platform::cache::RedisCache cache([&now] { return now; });
  ASSERT_FALSE(cache.Open(platform::cache::ConfigText("outage_" + testsupport::UniqueId("k"),
                                                      s.redis_hostport(), "0", ""),
                          std::chrono::milliseconds(500)));
  ASSERT_EQ(cache.IdleCount(), 1u);
  {
    StoppedServer stopped("redis");
    const platform::Error timed_out = cache.Put("a", "1", std::chrono::seconds(60));
    EXPECT_TRUE(timed_out);
    EXPECT_EQ(timed_out.message().find("skipped"), std::string::npos) << timed_out.message();
    EXPECT_EQ(cache.IdleCount(), 0u);
    const platform::Error skipped = cache.Put("a", "2", std::chrono::seconds(60));
    EXPECT_NE(skipped.message().find("did not answer within the time-out; skipped"),
              std::string::npos)
        << skipped.message();
    EXPECT_FALSE(cache.Get("a").has_value());
  }
  // Answering again, but within the pause: still skipped; after it, served.
  EXPECT_TRUE(cache.Put("a", "3", std::chrono::seconds(60)));
  now += platform::cache::kHungPause + std::chrono::seconds(1);
  EXPECT_FALSE(cache.Put("a", "4", std::chrono::seconds(60)));
  EXPECT_EQ(cache.Get("a"), "4");
  EXPECT_EQ(cache.IdleCount(), 1u);
  // Recheck lets the next command through at once, also within a pause.
  {
    StoppedServer stopped("redis");
    EXPECT_TRUE(cache.Put("a", "5", std::chrono::seconds(60)));
  }
  EXPECT_TRUE(cache.Put("a", "6", std::chrono::seconds(60)));
  cache.Recheck();
  EXPECT_FALSE(cache.Put("a", "7", std::chrono::seconds(60)));
  EXPECT_EQ(cache.Get("a"), "7");
}

// ---- whole runs ---------------------------------------------------------------------------

// A statement caught by a stopped server fails within a second, as a broken link.
testsupport::ChargeRunEnvironment* const g_environment =
    testsupport::AddChargeRunEnvironment({.more = [] {
      conf::MysqlServer_ReadTimeout = 1;
      conf::MysqlServer_WriteTimeout = 1;
      conf::MysqlServer_ConnectTimeout = 1;
    }});

class OutageRun : public testsupport::ChargeRunTest {
 protected:
  static constexpr int kCompanies = 12;

  OutageRun() : ChargeRunTest("warning_sand_202403") {}

  void SetUp() override {
    ChargeRunTest::SetUp();
    CreateNoticeTable();
    for (int i = 0; i < kCompanies; ++i) {
      ids_.push_back(AddCompany("停机" + std::to_string(i), "20"));
      AddNotices(ids_.back(), 1, 1, "2024-03-04 10:00:00");
      AddNotices(ids_.back(), 2, 1, "2024-03-04 10:00:00");
    }
  }

  // One run of 4 March whose fault hook runs after the fourth company; real pauses.
  TimeMonitor::RunSummary Run(const std::function<void()>& fault) {
    TimeMonitor::RunOptions o = OptionsAt(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
    o.progress = [&](const TimeMonitor::CompanyOutcome&, int64_t done, int64_t) {
      if (done == 4) fault();
    };
    return RunQuietly(o);
  }

  // Every company has exactly one bill and the balance of one charge.
  void ExpectEachChargedOnce(const TimeMonitor::RunSummary& s) {
    EXPECT_EQ(s.listed, kCompanies);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.charged + s.already_charged, kCompanies);
    EXPECT_GT(s.retries, 0);
    for (int64_t id : ids_) {
      const std::string i = std::to_string(id);
      EXPECT_EQ(db().Scalar("SELECT COUNT(*) FROM company_bill WHERE t_pid = " + i), "1") << i;
      EXPECT_EQ(db().Scalar("SELECT t_money FROM company WHERE ID = " + i), "19.73") << i;
    }
  }

  std::vector<int64_t> ids_;
};

// kill -9 of mariadbd in the middle of the run, back about two seconds later: the run waits
// and charges every company, each exactly once.
TEST_F(OutageRun, KilledDatabaseIsWaitedOutAndEveryCompanyChargedOnce) {
  // Failures are carried out of the hook and the thread and reported here.
  std::string killed = "no kill";
  std::string restarted = "no restart";
  std::thread restart;
  const TimeMonitor::RunSummary s = Run([&] {
    killed = testsupport::KillMariadb();
    if (!killed.empty()) return;
    restart = std::thread([&restarted] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      restarted = testsupport::RestartMariadb();
    });
  });
  if (restart.joinable()) restart.join();
  ASSERT_EQ(killed, "");
  ASSERT_EQ(restarted, "");
  ExpectEachChargedOnce(s);
  EXPECT_EQ(log().Starting("数据库不可达:").size(), 1u);
}

// mariadbd stopped (SIGSTOP) in the middle of the run for three seconds: statements time out
// as broken links, the run waits, and every company is charged exactly once.
TEST_F(OutageRun, StoppedDatabaseIsWaitedOutAndEveryCompanyChargedOnce) {
  std::unique_ptr<StoppedServer> stopped;
  std::thread resume;
  const TimeMonitor::RunSummary s = Run([&] {
    stopped = std::make_unique<StoppedServer>("mariadb");
    resume = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stopped->Continue();
    });
  });
  if (resume.joinable()) resume.join();
  stopped.reset();
  ExpectEachChargedOnce(s);
}

}  // namespace
