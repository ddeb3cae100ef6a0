#include "platform/base/datetime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

using std::chrono::duration_cast;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

struct Split {
  std::time_t secs;
  long nanos;  // 0 .. 999999999, also for points before 1970
};

Split SplitPoint(TimePoint tp) {
  auto s = floor<seconds>(tp);
  return {static_cast<std::time_t>(s.time_since_epoch().count()),
          static_cast<long>(duration_cast<nanoseconds>(tp - s).count())};
}

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void AppendDateTime(std::string& out, const DateTime::Fields& f, char sep) {
  char buf[32];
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
  return ymd.ok() && f[3] < 24 && f[4] < 60 && f[5] < 60;
}

bool IsZeroFields(const int (&f)[6]) {
  return f[0] == 1 && f[1] == 1 && f[2] == 1 && f[3] == 0 && f[4] == 0 && f[5] == 0;
}

}  // namespace

DateTime::Fields DateTime::Local() const {
  if (IsZero()) return Fields{1, 1, 1, 0, 0, 0, 0, 0};
  Split sp = SplitPoint(*tp_);
  std::tm tm{};
  localtime_r(&sp.secs, &tm);
  return Fields{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,      tm.tm_hour,
                tm.tm_min,         tm.tm_sec,     sp.nanos / 1000, tm.tm_gmtoff};
}

std::string DateTime::LocalText() const {
  std::string out;
  AppendDateTime(out, Local(), ' ');
  return out;
}

std::string DateTime::Rfc3339() const {
  std::string out;
  Fields f = Local();
  AppendDateTime(out, f, 'T');
  long nanos = IsZero() ? 0 : SplitPoint(*tp_).nanos;
  if (nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09ld", nanos);
    std::size_t n = std::strlen(buf);
    while (buf[n - 1] == '0') --n;
    out.append(buf, n);
  }
  if (f.utc_offset_seconds == 0) {
    out.push_back('Z');
  } else {
    // Seconds of historical offsets (local mean time) are dropped, as RFC 3339 has no room.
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
  if (text.size() != 19 || !ParseFields(text, ' ', f)) return std::nullopt;
  if (IsZeroFields(f)) return DateTime();
  std::tm tm{};
  tm.tm_year = f[0] - 1900;
  tm.tm_mon = f[1] - 1;
  tm.tm_mday = f[2];
  tm.tm_hour = f[3];
  tm.tm_min = f[4];
  tm.tm_sec = f[5];
  tm.tm_isdst = -1;
  errno = 0;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return DateTime(TimePoint(std::chrono::seconds(t)));
}

std::optional<DateTime> DateTime::ParseRfc3339(const std::string& text) {
  int f[6];
  if (!ParseFields(text, 'T', f)) return std::nullopt;
  std::size_t pos = 19;
  long nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t start = ++pos;
    long scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= text.size()) return std::nullopt;
  long offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int hh, mm;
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
  if (IsZeroFields(f) && nanos == 0 && offset == 0) return DateTime();
  using namespace std::chrono;
  sys_days days{year{f[0]} / month{static_cast<unsigned>(f[1])} / day{static_cast<unsigned>(f[2])}};
  auto point = time_point_cast<TimePoint::duration>(days + hours{f[3]} + minutes{f[4]} +
                                                    std::chrono::seconds{f[5] - offset} +
                                                    nanoseconds{nanos});
  return DateTime(point);
}

}  // namespace platform
