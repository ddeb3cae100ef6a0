#include "platform/filelog/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/local_time.h"

namespace platform::filelog {
namespace {

using std::chrono::system_clock;

constexpr std::string_view kMarkers[] = {"[M]", "[A]", "[C]", "[E]", "[W]", "[N]", "[I]", "[D]"};

// Beyond this a thread's line buffer is given back, so one huge record does not pin memory.
constexpr size_t kKeepBufferBytes = 64 * 1024;

std::tm LocalTm(TimePoint t) {
  return platform::LocalTm(system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)));
}

int LocalDay(TimePoint t) { return LocalTm(t).tm_mday; }

// Writes v as exactly `width` digits ending just before `end`.
void PutDigits(char* end, int v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// write(2) as the system call itself, not libc's write(): that one is a cancellation point and
// pays two atomic operations per call once the process has threads; no thread is ever
// cancelled here. On x86-64 the instruction is issued inline (what libc's syscall() does after
// moving its arguments around).
ssize_t BareWrite(int fd, const char* data, std::size_t size) {
#if defined(__x86_64__)
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(fd)), "S"(data), "d"(size)
               : "rcx", "r11", "memory");
  if (ret < 0) {
    errno = static_cast<int>(-ret);
    return -1;
  }
  return ret;
#else
  return ::syscall(SYS_write, fd, data, size);
#endif
}

bool IsSystemNow(const Clock& clock) {
  auto* f = clock.target<TimePoint (*)()>();
  return f != nullptr && *f == &SystemNow;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

std::string DateText(TimePoint t) {
  std::tm lt = LocalTm(t);
  char buf[16];
  int year = std::clamp(lt.tm_year + 1900, 0, 9999);
  PutDigits(buf + 4, year, 4);
  buf[4] = '-';
  PutDigits(buf + 7, lt.tm_mon + 1, 2);
  buf[7] = '-';
  PutDigits(buf + 10, lt.tm_mday, 2);
  return std::string(buf, 10);
}

TimePoint ModifiedAt(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Counts "\n" in the file open as fd, read through a descriptor of its own made from the name
// (not followed, and of the same file: the name may point elsewhere by now); the file is read
// only here, when it is opened.
Error CountLines(const std::filesystem::path& path, const struct stat& open_file,
                 std::int64_t& lines) {
  lines = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error("count lines: " + ErrnoText(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_dev != open_file.st_dev || st.st_ino != open_file.st_ino) {
    ::close(fd);
    return Error("count lines: the file was replaced");
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error("count lines: " + ErrnoText(err));
    }
    if (n == 0) break;
    lines += std::count(buf.data(), buf.data() + n, '\n');
  }
  ::close(fd);
  return Error();
}

// The log's own name is never a symbolic link: one planted there would have the records (and
// the mode) go to whatever it points at. Non-blocking, so a FIFO there fails at once instead of
// waiting for a reader.
int OpenLog(const std::filesystem::path& path, mode_t mode) {
  return ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                mode);
}

// chmod of a regular file by name; a symbolic link (planted in place of the log) is left alone.
Error ChmodNotFollowed(const std::filesystem::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error(errno == ELOOP ? "a symbolic link, not followed" : ErrnoText(errno));
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error(ErrnoText(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = Error("not a regular file");
  } else if (::fchmod(fd, mode) != 0) {
    err = Error(ErrnoText(errno));
  }
  ::close(fd);
  return err;
}

std::string OpenErrorText(int e) {
  return e == ELOOP ? "a symbolic link, not followed" : ErrnoText(e);
}

void RemoveOldFiles(const std::filesystem::path& dir, const std::string& prefix,
                    const std::string& suffix, TimePoint cutoff,
                    const std::filesystem::path& current, const std::string& who,
                    const DiagnosticSink& diagnostic) {
  namespace fs = std::filesystem;
  std::vector<fs::path> old;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
        !name.ends_with(suffix)) {
      continue;
    }
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (ModifiedAt(st) >= cutoff) continue;
    std::error_code same_ec;
    if (fs::equivalent(it->path(), current, same_ec)) continue;  // never the live file
    old.push_back(it->path());
  }
  if (ec) diagnostic(who + ": walk " + dir.string() + ": " + ec.message());
  for (const fs::path& p : old) {
    std::error_code rm_ec;
    if (!fs::remove(p, rm_ec) && rm_ec) {
      diagnostic(who + ": remove " + p.string() + ": " + rm_ec.message());
    }
  }
}

}  // namespace

std::string_view LevelMarker(int level) {
  if (level < 0 || level > 7) return "";
  return kMarkers[level];
}

