#pragma once

// The common ground of the tests of whole charging runs: the environment of a test program
// (servers, settings, record packages) and a fixture base for seeding and running. Built as
// test_support_run (it needs the charging run).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TimeMonitor/FeeAlert.h"
#include "platform/base/clock.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"

namespace testsupport {

struct ChargeRunSettings {
  int max_idle = 4;  // the limits of the run's pool
  int max_open = 16;
  // Settings of the program's own, made after the common ones, before the record packages start.
  std::function<void()> more = nullptr;
  // Ends what more started (a server of the program's own), after the common teardown.
  std::function<void()> more_teardown = nullptr;
};

// Once per test program: TZ Asia/Shanghai, a nats-server of its own (a gateway of another
// program on a shared one would answer its requests), a fresh database with conf:: pointed at it
// and at the shared Redis, and the record packages started with their log
// records captured from before the first package on.
class ChargeRunEnvironment : public testing::Environment {
 public:
  explicit ChargeRunEnvironment(ChargeRunSettings settings) : settings_(std::move(settings)) {}
  void SetUp() override;
  void TearDown() override;

  // Between SetUp and TearDown.
  static TestDatabase& db();
  static LogCapture& log();
  static int nats_port();
  static pid_t nats_pid();  // the nats-server of the program, for tests that stop it

 private:
  ChargeRunSettings settings_;
  std::unique_ptr<TempDir> logs_dir_;
  std::unique_ptr<Child> nats_;
};

// Registers the environment with gtest (which owns it); once per program, at namespace scope.
ChargeRunEnvironment* AddChargeRunEnvironment(ChargeRunSettings settings = {});

// A test of whole runs: each begins with the log capture emptied, the charge tables empty and
// its notice table dropped (created again when the fixture asks).
class ChargeRunTest : public testing::Test {
 protected:
  explicit ChargeRunTest(std::string notice_table) : notice_table_(std::move(notice_table)) {}
  void SetUp() override;

  static TestDatabase& db() { return ChargeRunEnvironment::db(); }
  static LogCapture& log() { return ChargeRunEnvironment::log(); }
  static std::string Col(const std::string& sql) { return db().Scalar(sql); }

  const std::string& notice_table() const { return notice_table_; }
  void CreateNoticeTable();

  // IDs from a random start for each test: Redis copies and marks are keyed by them on the
  // shared server.
  int64_t NextId() { return next_id_ += 10; }
  // A company (active unless state says otherwise) created (and updated) at company_created_.
  int64_t AddCompany(const std::string& name, const std::string& money, int state = 1);
  int64_t AddAdmin(int64_t company, const std::string& name, const std::string& wx);
  // n notices of company and kind ntype (0 WeChat, 1 SMS, 2 phone) into the notice table,
  // created at `at`.
  void AddNotices(int64_t company, int ntype, int n, const std::string& at);

  // Options whose clock stands at now.
  static TimeMonitor::RunOptions OptionsAt(platform::TimePoint now);
  // The run with its stdout (the banner) captured.
  static TimeMonitor::RunSummary RunQuietly(const TimeMonitor::RunOptions& options);

  std::string company_created_ = "2024-01-01 08:00:00";

 private:
  const std::string notice_table_;
  int64_t next_id_ = 0;
};

}  // namespace testsupport
