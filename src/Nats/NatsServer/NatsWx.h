#pragma once

#include <string>
#include <utility>

#include "models/Warning/Warning.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"

namespace NatsServer {

// The request to the WeChat gateway; sent as a MessagePack map of these four texts, in order.
struct Wx_MessageTemplate {
  std::string Openid;
  std::string Templateid;
  std::string Parameter;  // "index?wid=" and the warning's T_id
  std::string Reqdata;
};

// The MessagePack map form: 0x84, then name/value pairs with the shortest string headers.
std::pair<std::string, platform::Error> Marshal(const struct Wx_MessageTemplate& m);

// Asks the gateway (subject "Wx_MessageTemplate") to send one template message, three tries
// with waits of 1, 2 and 3 s; appends one journal line per try to Warning_r.T_Log, records a
// notice on success and a warning of type 1012 after three failures.
void Wx_MessageTemplate(models::Warning& Warning_r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata);

// For tests: replaces the waits between tries (empty restores real sleeping). Set before use.
void SetWaiterForTest(platform::Sleeper waiter);

}  // namespace NatsServer