void StandardErrorSink(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  ssize_t n;
  do {
    n = ::write(STDERR_FILENO, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
}

namespace {

// The local fields change once a second: each thread keeps the last second's text, valid while
// the zone stays the one tzset() last set (its globals tell).
struct CachedHead {
  std::int64_t sec = INT64_MIN;
  long zone = 0;
  const char* name = nullptr;
  int dst = 0;
  int mday = 0;
  char text[20] = {};
};
thread_local CachedHead t_head;

[[gnu::noinline]] void RefreshHead(std::int64_t sec) {
  CachedHead& cache = t_head;
  std::tm lt = platform::LocalTm(static_cast<std::time_t>(sec));
  char* buf = cache.text;
  std::memcpy(buf, "0000/00/00 00:00:00.", 20);
  PutDigits(buf + 4, std::clamp(lt.tm_year + 1900, 0, 9999), 4);
  PutDigits(buf + 7, lt.tm_mon + 1, 2);
  PutDigits(buf + 10, lt.tm_mday, 2);
  PutDigits(buf + 13, lt.tm_hour, 2);
  PutDigits(buf + 16, lt.tm_min, 2);
  PutDigits(buf + 19, lt.tm_sec, 2);
  cache.mday = lt.tm_mday;
  cache.sec = sec;
  cache.zone = ::timezone;
  cache.name = ::tzname[0];
  cache.dst = ::daylight;
}

// The head for local time sec + ms; returns the local day of the month.
inline int PutHead(char* out, std::int64_t sec, int ms, int level) {
  const CachedHead& cache = t_head;
  if (cache.sec != sec || cache.zone != ::timezone || cache.name != ::tzname[0] ||
      cache.dst != ::daylight) [[unlikely]] {
    RefreshHead(sec);
  }
  std::memcpy(out, cache.text, 20);
  out[20] = static_cast<char>('0' + ms / 100);
  out[21] = static_cast<char>('0' + ms / 10 % 10);
  out[22] = static_cast<char>('0' + ms % 10);
  out[23] = ' ';
  std::memcpy(out + 24, kMarkers[level].data(), 3);
  out[27] = ' ';
  out[28] = ' ';
  return cache.mday;
}

}  // namespace

int PutLineHead(char* out, TimePoint t, int level) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int ms = static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(t - secs).count());
  return PutHead(out, secs.time_since_epoch().count(), ms, level);
}

int AppendLineHead(std::string& out, TimePoint t, int level) {
  char head[kLineHeadBytes];
  int day = PutLineHead(head, t, level);
  out.append(head, sizeof head);
  return day;
}

TimePoint NextMidnight(TimePoint t) {
  const std::tm lt = LocalTm(t);
  const auto midnight = LocalMktime(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday + 1, 0, 0, 0);
  return system_clock::from_time_t(midnight.value_or(-1)) + std::chrono::nanoseconds(100);
}

std::filesystem::path RotatedName(const std::filesystem::path& path, TimePoint t, int number) {
  std::string ext = path.extension().string();
  std::string base = path.string();
  base.resize(base.size() - ext.size());
  char num[4];
  PutDigits(num + 3, std::clamp(number, 0, 999), 3);
  num[3] = '\0';
  return base + "." + DateText(t) + "." + num + ext;
}

// One thread per writer; it waits for the armed moment on the real clock and then runs the
// action, which takes the writer's lock itself.
class FileWriter::Timer {
 public:
  explicit Timer(std::function<void()> action)
      : action_(std::move(action)), thread_([this] { Run(); }) {}
  ~Timer() { Stop(); }
  // Joins the thread; an action already running finishes first.
  void Stop() {
    {
      MutexLock lk(m_);
      stop_ = true;
    }
    cv_.NotifyAll();
    if (thread_.joinable()) thread_.join();
  }
  void Arm(TimePoint when) {
    {
      MutexLock lk(m_);
      deadline_ = when;
      armed_ = true;
    }
    cv_.NotifyAll();
  }

 private:
  void Run() {
    MutexLock lk(m_);
    while (!stop_) {
      if (!armed_) {
        cv_.Wait(m_);
        continue;
      }
      TimePoint deadline = deadline_;
      if (system_clock::now() < deadline) {
        cv_.WaitUntil(m_, deadline);
        continue;  // woken early, re-armed or stopped: look again
      }
      armed_ = false;
      lk.Unlock();
      action_();
      lk.Lock();
    }
  }

  std::function<void()> action_;
  Mutex m_;
  CondVar cv_;
  bool stop_ GUARDED_BY(m_) = false;
  bool armed_ GUARDED_BY(m_) = false;
  TimePoint deadline_ GUARDED_BY(m_){};
  std::thread thread_;  // last: starts after the state above exists
};

struct FileWriter::CleanupTracker {
  Mutex m;
  CondVar cv;
  int running GUARDED_BY(m) = 0;
};

