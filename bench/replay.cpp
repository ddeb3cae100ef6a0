// fee-bench-replay: the round trips of one charged company, and nothing else, company after
// company on the database of ./conf/app.conf: the charge transaction, the copy refresh, per
// administrator its read, the de-duplication mark, the company-copy read, the gateway request,
// the notice insert and the binding's delivery row, then the warning with its key. The same model
// functions, pool and connections as the run; no log lines of the run's own, no summary, no worker
// hand-off. Each part is timed where it happens in that mixed order; a second set of companies gets
// the SQL statements alone, back to back. Prints key=value lines (microseconds per company) for
// bench/run.
//
// It charges the first companies of the list for --date and leaves their bills, warnings,
// notices and Redis keys behind: bench/run resets the database before each of its runs.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Nats/Nats.h"
#include "Nats/NatsServer/NatsWx.h"
#include "TimeMonitor/FeeAlert.h"
#include "WarningNotice/WarningNotice.h"
#include "lib/lib.h"
#include "models/Account/Admin.h"
#include "models/Account/Company.h"
#include "models/Company/Charge.h"
#include "models/Orm.h"
#include "models/Warning/Warning.h"
#include "models/Warning/WarningDelivery.h"
#include "models/Warning/WarningSand.h"
#include "models/Warning/WarningType.h"
#include "ops/Startup.h"
#include "platform/bus/connection.h"

namespace {

using Steady = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "fee-bench-replay: %s\n", what.c_str());
  std::fflush(nullptr);
  std::_Exit(1);
}

// Microseconds spent per part, summed over the timed companies. chain: what a company would
// take if every round trip that nothing orders after another ran at the same time (see
// Company).
struct Parts {
  double sql = 0, redis = 0, nats = 0, total = 0, chain = 0;
  int64_t sql_trips = 0, redis_trips = 0, nats_trips = 0;
};

// Adds the time fn takes to into.
template <class F>
auto Timed(double& into, F&& fn) {
  const auto t0 = Steady::now();
  auto r = fn();
  into += std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
  return r;
}

struct Usage {
  double cpu_us = 0;
  long voluntary = 0;
};
Usage Now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {us(u.ru_utime) + us(u.ru_stime), u.ru_nvcsw};
}

struct Replay {
  std::string day;
  models::AdminIdsByCompany admins;
  std::string type_name;

