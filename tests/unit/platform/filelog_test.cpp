// The rotating log file writer: line format, line, byte and day rotation, modes, old files.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/filelog/file_writer.h"
#include "support/expect_ok.h"
#include "support/test_env.h"

namespace platform::filelog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The zone is process-wide and tzset makes the C library pick it up. Set it before calling Local,
// which converts with whatever zone is in force at that moment.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The fraction is added after the conversion, because calendar fields stop at whole seconds; this
// allows times such as one nanosecond before midnight.
TimePoint Local(int y, int mo, int d, int h, int mi, int s, std::chrono::nanoseconds frac = {}) {
  return testsupport::LocalTime(y, mo, d, h, mi, s) + frac;
}

// A clock that moves only when a test sets it. The time is kept as an atomic tick count because
// the writer may read it on one thread while the test sets it on another.
class FakeClock {
 public:
  explicit FakeClock(TimePoint t) : ns_(t.time_since_epoch().count()) {}
  void Set(TimePoint t) { ns_ = t.time_since_epoch().count(); }
  // The returned function refers to this object, so the FakeClock must live as long as the writer
  // that uses it.
  Clock clock() {
    return [this] { return TimePoint(TimePoint::duration(ns_.load())); };
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

using testsupport::ReadFile;

// Creates missing parent directories and replaces existing content; binary mode keeps the byte
// counts exact.
void WriteFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Directory order is unspecified, so the names are sorted. Digits sort before letters, which puts
// "logx.2024-03-05.001.log" ahead of "logx.log". Subdirectories are not entered.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Drops the file type and keeps the permission, set-id and sticky bits, so the result can be
  // compared with a plain octal mode.
  return st.st_mode & 07777;
}

void SetModified(const fs::path& p, TimePoint t) {
  auto ns = t.time_since_epoch().count();
  struct timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time; both get the same value, split
  // into seconds and nanoseconds.
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Sets or clears the append-only attribute; false when the filesystem or the privileges refuse.
bool SetAppendOnly(const fs::path& p, bool on) {
  // A read-only descriptor is enough for the attribute calls and can still be opened when the file
  // is already append-only.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Changes one bit of the flags just read, so the file's other attributes stay as they were.
    flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Gives each test its own temporary directory, a settable clock and a list of the diagnostics the
// writer reported.
class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetZone("Asia/Shanghai"); }

  // Options for <base>/logs/logx/logx.log; later LogDir() calls name that directory.
  Options Make(TimePoint start, const fs::path& base) {
    base_ = base;
    // Replaces the clock of any earlier Make, so a writer built from earlier options must be gone
    // by now.
    clock_ = std::make_unique<FakeClock>(start);
    Options o;
    o.path = base / "logs" / "logx" / "logx.log";
    o.clock = clock_->clock();
    // Without the thread a midnight rotation happens only when a test writes a record or calls
    // FireMidnightTimer, which keeps the results repeatable.
    o.timer_thread = false;
    // The line arrives as a view and is copied into a string, so it stays valid after the call.
    // The lock is there because reports can come from a thread other than the test's.
    o.diagnostic = [this](std::string_view line) {
      std::lock_guard lk(diag_mu_);
      diagnostics_.emplace_back(line);
    };
    return o;
  }
  Options Make(TimePoint start) { return Make(start, dir_.path()); }

  std::vector<std::string> Diagnostics() {
    std::lock_guard lk(diag_mu_);
    return diagnostics_;
  }

  fs::path LogDir() const { return base_ / "logs" / "logx"; }

  testsupport::TempDir dir_;
  fs::path base_;
  std::unique_ptr<FakeClock> clock_;
  std::mutex diag_mu_;
  std::vector<std::string> diagnostics_;
};

// A line is 24 bytes of time with its trailing space, a 3-byte marker, two spaces, the text and a
// newline: 30 bytes plus the text. The marker letter follows from the level number. In the last
// row 1 ms less 1 ns is still written as .000.
TEST_F(FileWriterTest, LineHasLocalTimeMarkerAndText) {
  struct Case {
    int level;
    std::chrono::nanoseconds frac;
    const char* line;
  };
  const Case cases[] = {
      {0, 7ms, "2024/03/05 01:00:00.007 [M]  rec\n"},
      {1, 0ms, "2024/03/05 01:00:00.000 [A]  rec\n"},
      {2, 10ms, "2024/03/05 01:00:00.010 [C]  rec\n"},
      {3, 123ms, "2024/03/05 01:00:00.123 [E]  rec\n"},
      {4, 500ms, "2024/03/05 01:00:00.500 [W]  rec\n"},
      {5, 999ms, "2024/03/05 01:00:00.999 [N]  rec\n"},
      {6, 999'900us, "2024/03/05 01:00:00.999 [I]  rec\n"},  // truncated, not rounded
      {7, 1ms - 1ns, "2024/03/05 01:00:00.000 [D]  rec\n"},
  };
  FileWriter w(Make(Local(2024, 3, 5, 1, 0, 0)));
  ASSERT_FALSE(w.Open());
  std::string expected;
  for (const Case& c : cases) {
    clock_->Set(Local(2024, 3, 5, 1, 0, 0, c.frac));
    w.Write(c.level, "rec");
    expected += c.line;
  }
  // The writer is still open here, so each record must reach the file with its own Write and not
  // wait in a buffer for the close.
  EXPECT_EQ(ReadFile(w.path()), expected);
  EXPECT_EQ(w.lines(), 8);
  EXPECT_EQ(w.bytes(), static_cast<std::int64_t>(expected.size()));
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(FileWriterTest, FieldsAreZeroPaddedInOtherZone) {
  // Set before Make, because Local must build the start time in the same zone that the writer
  // prints it in.
  SetZone("UTC");
  FileWriter w(Make(Local(2009, 1, 2, 3, 4, 5, 6ms)));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "x");
  EXPECT_EQ(ReadFile(w.path()), "2009/01/02 03:04:05.006 [I]  x\n");
}

TEST_F(FileWriterTest, RecordsAboveThresholdAreDropped) {
  Options o = Make(Local(2024, 3, 5, 1, 0, 0));
  // Lower numbers are more severe and the threshold itself passes, so levels 0 to 3 are written
  // and 4 to 7 dropped.
  o.threshold = kLevelError;
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  for (int level = 0; level <= 7; ++level) w.Write(level, std::to_string(level));
  std::string content = ReadFile(w.path());
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 4);
  EXPECT_NE(content.find("[E]  3\n"), std::string::npos);
  EXPECT_EQ(content.find("[W]"), std::string::npos);
}

TEST_F(FileWriterTest, TextIsWrittenUnchanged) {
  FileWriter w(Make(Local(2024, 3, 5, 1, 0, 0)));
  ASSERT_FALSE(w.Open());
  // The percent signs must not be taken as a format, and the newline inside the text stays as it
  // is.
  w.Write(kLevelInfo, "a%sb\nc %d");
  EXPECT_EQ(ReadFile(w.path()), "2024/03/05 01:00:00.000 [I]  a%sb\nc %d\n");
  EXPECT_EQ(w.lines(), 1);  // counted per record; the file itself now holds two "\n"
}

TEST_F(FileWriterTest, CountsWhatTheFileAlreadyHolds) {
  Options o = Make(Local(2024, 3, 5, 1, 0, 0));
  // 13 bytes with two newlines. The unfinished "three" does not count as a line, and the next
  // record is appended directly behind it.
  WriteFile(o.path, "one\ntwo\nthree");
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  EXPECT_EQ(w.lines(), 2);
  EXPECT_EQ(w.bytes(), 13);
  w.Write(kLevelInfo, "four");
  EXPECT_EQ(w.lines(), 3);
  // The old content, then the time, the marker, the two spaces, "four" and the newline.
  EXPECT_EQ(w.bytes(), 13 + 24 + 3 + 2 + 4 + 1);
  EXPECT_EQ(ReadFile(w.path()), "one\ntwo\nthree2024/03/05 01:00:00.000 [I]  four\n");
}

TEST_F(FileWriterTest, LineLimitRotatesAfterTheRecordThatReachesIt) {
  Options o = Make(Local(2024, 3, 5, 9, 30, 0));
  // No max_lines is set, so the default of ten million applies. Filling the file with newlines
  // brings the count to one short of it without writing that many records.
  WriteFile(o.path, std::string(9'999'999, '\n'));
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  EXPECT_EQ(w.lines(), 9'999'999);

  w.Write(kLevelInfo, "first");
  EXPECT_EQ(w.lines(), 10'000'000);
  // The record that reaches the limit stays in the file and nothing is renamed yet; the check
  // takes effect before the next record is written.
  EXPECT_EQ(Names(LogDir()), std::vector<std::string>{"logx.log"});

  w.Write(kLevelInfo, "second");
  EXPECT_EQ(Names(LogDir()), (std::vector<std::string>{"logx.2024-03-05.001.log", "logx.log"}));
  std::string rotated = ReadFile(LogDir() / "logx.2024-03-05.001.log");
  const std::string first = "2024/03/05 09:30:00.000 [I]  first\n";
  // The rotated file holds everything up to and including the record that reached the limit.
  EXPECT_EQ(rotated.size(), 9'999'999u + first.size());
  EXPECT_TRUE(rotated.ends_with("\n" + first));
  EXPECT_EQ(ReadFile(w.path()), "2024/03/05 09:30:00.000 [I]  second\n");
  EXPECT_EQ(w.lines(), 1);
  w.WaitForCleanup();
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(FileWriterTest, ByteLimitRotates) {
  Options o = Make(Local(2024, 3, 5, 9, 30, 0));
  // After "a" the file has 31 bytes, below the limit, so "b" joins it; at 62 bytes the next record
  // goes to a new file.
  o.max_bytes = 60;  // two 31-byte records reach it
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  for (const char* t : {"a", "b", "c"}) w.Write(kLevelInfo, t);
  EXPECT_EQ(ReadFile(LogDir() / "logx.2024-03-05.001.log"),
            "2024/03/05 09:30:00.000 [I]  a\n2024/03/05 09:30:00.000 [I]  b\n");
  EXPECT_EQ(ReadFile(w.path()), "2024/03/05 09:30:00.000 [I]  c\n");
}

// The times are functions rather than values so that Local runs after the row's zone has been set,
// not while the table is being built.
struct DayCase {
  const char* zone;
  TimePoint (*before)();
  TimePoint (*after)();
  const char* rotated;
};

// The rotated file is named after the day on which the rotation happens, although its records
// belong to the day before. The rows cover a leap day and the turn of a year.
TEST_F(FileWriterTest, FirstRecordOfNewDayRotatesUnderNewDate) {
  const DayCase cases[] = {
      {"Asia/Shanghai", [] { return Local(2024, 3, 5, 23, 59, 59, 999ms); },
       [] { return Local(2024, 3, 6, 0, 0, 0); }, "logx.2024-03-06.001.log"},
      {"UTC", [] { return Local(2024, 2, 29, 12, 0, 0); },
       [] { return Local(2024, 3, 1, 0, 0, 1); }, "logx.2024-03-01.001.log"},
      {"Asia/Shanghai", [] { return Local(2024, 12, 31, 23, 0, 0); },
       [] { return Local(2025, 1, 1, 8, 0, 0); }, "logx.2025-01-01.001.log"},
  };
  for (const DayCase& c : cases) {
    SCOPED_TRACE(c.zone);
    SetZone(c.zone);
    // A directory per row keeps rotated files of one case from taking numbers or adding names in
    // another.
    testsupport::TempDir case_dir;
    FileWriter w(Make(c.before(), case_dir.path()));
    ASSERT_FALSE(w.Open());
    w.Write(kLevelInfo, "old day");
    clock_->Set(c.after());
    // The writer sees the new date before it writes this record, so the old file is moved aside
    // first and the record opens the new one.
    w.Write(kLevelInfo, "new day");
    w.WaitForCleanup();
    EXPECT_EQ(Names(LogDir()), (std::vector<std::string>{c.rotated, "logx.log"}));
    EXPECT_TRUE(ReadFile(LogDir() / c.rotated).ends_with("[I]  old day\n"));
    EXPECT_TRUE(ReadFile(w.path()).ends_with("[I]  new day\n"));
    EXPECT_EQ(w.lines(), 1);
  }
}

TEST_F(FileWriterTest, MidnightTimerIsArmedAtEveryOpenAndRotates) {
  FileWriter w(Make(Local(2024, 3, 5, 10, 0, 0)));
  ASSERT_FALSE(w.Open());
  // The armed moment lies 100 ns inside the new day.
  EXPECT_EQ(w.timer_deadline(), Local(2024, 3, 6, 0, 0, 0, 100ns));
  w.Write(kLevelInfo, "before");

  // One nanosecond before midnight the date is still the 5th, so firing the timer must change
  // nothing.
  clock_->Set(Local(2024, 3, 5, 23, 59, 59, 999'999'999ns));
  w.FireMidnightTimer();  // early: nothing is due yet
  EXPECT_EQ(Names(LogDir()), std::vector<std::string>{"logx.log"});

  clock_->Set(Local(2024, 3, 6, 0, 0, 0, 100ns));
  w.FireMidnightTimer();
  w.WaitForCleanup();
  EXPECT_EQ(Names(LogDir()), (std::vector<std::string>{"logx.2024-03-06.001.log", "logx.log"}));
  EXPECT_TRUE(ReadFile(LogDir() / "logx.2024-03-06.001.log").ends_with("[I]  before\n"));
  // The reopened file is empty: a rotation by the timer brings no record with it.
  EXPECT_EQ(ReadFile(w.path()), "");
  // The reopen arms the timer for the following midnight; without that, a quiet log would rotate
  // only once.
  EXPECT_EQ(w.timer_deadline(), Local(2024, 3, 7, 0, 0, 0, 100ns));

  // A day without records still rotates at midnight, into an empty dated file.
  clock_->Set(Local(2024, 3, 7, 0, 0, 0, 100ns));
  w.FireMidnightTimer();
  w.WaitForCleanup();
  EXPECT_EQ(ReadFile(LogDir() / "logx.2024-03-07.001.log"), "");
}

TEST_F(FileWriterTest, TimerThreadRotatesWhenTheArmedMomentPasses) {
  // Opened "yesterday": the armed midnight has already passed on the real clock, so the thread
  // fires at once and, reading "today" from the clock, rotates.
  TimePoint today = std::chrono::system_clock::now();
  // Counts the clock readings. It is shared because the function that owns it is copied and must
  // keep one common count.
  auto calls = std::make_shared<std::atomic<int>>(0);
  Options o = Make(today);
  // Only the first reading gives yesterday, and it is the one that arms the timer; each later
  // reading gives today.
  o.clock = [today, calls] { return calls->fetch_add(1) == 0 ? today - 24h : today; };
  o.timer_thread = true;
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  const fs::path rotated = RotatedName(w.path(), today, 1);
  // The rotation happens on the writer's own thread, so the test polls for the file, for at most
  // 1000 times 10 ms.
  for (int i = 0; i < 1000 && !fs::exists(rotated); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::exists(rotated));
  EXPECT_EQ(w.timer_deadline(), NextMidnight(today));
}

// The third row shows that a gap is used: with 1, 2 and 4 taken the file becomes 003, not 005.
TEST_F(FileWriterTest, RotationTakesLowestFreeNumber) {
  struct Case {
    std::vector<int> taken;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "logx.2024-03-05.001.log"},
      {{1}, "logx.2024-03-05.002.log"},
      {{1, 2, 4}, "logx.2024-03-05.003.log"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir case_dir;
    Options o = Make(Local(2024, 3, 5, 9, 0, 0), case_dir.path());
    // One line is already the limit, so the first record fills the file and the second causes the
    // rotation.
    o.max_lines = 1;
    for (int n : c.taken) WriteFile(RotatedName(o.path, Local(2024, 3, 5, 9, 0, 0), n), "old\n");
    FileWriter w(std::move(o));
    ASSERT_FALSE(w.Open());
    w.Write(kLevelInfo, "a");
    w.Write(kLevelInfo, "b");
    w.WaitForCleanup();
    EXPECT_EQ(ReadFile(LogDir() / c.expected), "2024/03/05 09:00:00.000 [I]  a\n") << c.expected;
    // The files that were there before, plus the rotated one and the live one.
    EXPECT_EQ(Names(LogDir()).size(), c.taken.size() + 2);
  }
}

TEST_F(FileWriterTest, ModesAreExactWhateverTheUmask) {
  // This mask would turn a requested 0660 into 0600 at creation, so the expected modes appear only
  // if the writer sets them explicitly.
  mode_t old_mask = ::umask(077);
  Options o = Make(Local(2024, 3, 5, 9, 0, 0));
  o.max_lines = 1;
  WriteFile(o.path, "existing\n");
  ::chmod(o.path.c_str(), 0600);
  {
    // The options are copied, not moved, since the second block builds another writer from them.
    FileWriter w(o);
    // EXPECT rather than ASSERT: leaving the test early would skip the last line, which gives the
    // process its old umask back.
    EXPECT_FALSE(w.Open());
    EXPECT_EQ(Mode(w.path()), 0660u);
    // The existing line already meets the limit, so this first record triggers the rotation.
    w.Write(kLevelInfo, "rotate now");
    w.WaitForCleanup();
    // A rotated file becomes read-only, for its owner too.
    EXPECT_EQ(Mode(LogDir() / "logx.2024-03-05.001.log"), 0440u);
    EXPECT_EQ(Mode(w.path()), 0660u);  // created afresh by the reopen
  }
  // Removes everything so that the second writer must create the directories and the file itself.
  fs::remove_all(dir_.path() / "logs");
  {
    FileWriter w(o);  // creates directories and file
    EXPECT_FALSE(w.Open());
    EXPECT_EQ(Mode(w.path()), 0660u);
  }
  ::umask(old_mask);
}

TEST_F(FileWriterTest, FileThatRefusesItsModeStillTakesRecords) {
  Options o = Make(Local(2024, 3, 5, 9, 0, 0));
  WriteFile(o.path, "existing\n");
  ::chmod(o.path.c_str(), 0600);
  // An append-only file opens for appending but refuses a new mode, even to root.
  if (!SetAppendOnly(o.path, true)) GTEST_SKIP() << "no append-only attribute here";
  FileWriter w(std::move(o));
  // Kept in a variable and checked only after the attribute is cleared, because leaving early
  // would strand a file that cannot be deleted.
  Error err = w.Open();
  w.Write(kLevelInfo, "kept");
  // Needed before the temporary directory goes away, as an append-only file cannot be removed.
  SetAppendOnly(w.path(), false);
  EXPECT_OK(err);
  EXPECT_EQ(ReadFile(w.path()), "existing\n2024/03/05 09:00:00.000 [I]  kept\n");
  // The line that was there and the new record: a refused mode change costs one diagnostic and
  // nothing else.
  EXPECT_EQ(w.lines(), 2);
  ASSERT_EQ(Diagnostics().size(), 1u);
  EXPECT_TRUE(Diagnostics()[0].starts_with("filelog " + w.path().string() + ": chmod: "))
      << Diagnostics()[0];
}

// A file goes only when it is more than seven days old and both the start and the end of its name
// fit the log. "xlogx.log" fails at the start and the ".txt" file at the end, so both stay despite
// their age, while files in subdirectories are removed as well.
TEST_F(FileWriterTest, RotationRemovesOnlyOldLogFilesBelowTheDirectory) {
  TimePoint now = std::chrono::system_clock::now();
  Options o = Make(now);
  o.max_lines = 1;
  struct Case {
    const char* name;
    std::chrono::hours age;
    bool stays;
  };
  const Case cases[] = {
      {"logx.2020-01-01.001.log", 7 * 24h + 1h, false},
      {"sub/deeper/logx.2020-01-01.002.log", 30 * 24h, false},
      {"logx.log.bak.log", 8 * 24h, false},
      {"logx.2020-01-02.001.log", 6 * 24h, true},
      {"other.2020-01-01.001.log", 30 * 24h, true},
      {"logx.2020-01-01.001.txt", 30 * 24h, true},
      {"xlogx.log", 30 * 24h, true},
  };
  for (const Case& c : cases) {
    WriteFile(LogDir() / c.name, "x\n");
    SetModified(LogDir() / c.name, now - c.age);
  }
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "a");
  // Opening and writing below the limit remove nothing; old files are looked for only after a
  // rotation.
  for (const Case& c : cases) EXPECT_TRUE(fs::exists(LogDir() / c.name)) << "before rotation";
  w.Write(kLevelInfo, "b");
  // The removal runs in the background, so the directory must not be examined before it has
  // finished.
  w.WaitForCleanup();
  for (const Case& c : cases) EXPECT_EQ(fs::exists(LogDir() / c.name), c.stays) << c.name;
  EXPECT_TRUE(Diagnostics().empty());
}

// The log's directory may be a link (the package's logs -> /var/log/fee-alert): the files go to
// the real directory and retention looks there.
TEST_F(FileWriterTest, RetentionFollowsASymlinkedDirectoryToTheRealOne) {
  TimePoint now = std::chrono::system_clock::now();
  Options o = Make(now);
  o.max_lines = 1;
  const fs::path real_dir = dir_.path() / "real";
  fs::create_directories(real_dir);
  fs::create_directories(LogDir().parent_path());
  // The link stands where the log's own directory would be, so the configured path leads through
  // it.
  fs::create_directory_symlink(real_dir, LogDir());
  WriteFile(real_dir / "logx.old.log", "x\n");
  SetModified(real_dir / "logx.old.log", now - 8 * 24h);
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "a");
  w.Write(kLevelInfo, "b");
  w.WaitForCleanup();
  std::string content = ReadFile(real_dir / "logx.log");
  // The letter "a" occurs nowhere else in such a line, so its absence proves that the first record
  // went to the rotated file.
  EXPECT_TRUE(content.ends_with(" [I]  b\n") && content.find('a') == std::string::npos) << content;
  EXPECT_FALSE(fs::exists(real_dir / "logx.old.log"));
}

