// The charge's rules without servers: amounts, balance, bill text, summary, days and pauses.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "TimeMonitor/DailyRun.h"
#include "TimeMonitor/FeeAlert.h"
#include "platform/cron/cron.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/test_env.h"

namespace TimeMonitor {
namespace {

using testsupport::LocalTime;
using testsupport::ScopedTz;

// Checks the rules of the daily charge with plain values: amounts, balance and remark, bill and
// summary text, the day charged, the job's hour and the pauses before another try. Where a rule
// needs a clock, a sleep or a count of records, the test passes in a lambda, so nobody waits for
// the real pauses. Amounts are floats and must match to the last bit, so many expectations compare
// through Bits, which copies the bytes with memcpy because reading a float through an integer
// pointer is undefined. Tests that depend on the local day set the time zone first.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

TEST(ChargeConstants, AreTheNearestSinglePrecisionValues) {
  // The nearest float to 0.1 lies slightly above it, hence the final D; 10 is held exactly, so
  // comparing a balance with the threshold brings in no rounding of its own.
  EXPECT_EQ(Bits(kLogUnit), 0x3DCCCCCDu);
  EXPECT_EQ(Bits(kBalanceThreshold), 0x41200000u);
}

TEST(NoticeKinds, WeChatIsFreeSmsAndPhoneArePaidAtTheNearestSinglePrecisionPrices) {
  // The two prices are the bit patterns of 0.12f and 0.15f, the factors that the step-by-step
  // charge test below multiplies by.
  const struct {
    const char* name;
    bool paid;
    uint32_t price;
    const char* log_label;
    const char* bill_label;
  } want[] = {
      {"wx", false, 0, "微信条数:", ""},
      {"sms", true, 0x3DF5C28Fu, "短信条数:", "短信条数:"},
      {"phone", true, 0x3E19999Au, "电话条数:", "电话条数:"},
  };
  // Stops the test on unequal sizes, because the loop indexes both arrays with the same i.
  ASSERT_EQ(std::size(models::kNoticeKinds), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const models::NoticeKind& k = models::kNoticeKinds[i];
    SCOPED_TRACE(k.name);
    // A kind's type is also its position in the table; the log test below relies on this when it
    // uses the type as an index.
    EXPECT_EQ(k.type, static_cast<int64_t>(i));
    EXPECT_STREQ(k.name, want[i].name);
    EXPECT_EQ(k.paid, want[i].paid);
    EXPECT_EQ(Bits(k.price), want[i].price);
    EXPECT_STREQ(k.log_label, want[i].log_label);
    EXPECT_STREQ(k.bill_label, want[i].bill_label);
  }
}

// Counts with n records of kind k alone.
DayCounts Only(const models::NoticeKind& k, int64_t n) {
  DayCounts c;
  // k.count is a pointer to a member of DayCounts, so this sets the one counter that belongs to
  // the kind. The member access binds before ".*", so no parentheses are needed.
  c.*k.count = n;
  return c;
}

// Every reader of the table, each kind alone: a paid kind is charged at its price, shows in the
// bill text and is counted in its line; a free one is in its line only.
TEST(NoticeKinds, EveryPaidKindIsChargedBilledAndCountedAndAFreeOneOnlyCounted) {
  const ChargeDay day = Charge_Day(LocalTime(2024, 3, 4, 12, 0, 0));
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(Bits(Charge_Amount(Only(k, 1))), Bits(k.paid ? k.price : 0.0f));
    const std::string bill = Bill_Text(day.date_text, Only(k, 7));
    if (k.paid) {
      EXPECT_NE(bill.find(std::string(k.bill_label) + "7条"), std::string::npos) << bill;
    } else {
      // A free kind leaves no trace in the bill: seven records of it give the same text as none at
      // all.
      EXPECT_EQ(bill, Bill_Text(day.date_text, DayCounts{})) << bill;
    }
  }
  // The run asks for every kind in turn, each count followed by its line.
  std::vector<int64_t> asked;
  testsupport::LogCapture log;
  models::Company company;
  company.Id = 41;
  company.T_name = "计数";
  // The counting lambda notes the type asked for and, through the comma operator, returns 0. With
  // no records of any kind the outcome is NoCharge. The log capture has to exist before this call
  // to see its lines.
  const CompanyOutcome out = Charge_One(
      company, day, [&](int64_t, int64_t type) { return asked.push_back(type), 0; },
      platform::SystemNow, /*dry_run=*/true);
  EXPECT_EQ(out.kind, CompanyOutcome::Kind::NoCharge);
  std::vector<std::string> lines = {"I ======= [41 计数]"};
  for (const models::NoticeKind& k : models::kNoticeKinds) {
    EXPECT_EQ(asked.at(static_cast<size_t>(k.type)), k.type);
    lines.push_back("I " + std::string(k.log_label) + " [0  金额： 0]");
  }
  EXPECT_EQ(asked.size(), std::size(models::kNoticeKinds));
  // Compares the whole log, so an additional line, a missing one or a changed order fails as well
  // as a wrong text.
  EXPECT_EQ(log.Lines(), lines);
}

struct ChargeCase {
  int64_t sms, phone;
  float charge;
};

TEST(ChargeAmount, IsComputedInSinglePrecisionSmsFirst) {
  // The expected values are the floats the arithmetic really gives: three times 0.12f is
  // 0.35999998f, one step below 0.36f. A change that rounds to cents or computes in double would
  // show here.
  const ChargeCase cases[] = {
      {0, 0, 0.0f},
      {1, 0, 0.12f},
      {1, 1, 0.27f},
      {3, 0, 0.35999998f},
      {10, 5, 1.9499999f},
      // A fused multiply-add of 0.15 * p onto the SMS part would give 2.0700002.
      {1, 13, 2.07f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sms) + " sms, " + std::to_string(c.phone) + " phone");
    EXPECT_EQ(Bits(Charge_Amount(c.sms, c.phone)), Bits(c.charge));
  }
  // Three SMS records cost less than a two-decimal 0.36: nothing is rounded to cents.
  EXPECT_LT(Charge_Amount(3, 0), 0.36f);
  // The steps one by one: a = s * 0.12, a = a + 0 (WeChat), b = 0.15 * p, charge = a + b.
  for (int64_t sms = 0; sms <= 600; ++sms) {
    for (int64_t phone = 0; phone <= 600; ++phone) {
      // volatile makes each step a stored float, so the compiler cannot fuse the multiplication
      // with the addition or carry more precision between steps. The reference is thus rounded
      // after each operation, as Charge_Amount must be.
      volatile float a = static_cast<float>(sms) * 0.12f;
      a = a + 0.0f;
      volatile const float b = 0.15f * static_cast<float>(phone);
      volatile const float charge = a + b;
      // WeChat gets a count of its own, sms + phone, to show that it adds nothing to the charge.
      ASSERT_EQ(Bits(Charge_Amount(DayCounts{.wx = sms + phone, .sms = sms, .phone = phone})),
                Bits(charge))
          << sms << " sms, " << phone << " phone";
    }
  }
}

