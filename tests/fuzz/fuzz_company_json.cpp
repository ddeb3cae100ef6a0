// The company copy JSON, in Asia/Shanghai. Two halves per input:
//   - the input read as a copy written by another service (Company_FromJson): whatever it
//     gives must write (Company_ToJson) and read back to the same record, unless writing
//     refuses it (a local year outside 0..9999);
//   - a record made from the input's bytes (any ids, any finite balance, times anywhere in
//     1000-01-01 .. 9999-12-31 with nanoseconds, names of any bytes): it writes, and reads back
//     equal (a name of invalid UTF-8 reads back with U+FFFD, so names compare only when valid).

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "models/Account/Company.h"
#include "platform/text/utf8.h"

namespace {

using models::Company;
using platform::DateTime;

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = platform::text::Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void Fail(const char* field, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "round trip changed %s: %s -> %s\n", field, a.c_str(), b.c_str());
  std::abort();
}

void Same(const Company& a, const Company& b, bool names) {
  if (a.Id != b.Id) Fail("Id", std::to_string(a.Id), std::to_string(b.Id));
  if (a.T_mid != b.T_mid) Fail("T_mid", std::to_string(a.T_mid), std::to_string(b.T_mid));
  if (a.T_State != b.T_State) Fail("T_State", std::to_string(a.T_State), std::to_string(b.T_State));
  // Numerically: -0 is written "-0" and reads back as the integer 0, the same balance.
  if (!(a.T_money == b.T_money)) {
    char x[64], y[64];
    std::snprintf(x, sizeof x, "%a", a.T_money);
    std::snprintf(y, sizeof y, "%a", b.T_money);
    Fail("T_money", x, y);
  }
  if (!(a.CreateTime == b.CreateTime))
    Fail("CreateTime", a.CreateTime.Rfc3339(), b.CreateTime.Rfc3339());
  if (!(a.UpdateTime == b.UpdateTime))
    Fail("UpdateTime", a.UpdateTime.Rfc3339(), b.UpdateTime.Rfc3339());
  if (names && a.T_name != b.T_name) Fail("T_name", a.T_name, b.T_name);
  if (names && a.T_key != b.T_key) Fail("T_key", a.T_key, b.T_key);
}

template <class T>
T Take(std::string_view& in) {
  T v{};
  std::size_t n = std::min(sizeof v, in.size());
  std::memcpy(&v, in.data(), n);
  in.remove_prefix(n);
  return v;
}

DateTime TakeTime(std::string_view& in) {
  // The copy writes local time and refuses a local year past 9999: the range is the harness's
  // zone's (Asia/Shanghai, +08:00 throughout these years).
  constexpr int64_t kFirst = -30610224000 - 8 * 3600;  // 1000-01-01 00:00:00 +08:00
  constexpr int64_t kLast = 253402300799 - 8 * 3600;   // 9999-12-31 23:59:59 +08:00
  const uint64_t raw = Take<uint64_t>(in);
  const uint32_t nanos = Take<uint32_t>(in);
  if (raw % 8 == 0) return DateTime();  // the zero value now and then
  const int64_t secs =
      kFirst + static_cast<int64_t>(raw % static_cast<uint64_t>(kLast - kFirst + 1));
  return DateTime::FromUnix(secs, static_cast<int32_t>(nanos % 1000000000));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  const Company read = models::Company_FromJson(std::string(in));
  auto [text, err] = models::Company_ToJson(read);
  if (!err) Same(read, models::Company_FromJson(text), true);

  Company made;
  made.Id = Take<int64_t>(in);
  made.T_mid = Take<int64_t>(in);
  made.T_State = Take<int64_t>(in);
  made.T_money = Take<float>(in);
  if (!std::isfinite(made.T_money)) made.T_money = 0;
  made.CreateTime = TakeTime(in);
  made.UpdateTime = TakeTime(in);
  std::size_t nul = in.find('\0');
  made.T_name = std::string(in.substr(0, nul));
  if (nul != std::string_view::npos) made.T_key = std::string(in.substr(nul + 1));
  auto [made_text, made_err] = models::Company_ToJson(made);
  if (made_err) std::abort();  // every record of the datetime range must write
  Same(made, models::Company_FromJson(made_text), ValidUtf8(made.T_name) && ValidUtf8(made.T_key));
  return 0;
}