// A symbolic link at the log's own name is never followed: not at the open (which fails,
// saying so), not at a rotation (the link is moved aside, the file it names keeps its content
// and its mode, and the log starts afresh).
TEST_F(FileWriterTest, SymlinkAtTheFileNameIsNotFollowed) {
  const fs::path victim = dir_.path() / "victim";
  WriteFile(victim, "precious\n");
  ::chmod(victim.c_str(), 0600);
  {
    Options o = Make(Local(2024, 3, 5, 9, 0, 0));
    fs::create_directories(LogDir());
    fs::create_symlink(victim, o.path);
    FileWriter w(std::move(o));
    const Error err = w.Open();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "open: a symbolic link, not followed");
    // After a failed open the record is dropped silently; the failure was already reported by
    // Open, so the count below stays at one.
    w.Write(kLevelInfo, "lost");
    ASSERT_EQ(Diagnostics().size(), 1u);
    EXPECT_EQ(Diagnostics()[0],
              "filelog " + w.path().string() + ": open: a symbolic link, not followed");
    // Removes the link, not the file it names, so that the second block can open a regular log.
    fs::remove(w.path());
  }
  {
    Options o = Make(Local(2024, 3, 5, 9, 0, 0));
    o.max_lines = 1;
    FileWriter w(std::move(o));
    ASSERT_FALSE(w.Open());
    fs::remove(w.path());
    fs::create_symlink(victim, w.path());  // planted while the file is open
    // The writer still holds the file that was unlinked, so this record goes there and is not
    // found under the name any more. It also brings the count to the limit.
    w.Write(kLevelInfo, "rotate now");
    // Now the rotation runs: the link is what gets moved aside, and a regular file is created in
    // its place.
    w.Write(kLevelInfo, "after");
    EXPECT_EQ(ReadFile(w.path()).find("rotate now"), std::string::npos);
    EXPECT_FALSE(fs::is_symlink(w.path()));
    EXPECT_NE(ReadFile(w.path()).find(" [I]  after\n"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(victim), "precious\n");
  // Rotated files get mode 0440, so a mode change made through the link would show up here.
  EXPECT_EQ(Mode(victim), 0600u);
}

TEST_F(FileWriterTest, RetentionAgeFollowsTheInjectedClock) {
  TimePoint now = std::chrono::system_clock::now();
  // Ten days ahead of the real time, so a file written just now counts as older than seven days.
  // If the age were taken from the system clock, it would stay.
  Options o = Make(now + 10 * 24h);
  o.max_lines = 1;
  WriteFile(LogDir() / "logx.recent.log", "x\n");  // modified now, 10 days before the clock
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "a");
  w.Write(kLevelInfo, "b");
  w.WaitForCleanup();
  EXPECT_FALSE(fs::exists(LogDir() / "logx.recent.log"));
  EXPECT_TRUE(fs::exists(w.path()));  // the live file is never removed
}