TEST(LogAmount, IsCountTimesPointOneInSinglePrecision) {
  EXPECT_EQ(Bits(Log_Amount(0)), Bits(0.0f));
  EXPECT_EQ(Bits(Log_Amount(3)), Bits(0.3f));
  // 0.1 per record also for phone calls, never the price.
  for (const models::NoticeKind& k : models::kNoticeKinds) EXPECT_NE(Log_Amount(1), k.price);
}

struct BalanceCase {
  float balance;
  int64_t sms, phone;
  float after;
  const char* remark;
};

TEST(BalanceRule, NewBalanceAndRemark) {
  // The edges of the remark: exactly 10 gets none, so the threshold itself is still enough. At 0
  // or below the remark states the balance. 0.36 minus three SMS leaves 2.9802322e-08, not 0,
  // because the charge is 0.35999998; that is above zero, so the remark is the one for less than
  // 10.
  const BalanceCase cases[] = {
      {12.0f, 1, 1, 11.73f, ""},
      {10.2f, 1, 1, 9.929999f, "您当前余额不足10元,请及时充值"},
      {0.12f, 1, 0, 0.0f, "您当前余额0.00元,请及时充值"},
      {0.1f, 1, 0, -0.019999996f, "您当前余额-0.02元,请及时充值"},
      {0.36f, 3, 0, 2.9802322e-08f, "您当前余额不足10元,请及时充值"},
      {10.0f, 0, 0, 10.0f, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.balance));
    const float after = New_Balance(c.balance, Charge_Amount(c.sms, c.phone));
    EXPECT_EQ(Bits(after), Bits(c.after));
    EXPECT_EQ(Balance_Remark(after), c.remark);
  }
}

