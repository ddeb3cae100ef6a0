// Local and RFC 3339 date texts, both ways, over the whole range.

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

// Builds the instant from a UTC calendar day and an offset, without using the process zone, so
// expected values do not depend on the conversions under test.
TimePoint Utc(year_month_day d, nanoseconds since_midnight) {
  return time_point_cast<TimePoint::duration>(sys_days(d) + since_midnight);
}

// Most rows show one instant, 17:00 UTC, in several zones: in Shanghai it is already the next day.
// The local text drops the fraction, while the RFC text keeps it without trailing zeros, so 500 ms
// is ".5" and 120 us is ".00012". In the 1969 row the instant is 0.75 s before the epoch, which
// has to split into second 59 and .25 rather than a negative fraction.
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
    // Declared before the DateTime is used, so the zone is in force for every text taken from it.
    ScopedTz tz(c.zone);
    DateTime t(c.tp);
    EXPECT_EQ(t.LocalText(), c.local) << c.zone;
    EXPECT_EQ(t.Rfc3339(), c.rfc) << c.zone;
    EXPECT_EQ(t.Local().utc_offset_seconds, c.offset) << c.zone;
  }
}

TEST(DateTime, LocalFieldsCarryMicroseconds) {
  ScopedTz tz("Asia/Shanghai");
  // The fraction is 7,999,999 ns. Cut to microseconds it is 7999; rounding would give 8000.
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
  // The zero value must read the same in every zone: adding Shanghai's offset would move it away
  // from midnight of year 1.
  for (const char* zone : {"Asia/Shanghai", "UTC"}) {
    ScopedTz tz(zone);
    DateTime zero;
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.LocalText(), "0001-01-01 00:00:00");
    EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(zero.Local().year, 1);
    EXPECT_FALSE(DateTime(TimePoint{}).IsZero());  // the epoch is a real time
    EXPECT_TRUE(DateTime::ParseLocal("0001-01-01 00:00:00")->IsZero());
    // Not a real calendar date, yet accepted as another way to write zero, whereas an impossible
    // date such as 30 February is refused below.
    EXPECT_TRUE(DateTime::ParseLocal("0000-00-00 00:00:00")->IsZero());
    EXPECT_TRUE(DateTime::ParseRfc3339("0001-01-01T00:00:00Z")->IsZero());
  }
}

TEST(DateTime, ParsesLocalText) {
  // One instant, reached from two different local texts: 01:00 on the 5th in Shanghai and 17:00 on
  // the 4th in UTC.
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
  // The layout is strict: two digits per field, a space and not a "T" between date and time, hours
  // up to 23, a day that exists in its month, and nothing after the seconds.
  for (const char* bad : {"", "2024-3-05 01:00:00", "2024-02-30 00:00:00", "2024-03-05T01:00:00",
                          "2024-03-05 24:00:00", "2024-03-05 01:00:00 ", "abcd-03-05 01:00:00"}) {
    EXPECT_FALSE(DateTime::ParseLocal(bad).has_value()) << bad;
  }
}

TEST(DateTime, ParsesRfc3339) {
  // The zone is UTC throughout, so the rows with +08:00 and -05:00 only come out right if the
  // offset in the text is applied.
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
  // The offset is required and needs its colon, the separator must be "T", a dot must be followed
  // by digits, and nothing may follow the zone.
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
  // Compares whole values, so the 60 ms must survive being written as ".06" next to a +08:00
  // offset.
  EXPECT_EQ(*back, t);
}

