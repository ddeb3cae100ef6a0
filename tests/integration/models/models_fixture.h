#pragma once

// Shared set-up of the storage tests: the real start-up functions once per process (record
// declarations and the four cache handles on the private Redis), then per test a fresh
// database registered through Orm_Init, and a capture of the log records.

#include <gtest/gtest.h>

#include <chrono>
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
#include "models/Warning/WarningSchema.h"
#include "models/Warning/WarningType.h"
#include "platform/orm/orm.h"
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
      // The reload task started above reads warning_type once the database is registered, and
      // then not for an hour. The sentinel row is there before the registration, so that first
      // pass cannot miss it; waiting for it here lets the pass (and its log record) end before
      // any test, and WarningType_list cannot change in the middle of one.
      probe.Exec(platform::orm::CreateTableSql(models::WarningTypeModel(), "InnoDB"));
      const int64_t sentinel = UniqueCompanyId();
      probe.Exec("INSERT INTO warning_type (ID, t_name) VALUES (" + std::to_string(sentinel) +
                 ", 'sentinel')");
      models::Orm_Init();
      // Generous: a loaded 2-core machine may hold the task back for a long time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!models::WarningType_Name(sentinel) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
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