TEST_F(FileWriterTest, NoFreeNumberKeepsWritingAndRetries) {
  Options o = Make(Local(2024, 3, 5, 9, 0, 0));
  o.max_lines = 1;
  // Takes every three-digit number of that day, leaving no name to rotate to.
  for (int n = 1; n <= 999; ++n) WriteFile(RotatedName(o.path, Local(2024, 3, 5, 9, 0, 0), n), "");
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  for (const char* t : {"a", "b", "c"}) w.Write(kLevelInfo, t);
  const std::string diag = "filelog " + w.path().string() +
                           ": Rotate: Cannot find free log number to rename " + w.path().string();
  // "a" needs no rotation, while "b" and "c" each try one, fail and are written to the full file
  // all the same: two reports and three records.
  EXPECT_EQ(Diagnostics(), (std::vector<std::string>{diag, diag}));
  EXPECT_EQ(ReadFile(w.path()),
            "2024/03/05 09:00:00.000 [I]  a\n2024/03/05 09:00:00.000 [I]  b\n"
            "2024/03/05 09:00:00.000 [I]  c\n");

  // One freed number is enough, since every further record tries again; the three 31-byte records
  // move there together.
  fs::remove(LogDir() / "logx.2024-03-05.500.log");
  w.Write(kLevelInfo, "d");
  w.WaitForCleanup();
  EXPECT_EQ(Diagnostics().size(), 2u);
  EXPECT_EQ(ReadFile(LogDir() / "logx.2024-03-05.500.log").size(), 3u * 31u);
  EXPECT_EQ(ReadFile(w.path()), "2024/03/05 09:00:00.000 [I]  d\n");
}

