#pragma once

#include <cstdint>
#include <string>

#include "platform/base/datetime.h"

namespace models {

// Declared and created only; this service never reads or writes it.
struct CompanyNotice {
  int64_t Id = 0;
  int64_t T_pid = 0;
  std::string T_name;
  std::string T_Notice_wx;
  std::string T_Notice_phone;
  std::string T_Notice_message;
  std::string T_Notice_mailbox;
  std::string T_Notice_mechanism;
  std::string T_Notice_bind;
  int64_t T_State = 0;
  platform::DateTime CreateTime;
  platform::DateTime UpdateTime;

  static std::string TableName() { return "company_notice"; }
};

}  // namespace models