// The whole range of a datetime column, leap days and the 1970 edge, in both zones: local
// text, RFC 3339 text and the instant agree exactly, with no overflow on the way.
TEST(DateTime, WholeDatetimeRangeRoundTrips) {
  // In the first row midnight at +08:05:43 is 15:54:17 UTC of the day before; written with the
  // offset +08:05 that is 23:59:17. The text looks 43 s early, but the instant it names is exact,
  // and this is why it can be parsed back.
  struct Case {
    const char* local;
    int64_t utc_seconds;  // the instant when the text is UTC wall-clock time
    const char* shanghai_rfc;
  } cases[] = {
      // Before 1901 Shanghai kept local mean time, +08:05:43: written as +08:05 (see header).
      {"1000-01-01 00:00:00", -30610224000, "0999-12-31T23:59:17+08:05"},
      {"1000-02-28 23:59:59", -30605126401, "1000-02-28T23:59:16+08:05"},
      {"1000-03-01 00:00:00", -30605126400, "1000-02-28T23:59:17+08:05"},  // 1000 not leap
      {"1600-02-29 12:00:00", -11670955200, "1600-02-29T11:59:17+08:05"},
      {"1900-02-28 00:00:00", -2203977600, "1900-02-27T23:59:17+08:05"},
      {"1969-12-31 23:59:59", -1, "1969-12-31T23:59:59+08:00"},
      {"1970-01-01 00:00:00", 0, "1970-01-01T00:00:00+08:00"},
      {"2000-02-29 00:00:00", 951782400, "2000-02-29T00:00:00+08:00"},
      {"2262-04-12 00:00:00", 9223372800, "2262-04-12T00:00:00+08:00"},  // past int64 ns
      {"9996-02-29 23:59:59", 253281254399, "9996-02-29T23:59:59+08:00"},
      {"9999-12-31 23:59:59", 253402300799, "9999-12-31T23:59:59+08:00"},
  };
  for (const char* zone : {"UTC", "Asia/Shanghai"}) {
    ScopedTz tz(zone);
    const bool utc = std::string(zone) == "UTC";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.local);
      auto t = DateTime::ParseLocal(c.local);
      ASSERT_TRUE(t.has_value());
      EXPECT_EQ(t->LocalText(), c.local);
      const std::string rfc = t->Rfc3339();
      if (utc) {
        EXPECT_EQ(t->unix_seconds(), c.utc_seconds);
        std::string want = c.local;
        // Index 10 is the space between date and time, the only difference from the RFC form apart
        // from the final "Z".
        want[10] = 'T';
        EXPECT_EQ(rfc, want + "Z");
      } else {
        EXPECT_EQ(rfc, c.shanghai_rfc);
      }
      auto back = DateTime::ParseRfc3339(rfc);
      ASSERT_TRUE(back.has_value());
      // Equality of the instants comes first; the local text after it shows that the way back
      // through the zone is exact too.
      EXPECT_EQ(*back, *t);
      EXPECT_EQ(back->LocalText(), c.local);
      // A fraction survives the copy as well.
      DateTime fine = DateTime::FromUnix(t->unix_seconds(), 999999999);
      EXPECT_EQ(DateTime::ParseRfc3339(fine.Rfc3339()), fine);
    }
  }
}

// The civil-date arithmetic against the standard library, for every day of 1000..9999.
TEST(DateTime, CivilDaysMatchTheStandardCalendar) {
  const int64_t first = DaysFromCivil(1000, 1, 1);
  const int64_t last = DaysFromCivil(9999, 12, 31);
  // 9000 years of 365 days are 3,285,000 days, and the range has 2250 - 90 + 22 = 2182 leap days.
  // A wrong end point is caught here before the long loop starts.
  ASSERT_EQ(last - first + 1, 3287182);
  for (int64_t d = first; d <= last; ++d) {
    int64_t y;
    unsigned m, day;
    CivilFromDays(d, y, m, day);
    // Feeding the same number to sys_days also checks that day 0 is 1970-01-01 in both calendars.
    year_month_day want{sys_days{days{d}}};
    // ASSERT ends the test at the first bad day; with EXPECT one error could be repeated for
    // millions of days.
    ASSERT_EQ(y, static_cast<int>(want.year()));
    ASSERT_EQ(m, static_cast<unsigned>(want.month()));
    ASSERT_EQ(day, static_cast<unsigned>(want.day()));
    // The inverse must lead back to the same day number, so both directions are covered for each
    // date.
    ASSERT_EQ(DaysFromCivil(y, m, day), d);
  }
}

}  // namespace
}  // namespace platform
