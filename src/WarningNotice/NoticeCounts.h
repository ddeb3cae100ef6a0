#pragma once

#include <cstdint>

namespace WarningNotice {

// What the fan-out of one warning did, one count per WeChat binding tried (sent, refused,
// failed) or per administrator skipped by the 30-minute mark (deduplicated) or unreadable.
// A warning is delivered when failed, not_sent and unreadable are all 0.
struct NoticeCounts {
  int64_t sent = 0;          // the gateway confirmed the message
  int64_t refused = 0;       // the gateway answered, not with success, on every try
  int64_t failed = 0;        // no answer on any try (no responders, time-out, no connection)
  int64_t deduplicated = 0;  // administrator already notified within 30 minutes
  int64_t not_sent = 0;      // not tried: the gateway was plainly unreachable (sent later)
  int64_t unreadable = 0;    // administrator whose row a database error kept unread (sent later)

  // Bindings (or administrators) still to be delivered by a later run.
  int64_t undelivered() const { return failed + not_sent + unreadable; }

  NoticeCounts& operator+=(const NoticeCounts& o);
};

// Each count with its name, in the order every report of them lists them (the summary record,
// the JSON summary, the metrics' outcome labels).
struct NoticeCountField {
  const char* name;
  int64_t NoticeCounts::*count;
};
inline constexpr NoticeCountField kNoticeCountFields[] = {
    {"sent", &NoticeCounts::sent},         {"refused", &NoticeCounts::refused},
    {"failed", &NoticeCounts::failed},     {"deduplicated", &NoticeCounts::deduplicated},
    {"not_sent", &NoticeCounts::not_sent}, {"unreadable", &NoticeCounts::unreadable},
};

inline NoticeCounts& NoticeCounts::operator+=(const NoticeCounts& o) {
  for (const NoticeCountField& f : kNoticeCountFields) this->*f.count += o.*f.count;
  return *this;
}

}  // namespace WarningNotice