TEST(BillText, DateThenCountsWithFullWidthAndAsciiCommas) {
  EXPECT_EQ(Bill_Text("2024-03-04", 3, 0), "2024-03-04通知计费(天)，短信条数:3条,电话条数:0条");
  EXPECT_EQ(Bill_Text("2024-12-31", 10, 25), "2024-12-31通知计费(天)，短信条数:10条,电话条数:25条");
}

TEST(MakeBill, CarriesProjectTypeAndChargeButNoBalance) {
  const models::CompanyBill b = Make_Bill(7, "2024-03-04", 1, 1, Charge_Amount(1, 1));
  EXPECT_EQ(b.Id, 0);
  EXPECT_EQ(b.T_pid, 7);
  EXPECT_EQ(b.T_type, "扣费");
  EXPECT_EQ(b.T_project, "通知计费(天)");
  EXPECT_EQ(b.T_bill, Bill_Text("2024-03-04", 1, 1));
  // The bill keeps the charge as the unrounded float; cents appear only where Money_Cents is
  // applied.
  EXPECT_EQ(Bits(b.T_charging), Bits(0.27f));
  EXPECT_TRUE(b.CreateTime.IsZero());
}

TEST(MakeBalanceWarning, FieldsOfTheBalanceWarning) {
  // The time is passed in rather than read from the clock, so T_Ut can be compared exactly.
  const platform::DateTime now(std::chrono::system_clock::from_time_t(1709226000));
  const models::Warning w = Make_BalanceWarning(9, "冷库一号", 9.929999f, now);
  EXPECT_EQ(w.Id, 0);
  EXPECT_EQ(w.T_pid, 9);
  EXPECT_EQ(w.T_tp, 1002);
  EXPECT_EQ(w.T_D_name, "冷库一号");
  EXPECT_EQ(w.T_DS_name, "冷库一号");
  EXPECT_EQ(w.T_Remark, "您当前余额不足10元,请及时充值");
  EXPECT_EQ(w.T_Ut, now);
  EXPECT_EQ(w.T_State, 1);
  EXPECT_TRUE(w.T_sn.empty());
  EXPECT_EQ(w.T_id, 0);
  EXPECT_TRUE(w.T_fUt.IsZero());
  EXPECT_TRUE(w.T_Text.empty());
  EXPECT_TRUE(w.T_Log.empty());
  EXPECT_EQ(w.T_Msid, 0);
}

struct DayCase {
  int y, mo, d;  // the run's local date at 01:00:00
  const char* date_text;
  const char* table;
};