TEST_F(FileWriterTest, VanishedFileIsReopenedWithoutRename) {
  Options o = Make(Local(2024, 3, 5, 9, 0, 0));
  o.max_lines = 1;
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "a");
  // The writer keeps its open file, so "a" disappears with the name. When "b" asks for a rotation
  // there is nothing to rename, and a fresh file is created without any report.
  fs::remove(w.path());
  w.Write(kLevelInfo, "b");
  w.WaitForCleanup();
  EXPECT_EQ(Names(LogDir()), std::vector<std::string>{"logx.log"});
  EXPECT_EQ(ReadFile(w.path()), "2024/03/05 09:00:00.000 [I]  b\n");
  EXPECT_TRUE(Diagnostics().empty());
}

TEST_F(FileWriterTest, OpenFailureIsReportedOnceAndRecordsAreDropped) {
  // A regular file named "logs" makes it impossible to create the directory below it, even for
  // root.
  WriteFile(dir_.path() / "logs", "a file where a directory should be");
  FileWriter w(Make(Local(2024, 3, 5, 9, 0, 0)));
  Error err = w.Open();
  ASSERT_TRUE(err);
  w.Write(kLevelInfo, "lost");
  w.Write(kLevelError, "lost too");
  // The one report comes from Open; the two records dropped after it add none.
  ASSERT_EQ(Diagnostics().size(), 1u);
  EXPECT_TRUE(Diagnostics()[0].starts_with("filelog " + w.path().string() + ": ")) << err.message();
  EXPECT_FALSE(fs::exists(w.path()));
}

