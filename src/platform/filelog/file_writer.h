#pragma once

// A leveled, rotating log file: one record line per write(2), rotation by line count, byte count
// and local day, numbered dated names, retention of old files, and a midnight timer.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/futex_mutex.h"
#include "platform/base/mutex.h"

namespace platform::filelog {

// Levels 0..7 and their markers ("[M]" ... "[D]").
inline constexpr int kLevelError = 3;
inline constexpr int kLevelInfo = 6;
inline constexpr int kLevelDebug = 7;
std::string_view LevelMarker(int level);

// Receives one diagnostic line (without "\n") about a failure of the writer.
using DiagnosticSink = std::function<void(std::string_view)>;
// Writes the line and "\n" to standard error.
void StandardErrorSink(std::string_view line);

struct Options {
  std::filesystem::path path;
  int threshold = kLevelDebug;  // records above this level are dropped
  std::int64_t max_lines = 10'000'000;
  std::int64_t max_bytes = 268'435'456;
  bool daily = true;
  int max_number = 999;  // highest rotation number per date
  std::chrono::hours max_age{7 * 24};
  mode_t file_mode = 0660;
  mode_t rotated_mode = 0440;
  Clock clock = SystemNow;
  DiagnosticSink diagnostic = StandardErrorSink;
  // Off in tests that drive the midnight action through FireMidnightTimer().
  bool timer_thread = true;
};

// Bytes of a line's head: "YYYY/MM/DD hh:mm:ss.mmm <marker>  " (every marker has three).
inline constexpr size_t kLineHeadBytes = 29;
// Writes the head for t in local time (milliseconds truncated) and level 0..7 into
// out[0, kLineHeadBytes) and returns the local day of the month.
int PutLineHead(char* out, TimePoint t, int level);
// The same, appended to out.
int AppendLineHead(std::string& out, TimePoint t, int level);
// The first local midnight after t, plus 100 ns.
TimePoint NextMidnight(TimePoint t);
// path without its extension + "." + YYYY-MM-DD + "." + 3-digit number + extension.
std::filesystem::path RotatedName(const std::filesystem::path& path, TimePoint t, int number);

class FileWriter {
 public:
  explicit FileWriter(Options options);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Opens the file for the first time. On failure the diagnostic is reported and every later
  // record is dropped silently.
  Error Open();

  // Writes one record "<time> <marker>  <text>\n". Never fails towards the caller.
  void Write(int level, std::string_view text);
  // The same for a record already in a buffer behind kLineHeadBytes of room, which saves a
  // copy: the head is put into the room and "\n" is added for the write and taken off again.
  // False when the writer was retired; the record was not written then.
  bool WriteBehindRoom(int level, std::string& room_and_text);
  // The same for a line in an array: line[0, kLineHeadBytes) is room for the head, the record
  // text follows and line[size - 1] is "\n".
  bool WriteRecord(int level, char* line, std::size_t size);

  // Closes the file and stops the timer for good: later records are refused (false above).
  // For a logger set that is replaced while other threads may still hold this writer.
  void Retire();

  // The midnight timer's action: takes the lock and rotates if a rotation is due now.
  void FireMidnightTimer();
  // Moment for which the midnight timer is armed (set at every open).
  TimePoint timer_deadline() const;

  // Waits until every background removal of old files has finished.
  void WaitForCleanup();

  std::int64_t lines() const;
  std::int64_t bytes() const;
  const std::filesystem::path& path() const { return options_.path; }

 private:
  class Timer;
  struct CleanupTracker;

  Error OpenLocked() REQUIRES(mu_);
  bool RotationDueLocked(int day) const REQUIRES(mu_);
  void RecordLostLocked(TimePoint now, const std::string& what) REQUIRES(mu_);
  void RotateLocked() REQUIRES(mu_);
  // Takes the lock, rotates if due and writes the whole line; false when retired.
  bool WriteLine(const char* line, std::size_t size, int day, TimePoint now) EXCLUDES(mu_);
  void StartCleanup();
  // The clock's time, and its second and millisecond for the line head.
  struct Stamp {
    TimePoint time;
    std::int64_t sec;
    int ms;
  };
  Stamp Now() const;

  const Options options_;
  // The clock is the system's: read it directly, not through the std::function (every record
  // reads it).
  const bool system_clock_;
  // Plain, not shared: every record takes it exclusively, and a plain mutex costs less; the
  // futex one least (every record of the process takes it).
  mutable FutexMutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;
  // The first open succeeded; until then records are dropped.
  bool started_ GUARDED_BY(mu_) = false;
  bool retired_ GUARDED_BY(mu_) = false;
  std::int64_t lines_ GUARDED_BY(mu_) = 0;
  std::int64_t bytes_ GUARDED_BY(mu_) = 0;
  int open_day_ GUARDED_BY(mu_) = 0;
  TimePoint opened_at_ GUARDED_BY(mu_){};
  TimePoint timer_deadline_ GUARDED_BY(mu_){};
  // Lost records (failed writes): reported when they start, once a minute, and at recovery.
  static constexpr std::chrono::minutes kLossReportInterval{1};
  bool failing_ GUARDED_BY(mu_) = false;
  std::int64_t lost_total_ GUARDED_BY(mu_) = 0;       // since failing_ turned on
  std::int64_t lost_unreported_ GUARDED_BY(mu_) = 0;  // since the last report
  TimePoint last_report_ GUARDED_BY(mu_){};

  std::shared_ptr<CleanupTracker> cleanup_;
  std::unique_ptr<Timer> timer_;  // last member: its thread stops before the rest goes
};

}  // namespace platform::filelog