FileWriter::FileWriter(Options options)
    : options_(std::move(options)),
      system_clock_(IsSystemNow(options_.clock)),
      cleanup_(std::make_shared<CleanupTracker>()) {
  if (options_.timer_thread) {
    try {
      timer_ = std::make_unique<Timer>([this] { FireMidnightTimer(); });
    } catch (const std::system_error& e) {
      // Without the timer the first record of a new day still rotates.
      options_.diagnostic("filelog " + options_.path.string() + ": midnight timer: " + e.what());
    }
  }
}

FileWriter::~FileWriter() {
  if (timer_) timer_->Stop();  // the action reads timer_, so stop before releasing it
  WaitForCleanup();
  FutexMutexLock lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error FileWriter::Open() {
  FutexMutexLock lk(mu_);
  Error err = OpenLocked();
  if (err) options_.diagnostic("filelog " + options_.path.string() + ": " + err.message());
  return err;
}

Error FileWriter::OpenLocked() {
  const std::filesystem::path& path = options_.path;
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("create directory " + dir.string() + ": " + ec.message());
  }
  int fd = OpenLog(path, options_.file_mode);
  if (fd < 0) return Error("open: " + OpenErrorText(errno));
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const std::string why = stated ? "not a regular file" : ErrnoText(errno);
    ::close(fd);
    return Error("open: " + why);
  }
  // The creation mask must not narrow the mode operators' tools rely on. A file that is open
  // for writing but cannot take the mode (another owner, no modes on the filesystem) still
  // takes the records.
  if (::fchmod(fd, options_.file_mode) != 0) {
    options_.diagnostic("filelog " + path.string() + ": chmod: " + ErrnoText(errno));
  }
  std::int64_t lines = 0;
  if (st.st_size > 0) {
    Error count_err = CountLines(path, st, lines);
    if (count_err) options_.diagnostic("filelog " + path.string() + ": " + count_err.message());
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  started_ = true;
  lines_ = lines;
  bytes_ = st.st_size;
  opened_at_ = options_.clock();
  open_day_ = LocalDay(opened_at_);
  timer_deadline_ = NextMidnight(opened_at_);
  if (timer_) timer_->Arm(timer_deadline_);
  return Error();
}

bool FileWriter::RotationDueLocked(int day) const {
  return (options_.max_lines > 0 && lines_ >= options_.max_lines) ||
         (options_.max_bytes > 0 && bytes_ >= options_.max_bytes) ||
         (options_.daily && day != open_day_);
}

void FileWriter::RotateLocked() {
  const std::filesystem::path& path = options_.path;
  const std::string who = "filelog " + path.string();
  TimePoint now = options_.clock();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    std::filesystem::path target;
    for (int n = 1; n <= options_.max_number && target.empty(); ++n) {
      std::filesystem::path candidate = RotatedName(path, now, n);
      struct stat cst;
      if (::lstat(candidate.c_str(), &cst) != 0 && errno == ENOENT) target = std::move(candidate);
    }
    if (target.empty()) {
      // Keep the current file: writing goes on and the next record tries again.
      options_.diagnostic(who + ": Rotate: Cannot find free log number to rename " + path.string());
      return;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (::rename(path.c_str(), target.c_str()) != 0) {
      options_.diagnostic(who + ": Rotate: rename to " + target.string() + ": " + ErrnoText(errno));
    } else if (Error e = ChmodNotFollowed(target, options_.rotated_mode)) {
      options_.diagnostic(who + ": Rotate: chmod " + target.string() + ": " + e.message());
    }
  } else {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // On failure the counters and the open day stay, so the next record tries again.
  Error err = OpenLocked();
  if (err) options_.diagnostic(who + ": Rotate: reopen: " + err.message());
  StartCleanup();
}

void FileWriter::StartCleanup() {
  namespace fs = std::filesystem;
  const fs::path& path = options_.path;
  std::error_code ec;
  // Resolves a symbolic link of the file (or of its directories) to the real directory.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = path;
  fs::path dir = real.parent_path();
  if (dir.empty()) dir = ".";
  std::string prefix = path.stem().string();
  std::string suffix = path.extension().string();
  TimePoint cutoff = options_.clock() - options_.max_age;
  {
    MutexLock lk(cleanup_->m);
    ++cleanup_->running;
  }
  try {
    std::thread([tracker = cleanup_, dir, prefix, suffix, cutoff, real,
                 who = "filelog " + path.string(), diagnostic = options_.diagnostic] {
      RemoveOldFiles(dir, prefix, suffix, cutoff, real, who, diagnostic);
      MutexLock lk(tracker->m);
      --tracker->running;
      tracker->cv.NotifyAll();
    }).detach();
  } catch (const std::system_error& e) {
    // No thread to spare: the old files wait for the next rotation; the record still goes out.
    {
      MutexLock lk(cleanup_->m);
      --cleanup_->running;
    }
    cleanup_->cv.NotifyAll();
    options_.diagnostic("filelog " + path.string() + ": remove old files: " + e.what());
  }
}

void FileWriter::Write(int level, std::string_view text) {
  if (level < 0 || level > options_.threshold) return;
  // Reused per thread: no allocation per record once the buffer has grown.
  thread_local std::string line;
  line.resize(kLineHeadBytes);
  line.append(text);
  WriteBehindRoom(level, line);
  if (line.capacity() > kKeepBufferBytes) std::string().swap(line);
}

bool FileWriter::WriteBehindRoom(int level, std::string& line) {
  line.push_back('\n');
  bool written = WriteRecord(level, line.data(), line.size());
  line.pop_back();
  return written;
}

// Both are inline in WriteRecord: every record passes here.
[[gnu::always_inline]] inline FileWriter::Stamp FileWriter::Now() const {
  if (!system_clock_) {
    const TimePoint t = options_.clock();
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    return {t, secs.time_since_epoch().count(),
            static_cast<int>(std::chrono::floor<std::chrono::milliseconds>(t - secs).count())};
  }
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {TimePoint(std::chrono::duration_cast<system_clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec))),
          ts.tv_sec, static_cast<int>(ts.tv_nsec / 1'000'000)};
}

