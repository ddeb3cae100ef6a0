// The cron parser and Next. The input is an expression; a parsed schedule's Next is asked from
// moments around now and around a leap day, in Asia/Shanghai. Properties: no crash, no hang;
// Next is strictly later than its argument (or TimePoint::max()), at a whole second, and
// asking again from the answer never goes back.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/cron/cron.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 256) return 0;
  std::string expression(reinterpret_cast<const char*>(data), size);
  platform::cron::ParseResult r = platform::cron::Parse(expression);
  if (!r.schedule) return 0;
  using namespace std::chrono;
  const platform::TimePoint starts[] = {
      platform::TimePoint(seconds(1709136000) + milliseconds(250)),  // 2024-02-29 00:00 +08
      platform::TimePoint(seconds(1735660799)),                      // 2024-12-31 23:59:59 +08
  };
  for (platform::TimePoint t : starts) {
    for (int i = 0; i < 3; ++i) {
      platform::TimePoint next = r.schedule->Next(t);
      if (next == platform::TimePoint::max()) break;
      if (next <= t) std::abort();
      if (next != floor<seconds>(next)) std::abort();
      t = next;
    }
  }
  return 0;
}
