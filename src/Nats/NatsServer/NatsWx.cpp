#include "Nats/NatsServer/NatsWx.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <msgpack.hpp>
#include <string>

#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "platform/base/mutex.h"
#include "platform/bus/connection.h"
#include "platform/text/utf8.h"

namespace NatsServer {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{3000};
constexpr int kTries = 3;
std::atomic<int64_t> g_request_timeout_ms{kRequestTimeout.count()};

// Written by tests before any call; guarded anyway so a late change cannot tear the function.
platform::Mutex g_waiter_mu;
platform::Sleeper g_waiter GUARDED_BY(g_waiter_mu);

void Wait(int seconds) {
  platform::Sleeper waiter;
  {
    platform::MutexLock lock(g_waiter_mu);
    waiter = g_waiter;
  }
  const std::chrono::milliseconds d = std::chrono::seconds(seconds);
  if (waiter) {
    waiter(d);
  } else {
    platform::SystemSleep(d);
  }
}

// The breaker over the gateway, shared by every caller of the process.
std::atomic<int> g_no_answer{0};  // requests in a row that found no responder or timed out
std::atomic<bool> g_down{false};
std::atomic<int64_t> g_last_probe{0};  // steady clock, ns: when the last probe was let through
std::atomic<int64_t> g_probe_every_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kProbeEvery).count()};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void TripGateway() {
  if (!g_down.exchange(true)) g_last_probe = SteadyNs();
}

// What one request says about the gateway.
void NoteRequest(const platform::Error& err) {
  if (!err) {
    g_no_answer = 0;
    g_down = false;
    return;
  }
  if (err.Is(platform::ErrorCode::kUnreachable)) {
    TripGateway();
  } else if (err.Is(platform::ErrorCode::kNoResponder) || err.Is(platform::ErrorCode::kTimedOut)) {
    // A silent gateway (or a link being re-established) costs a few time-outs, not one per
    // binding of the night.
    if (++g_no_answer >= kDownAfter) TripGateway();
  } else {
    // No connection yet: no proof either way.
    g_no_answer = 0;
  }
}

std::string NoticeText(const models::Warning& w, const std::string& openid) {
  const std::string type_name = models::WarningType_Name(w.T_tp).value_or("未知报警");
  std::string t;
  t += "WID：" + std::to_string(w.Id) + "\n";
  t += "类型：" + type_name + "\n";
  t += "SN：" + w.T_sn + "\n";
  t += "主机：" + w.T_D_name + "\n";
  t += "设备：" + w.T_DS_name + "\n";
  t += "备注：" + w.T_Remark + "\n";
  t += "通知方式：短信通知\n";
  t += "通知对象：" + openid;
  return t;
}

}  // namespace

std::pair<std::string, platform::Error> Marshal(const struct Wx_MessageTemplate& m) {
  try {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> pk(buf);
    // A map, never an array: the gateway decodes by field name.
    pk.pack_map(4);
    pk.pack(std::string_view("Openid"));
    pk.pack(m.Openid);
    pk.pack(std::string_view("Templateid"));
    pk.pack(m.Templateid);
    pk.pack(std::string_view("Parameter"));
    pk.pack(m.Parameter);
    pk.pack(std::string_view("Reqdata"));
    pk.pack(m.Reqdata);
    return {std::string(buf.data(), buf.size()), platform::Error()};
  } catch (const std::exception& e) {
    return {std::string(), platform::Error(e.what())};
  }
}

void SetWaiterForTest(platform::Sleeper waiter) {
  platform::MutexLock lock(g_waiter_mu);
  g_waiter = std::move(waiter);
}

bool Gateway_Unreachable(bool take_probe) {
  if (!g_down) return false;
  int64_t last = g_last_probe;
  const int64_t now = SteadyNs();
  if (now - last < g_probe_every_ns.load()) return true;
  if (!take_probe) return false;
  // One caller wins the probe; the others still see the gateway down.
  return !g_last_probe.compare_exchange_strong(last, now);
}

void SetRequestTimeoutForTest(std::chrono::milliseconds timeout) {
  g_request_timeout_ms = (timeout.count() < 0 ? kRequestTimeout : timeout).count();
}