// A file that cannot grow (the process's file-size limit, as a full disk refuses every write):
// one diagnostic when records start to be lost, then at most one a minute with the count, and
// one when writing works again.
TEST_F(FileWriterTest, LostRecordsAreReportedOnceAMinuteAndRecovery) {
  const TimePoint t0 = Local(2024, 3, 5, 9, 0, 0);
  FileWriter w(Make(t0));
  ASSERT_FALSE(w.Open());
  w.Write(kLevelInfo, "before");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_signal = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal's end
  rlimit small = old;
  // Only the soft limit is lowered, to exactly the current size, so any further byte is refused
  // and the old limit can be put back later.
  small.rlim_cur = static_cast<rlim_t>(w.bytes());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<size_t> reports;  // diagnostics seen after each phase
  for (int i = 0; i < 1000; ++i) {
    // The last of these records is at 49.95 s, still within the minute after the first report, so
    // the whole series yields one diagnostic.
    clock_->Set(t0 + std::chrono::milliseconds(50 * i));  // 50 s of records
    w.Write(kLevelInfo, "lost");
  }
  reports.push_back(Diagnostics().size());
  clock_->Set(t0 + std::chrono::seconds(61));
  // The second report counts 999 records left from the series and this one, which makes 1000. The
  // loss a second later is silent again.
  w.Write(kLevelInfo, "lost after a minute");
  clock_->Set(t0 + std::chrono::seconds(62));
  w.Write(kLevelInfo, "lost again");
  reports.push_back(Diagnostics().size());
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and signal handling belong to the process, so both are restored before the checks, which
  // could end the test early.
  std::signal(SIGXFSZ, old_signal);
  clock_->Set(t0 + std::chrono::seconds(63));
  w.Write(kLevelInfo, "after");
  w.Write(kLevelInfo, "after again");

  EXPECT_EQ(reports, (std::vector<size_t>{1, 2}));
  const std::vector<std::string> d = Diagnostics();
  ASSERT_EQ(d.size(), 3u);
  const std::string head = "filelog " + w.path().string() + ": write: ";
  EXPECT_TRUE(d[0].starts_with(head)) << d[0];
  EXPECT_NE(d[0].find("a record was lost"), std::string::npos) << d[0];
  EXPECT_NE(d[1].find("; 1000 more records lost since the last report"), std::string::npos) << d[1];
  // The 1000 of the series plus the two after it.
  EXPECT_EQ(d[2],
            "filelog " + w.path().string() + ": writing works again; 1002 records lost in all");
  const std::string text = ReadFile(w.path());
  EXPECT_NE(text.find("before\n"), std::string::npos);
  EXPECT_NE(text.find("after again\n"), std::string::npos);
  EXPECT_EQ(text.find("lost"), std::string::npos);
  // "before", "after" and "after again": lost records are not counted as lines.
  EXPECT_EQ(w.lines(), 3);
}

