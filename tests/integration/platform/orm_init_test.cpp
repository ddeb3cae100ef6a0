// The ORM's start-up: an unreachable database ends the process; every record is synced.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "conf/config.h"
#include "models/Account/AccountSchema.h"
#include "models/Company/CompanySchema.h"
#include "models/Device/DeviceSchema.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"
#include "platform/orm/orm.h"
#include "support/process.h"
#include "support/test_env.h"

namespace {

namespace orm = platform::orm;

// Starts the ORM through models::Orm_Init with both outcomes: a failed ping, which ends the
// process with code 2, and a successful start, which registers the database and creates the
// tables. The failing starts run in forked children, the successful one in the test process
// itself. Orm_Init takes its input from process-wide state, so the conf settings, and for the
// successful start the declared records, must be set before the call. googletest runs suites named
// *DeathTest first, which keeps registration from happening before the forks.
void DeclareAll() {
  orm::ClearDeclaredForTest();
  orm::Declare(models::DeviceModel());
  orm::Declare(models::WarningModel());
  orm::Declare(models::WarningSandModel());
  orm::Declare(models::WarningTypeModel());
  orm::Declare(models::AdminModel());
  orm::Declare(models::CompanyModel());
  orm::Declare(models::CompanyBillModel());
  orm::Declare(models::CompanyNoticeModel());
}

void PointConfAt(const std::string& host_port, const std::string& database) {
  const auto& s = testsupport::RequireServices();
  conf::MysqlServer_UrlPort = host_port;
  conf::MysqlServer_Database = database;
  conf::MysqlServer_Username = s.mysql_user;
  conf::MysqlServer_Password = s.mysql_password;
  // One idle and two open connections are few enough for the pool check at the end of the
  // successful start to reach both limits.
  conf::MysqlServer_MaxIdleConnections = 1;
  conf::MysqlServer_MaxOpenConnections = 2;
}

// Nobody listens there now.
int ClosedPort() { return testsupport::FreePort(); }

TEST(OrmInitDeathTest, UnreachableDatabaseEndsTheProcessAfterThePingLine) {
  // Forked without exec, so the child writes into this test's own directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TempDir dir;
  const std::string out = (dir.path() / "stdout.txt").string();
  for (const auto& [what, host_port, database] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"closed port", "127.0.0.1:" + std::to_string(ClosedPort()), "x"},
           {"missing database", testsupport::RequireServices().mysql_hostport(),
            "no_such_database_here"}}) {
    // The pattern is matched against the child's stderr, while its stdout goes to the file. Should
    // Orm_Init return, exit(0) gives the wrong code and the case fails.
    EXPECT_EXIT(
        {
          if (!std::freopen(out.c_str(), "w", stdout)) std::abort();
          PointConfAt(host_port, database);
          models::Orm_Init();
          std::exit(0);
        },
        testing::ExitedWithCode(2), "unknown DataBase alias name default")
        << what;
    const std::string text = testsupport::ReadFile(out);
    // regex_match must cover the whole text and '.' stops at a newline, so exactly one line is
    // accepted. Reopening with "w" empties the file between the two cases.
    EXPECT_TRUE(std::regex_match(
        text, std::regex(R"(\[ORM\]\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} register db Ping )"
                         R"(`default`, Error \d+.*\n)")))
        << what << ": " << text;
    // The password never shows.
    EXPECT_THAT(text,
                testing::Not(testing::HasSubstr(testsupport::RequireServices().mysql_password)));
  }
}

TEST(OrmInitDeathTest, FailedPingEndsTheProcessWhileTheReloadTaskWaits) {
  // The warning-type reload task may already wait for registration when the ping fails; the
  // exit must not block on it.
  GTEST_FLAG_SET(death_test_style, "fast");
  // A child forked after registration would inherit it, and its waiter would return at once
  // instead of blocking.
  ASSERT_FALSE(models::DatabaseRegistered());
  // The thread starts inside the child because fork copies only the calling thread; the 200 ms
  // give it time to block before the ping fails.
  EXPECT_EXIT(
      {
        alarm(10);  // a hung exit ends by SIGALRM instead of hanging the test
        std::thread([] { models::WaitDatabaseRegistered(); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!std::freopen("/dev/null", "w", stdout)) std::abort();
        PointConfAt("127.0.0.1:" + std::to_string(ClosedPort()), "x");
        models::Orm_Init();
        std::exit(0);
      },
      testing::ExitedWithCode(2), "unknown DataBase alias name default");
}

TEST(OrmInit, RegistersTheDefaultDatabaseAndSyncsEveryDeclaredRecord) {
  testsupport::TestDatabase db;
  testing::internal::CaptureStdout();
  DeclareAll();
  testing::internal::GetCapturedStdout();
  PointConfAt(testsupport::RequireServices().mysql_hostport(), db.name());

  EXPECT_FALSE(models::DatabaseRegistered());
  EXPECT_EQ(models::DB().Ping().message(), "sql: database is not registered");
  // What the waiter sees when its wait ends says whether it ended too early; no sleep needed.
  std::atomic<bool> waited{false};
  std::atomic<bool> registered_when_woken{false};
  std::thread waiter([&] {
    models::WaitDatabaseRegistered();
    // Read right after waking: a wait that ended before registration would store false here.
    registered_when_woken = models::DatabaseRegistered();
    waited = true;
  });

  testing::internal::CaptureStdout();
  models::Orm_Init();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing is printed on success
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_TRUE(registered_when_woken.load());
  EXPECT_TRUE(models::DatabaseRegistered());

  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_TYPE = 'BASE TABLE'"),
            "8");
  // The statistics view has one row per indexed column, so DISTINCT keeps a two-column index from
  // counting twice.
  EXPECT_EQ(db.Scalar("SELECT COUNT(DISTINCT INDEX_NAME) FROM information_schema.statistics "
                      "WHERE TABLE_SCHEMA = DATABASE() AND INDEX_NAME <> 'PRIMARY'"),
            "15");
  EXPECT_EQ(models::DefaultEngine(),
            db.Scalar("SELECT ENGINE FROM information_schema.engines WHERE SUPPORT = 'DEFAULT'"));

  // The limits of the settings apply to the shared pool.
  std::vector<std::thread> threads;
  // Six queries compete for two connections, so they take about three rounds of 50 ms. Afterwards
  // one connection stays idle and a second one is closed, because the idle limit is 1.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([] { EXPECT_FALSE(models::DB().Query("SELECT SLEEP(0.05)").err); });
  }
  for (auto& t : threads) t.join();
  auto st = models::DB().stats();
  EXPECT_LE(st.max_seen, 2);
  EXPECT_EQ(st.idle, 1);
  orm::ClearDeclaredForTest();
}

}  // namespace