void Gateway_SetProbeEveryForTest(std::chrono::milliseconds every) {
  g_probe_every_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         every.count() < 0 ? std::chrono::milliseconds(kProbeEvery) : every)
                         .count();
}

void Gateway_Reset() {
  g_no_answer = 0;
  g_down = false;
  g_last_probe = 0;
}

void Wx_MessageTemplate(models::Warning& Warning_r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata,
                        Wx_Outcome* outcome, const platform::Clock& clock) {
  Wx_Outcome ignored;
  Wx_Outcome& result = outcome ? *outcome : ignored;
  result = Wx_Outcome::kFailed;
  logs::Println(" => Nats", lib::FuncName(), openid, templateid, reqdata);

  struct Wx_MessageTemplate request;
  request.Openid = openid;
  request.Templateid = templateid;
  request.Parameter = "index?wid=" + std::to_string(Warning_r.T_id);
  request.Reqdata = reqdata;
  auto [payload, err] = Marshal(request);
  if (err) {
    logs::Println("Wx_MessageTemplate", err);
    return;
  }

  std::string Data;
  bool refused = false;  // the last try had a reply without success
  for (int cun_x = 1; cun_x <= kTries; ++cun_x) {
    if (Gateway_Unreachable()) {
      // No try spent on a gateway that is plainly gone; the warning follows when it is back.
      if (cun_x == 1) {
        Warning_r.T_Log += kGatewayDownLine;
        result = Wx_Outcome::kNotSent;
        return;
      }
      break;  // tries were made: they end as three failed tries do
    }
    // Read at every try: the connection may appear while this call is retrying.
    const std::shared_ptr<platform::bus::Connection> nats = lib::Nats();
    auto [reply, req_err] =
        platform::bus::Request(nats.get(), "Wx_MessageTemplate", payload,
                               std::chrono::milliseconds(g_request_timeout_ms.load()));
    NoteRequest(req_err);
    refused = !req_err;
    if (req_err) {
      logs::PrintlnError("Wx_MessageTemplate %s", req_err.message());
      Warning_r.T_Log +=
          "---->微信服务通讯 异常！Nats Err!尝试发送 " + std::to_string(cun_x) + " 次\n";
      Data = "微信服务通讯 异常！Nats Err!";
    } else {
      // The journal must be storable text: bytes that are not UTF-8 become U+FFFD.
      reply = platform::text::ValidUtf8(reply);
      logs::Println("Wx_MessageTemplate => : %s\n", reply);
      if (reply.find("成功") != std::string::npos) {
        Warning_r.T_Log += "->" + reply + "\n";
        models::WarningSand sand;
        sand.T_pid = Warning_r.T_pid;
        sand.T_tp = Warning_r.T_tp;
        sand.T_Ntype = 0;
        sand.T_Notice = openid;
        sand.T_Remark = NoticeText(Warning_r, openid);
        models::Add_WarningSand(sand, clock);
        result = Wx_Outcome::kSent;
        return;
      }
      Warning_r.T_Log +=
          "---->微信服务发送失败！[" + reply + "]!尝试发送 " + std::to_string(cun_x) + " 次\n";
      Data = reply;
    }
    // Also after the third try, before the failure warning.
    Wait(cun_x);
  }

  models::Warning failure;
  failure.T_tp = 1012;
  failure.T_D_name = "微信服务通讯";
  failure.T_Remark = "微信服务通讯 异常！";
  failure.T_Log = Data;
  failure.T_State = 3;
  failure.T_Ut = platform::DateTime(clock());
  models::Add_Warning(failure, clock);
  logs::PrintlnError("微信通知", "微信服务通讯 异常！");
  // Failed because the gateway is plainly gone (this call may have found it out): the journal
  // keeps the lines of the tries made and says so; the warning is delivered again later.
  if (g_down) {
    Warning_r.T_Log += kGatewayDownLine;
    result = Wx_Outcome::kNotSent;
    return;
  }
  result = refused ? Wx_Outcome::kRefused : Wx_Outcome::kFailed;
}

}  // namespace NatsServer
