#include "Nats/NatsServer/NatsWx.h"

#include <chrono>
#include <exception>
#include <msgpack.hpp>
#include <mutex>
#include <string>

#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "platform/bus/connection.h"

namespace NatsServer {

namespace {

constexpr std::chrono::milliseconds kRequestTimeout{3000};
constexpr int kTries = 3;

// Written by tests before any call; guarded anyway so a late change cannot tear the function.
std::mutex g_waiter_mu;
platform::Sleeper g_waiter;  // guarded by g_waiter_mu

void Wait(int seconds) {
  platform::Sleeper waiter;
  {
    std::lock_guard<std::mutex> lock(g_waiter_mu);
    waiter = g_waiter;
  }
  const std::chrono::milliseconds d = std::chrono::seconds(seconds);
  if (waiter) {
    waiter(d);
  } else {
    platform::SystemSleep(d);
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
  std::lock_guard<std::mutex> lock(g_waiter_mu);
  g_waiter = std::move(waiter);
}

void Wx_MessageTemplate(models::Warning& Warning_r, const std::string& openid,
                        const std::string& templateid, const std::string& reqdata) {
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
  for (int cun_x = 1; cun_x <= kTries; ++cun_x) {
    // Read at every try: the connection may appear while this call is retrying.
    const std::shared_ptr<platform::bus::Connection> nats = lib::Nats();
    auto [reply, req_err] =
        platform::bus::Request(nats.get(), "Wx_MessageTemplate", payload, kRequestTimeout);
    if (req_err) {
      logs::PrintlnError("Wx_MessageTemplate %s", req_err.message());
      Warning_r.T_Log +=
          "---->微信服务通讯 异常！Nats Err!尝试发送 " + std::to_string(cun_x) + " 次\n";
      Data = "微信服务通讯 异常！Nats Err!";
    } else {
      logs::Println("Wx_MessageTemplate => : %s\n", reply);
      if (reply.find("成功") != std::string::npos) {
        Warning_r.T_Log += "->" + reply + "\n";
        models::WarningSand sand;
        sand.T_pid = Warning_r.T_pid;
        sand.T_tp = Warning_r.T_tp;
        sand.T_Ntype = 0;
        sand.T_Notice = openid;
        sand.T_Remark = NoticeText(Warning_r, openid);
        models::Add_WarningSand(sand);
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
  failure.T_Ut = platform::DateTime::Now();
  models::Add_Warning(failure);
  logs::PrintlnError("微信通知", "微信服务通讯 异常！");
}

}  // namespace NatsServer
