// The hourly reload of the warning kinds, and process exit while it runs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "integration/models/models_fixture.h"
#include "models/Orm.h"
#include "models/Warning/WarningSchema.h"
#include "models/Warning/WarningType.h"

namespace modelstest {
namespace {

struct StopTask {};

// Records the waits of the task; the hourly ones hold until the test lets one pass.
class GateSleeper {
 public:
  platform::Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      std::unique_lock<std::mutex> lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      if (d == std::chrono::seconds(1)) return;
      cv_.wait(lock, [this] { return passes_ > 0 || stop_; });
      if (stop_) throw StopTask{};
      --passes_;
    };
  }
  void LetOnePass() {
    std::lock_guard<std::mutex> lock(mu_);
    ++passes_;
    cv_.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Waits until the task has asked for n waits.
  std::vector<std::chrono::milliseconds> WaitForWaits(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> waits_;
  int passes_ = 0;
  bool stop_ = false;
};

bool WaitForType(int64_t id) {
  for (int i = 0; i < 500; ++i) {
    if (models::WarningType_Name(id)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::atomic<int> exit_test_passes{0};  // passes of the task in the exit test's child

// This object file comes before the models libraries on the link line, so this object is built
// before their statics and destroyed after them: at exit it holds on until the task has made two
// more passes over whatever the exit has already destroyed.
struct PassesAfterStaticsEnd {
  bool armed = false;
  ~PassesAfterStaticsEnd() {
    if (!armed) return;
    int seen = exit_test_passes.load();
    for (int i = 0; i < 5000 && exit_test_passes.load() < seen + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
} passes_after_statics_end;

// The task is detached, so it may be mid-pass while the process exits (fee-charge returns from
// main after its run). A table freed by the exit would be written after free; a sanitizer build
// reports that as a non-zero exit.
TEST(ReadWarningTypeAllDeathTest, ProcessExitWhileTheTaskReloadsIsClean) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testsupport::TestDatabase db;
  PointSettingsAt(db);
  platform::orm::Declare(models::WarningTypeModel());
  db.Exec(
      "CREATE TABLE warning_type (ID integer AUTO_INCREMENT NOT NULL PRIMARY KEY, t_name "
      "varchar(256), t__tips longtext)");
  std::string values;
  for (int i = 1; i <= 3000; ++i) {
    values += (i > 1 ? ",(" : "(") + std::to_string(i) + ", 'type" + std::to_string(i) + "')";
  }
  db.Exec("INSERT INTO warning_type (ID, t_name) VALUES " + values);
  EXPECT_EXIT(
      {
        models::Orm_Init();
        std::thread([] {
          models::Read_WarningType_All([](std::chrono::milliseconds d) {
            if (d != std::chrono::seconds(1)) exit_test_passes.fetch_add(1);
          });
        }).detach();
        while (exit_test_passes.load() < 3) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        passes_after_statics_end.armed = true;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReadWarningTypeAll, FirstReadWaitsForRegistrationThenReloadsHourly) {
  testsupport::TestDatabase db;
  PointSettingsAt(db);
  platform::orm::Declare(models::WarningTypeModel());
  db.Exec(
      "CREATE TABLE warning_type (ID integer AUTO_INCREMENT NOT NULL PRIMARY KEY, t_name "
      "varchar(256), t__tips longtext)");
  db.Exec("INSERT INTO warning_type (ID, t_name) VALUES (1002, '余额预警')");
  LogCapture log;
  GateSleeper gate;
  std::thread task([&] {
    try {
      models::Read_WarningType_All(gate.sleeper());
    } catch (const StopTask&) {
    }
  });

  EXPECT_EQ(gate.WaitForWaits(1),
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
  // Not registered yet: the task must hold back its first read. A read that went out now would
  // fail, log an error and leave 1002 unknown until the next hourly pass, which the gate holds:
  // the checks after the registration below would see it, so no sleep is needed here.
  EXPECT_FALSE(models::WarningType_Name(1002).has_value());
  EXPECT_EQ(models::DB().stats().dials, 0);
  EXPECT_TRUE(log.records().empty());

  models::Orm_Init();
  ASSERT_TRUE(WaitForType(1002));
  EXPECT_EQ(models::WarningType_Name(1002).value(), "余额预警");
  auto waits = gate.WaitForWaits(2);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_EQ(waits[1], std::chrono::seconds(3600));
  auto lines = log.records();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "=========== 初始化报警规则 ========= []");

  db.Exec("INSERT INTO warning_type (ID, t_name) VALUES (1012, '微信服务异常')");
  db.Exec("DELETE FROM warning_type WHERE ID = 1002");
  EXPECT_FALSE(models::WarningType_Name(1012).has_value()) << "new types wait for the next pass";
  gate.LetOnePass();
  ASSERT_TRUE(WaitForType(1012));
  EXPECT_EQ(models::WarningType_Name(1002).value_or(""), "余额预警") << "entries are never removed";
  EXPECT_EQ(gate.WaitForWaits(3).size(), 3u);

  gate.Stop();
  task.join();
}

}  // namespace
}  // namespace modelstest