bool FileWriter::WriteRecord(int level, char* line, std::size_t size) {
  if (level < 0 || level > options_.threshold) return true;
  const Stamp now = Now();
  const int day = PutHead(line, now.sec, now.ms, level);
  return WriteLine(line, size, day, now.time);
}

[[gnu::always_inline]] inline bool FileWriter::WriteLine(const char* line, std::size_t size,
                                                         int day, TimePoint now) {
  // The due test is made under the exclusive lock, right before the write: a test under a
  // shared lock first would let writers racing past it overfill the file beyond its limits.
  FutexMutexLock lk(mu_);
  if (retired_) return false;
  if (!started_) return true;
  if (RotationDueLocked(day)) RotateLocked();
  if (fd_ < 0) return true;
  ssize_t n;
  do {
    n = BareWrite(fd_, line, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    RecordLostLocked(now, "write: " + ErrnoText(errno));
    return true;
  }
  bytes_ += n;
  if (static_cast<size_t>(n) != size) {
    RecordLostLocked(now, "short write");
    return true;
  }
  lines_ += 1;
  if (failing_) {
    options_.diagnostic("filelog " + options_.path.string() + ": writing works again; " +
                        std::to_string(lost_total_) + " records lost in all");
    failing_ = false;
  }
  return true;
}

void FileWriter::Retire() {
  if (timer_) timer_->Stop();
  WaitForCleanup();
  FutexMutexLock lk(mu_);
  retired_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A full disk fails every record: one line when it starts, then at most one a minute with the
// count, so that the diagnostics do not flood standard error (72,744 lines in one run before).
void FileWriter::RecordLostLocked(TimePoint now, const std::string& what) {
  const std::string head = "filelog " + options_.path.string() + ": " + what;
  if (!failing_) {
    failing_ = true;
    lost_total_ = 1;
    lost_unreported_ = 0;
    last_report_ = now;
    options_.diagnostic(head + "; a record was lost (further losses reported once a minute)");
    return;
  }
  ++lost_total_;
  ++lost_unreported_;
  if (now - last_report_ >= kLossReportInterval) {
    options_.diagnostic(head + "; " + std::to_string(lost_unreported_) +
                        " more records lost since the last report");
    lost_unreported_ = 0;
    last_report_ = now;
  }
}

void FileWriter::FireMidnightTimer() {
  FutexMutexLock lk(mu_);
  if (!started_) return;
  TimePoint now = options_.clock();
  if (RotationDueLocked(LocalDay(now))) {
    RotateLocked();
    return;
  }
  // Fired early (the clock was set back): wait for the coming midnight instead. The deadline
  // only moves forward, so this cannot spin.
  TimePoint next = NextMidnight(now);
  if (next > timer_deadline_) {
    timer_deadline_ = next;
    if (timer_) timer_->Arm(next);
  }
}

TimePoint FileWriter::timer_deadline() const {
  FutexMutexLock lk(mu_);
  return timer_deadline_;
}

void FileWriter::WaitForCleanup() {
  MutexLock lk(cleanup_->m);
  while (cleanup_->running != 0) cleanup_->cv.Wait(cleanup_->m);
}

std::int64_t FileWriter::lines() const {
  FutexMutexLock lk(mu_);
  return lines_;
}

std::int64_t FileWriter::bytes() const {
  FutexMutexLock lk(mu_);
  return bytes_;
}

}  // namespace platform::filelog
