#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "logs/LogPrintln.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Read before any test runs: the switch must be on until the set-up turns it off.
const bool kTestSwitchAtStart = logs::Test;

using testsupport::ReadFile;

// Every reading of the clock moves it on by 1 ms, so line times show the order of writes.
platform::Clock SteppingClock(platform::TimePoint start) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  return [start, calls] { return start + std::chrono::milliseconds(calls->fetch_add(1)); };
}

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
  }
  void TearDown() override { logs::SetObserverForTest(nullptr); }

  // Both files are opened at set-up and read the clock once each.
  void Init(platform::TimePoint start) { logs::LogsInit(dir_.path(), SteppingClock(start)); }
  std::string Logx() const { return ReadFile(dir_.path() / "logs/logx/logx.log"); }
  std::string LogxE() const { return ReadFile(dir_.path() / "logs/logxE/logx.log"); }

  testsupport::TempDir dir_;
};

TEST_F(LogsTest, TestSwitchCopiesToStdoutUntilSetUp) {
  EXPECT_TRUE(kTestSwitchAtStart);
  logs::Test = true;
  testing::internal::CaptureStdout();
  logs::Println("copied", 1);
  logs::PrintlnError("once");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "copied [1]\nonce []\n");

  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  EXPECT_FALSE(logs::Test);
  testing::internal::CaptureStdout();
  logs::Println("not copied");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(Logx().find("[I]  not copied []\n"), std::string::npos);
}

TEST_F(LogsTest, PrintlnWritesOneInfoLineToLogxOnly) {
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0) + 5ms);  // two opens, then the record at 7 ms
  logs::Println("nats OK！");
  EXPECT_EQ(Logx(), "2024/03/05 01:00:00.007 [I]  nats OK！ []\n");
  EXPECT_EQ(LogxE(), "");
}

TEST_F(LogsTest, ValuesFollowTheTagInBrackets) {
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  logs::Println("Company:", 3, "text", 0.36f);
  EXPECT_EQ(Logx(), "2024/03/05 01:00:00.002 [I]  Company: [3 text 0.36]\n");
}

TEST_F(LogsTest, PrintlnErrorWritesErrorsFileFirstThenLogx) {
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  logs::PrintlnError("Update_Company", platform::Error("boom"));
  EXPECT_EQ(LogxE(), "2024/03/05 01:00:00.002 [E]  Update_Company [boom]\n");
  EXPECT_EQ(Logx(), "2024/03/05 01:00:00.003 [I]  Update_Company [boom]\n");
}

TEST_F(LogsTest, FormatIsNeverInterpreted) {
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  logs::Println("100%s done\nnext", "v");
  EXPECT_EQ(Logx(), "2024/03/05 01:00:00.002 [I]  100%s done\nnext [v]\n");
}

TEST_F(LogsTest, ObserverSeesEveryRecordText) {
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  std::vector<std::pair<int, std::string>> seen;
  logs::SetObserverForTest(
      [&](int level, const std::string& text) { seen.emplace_back(level, text); });
  logs::Println("info", 1);
  logs::PrintlnError("error", 2);
  EXPECT_EQ(seen, (std::vector<std::pair<int, std::string>>{{6, "info [1]"}, {3, "error [2]"}}));
}

TEST_F(LogsTest, LoggerWithoutFileDropsItsRecords) {
  // A regular file where the errors-only directory belongs: only that logger fails.
  fs::create_directories(dir_.path() / "logs");
  std::ofstream(dir_.path() / "logs/logxE") << "not a directory";
  testing::internal::CaptureStderr();
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  logs::PrintlnError("still logged");
  logs::PrintlnError("again");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("logs/logxE/logx.log"), std::string::npos) << err;
  EXPECT_EQ(Logx(),
            "2024/03/05 01:00:00.001 [I]  still logged []\n"
            "2024/03/05 01:00:00.002 [I]  again []\n");
}

}  // namespace