TEST(Money, ChargesAndTotalsAsCentsWithTwoDecimals) {
  // Amounts a little off a whole cent go to the nearest one, with the sign kept: 0.35999998 gives
  // 36 and -0.019999996 gives -2. Near 131072 floats are 1/128 apart, so 131071.79f is really
  // 131071.7890625, which still rounds to 13107179 cents.
  const struct {
    float amount;
    int64_t cents;
    const char* text;
  } cases[] = {
      {0.35999998f, 36, "0.36"}, {0.27f, 27, "0.27"},          {1.9499999f, 195, "1.95"},
      {0.0f, 0, "0.00"},         {-0.019999996f, -2, "-0.02"}, {131071.79f, 13107179, "131071.79"},
      {0.05f, 5, "0.05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeMonitor::Money_Cents(c.amount), c.cents) << c.text;
    EXPECT_EQ(TimeMonitor::Money_Text(c.cents), c.text);
  }
  // The float sum prints 15.930001; as money it is 59 times 27 cents.
  float sum = 0;
  // Each charge is turned into cents before it is added, so the total is a sum of integers and
  // gathers no error: 59 * 27 = 1593.
  int64_t cents = 0;
  for (int i = 0; i < 59; ++i) {
    sum += 0.27f;
    cents += TimeMonitor::Money_Cents(0.27f);
  }
  EXPECT_NE(sum, 15.93f);
  EXPECT_EQ(TimeMonitor::Money_Text(cents), "15.93");
}

TEST(RunSummary, OkOnlyWhenListedCountedNoFailureAndEveryWarningSent) {
  TimeMonitor::RunSummary s;
  EXPECT_TRUE(s.ok());
  // Applies one change to a fresh summary, so each expectation shows the effect of that field
  // alone.
  auto with = [](auto change) {
    TimeMonitor::RunSummary t;
    change(t);
    return t.ok();
  };
  EXPECT_FALSE(with([](auto& t) { t.list_failed = true; }));
  EXPECT_FALSE(with([](auto& t) { t.counting_failed = true; }));
  EXPECT_FALSE(with([](auto& t) { t.failed = 1; }));
  EXPECT_FALSE(with([](auto& t) { t.warnings_not_sent = 1; }));
  // Companies already charged for the day are no failure, so running a day again can still end ok.
  EXPECT_TRUE(with([](auto& t) { t.already_charged = 3; }));
}

// Every count set to its own value, so a name paired with the wrong count shows.
TEST(RunSummary, RecordNamesEveryCountInItsPlace) {
  // Fixes the zone, because the expected record shows the start and end times with a Z.
  ScopedTz zone("UTC");
  RunSummary s;
  s.day.date_text = "2024-03-04";
  s.dry_run = true;
  s.listed = 1, s.charged = 2, s.already_charged = 3, s.nothing_to_charge = 4, s.failed = 5;
  s.counting_failed = true;
  // The quotes come out escaped and the line break as a space, so the record stays on one line.
  s.counting_error = "lost \"x\"\nagain";
  s.warnings_sent = 6, s.warnings_not_sent = 7, s.warnings_recovered = 8;
  s.notices = {
      .sent = 9, .refused = 10, .failed = 11, .deduplicated = 12, .not_sent = 13, .unreadable = 16};
  s.retries = 14;
  s.total_cents = 1593;
  // Differs on purpose from end minus start, which is 2 s: the record must show this field and not
  // work the duration out again.
  s.duration = std::chrono::milliseconds(2050);
  s.start_time = platform::TimePoint(std::chrono::seconds(1709600400));
  s.end_time = s.start_time + std::chrono::seconds(2);
  EXPECT_EQ(Summary_Text(s),
            "day 2024-03-04 dry_run yes listed 1 charged 2 already_charged 3 nothing_to_charge 4 "
            "failed 5 list_failed no counting_failed yes warnings_sent 6 warnings_not_sent 7 "
            "warnings_recovered 8 notices_sent 9 notices_refused 10 notices_failed 11 "
            "notices_deduplicated 12 notices_not_sent 13 notices_unreadable 16 retries 14 "
            "total 15.93 duration 2.050s "
            "start 2024-03-05T01:00:00Z end 2024-03-05T01:00:02Z counting_error "
            "\"lost \\\"x\\\" again\"");
}

TEST(ChargeDay, YesterdayInTheLocalZone) {
  // The table's month is that of the day charged, not of the run: a run on 2024-03-01 charges
  // 2024-02-29 and reads warning_sand_202402. The other rows cover a plain day and the change of
  // year.
  const DayCase cases[] = {
      {2024, 3, 5, "2024-03-04", "warning_sand_202403"},
      {2024, 3, 1, "2024-02-29", "warning_sand_202402"},
      {2025, 1, 1, "2024-12-31", "warning_sand_202412"},
  };
  for (const char* tz : {"Asia/Shanghai", "UTC"}) {
    // Has to come before LocalTime and Charge_Day, which both work in the zone set at that moment.
    ScopedTz zone(tz);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.date_text);
      const ChargeDay day = Charge_Day(Reference_Time(LocalTime(c.y, c.mo, c.d, 1, 0, 0)));
      EXPECT_EQ(day.date_text, c.date_text);
      EXPECT_EQ(day.table_name, c.table);
      EXPECT_EQ(day.window_start, std::string(c.date_text) + " 00:00:00");
      EXPECT_EQ(day.window_end, std::string(c.date_text) + " 23:59:59");
    }
  }
}

