#pragma once

// Shared set-up of the storage tests: the real start-up functions once per process (record
// declarations and the four cache handles on the private Redis), then per test a fresh
// database registered through Orm_Init, and a capture of the log records.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Company/CompanyBill.h"
#include "models/Device/Device.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningType.h"
#include "support/conf_env.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace modelstest {

using Record = testsupport::LogRecord;

// Every log record written while it lives, with the copy to standard output off.
class LogCapture : public testsupport::LogCapture {
 public:
  LogCapture() { logs::Test = false; }
};

inline void PointSettingsAt(const testsupport::TestDatabase& db) {
  testsupport::PointConfAt(db.name(), 4, 16);
}

// Company ids that no other test on the shared Redis uses: copies live under the id.
inline int64_t UniqueCompanyId() {
  static std::mt19937_64 rng{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  return 100'000'000 + static_cast<int64_t>(rng() % 2'000'000'000);
}

class StorageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      setenv("TZ", "Asia/Shanghai", 1);
      tzset();
      testsupport::TestDatabase probe;  // only to have settings before the handles open
      PointSettingsAt(probe);
      models::Device_Init();
      models::Warning_Init();
      models::Account_Init();
      models::Company_Init();
      // Let the reload task started above finish its first pass now, so that it cannot
      // change WarningType_list in the middle of a test (its next pass is an hour away).
      models::Orm_Init();
      int64_t sentinel = UniqueCompanyId();
      probe.Exec("INSERT INTO warning_type (ID, t_name) VALUES (" + std::to_string(sentinel) +
                 ", 'sentinel')");
      for (int i = 0; i < 500 && !models::WarningType_Name(sentinel); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // On a loaded machine the first pass may have run before the insert (Orm_Init took more
      // than its one-second wait): it is over then, so one reload of our own is the same data.
      if (!models::WarningType_Name(sentinel)) models::WarningType_Reload();
      ASSERT_TRUE(models::WarningType_Name(sentinel).has_value());
    });
  }

  void SetUp() override {
    PointSettingsAt(db_);
    models::Orm_Init();
    log_.Clear();
  }

  testsupport::TestDatabase db_;
  LogCapture log_;
};

}  // namespace modelstest
