#pragma once

// Shared set-up of the WeChat request tests: a fresh database with the warning tables, a
// private nats-server (the subject "Wx_MessageTemplate" is fixed, so a shared server would mix
// our gateway with other tests' gateways), captured log records, recorded waits, and the
// wx-gateway-sim binary as a child process.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Nats/NatsServer/NatsWx.h"
#include "conf/config.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "platform/base/clock.h"
#include "support/conf_env.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/test_env.h"

namespace bustest {

using testsupport::ChildProcess;
using testsupport::LogRecord;
using testsupport::PrivateNatsServer;

// Process-wide storage and bus set-up, done once per test binary.
class WxEnvironment {
 public:
  static WxEnvironment& Get() {
    static WxEnvironment* env = new WxEnvironment();  // outlives background tasks
    return *env;
  }
  testsupport::TestDatabase& db() { return *db_; }
  PrivateNatsServer& nats() { return *nats_; }

 private:
  WxEnvironment() {
    testsupport::RequireServices();
    db_ = std::make_unique<testsupport::TestDatabase>();
    testsupport::PointConfAt(db_->name(), 2, 4);
    models::Warning_Init();
    models::Orm_Init();
    db_->Exec("INSERT INTO warning_type (ID, t_name) VALUES (1002, '余额不足')");
    models::WarningType_Reload();
    nats_ = std::make_unique<PrivateNatsServer>();
    // The environment is never destroyed (background tasks may outlive main), so the private
    // server and the database are ended here.
    std::atexit([] {
      Get().nats_.reset();
      Get().db_.reset();
    });
  }
  std::unique_ptr<testsupport::TestDatabase> db_;
  std::unique_ptr<PrivateNatsServer> nats_;
};

class WxTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &WxEnvironment::Get();
    ASSERT_TRUE(env_->nats().ready());
    log_ = std::make_unique<testsupport::LogCapture>();
    ::NatsServer::Gateway_Reset();  // each test starts with a gateway not known to be gone
    ::NatsServer::SetWaiterForTest([this](std::chrono::milliseconds d) {
      int n = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(d);
        n = static_cast<int>(waits_.size());
      }
      if (on_wait_) on_wait_(n);
    });
  }
  void TearDown() override {
    ::NatsServer::SetWaiterForTest(nullptr);
    log_.reset();
  }

  testsupport::TestDatabase& db() { return env_->db(); }
  std::string hostport() { return env_->nats().hostport(); }

  // Starts the gateway stand-in on the private server; it is ready when this returns.
  std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {testsupport::ToolPath("wx-gateway-sim"), "--server", hostport()});
    auto sim = std::make_unique<ChildProcess>(args);
    EXPECT_TRUE(sim->WaitStderr("ready", std::chrono::seconds(10))) << "wx-gateway-sim not ready";
    return sim;
  }

  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }
  std::vector<LogRecord> records() { return log_->records(); }
  // Texts of the records at level (3 error, 6 info) that contain part.
  std::vector<std::string> Records(int level, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.level == level && r.text.find(part) != std::string::npos) out.push_back(r.text);
    }
    return out;
  }

  std::string SandTable() { return models::WarningSand_TableName(platform::SystemNow()); }
  // Rows of this month's notice table for one openid: t_pid|t_tp|t__ntype|t__notice|t__remark.
  std::string SandRows(const std::string& openid) {
    const std::string table = SandTable();
    if (db().Scalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema='" +
                    db().name() + "' AND table_name='" + table + "'") == "0") {
      return "";
    }
    return db().Rows("SELECT t_pid, t_tp, t__ntype, t__notice, t__remark FROM `" + table +
                     "` WHERE t__notice='" + openid + "' ORDER BY ID");
  }
  // Failure warnings (type 1012) whose journal is log_text, newest last:
  // t_tp|t__d_name|t__remark|t__log|t__state|t_pid|t_sn|t_id|t__d_s_name|t__ut within 1 minute.
  std::vector<std::string> FailureRows(const std::string& log_text) {
    const std::string rows = db().Rows(
        "SELECT t_tp, t__d_name, t__remark, t__log, t__state, t_pid, t_sn, t_id, t__d_s_name, "
        "ABS(TIMESTAMPDIFF(SECOND, t__ut, NOW())) < 60 FROM warning WHERE t_tp=1012 AND "
        "t__log='" +
        log_text + "' ORDER BY ID");
    std::vector<std::string> out;
    size_t start = 0;
    while (!rows.empty() && start <= rows.size()) {
      const size_t nl = rows.find('\n', start);
      out.push_back(rows.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return out;
  }

  // Called from the waiter with the number of the wait (1, 2, 3), before it returns.
  std::function<void(int)> on_wait_;

 private:
  WxEnvironment* env_ = nullptr;
  std::unique_ptr<testsupport::LogCapture> log_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace bustest