TEST(ChargeDay, ReferenceIsTwentyFourHoursOfElapsedTime) {
  ScopedTz zone("Asia/Shanghai");
  const platform::TimePoint now = LocalTime(2024, 3, 1, 0, 30, 0);
  EXPECT_EQ(now - Reference_Time(now), std::chrono::hours(24));
  EXPECT_EQ(Charge_Day(Reference_Time(now)).date_text, "2024-02-29");
}

TEST(ParseDay, AcceptsOnlyRealCalendarDates) {
  ScopedTz zone("Asia/Shanghai");
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2024-02-29", true},
      {"2024-12-31", true},
      {"2023-02-29", false},
      {"2024-13-01", false},
      {"2024-00-10", false},
      {"2024-3-01", false},
      {"2024-03-01x", false},
      {"", false},
      {"abcd-ef-gh", false},
      {"2024/03/01", false},
      // Beyond the system clock's reach (about 1677..2262) a day would wrap to another.
      {"1000-01-01", false},
      {"2999-01-01", false},
      {"1700-01-01", true},
      {"2261-12-31", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto t = Parse_Day(c.text);
    ASSERT_EQ(t.has_value(), c.ok);
    if (t) {
      // The way back: the parsed time must fall on the same local day, which a time wrapped by
      // overflow would not.
      EXPECT_EQ(Charge_Day(*t).date_text, c.text);
    }
  }
}

// The registered job fires at the next 01:00:00 local time and the set-up says so on stdout.
TEST(FeeAlertRegister, FiresAtOneInTheMorningAndReportsSuccess) {
  ScopedTz zone("Asia/Shanghai");
  // Started at 00:59:59.3 the job is due at 01:00:00 the same day. Started at exactly 01:00:00 it
  // is due a day later, because the next run lies strictly after the start.
  const struct {
    platform::TimePoint start, first_run;
  } cases[] = {
      {LocalTime(2024, 3, 5, 0, 59, 59) + std::chrono::milliseconds(300),
       LocalTime(2024, 3, 5, 1, 0, 0)},
      {LocalTime(2024, 3, 5, 1, 0, 0), LocalTime(2024, 3, 6, 1, 0, 0)},
  };
  for (const auto& c : cases) {
    // The test's own clock, kept as a tick count. It is atomic, as are the two values below,
    // because the scheduler works while this thread polls.
    std::atomic<int64_t> now{c.start.time_since_epoch().count()};
    std::atomic<int64_t> launched_at{0};
    std::atomic<int> jobs{0};
    platform::cron::SchedulerOptions options;
    options.clock = [&] { return platform::TimePoint(platform::TimePoint::duration(now.load())); };
    // Until the first launch a sleep only moves the clock forward, so hours pass at once. After it
    // the clock stands still, so no further run falls due, and a real sleep of 1 ms keeps the
    // scheduler from spinning.
    options.sleeper = [&](std::chrono::milliseconds d) {
      if (launched_at.load() == 0) {
        now += std::chrono::duration_cast<platform::TimePoint::duration>(d).count();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    options.launcher = [&](const std::function<void()>& job) {
      // Keeps the time of the first launch only, which is the one compared with first_run.
      if (launched_at.load() == 0) launched_at = now.load();
      job();
    };
    platform::cron::Scheduler scheduler(options);
    testing::internal::CaptureStdout();
    const platform::Error err = FeeAlert_Register(scheduler, [&] { ++jobs; });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "初始化成功\n");
    ASSERT_OK(err);
    scheduler.Start();
    // Waits about 5 s at the least before giving up; if nothing was launched, launched_at stays 0
    // and the comparison below fails instead of the test hanging.
    for (int i = 0; i < 5000 && launched_at.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    scheduler.Stop();
    EXPECT_EQ(launched_at.load(), c.first_run.time_since_epoch().count());
    EXPECT_GE(jobs.load(), 1);
  }
}

}  // namespace
}  // namespace TimeMonitor

