#include "platform/base/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "support/test_env.h"

namespace platform {
namespace {

using namespace std::chrono;
using testsupport::ScopedTz;

TimePoint Utc(year_month_day d, nanoseconds since_midnight) {
  return time_point_cast<TimePoint::duration>(sys_days(d) + since_midnight);
}

TEST(DateTime, TextsInTheLocalZone) {
  struct Case {
    const char* zone;
    TimePoint tp;
    const char* local;
    const char* rfc;
    long offset;
  } cases[] = {
      {"Asia/Shanghai", Utc(2024y / 3 / 4, 17h), "2024-03-05 01:00:00", "2024-03-05T01:00:00+08:00",
       28800},
      {"UTC", Utc(2024y / 3 / 4, 17h), "2024-03-04 17:00:00", "2024-03-04T17:00:00Z", 0},
      {"America/New_York", Utc(2024y / 3 / 4, 17h), "2024-03-04 12:00:00",
       "2024-03-04T12:00:00-05:00", -18000},
      {"Asia/Kolkata", Utc(2024y / 3 / 4, 17h), "2024-03-04 22:30:00", "2024-03-04T22:30:00+05:30",
       19800},
      {"Asia/Shanghai", Utc(2024y / 12 / 31, 16h + 5min + 123456789ns), "2025-01-01 00:05:00",
       "2025-01-01T00:05:00.123456789+08:00", 28800},
      {"UTC", Utc(2024y / 3 / 4, 500ms), "2024-03-04 00:00:00", "2024-03-04T00:00:00.5Z", 0},
      {"UTC", Utc(2024y / 3 / 4, 1s + 120us), "2024-03-04 00:00:01", "2024-03-04T00:00:01.00012Z",
       0},
      // Before 1970 the fraction still counts forward from the whole second.
      {"UTC", Utc(1969y / 12 / 31, 23h + 59min + 59s + 250ms), "1969-12-31 23:59:59",
       "1969-12-31T23:59:59.25Z", 0},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.zone);
    DateTime t(c.tp);
    EXPECT_EQ(t.LocalText(), c.local) << c.zone;
    EXPECT_EQ(t.Rfc3339(), c.rfc) << c.zone;
    EXPECT_EQ(t.Local().utc_offset_seconds, c.offset) << c.zone;
  }
}

TEST(DateTime, LocalFieldsCarryMicroseconds) {
  ScopedTz tz("Asia/Shanghai");
  DateTime::Fields f = DateTime(Utc(2024y / 3 / 4, 17h + 7ms + 999us + 999ns)).Local();
  EXPECT_EQ(f.year, 2024);
  EXPECT_EQ(f.month, 3);
  EXPECT_EQ(f.day, 5);
  EXPECT_EQ(f.hour, 1);
  EXPECT_EQ(f.minute, 0);
  EXPECT_EQ(f.second, 0);
  EXPECT_EQ(f.microsecond, 7999);
}

TEST(DateTime, ZeroValue) {
  for (const char* zone : {"Asia/Shanghai", "UTC"}) {
    ScopedTz tz(zone);
    DateTime zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.LocalText(), "0001-01-01 00:00:00");
    EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(zero.Local().year, 1);
    EXPECT_FALSE(DateTime(TimePoint{}).IsZero());  // the epoch is a real time
    EXPECT_TRUE(DateTime::ParseLocal("0001-01-01 00:00:00")->IsZero());
    EXPECT_TRUE(DateTime::ParseLocal("0000-00-00 00:00:00")->IsZero());
    EXPECT_TRUE(DateTime::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  }
}

TEST(DateTime, ParsesLocalText) {
  const TimePoint want = Utc(2024y / 3 / 4, 17h);
  {
    ScopedTz tz("Asia/Shanghai");
    auto t = DateTime::ParseLocal("2024-03-05 01:00:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->time_point(), want);
    EXPECT_EQ(t->LocalText(), "2024-03-05 01:00:00");
  }
  {
    ScopedTz tz("UTC");
    EXPECT_EQ(DateTime::ParseLocal("2024-03-04 17:00:00")->time_point(), want);
  }
  for (const char* bad : {"", "2024-3-05 01:00:00", "2024-02-30 00:00:00", "2024-03-05T01:00:00",
                          "2024-03-05 24:00:00", "2024-03-05 01:00:00 ", "abcd-03-05 01:00:00"}) {
    EXPECT_FALSE(DateTime::ParseLocal(bad).has_value()) << bad;
  }
}

TEST(DateTime, ParsesRfc3339) {
  ScopedTz tz("UTC");
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2024-03-05T01:00:00+08:00", Utc(2024y / 3 / 4, 17h)},
      {"2024-03-04T17:00:00Z", Utc(2024y / 3 / 4, 17h)},
      {"2024-03-04T12:00:00.25-05:00", Utc(2024y / 3 / 4, 17h + 250ms)},
      {"2024-03-04T17:00:00.123456789Z", Utc(2024y / 3 / 4, 17h + 123456789ns)},
  };
  for (const auto& c : cases) {
    auto t = DateTime::ParseRfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(t->time_point(), c.want) << c.text;
  }
  for (const char* bad :
       {"", "2024-03-04T17:00:00", "2024-03-04 17:00:00Z", "2024-03-04T17:00:00+0800",
        "2024-03-04T17:00:00.Z", "2024-03-04T17:00:00Zx"}) {
    EXPECT_FALSE(DateTime::ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(DateTime, Rfc3339RoundTrips) {
  ScopedTz tz("Asia/Shanghai");
  const TimePoint tp = Utc(2023y / 7 / 1, 3h + 4min + 5s + 60ms);
  DateTime t(tp);
  auto back = DateTime::ParseRfc3339(t.Rfc3339());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

}  // namespace
}  // namespace platform