TEST_F(FileWriterTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kRecords = 1500;
  Options o = Make(Local(2024, 3, 5, 9, 0, 0));
  // 6000 records at 400 per file make many rotations. The clock stands still, so no date change
  // adds another one.
  o.max_lines = 400;  // rotations happen while the threads write
  FileWriter w(std::move(o));
  ASSERT_FALSE(w.Open());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      // Records of different lengths, long enough that torn writes would show.
      for (int i = 0; i < kRecords; ++i) {
        w.Write(kLevelInfo,
                "t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(i % 97, 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  w.WaitForCleanup();

  std::vector<std::string> names = Names(LogDir());
  ASSERT_EQ(names.back(), "logx.log");
  names.pop_back();
  names.push_back("logx.log");  // rotated files in number order, then the current one
  // The whole line must match, so two records mixed into one or a cut line fails. The run of "x"
  // is checked separately against the record's number.
  const std::regex shape(R"(2024/03/05 09:00:00\.000 \[I\]  t(\d) (\d+) (x*))");
  // The number each thread's next record must have. Reading the files in order, a lost, repeated
  // or swapped record breaks the sequence at once.
  std::vector<int> next(kThreads, 0);
  for (size_t f = 0; f < names.size(); ++f) {
    std::istringstream in(ReadFile(LogDir() / names[f]));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      int t = std::stoi(m[1]);
      int i = std::stoi(m[2]);
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order in " << names[f];
      ASSERT_EQ(m[3].length(), i % 97);
      next[t] = i + 1;
    }
    // Rotated files must hold exactly the limit; the current file may be shorter and is not
    // checked.
    if (f + 1 < names.size()) {
      EXPECT_EQ(lines, 400) << names[f];
    }
  }
  // Every thread got to its last record, so none is missing at the end either.
  EXPECT_EQ(next, std::vector<int>(kThreads, kRecords));
  EXPECT_TRUE(Diagnostics().empty());
}

// Runs in a forked child that may not start one more thread: 0 when the writer coped, 3 or 4
// when this machine cannot make that situation.
int WriteWithoutThreads(const fs::path& dir) {
  struct rlimit one = {1, 1};
  // The group is changed first, since after giving up root the process may no longer do it. Root
  // is not held by the task limit, so the user has to change too.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0) {
    return 3;
  }
  // Proves that the limit really works here: if this thread can be started, the rest would test
  // nothing.
  pthread_t probe;
  if (::pthread_create(
          &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0) {
    ::pthread_join(probe, nullptr);
    return 4;
  }
  ::alarm(20);  // a cleanup count left behind would hang WaitForCleanup
  std::vector<std::string> diagnostics;
  Options o;
  o.path = dir / "logs" / "logx" / "logx.log";
  o.clock = [] { return Local(2024, 3, 5, 9, 0, 0); };
  o.max_lines = 1;
  // Needs no lock, as no second thread can exist in this process.
  o.diagnostic = [&](std::string_view line) { diagnostics.emplace_back(line); };
  FileWriter w(std::move(o));  // timer thread on
  // Open has to succeed although the thread for the midnight timer cannot be started. Codes 5 to 8
  // tell the parent which expectation failed.
  if (w.Open()) return 5;
  w.Write(kLevelInfo, "a");
  w.Write(kLevelInfo, "b");  // rotates and would start the removal of old files
  w.WaitForCleanup();
  if (ReadFile(w.path()) != "2024/03/05 09:00:00.000 [I]  b\n") return 6;
  if (!fs::exists(w.path().parent_path() / "logx.2024-03-05.001.log")) return 7;
  // Two reports in this order: the timer fails at the open, the removal of old files at the
  // rotation.
  if (diagnostics.size() != 2 || diagnostics[0].find("midnight timer") == std::string::npos ||
      diagnostics[1].find("remove old files") == std::string::npos) {
    return 8;
  }
  return 0;
}

TEST(FileWriterThreadsTest, NoThreadToSpareNeverReachesTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become a user with a task limit";
  SetZone("Asia/Shanghai");
  testsupport::TempDir dir;
  // The child gives up root and must still be able to create the log below this directory.
  fs::permissions(dir.path(), fs::perms::all);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Stays 9 only if an exception leaves the function, which is the very thing that must not
    // happen.
    int code = 9;  // an exception out of the writer
    try {
      code = WriteWithoutThreads(dir.path());
    } catch (...) {
    }
    // Skips destructors and exit handlers, so the child does not delete the temporary directory
    // that the parent still uses.
    std::_Exit(code);  // never back into the test runner
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child stuck in WaitForCleanup is ended by its alarm and shows up here as a signal, not as an
  // exit code.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) {
    GTEST_SKIP() << "thread limit not available here";
  }
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The date and a number padded to three digits go in front of the last extension. A dot in a
// directory name is not taken for one, and a name without an extension simply ends with the
// number.
TEST(RotatedNameTest, KeepsDirectoryAndExtension) {
  SetZone("UTC");
  TimePoint t = Local(2024, 3, 5, 23, 0, 0);
  EXPECT_EQ(RotatedName("logs/logx/logx.log", t, 1), fs::path("logs/logx/logx.2024-03-05.001.log"));
  EXPECT_EQ(RotatedName("/a.b/app.txt", t, 42), fs::path("/a.b/app.2024-03-05.042.txt"));
  EXPECT_EQ(RotatedName("plain", t, 999), fs::path("plain.2024-03-05.999"));
}

}  // namespace
}  // namespace platform::filelog
