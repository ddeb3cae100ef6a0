#include "support/record_packages.h"

#include <chrono>
#include <stdexcept>

#include "Nats/Nats.h"
#include "Nats/NatsServer/NatsWx.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Company/CompanyBill.h"
#include "models/Device/Device.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningType.h"

namespace testsupport {

std::unique_ptr<LogCapture> StartRecordPackages(const TestDatabase& db,
                                                const std::filesystem::path& logs_dir) {
  logs::LogsInit(logs_dir);
  auto capture = std::make_unique<LogCapture>();
  models::Device_Init();
  models::Warning_Init();
  models::Account_Init();
  models::Company_Init();
  models::Orm_Init();
  Nats::NatsInit([](std::chrono::milliseconds) {});
  NatsServer::SetWaiterForTest([](std::chrono::milliseconds) {});
  db.Exec("INSERT INTO warning_type (ID, t_name, t__tips) VALUES (1002, '余额提醒', '')");
  models::WarningType_Reload();
  // The type reload task logs its banner once, about a second after Warning_Init; waited for
  // here so that it lands before the first test's records, never among them.
  if (!capture->WaitForText("=========== 初始化报警规则 ========= []", std::chrono::seconds(60))) {
    throw std::runtime_error("the warning type reload task did not start within 60 s");
  }
  return capture;
}

}  // namespace testsupport
