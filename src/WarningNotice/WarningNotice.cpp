#include "WarningNotice/WarningNotice.h"

#include <algorithm>

#include "Nats/NatsServer/NatsWx.h"
#include "lib/lib.h"
#include "logs/LogPrintln.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Warning/JournalLines.h"
#include "models/Warning/WarningType.h"
#include "platform/orm/orm.h"
#include "platform/text/json.h"
#include "platform/text/split.h"

namespace WarningNotice {

using platform::text::Split;

namespace {

void AppendMember(std::string& out, std::string_view key, const Wx_struct& v) {
  out.push_back('"');
  out.append(key);
  out.append("\":{\"value\":");
  platform::text::AppendJsonString(out, v.Value);
  out.push_back('}');
}

}  // namespace

std::string Wx_d_struct_Json(const Wx_d_struct& d) {
  std::string out = "{";
  AppendMember(out, "thing22", d.Corporate);
  out.push_back(',');
  AppendMember(out, "thing38", d.Type);
  out.push_back(',');
  AppendMember(out, "thing2", d.Name);
  out.push_back(',');
  AppendMember(out, "time4", d.Time);
  out.push_back(',');
  AppendMember(out, "thing5", d.Remark);
  out.push_back('}');
  return out;
}

Wx_d_struct Wx_d_struct_Of(const models::Warning& w, std::string_view company_name,
                           std::string_view type_name) {
  Wx_d_struct d;
  d.Corporate.Value = lib::Limit_len(company_name, 10);
  d.Type.Value = std::string(type_name);
  d.Name.Value = lib::Limit_len(w.T_D_name, 20);
  d.Time.Value = w.T_Ut.LocalText();
  d.Remark.Value = lib::Limit_len(w.T_Remark, 20);
  return d;
}

std::string WarningToAdmin_Key(int64_t admin_id, const models::Warning& w) {
  return "A" + std::to_string(admin_id) + "|" + w.T_sn + "|" + std::to_string(w.T_tp);
}

std::vector<Wx_binding> Wx_bindings(std::string_view T_wx) {
  std::vector<Wx_binding> out;
  for (std::string_view item : Split(T_wx, '|')) {
    std::vector<std::string_view> parts = Split(item, '/');
    Wx_binding b{std::string(item), Wx_binding::kBadParts, ""};
    if (parts.size() == 2) {
      if (parts[0].empty()) {
        b.kind = Wx_binding::kEmptyOpenid;
      } else {
        b.kind = Wx_binding::kSend;
        b.openid = std::string(parts[0]);
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

namespace {

// What one send's outcome is recorded as, and the count it adds to.
struct OutcomeRule {
  NatsServer::Wx_Outcome outcome;
  models::Delivery delivery;
  int64_t NoticeCounts::*count;
};
constexpr OutcomeRule kOutcomeRules[] = {
    {NatsServer::Wx_Outcome::kSent, models::Delivery::kDelivered, &NoticeCounts::sent},
    {NatsServer::Wx_Outcome::kRefused, models::Delivery::kRefused, &NoticeCounts::refused},
    {NatsServer::Wx_Outcome::kFailed, models::Delivery::kNotDelivered, &NoticeCounts::failed},
    {NatsServer::Wx_Outcome::kNotSent, models::Delivery::kNotDelivered, &NoticeCounts::not_sent},
};

const OutcomeRule& RuleOf(NatsServer::Wx_Outcome o) {
  for (const OutcomeRule& r : kOutcomeRules) {
    if (r.outcome == o) return r;
  }
  return kOutcomeRules[2];  // unknown: as a send nobody answered, tried again later
}

bool Final(models::Delivery d) { return d != models::Delivery::kNotDelivered; }

// The administrators a plan that is not for all still has to reach, highest id first as the
// list gives them.
std::vector<int64_t> PendingAdmins(const DeliveryPlan& plan) {
  std::vector<int64_t> ids;
  for (auto it = plan.known.rbegin(); it != plan.known.rend(); ++it) {
    const int64_t id = it->first.first;
    if (id == models::kWholeFanOut || Final(it->second)) continue;
    if (ids.empty() || ids.back() != id) ids.push_back(id);
  }
  return ids;
}

// Drops the plan's not-delivered rows of one administrator that this pass did not write again
// (its binding is gone, or the administrator is), and its administrator row.
void DropStale(DeliveryPlan& plan, int64_t admin_id, const std::vector<std::string>& written) {
  if (!plan.drop) return;
  for (auto it = plan.known.lower_bound({admin_id, ""});
       it != plan.known.end() && it->first.first == admin_id; ++it) {
    if (Final(it->second)) continue;
    const std::string& openid = it->first.second;
    if (std::find(written.begin(), written.end(), openid) == written.end()) {
      plan.drop(admin_id, openid);
    }
  }
}

}  // namespace

void WarningToUser(models::Warning& Warning_r, int64_t T_pid, const AdminIdSource& admins,
                   NoticeCounts* counts, bool resend, const platform::Clock& clock,
                   DeliveryPlan* plan) {
  NoticeCounts ignored;
  NoticeCounts& n = counts ? *counts : ignored;
  // Built once for the process, not once per binding.
  static const std::string kTemplateid(Wx_Templateid);
  logs::Println("==>WarningToUserId  ", "Msid", Warning_r.T_Msid, "  T_pid:", T_pid);
  Warning_r.T_pid = T_pid;

  std::vector<int64_t> T_Admin_list;
  if (plan && !plan->all) {
    T_Admin_list = PendingAdmins(*plan);
  } else if (admins) {
    T_Admin_list = admins(T_pid);
  } else {
    for (const models::Admin& a : models::Read_Admin_Tpid_List(T_pid)) {
      T_Admin_list.push_back(a.Id);
    }
  }
  if (T_Admin_list.empty()) {
    Warning_r.T_Log += models::kNobodyToNotifyLine;
    return;
  }

  Warning_r.T_Log += "通知 用户ID列表 -> [";
  for (int64_t id : T_Admin_list) Warning_r.T_Log += std::to_string(id) + "|";
  Warning_r.T_Log += "]\n";

  for (int64_t T_Admin_id : T_Admin_list) {
    logs::Println("==> WarningToAdminId  T_Admin_id:", T_Admin_id);
    auto [admin, err] = models::Read_Admin_Byid(T_Admin_id);
    // A database error is no answer about the administrator: it is still to be told.
    const bool unreadable = err && !err.Is(platform::ErrorCode::kNotFound);
    // The list may be older than this read (a run's snapshot): an administrator moved to another
    // company meanwhile is no longer this company's, as one deactivated is not.
    if (!err && admin.T_pid != T_pid) {
      err = platform::Error("T_pid " + std::to_string(admin.T_pid) + " is not company " +
                            std::to_string(T_pid));
    }
    if (err) {
      logs::Println("==> WarningToAdminId  没找到 T_Admin_id:", err);
      Warning_r.T_Log += "没找到 T_Admin_id:-> " + std::to_string(T_Admin_id) + "\n";
      if (plan && unreadable) {
        ++n.unreadable;
        if (plan->put) plan->put(T_Admin_id, "", models::Delivery::kNotDelivered);
      } else if (plan) {
        DropStale(*plan, T_Admin_id, {});  // gone: nobody left to tell there
      }
      continue;
    }
    // Read now: its bindings get rows of their own below.
    std::vector<std::string> written;
    const bool whole_admin = !plan || plan->all || plan->known.count({T_Admin_id, ""}) != 0;
    Warning_r.T_Log += "通知-> [" + std::to_string(admin.Id) + "|" + admin.T_name + "]\n";

    // The company copy is read along with the mark, in one wait; a de-duplicated notice
    // leaves its answer unused.
    platform::cache::GetAlong copy = models::Company_Copy_Get(Warning_r.T_pid);
    if (!models::Redis_WarningToAdmin_Num(WarningToAdmin_Key(admin.Id, Warning_r), &copy) &&
        !resend) {
      ++n.deduplicated;
      Warning_r.T_Log += "-> " + admin.T_name + "[" + std::to_string(admin.Id) + "]" +
                         "相同报警(30分钟内),跳过该用户通知\n";
      if (plan) DropStale(*plan, T_Admin_id, {});
      continue;
    }

    models::Company company = models::Read_Company_id(Warning_r.T_pid, copy).first;
    const std::string company_name = company.Id == 0 ? "冷链系统" : company.T_name;

    // Three bytes or fewer cannot hold a binding.
    if (admin.T_wx.size() <= 3) {
      if (plan) DropStale(*plan, T_Admin_id, {});
      continue;
    }

    const std::string type_name = models::WarningType_Name(Warning_r.T_tp).value_or("未知报警");
    const std::string json = Wx_d_struct_Json(Wx_d_struct_Of(Warning_r, company_name, type_name));
    logs::Println("==> WarningToAdminId  通知内容：", json);

    for (const Wx_binding& b : Wx_bindings(admin.T_wx)) {
      switch (b.kind) {
        case Wx_binding::kSend: {
          if (plan) {
            const auto known = plan->known.find({admin.Id, b.openid});
            const bool seen = known != plan->known.end();
            // Delivered or refused: never again. Not listed in a partial plan: not this one's.
            if ((seen && Final(known->second)) || (!seen && !whole_admin)) {
              written.push_back(b.openid);
              break;
            }
          }
          NatsServer::Wx_Outcome outcome;
          NatsServer::Wx_MessageTemplate(Warning_r, b.openid, kTemplateid, json, &outcome, clock);
          const OutcomeRule& rule = RuleOf(outcome);
          ++(n.*rule.count);
          if (plan) {
            if (plan->put) plan->put(admin.Id, b.openid, rule.delivery);
            written.push_back(b.openid);
          }
          break;
        }
        case Wx_binding::kEmptyOpenid:
          logs::Println("==> WarningToAdminId   推送 T_Notice_wx:", b.item, " len(v_b_l[0]) == 0");
          break;
        case Wx_binding::kBadParts:
          logs::Println("==> WarningToAdminId  推送 T_Notice_wx:", b.item, " len(v_b_l) != 2");
          break;
      }
    }
    if (plan) DropStale(*plan, T_Admin_id, written);
  }

  if (Warning_r.Id > 0) models::Update_Warning(Warning_r, {"T_Log"}, clock);
}

}  // namespace WarningNotice