namespace {

TEST(RerunPauses, ListOfMinutesFromTheSetting) {
  using std::chrono::minutes;
  const struct {
    const char* text;
    std::vector<minutes> want;
  } cases[] = {
      {"5,15,60", {minutes(5), minutes(15), minutes(60)}},
      {" 10 , 30", {minutes(10), minutes(30)}},
      {"0", {}},
      {"", {}},
      {"off", {}},
      {"5,0,20", {minutes(5), minutes(20)}},
  };
  for (const auto& c : cases) EXPECT_EQ(TimeMonitor::Rerun_Pauses(c.text), c.want) << c.text;
}

TEST(LastCompleteDays, OldestFirstAcrossMonthAndYear) {
  testsupport::ScopedTz tz("Asia/Shanghai");
  std::vector<std::string> days;
  // At 00:30 on 2 January that day is not complete, so the three days end with 1 January and reach
  // back to 30 December.
  for (auto t : TimeMonitor::Last_Complete_Days(testsupport::LocalTime(2025, 1, 2, 0, 30, 0), 3)) {
    days.push_back(TimeMonitor::Charge_Day(t).date_text);
  }
  EXPECT_EQ(days, (std::vector<std::string>{"2024-12-30", "2024-12-31", "2025-01-01"}));
  EXPECT_TRUE(
      TimeMonitor::Last_Complete_Days(testsupport::LocalTime(2025, 1, 2, 0, 30, 0), 0).empty());
}

TEST(NeedsRerun, FailedCompaniesUnsentWarningsOrUnreadListOrCount) {
  TimeMonitor::RunSummary s;
  EXPECT_FALSE(TimeMonitor::Needs_Rerun(s));
  s.warnings_not_sent = 1;
  EXPECT_TRUE(TimeMonitor::Needs_Rerun(s));
  // A dry run is not repeated, even with the unsent warning still set from above.
  s.dry_run = true;
  EXPECT_FALSE(TimeMonitor::Needs_Rerun(s));
  // A new summary, since s is now marked as a dry run and would hide the effect of list_failed.
  TimeMonitor::RunSummary l;
  l.list_failed = true;
  EXPECT_TRUE(TimeMonitor::Needs_Rerun(l));
}

}  // namespace

namespace {

// Pauses double from 1 s to at most 60 s and stop at the budget; a later operation of a given-up
// outage gets one try and no pause; a success ends the outage.
TEST(OutageWait, GrowingPausesBoundedInAllThenGivenUpUntilASuccess) {
  std::vector<int64_t> pauses;
  // The second argument stands in for sleeping: it notes each pause and returns at once, so ten
  // minutes of waiting take no time here.
  TimeMonitor::OutageWait wait(std::chrono::minutes(10),
                               [&](std::chrono::milliseconds d) { pauses.push_back(d.count()); });
  const platform::sql::SqlError lost("Error 2013 (HY000): Lost connection", 2013);
  int64_t retries = 0;
  int tries = 0;
  EXPECT_EQ(wait.Run(
                    "down",
                    [&] {
                      ++tries;
                      return lost;
                    },
                    &retries)
                .number(),
            2013u);
  // 63 s, then 8 pauses of 60 s and the 57 s left of the 10 minutes.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000,
                                          60000, 60000, 60000, 60000, 60000, 57000}));
  EXPECT_EQ(retries, 15);
  // The first try comes before any pause and one more follows each of the 15 pauses, the shortened
  // last one included.
  EXPECT_EQ(tries, 16);

  pauses.clear();
  tries = 0;
  // The same object still remembers the spent budget, so this operation returns the error after
  // its only try.
  const platform::sql::SqlError given_up = wait.Run(
      "still down",
      [&] {
        ++tries;
        return lost;
      },
      &retries);
  EXPECT_EQ(given_up.message(), lost.message());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(tries, 1);

  // Back: a success ends the outage; the next one waits again.
  EXPECT_FALSE(wait.Run(
      "up", [] { return platform::sql::SqlError(); }, nullptr));
  // Fails twice, then succeeds. The pauses start again at 1 s, which shows that the success before
  // it reset both the growth and the budget.
  int left = 2;
  EXPECT_FALSE(wait.Run(
      "short", [&] { return left-- > 0 ? lost : platform::sql::SqlError(); }, nullptr));
  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000}));

  // A statement's own error is not waited for.
  pauses.clear();
  // A missing table is reported by a server that answers, unlike the lost connection of 2013, so
  // Run hands the error back after one try.
  const platform::sql::SqlError refused("Error 1146 (42S02): Table doesn't exist", 1146);
  EXPECT_EQ(wait.Run(
                    "refused", [&] { return refused; }, nullptr)
                .number(),
            1146u);
  EXPECT_TRUE(pauses.empty());
}

}  // namespace
