/*
 * Converts between instants, local wall-clock fields and text. Parsing checks the fixed layout and
 * the calendar first, then reaches seconds since 1970 through the C library's zone rules for local
 * text, or through day arithmetic and the written offset for RFC 3339. Formatting goes the other
 * way, starting from Local(). The zero value is kept apart from 1970 by a flag, so each conversion
 * handles it explicitly.
 */
#include "platform/base/datetime.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "platform/base/local_time.h"

namespace platform {

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's days_from_civil: eras of 400 years, years counted from March.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to land in the
  // earlier era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Counting from March puts the leap day last, so one formula fits every month: January 1 gives
  // (153 * 10 + 2) / 5 + 0 = 306.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, era 4, doe 135080: 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Removes the leap days counted so far before dividing by 365; doe 135080 gives (135080 - 92 + 3
  // - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get one added: 369 + 1600
  // + 1 = 1970.
  year = yoe + era * 400 + (month <= 2);
}

namespace {

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendDateTime(std::string& out, const DateTime::Fields& f, char sep) {
  char buf[80];  // room for any int in each field, so the text is never cut
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", f.year, f.month, f.day, sep,
                f.hour, f.minute, f.second);
  out.append(buf);
}

// Reads exactly n digits at text[pos]; false when any is missing.
bool Digits(const std::string& text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of text, sep being the character between date and time.
bool ParseFields(const std::string& text, char sep, int (&f)[6]) {
  // This length check is what makes the fixed indexes below valid; text after the 19th character
  // is left for the caller to judge.
  if (text.size() < 19) return false;
  if (text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return false;
  if (sep == 'T' ? (text[10] != 'T' && text[10] != 't') : text[10] != sep) return false;
  if (!Digits(text, 0, 4, f[0]) || !Digits(text, 5, 2, f[1]) || !Digits(text, 8, 2, f[2]) ||
      !Digits(text, 11, 2, f[3]) || !Digits(text, 14, 2, f[4]) || !Digits(text, 17, 2, f[5])) {
    return false;
  }
  using namespace std::chrono;
  year_month_day ymd{year{f[0]}, month{static_cast<unsigned>(f[1])},
                     day{static_cast<unsigned>(f[2])}};
  // Refuses days the month lacks, such as February 29 in 2023, and also a leap second written as
  // 60.
  return ymd.ok() && f[3] < 24 && f[4] < 60 && f[5] < 60;
}

bool IsZeroFields(const int (&f)[6]) {
  return f[0] == 1 && f[1] == 1 && f[2] == 1 && f[3] == 0 && f[4] == 0 && f[5] == 0;
}

}  // namespace

DateTime::DateTime(TimePoint tp) : set_(true) {
  // floor, so that the fraction counts forward from the whole second also before 1970.
  auto s = std::chrono::floor<std::chrono::seconds>(tp);
  secs_ = s.time_since_epoch().count();
  nanos_ = static_cast<int32_t>(std::chrono::nanoseconds(tp - s).count());
}

DateTime DateTime::FromUnix(int64_t seconds, int32_t nanos) {
  DateTime t;
  t.set_ = true;
  // Carries whole seconds out of nanos and leaves the fraction in 0 .. 999999999, which equality
  // and formatting rely on: 10 s with -1 ns becomes 9 s and 999999999 ns.
  t.secs_ = seconds + nanos / 1000000000;
  t.nanos_ = nanos % 1000000000;
  if (t.nanos_ < 0) {
    t.nanos_ += 1000000000;
    --t.secs_;
  }
  return t;
}

TimePoint DateTime::time_point() const {
  if (IsZero()) return TimePoint{};
  using Rep = TimePoint::duration::rep;
  constexpr Rep kPerSecond = TimePoint::period::den / TimePoint::period::num;
  // The spare second leaves room for the fraction, and testing against the limit before
  // multiplying keeps the product from overflowing.
  constexpr Rep kMaxSeconds = std::numeric_limits<Rep>::max() / kPerSecond - 1;
  if (secs_ > kMaxSeconds) return TimePoint::max();
  if (secs_ < -kMaxSeconds) return TimePoint::min();
  return TimePoint(TimePoint::duration(secs_ * kPerSecond + nanos_ / (1000000000 / kPerSecond)));
}

DateTime::Fields DateTime::Local() const {
  // Without this the zero value, whose secs_ is 0, would show as 1970.
  if (IsZero()) return Fields{1, 1, 1, 0, 0, 0, 0, 0};
  const std::tm tm = LocalTm(static_cast<std::time_t>(secs_));
  return Fields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,    tm.tm_hour,
                tm.tm_min,         tm.tm_sec,     nanos_ / 1000, tm.tm_gmtoff};
}

