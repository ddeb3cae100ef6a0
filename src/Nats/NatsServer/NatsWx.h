#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "models/Warning/JournalLines.h"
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
// While the gateway is plainly unreachable (Gateway_Unreachable) no further try is made: the
// journal gets kGatewayDownLine instead and the call returns at once; a binding whose tries
// were cut short that way still gets its failure warning.
// outcome, when given, tells how the call ended. clock stamps what the call records: the
// notice (its month's table and create_time) and the failure warning (T_Ut and its row times).
enum class Wx_Outcome { kSent, kRefused, kFailed, kNotSent };
void Wx_MessageTemplate(models::Warning& Warning_r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata,
                        Wx_Outcome* outcome = nullptr,
                        const platform::Clock& clock = platform::SystemNow);

// The journal line of a binding not sent because the gateway was plainly unreachable.
using models::kGatewayDownLine;

// The gateway is plainly unreachable: the connection is closed for good, or kDownAfter requests
// in a row found no responder or timed out (a silent gateway, a link being re-established). It
// counts as reachable again after any reply. Meanwhile one request every kProbeEvery goes out as a
// probe (this returns false for its caller), so that a gateway that is back is noticed within a
// run.
inline constexpr int kDownAfter = 3;
inline constexpr std::chrono::seconds kProbeEvery{30};
// take_probe false: only looks (a probe that is due is left to the next try).
bool Gateway_Unreachable(bool take_probe = true);
// For tests: the probe interval instead of kProbeEvery (negative: kProbeEvery again).
void Gateway_SetProbeEveryForTest(std::chrono::milliseconds every);
// The gateway counts as reachable again, with no failure in a row: each charging run starts
// so, and its first bindings find out anew.
void Gateway_Reset();

// For tests: replaces the waits between tries (empty restores real sleeping). Set before use.
void SetWaiterForTest(platform::Sleeper waiter);
// For tests: each try's reply time-out instead of the 3 s (negative: 3 s again).
void SetRequestTimeoutForTest(std::chrono::milliseconds timeout);

}  // namespace NatsServer
