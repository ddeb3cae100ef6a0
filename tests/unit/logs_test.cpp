// The log packages: which file a line goes to, its text, concurrent writers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

TEST_F(LogsTest, RecordsOfEveryLengthAndKindAreWholeLines) {
  // Short records of plain values, records of lists, records longer than a thread's record
  // array, errors of each, and a record logged by the observer while another one is written.
  Init(testsupport::LocalTime(2024, 3, 5, 1, 0, 0));
  const std::string big(5000, 'x');
  logs::SetObserverForTest([](int, const std::string& text) {
    if (text == "outer []") logs::Println("inner", 1.5f);
  });
  logs::Println("ints", 1, int64_t{-2}, 3u);
  logs::Println("list", std::vector<int>{1, 2});
  logs::Println("long", big);
  logs::PrintlnError("e", std::vector<std::string>{"a"});
  logs::PrintlnError("e", big);
  logs::Println("outer");
  const std::string h = "2024/03/05 01:00:00.0";
  EXPECT_EQ(Logx(), h + "02 [I]  ints [1 -2 3]\n" + h + "03 [I]  list [[1 2]]\n" + h +
                        "04 [I]  long [" + big + "]\n" + h + "06 [I]  e [[a]]\n" + h +
                        "08 [I]  e [" + big + "]\n" + h + "09 [I]  inner [1.5]\n" + h +
                        "10 [I]  outer []\n");
  EXPECT_EQ(LogxE(), h + "05 [E]  e [[a]]\n" + h + "07 [E]  e [" + big + "]\n");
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

TEST_F(LogsTest, SetUpWhileThreadsLogLosesAndTearsNothing) {
  // Writers replaced while records are being written: each record is whole in exactly one of
  // the sets' files, in its thread's order.
  constexpr int kThreads = 4;
  constexpr int kRecords = 4000;
  constexpr int kSetUps = 6;
  const platform::TimePoint at = testsupport::LocalTime(2024, 3, 5, 1, 0, 0);
  auto fixed = [at] { return at; };
  logs::LogsInit(dir_.path() / "0", fixed);
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &started] {
      started.fetch_add(1);
      for (int i = 0; i < kRecords; ++i) logs::Println("rec", t, i, std::string(i % 53, 'x'));
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  for (int k = 1; k < kSetUps; ++k) {
    logs::LogsInit(dir_.path() / std::to_string(k), fixed);
    std::this_thread::sleep_for(1ms);
  }
  for (auto& th : threads) th.join();

  const std::regex shape(R"(2024/03/05 01:00:00\.000 \[I\]  rec \[(\d) (\d+) (x*)\])");
  std::vector<int> next(kThreads, 0);
  for (int k = 0; k < kSetUps; ++k) {
    std::istringstream in(ReadFile(dir_.path() / std::to_string(k) / "logs/logx/logx.log"));
    std::string line;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[1]);
      const int i = std::stoi(m[2]);
      ASSERT_EQ(i, next[t]) << "thread " << t << " in set " << k;
      ASSERT_EQ(m[3].length(), static_cast<size_t>(i % 53));
      next[t] = i + 1;
    }
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
}

// The service's files rotate after 10,000,000 lines or 256 MiB (whichever comes first), and
// rotated files older than 7 days go. The files are seeded just below each limit: the writer
// counts what a file holds when it opens it.
TEST_F(LogsTest, FilesRotateAtTenMillionLinesOr256MiBAndKeepSevenDays) {
  const fs::path logx = dir_.path() / "logs/logx", logxE = dir_.path() / "logs/logxE";
  fs::create_directories(logx);
  fs::create_directories(logxE);
  std::ofstream(logx / "logx.log") << std::string(9'999'999, '\n');
  {
    std::ofstream(logxE / "logx.log").flush();
    fs::resize_file(logxE / "logx.log", 268'435'456 - 1);  // sparse, no line
  }
  // Rotated files of the information log, one just older than 7 days, one just younger.
  const platform::TimePoint start = testsupport::LocalTime(2024, 3, 5, 1, 0, 0);
  auto old_file = [&](const char* name, std::chrono::hours age) {
    const fs::path p = logx / name;
    std::ofstream(p) << "old\n";
    const auto secs = std::chrono::system_clock::to_time_t(start - age);
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    return p;
  };
  const fs::path gone = old_file("logx.2024-02-26.001.log", 7 * 24h + 1h);
  const fs::path kept = old_file("logx.2024-02-27.001.log", 7 * 24h - 1h);
  const char* rotated = "logx.2024-03-05.001.log";
  Init(start);

  logs::Println("a");  // the 10,000,000th line
  EXPECT_FALSE(fs::exists(logx / rotated));
  logs::Println("b");  // into a new file
  EXPECT_TRUE(fs::exists(logx / rotated));
  EXPECT_NE(Logx().find("b []"), std::string::npos);
  EXPECT_EQ(Logx().find("a []"), std::string::npos);

  logs::PrintlnError("c");  // past 256 MiB
  EXPECT_FALSE(fs::exists(logxE / rotated));
  logs::PrintlnError("d");  // into a new file
  EXPECT_TRUE(fs::exists(logxE / rotated));
  EXPECT_NE(LogxE().find("d []"), std::string::npos);
  EXPECT_EQ(LogxE().find("c []"), std::string::npos);

  Init(start);  // retiring the writers waits for their clean-up
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept));
}

}  // namespace