std::string DateTime::LocalText() const {
  std::string out;
  AppendDateTime(out, Local(), ' ');
  return out;
}

std::string DateTime::Rfc3339() const {
  std::string out;
  Fields f = Local();
  if (f.utc_offset_seconds % 60 != 0) {
    // The written offset is the true one cut to minutes; the fields follow it (see header).
    f.utc_offset_seconds -= f.utc_offset_seconds % 60;
    const int64_t wall = secs_ + f.utc_offset_seconds;
    // Rounds down, so wall -1 falls on day -1 with rest 86399, that is 23:59:59, and rest is never
    // negative.
    const int64_t days = (wall >= 0 ? wall : wall - 86399) / 86400;
    const int64_t rest = wall - days * 86400;
    int64_t year;
    unsigned month, day;
    CivilFromDays(days, year, month, day);
    f.year = static_cast<int>(year);
    f.month = static_cast<int>(month);
    f.day = static_cast<int>(day);
    f.hour = static_cast<int>(rest / 3600);
    f.minute = static_cast<int>(rest / 60 % 60);
    f.second = static_cast<int>(rest % 60);
  }
  AppendDateTime(out, f, 'T');
  if (nanos_ != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(nanos_));
    std::size_t n = std::strlen(buf);
    while (buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  if (f.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // The sign is written before minutes is made positive, since division and remainder would
    // otherwise be negative: -12600 s gives -210, written -03:30.
    long minutes = f.utc_offset_seconds / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    Append2(out, static_cast<int>(minutes / 60));
    out.push_back(':');
    Append2(out, static_cast<int>(minutes % 60));
  }
  return out;
}

std::optional<DateTime> DateTime::ParseLocal(const std::string& text) {
  // MySQL's zero date-time stands for "not set" like the year-1 text.
  if (text == "0000-00-00 00:00:00") return DateTime();
  int f[6];
  // ParseFields accepts trailing text, so the exact length is checked here.
  if (text.size() != 19 || !ParseFields(text, ' ', f)) return std::nullopt;
  if (IsZeroFields(f)) return DateTime();
  const std::optional<std::time_t> t = LocalMktime(f[0], f[1], f[2], f[3], f[4], f[5]);
  if (!t) return std::nullopt;
  return FromUnix(static_cast<int64_t>(*t));
}

std::optional<DateTime> DateTime::ParseRfc3339(const std::string& text) {
  int f[6];
  if (!ParseFields(text, 'T', f)) return std::nullopt;
  std::size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    // Each digit counts for a tenth of the one before, so ".25" gives 250000000; after nine digits
    // scale is 0 and further digits are accepted but add nothing.
    int32_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hh, mm;
    // The size test comes first so that reading text[pos + 3] stays in range; the offset must also
    // end the text.
    if (pos + 6 != text.size() || text[pos + 3] != ':' || !Digits(text, pos + 1, 2, hh) ||
        !Digits(text, pos + 4, 2, mm) || hh > 23 || mm > 59) {
      return std::nullopt;
    }
    offset = (hh * 60L + mm) * 60L * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Only the exact UTC form means "not set"; the same fields with another offset or a fraction are
  // an ordinary instant.
  if (IsZeroFields(f) && nanos == 0 && offset == 0) return DateTime();
  const int64_t days =
      DaysFromCivil(f[0], static_cast<unsigned>(f[1]), static_cast<unsigned>(f[2]));
  // Local time minus its offset is UTC: 1970-01-01T08:00:00+08:00 gives 28800 - 28800 = 0.
  return FromUnix(days * 86400 + f[3] * 3600 + f[4] * 60 + f[5] - offset, nanos);
}

}  // namespace platform