  // The charge and the warning of one company; with_cache_and_gateway false: its SQL statements
  // alone (the notice rows are inserted as after a delivered message).
  //
  // The chain is the longest path through what orders one round trip after another while
  // nothing stored, sent or logged changes: the charge first (only a charged company is warned,
  // with its new balance); the copy read after the copy refresh (it reads what the run just
  // wrote); per administrator the mark after the read (only a confirmed administrator is
  // marked), the copy read sent with the mark (one wait for both), the request after them (its
  // text has the company's name), the notice insert after the reply, the delivery row after it; the
  // warning insert after every notice (its journal holds the fan-out's). Administrators side by
  // side. Each round trip at the time it took here, alone.
  void Company(const models::Company& c, bool with_cache_and_gateway, Parts& p) const {
    const auto start = Steady::now();
    double tx_us = 0, refresh_us = 0, warning_us = 0, fan_out_us = 0;
    models::CompanyBill bill =
        TimeMonitor::Make_Bill(c.Id, day, 1, 1, TimeMonitor::Charge_Amount(1, 1));
    bill.CreateTime = TimeMonitor::Charge_Moment(platform::SystemNow());
    // START TRANSACTION, row lock, bill check, balance update, bill insert, the day's key,
    // COMMIT.
    const models::ChargeResult r =
        Timed(tx_us, [&] { return models::Charge_Company_Tx(c.Id, day, bill); });
    p.sql += tx_us;
    if (r.status != models::ChargeResult::Status::Charged) {
      Fail("company " + std::to_string(c.Id) + " not charged: " + r.err.message());
    }
    p.sql_trips += 7;
    if (with_cache_and_gateway) {
      if (Timed(refresh_us, [&] { return models::Redis_Company_Set(r.company); })) {
        Fail("copy refresh failed");
      }
      p.redis += refresh_us;
      ++p.redis_trips;
    }
    models::Warning w =
        TimeMonitor::Make_BalanceWarning(c.Id, r.company.T_name, r.company.T_money, r.bill_time);
    w.T_pid = c.Id;
    const models::DeliveryKey delivery{c.Id, TimeMonitor::kBalanceWarningType, r.bill_time};
    for (int64_t admin_id : admins.Of(c.Id)) {
      double read_us = 0, mark_us = 0, after_us = 0;
      auto [admin, err] = Timed(read_us, [&] { return models::Read_Admin_Byid(admin_id); });
      ++p.sql_trips;
      if (err || admin.T_pid != c.Id) Fail("administrator " + std::to_string(admin_id));
      std::string company_name = c.T_name;
      if (with_cache_and_gateway) {
        const std::string key = WarningNotice::WarningToAdmin_Key(admin.Id, w);
        // The mark and the copy read in one wait, as the fan-out sends them.
        platform::cache::GetAlong along = models::Company_Copy_Get(w.T_pid);
        if (!Timed(mark_us, [&] { return models::Redis_WarningToAdmin_Num(key, &along); })) {
          Fail("mark " + key + " already set");
        }
        const auto copy = models::Read_Company_id(w.T_pid, along);
        p.redis_trips += 2;
        if (copy.second || copy.first.Id != c.Id) Fail("company copy of " + std::to_string(c.Id));
        company_name = copy.first.T_name;
      }
      const std::string json = WarningNotice::Wx_d_struct_Json(
          WarningNotice::Wx_d_struct_Of(w, company_name, type_name));
      for (const WarningNotice::Wx_binding& b : WarningNotice::Wx_bindings(admin.T_wx)) {
        if (b.kind != WarningNotice::Wx_binding::kSend) continue;
        if (with_cache_and_gateway) {
          struct NatsServer::Wx_MessageTemplate m;
          m.Openid = b.openid;
          m.Templateid = std::string(WarningNotice::Wx_Templateid);
          m.Parameter = "index?wid=" + std::to_string(w.T_id);
          m.Reqdata = json;
          const auto [payload, merr] = NatsServer::Marshal(m);
          if (merr) Fail("marshal");
          double request_us = 0;
          const auto [reply, rerr] = Timed(request_us, [&] {
            return platform::bus::Request(lib::Nats().get(), "Wx_MessageTemplate", payload,
                                          std::chrono::seconds(3));
          });
          p.nats += request_us;
          after_us += request_us;
          ++p.nats_trips;
          if (rerr || reply.find("成功") == std::string::npos) Fail("gateway: " + rerr.message());
        }
        models::WarningSand sand;
        sand.T_pid = w.T_pid;
        sand.T_tp = w.T_tp;
        sand.T_Ntype = 0;
        sand.T_Notice = b.openid;
        // The notice text's shape: the warning's fields, one per line.
        sand.T_Remark = "WID：0\n类型：" + type_name + "\nSN：" + w.T_sn + "\n主机：" + w.T_D_name +
                        "\n设备：" + w.T_DS_name + "\n备注：" + w.T_Remark +
                        "\n通知方式：短信通知\n通知对象：" + b.openid;
        double notice_us = 0;
        if (!Timed(notice_us, [&] { return models::Add_WarningSand(sand); })) {
          Fail("notice insert");
        }
        p.sql += notice_us;
        after_us += notice_us;
        ++p.sql_trips;
        // The binding's outcome, recorded after the notice as the fan-out records it.
        double delivery_us = 0;
        if (Timed(delivery_us, [&] {
              return models::Put_Delivery(delivery, admin.Id, b.openid,
                                          models::Delivery::kDelivered, platform::SystemNow);
            })) {
          Fail("delivery row");
        }
        p.sql += delivery_us;
        after_us += delivery_us;
        ++p.sql_trips;
      }
      p.sql += read_us;
      p.redis += mark_us;
      fan_out_us = std::max(fan_out_us, std::max(refresh_us, read_us) + mark_us + after_us);
    }
    if (Timed(warning_us, [&] { return models::Store_Warning_Once(w); }).second) {
      Fail("warning insert");
    }
    p.sql += warning_us;
    p.sql_trips += 4;  // START TRANSACTION, the warning, its key, COMMIT
    p.chain += tx_us + fan_out_us + warning_us;
    p.total += std::chrono::duration<double, std::micro>(Steady::now() - start).count();
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string day;
  int64_t per_kind = 500, warm = 20, block = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--date") {
      day = v;
    } else if (k == "--companies") {
      per_kind = std::atoll(v.c_str());
    } else {
      day.clear();
      break;
    }
  }
  if (day.size() != 10 || per_kind < 1 || argc % 2 != 1) {
    std::fputs("usage: fee-bench-replay --date YYYY-MM-DD [--companies K]\n", stderr);
    return 2;
  }
  // The service's start-up: configuration, logs, Redis handles, pool, NATS, warning types.
  if (const platform::Error err = ops::Start_Records(argv[0], 1)) Fail(err.message());
  if (const platform::sql::SqlError err = models::Orm_Register()) Fail(err.message());
  Nats::NatsInit([](std::chrono::milliseconds) {}, 1);
  models::WarningType_Reload();

  Replay replay;
  replay.day = day;
  replay.type_name =
      models::WarningType_Name(TimeMonitor::kBalanceWarningType).value_or("未知报警");
  auto [admins, aerr] = models::Read_Admin_Active_All();
  if (aerr) Fail("administrators: " + aerr.message());
  replay.admins = std::move(admins);
  auto [companies, cerr] = models::Read_Company_Page(0, warm + 2 * per_kind);
  if (cerr) Fail("companies: " + cerr.message());
  if (static_cast<int64_t>(companies.size()) < warm + 2) Fail("too few companies");
  per_kind = std::min<int64_t>(per_kind, (static_cast<int64_t>(companies.size()) - warm) / 2);

  // Warm-up: the pool's connections dialled, every statement prepared once.
  Parts ignored;
  for (int64_t i = 0; i < warm; ++i) replay.Company(companies[i], true, ignored);

  // Blocks of each kind in turn, so that the machine's load falls on both alike.
  Parts mixed, sql_only;
  Usage in_mixed;
  size_t next = warm;
  for (int64_t done = 0; done < per_kind; done += block) {
    const int64_t n = std::min(block, per_kind - done);
    const Usage u0 = Now();
    for (int64_t i = 0; i < n; ++i) replay.Company(companies[next++], true, mixed);
    const Usage u1 = Now();
    in_mixed.cpu_us += u1.cpu_us - u0.cpu_us;
    in_mixed.voluntary += u1.voluntary - u0.voluntary;
    for (int64_t i = 0; i < n; ++i) replay.Company(companies[next++], false, sql_only);
  }

  // START TRANSACTION and COMMIT around nothing, at the charge's level: what the one round trip
  // the floor does not count (START TRANSACTION) costs, twice over.
  constexpr int kEmpty = 500;
  double empty_us = 0;
  for (int i = 0; i < kEmpty; ++i) {
    const platform::sql::SqlError err = Timed(empty_us, [] {
      return models::DB().Transaction([](platform::sql::Tx&) { return platform::sql::SqlError(); },
                                      platform::sql::Isolation::kReadCommitted);
    });
    if (err) Fail("empty transaction: " + err.message());
  }

  const double k = static_cast<double>(per_kind);
  std::printf(
      "companies=%lld\nsql_trips=%.2f\nredis_trips=%.2f\nnats_trips=%.2f\n"
      "total_us=%.1f\nsql_us=%.1f\nredis_us=%.1f\nnats_us=%.1f\nbetween_us=%.1f\n"
      "cpu_us=%.1f\nvoluntary_switches=%.2f\nsql_alone_us=%.1f\nsql_alone_trips=%.2f\n"
      "empty_tx_us=%.1f\nchain_us=%.1f\n",
      static_cast<long long>(per_kind), mixed.sql_trips / k, mixed.redis_trips / k,
      mixed.nats_trips / k, mixed.total / k, mixed.sql / k, mixed.redis / k, mixed.nats / k,
      (mixed.total - mixed.sql - mixed.redis - mixed.nats) / k, in_mixed.cpu_us / k,
      in_mixed.voluntary / k, sql_only.total / k, sql_only.sql_trips / k, empty_us / kEmpty,
      mixed.chain / k);
  std::fflush(nullptr);
  // The NATS client and the warning-type reload are never stopped; leave at once.
  std::_Exit(0);
}
