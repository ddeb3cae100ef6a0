// The record packages' start-up: Redis down, handle texts, handles that fail to open.

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

#include "conf/config.h"
#include "integration/models/models_fixture.h"
#include "integration/platform/private_redis.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Device/Device.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"

namespace modelstest {
namespace {

// Only changes the settings; a handle picks them up when its Init function opens it, so call this
// first.
void PointRedisAt(const std::string& address, const std::string& password) {
  conf::Redis_address = address;
  conf::Redis_dbNum = "1";
  conf::Redis_password = password;
}

// First, while the process has no other thread yet.
TEST(StartupDeathTest, RedisDownAtStartEndsTheProcessBeforeAnyDatabaseStatement) {
  // In this style the child starts the test binary anew and runs this test again from its top, so
  // the settings below are made in the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PointRedisAt("127.0.0.1:" + std::to_string(testsupport::FreePort()), "");
  // The exit must be a normal one with a non-zero code. If Device_Init returned, the child would
  // print "still running" and exit with 0, failing both the code check and the pattern, which is
  // anchored at its end.
  EXPECT_EXIT(
      {
        logs::Test = false;
        logs::SetObserverForTest([](int, const std::string& text) {
          // The death test matches the child's standard error, so log records are sent there, each
          // with the number of database connections dialled so far.
          std::cerr << "LOG:" << text << " dials=" << models::DB().stats().dials << std::endl;
        });
        models::Device_Init();
        std::cerr << "still running" << std::endl;
        std::exit(0);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
      "LOG:failed to init redis \\[[^]]+\\] dials=0\nfailed to init redis\n$");
}

TEST(Startup, HandlesShowTheirConfigurationWithoutThePassword) {
  // The quote in the password would need escaping in JSON. The check below looks only for pa55, so
  // it finds a leak whether or not the rest is escaped.
  testsupport::PrivateRedis server("pa55\"word");
  PointRedisAt(server.address(), server.password());
  LogCapture log;
  // LogCapture has already turned off the log's copy to standard output, so this collects only
  // what the Init functions print themselves.
  testing::internal::CaptureStdout();
  models::Device_Init();
  models::Warning_Init();
  models::Account_Init();
  std::string out = testing::internal::GetCapturedStdout();

  std::string dbnum = R"(,"dbNum":"1"})";
  std::string conn = R"(,"conn":")" + server.address() + "\"";
  std::vector<std::string> texts;
  for (const auto& r : log.records()) texts.push_back(r.text);
  // Three records for four handles, in the order of the Init calls: the admin handle's text is
  // printed to standard output instead and is checked after this.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"key":"redis_Device")" + conn + dbnum + " []",
                       R"({"key":"redis_WarningNum")" + conn + dbnum + " []",
                       R"({"key":"redis_Company")" + conn + dbnum + " []",
                   }));
  EXPECT_NE(out.find(R"({"key":"redis_Vesk_User_Admin")" + conn + dbnum + "\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("pa55"), std::string::npos) << out;
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  for (auto* h : {&models::redisCache_Device, &models::redisCache_Warning,
                  &models::redisCache_Admin, &models::redisCache_Company}) {
    EXPECT_TRUE(h->usable()) << h->settings().key;
    EXPECT_EQ(h->settings().db_num, 1);
  }
  EXPECT_EQ(models::redisCache_Warning.settings().key, "redis_WarningNum");
  EXPECT_EQ(models::redisCache_Admin.settings().key, "redis_Vesk_User_Admin");
}

TEST(Startup, LaterHandlesThatFailToOpenAreReportedAndActAsRedisErrors) {
  PointRedisAt("127.0.0.1:" + std::to_string(testsupport::FreePort()), "");
  LogCapture log;
  testing::internal::CaptureStdout();
  // Device_Init is left out because it ends the process when Redis is down.
  models::Warning_Init();
  models::Account_Init();
  std::string out = testing::internal::GetCapturedStdout();

  auto failures = log.Starting("failed to init redis [");
  EXPECT_EQ(failures.size(), 2u) << "warning and company handles log and go on";
  EXPECT_NE(out.find("\nfailed to init redis "), std::string::npos) << out;
  EXPECT_FALSE(models::redisCache_Warning.usable());
  EXPECT_FALSE(models::redisCache_Company.usable());

  std::string key = testsupport::UniqueId("mark_");
  // The same key gives true twice, as no mark can be kept without Redis.
  EXPECT_TRUE(models::Redis_WarningToAdmin_Num(key));
  EXPECT_TRUE(models::Redis_WarningToAdmin_Num(key)) << "no de-duplication without Redis";

  models::Company c;
  c.Id = 5;
  // True means an error here: the copy was not stored, and the log gets one line that names the
  // key 5.
  EXPECT_TRUE(models::Redis_Company_Set(c));
  EXPECT_EQ(log.Starting("set key: [5 ,value: [").size(), 1u);
  // The second member tells whether a copy was found; a Redis error counts as not found.
  EXPECT_FALSE(models::Redis_Company_Get("5").second);
}

}  // namespace
}  // namespace modelstest
