#include "logs/LogPrintln.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/filelog/file_writer.h"

namespace logs {

std::atomic<bool> Test{true};

namespace {

using platform::filelog::FileWriter;

static_assert(RecordBuffer::kRoom == platform::filelog::kLineHeadBytes);

// The two files of one set-up. A set is never changed or freed once published: a log call
// reads the current one with one atomic load and no lock. A set-up retires the writers of the
// set it replaces (closed, records refused) but keeps them, since a caller may still hold one;
// a refused record is written again to the current set.
struct Loggers {
  FileWriter* logx = nullptr;
  FileWriter* logxE = nullptr;
};
std::atomic<const Loggers*> g_loggers{nullptr};  // constant-initialized

// Set-ups one at a time. Function static: a record logged during another file's static set-up
// still finds it. Nothing here is destroyed at exit: background tasks may still log then.
std::mutex& InitMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
// Sets replaced by a set-up, kept reachable (under InitMu).
std::vector<const Loggers*>& Retired() {
  static auto* retired = new std::vector<const Loggers*>;
  return *retired;
}

// The observer is for tests only: a call takes the shared lock only while one is set, and
// SetObserverForTest waits for the calls of the one it replaces.
std::atomic<bool> g_observed{false};
std::shared_mutex& ObserverMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
Observer& TheObserver() {
  static auto* observer = new Observer;
  return *observer;
}

std::filesystem::path Under(const std::filesystem::path& base_dir, const char* rel) {
  if (base_dir.empty() || base_dir == ".") return rel;
  return base_dir / rel;
}

FileWriter* OpenWriter(std::filesystem::path path, platform::Clock clock, bool timer_thread) {
  platform::filelog::Options o;
  o.path = std::move(path);
  o.threshold = platform::filelog::kLevelDebug;
  o.max_lines = 10'000'000;
  o.max_bytes = 268'435'456;
  o.daily = true;
  o.max_number = 999;
  o.max_age = std::chrono::hours(7 * 24);
  o.file_mode = 0660;
  o.rotated_mode = 0440;
  o.clock = std::move(clock);
  o.timer_thread = timer_thread;
  auto w = std::make_unique<FileWriter>(std::move(o));
  // A logger that cannot open its file at start has no file for the life of the process.
  if (w->Open()) return nullptr;
  return w.release();
}

void Init(const std::filesystem::path& base_dir, platform::Clock clock, bool timer_thread) {
  Test = false;
  std::lock_guard lk(InitMu());
  auto* set = new Loggers;
  set->logx = OpenWriter(Under(base_dir, "logs/logx/logx.log"), clock, timer_thread);
  // The errors-only file is also named logx.log; only its directory differs.
  set->logxE = OpenWriter(Under(base_dir, "logs/logxE/logx.log"), clock, timer_thread);
  const Loggers* old = g_loggers.exchange(set, std::memory_order_acq_rel);
  if (old == nullptr) return;
  Retired().push_back(old);
  if (old->logx) old->logx->Retire();
  if (old->logxE) old->logxE->Retire();
}

void CopyToStdout(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Observe(int level, std::string_view text) {
  if (!g_observed.load(std::memory_order_acquire)) return;
  std::shared_lock lk(ObserverMu());
  if (const Observer& o = TheObserver(); o) o(level, std::string(text));
}

// Retried while the writer it reached was retired by a set-up meanwhile.
void WriteTo(FileWriter* Loggers::*which, int level, std::string& room_and_text) {
  for (;;) {
    const Loggers* set = g_loggers.load(std::memory_order_acquire);
    if (set == nullptr || set->*which == nullptr) return;
    if ((set->*which)->WriteBehindRoom(level, room_and_text)) return;
  }
}

// Beyond this a thread's record buffer is given back, so one huge record does not pin memory.
constexpr size_t kKeepRecordBytes = 64 * 1024;

thread_local std::string t_record;
thread_local bool t_record_in_use = false;

}  // namespace

RecordBuffer::RecordBuffer() : borrowed_(!t_record_in_use) {
  if (borrowed_) {
    t_record_in_use = true;
    buffer_ = &t_record;
  } else {
    buffer_ = new std::string;  // a value's text form logged while a record is being built
  }
  buffer_->resize(kRoom);  // what follows the room is overwritten by the record
}

RecordBuffer::~RecordBuffer() {
  if (!borrowed_) {
    delete buffer_;
    return;
  }
  if (t_record.capacity() > kKeepRecordBytes) std::string().swap(t_record);
  t_record_in_use = false;
}

void LogsInit(const std::filesystem::path& base_dir) { Init(base_dir, platform::SystemNow, true); }

void LogsInit(const std::filesystem::path& base_dir, platform::Clock clock) {
  Init(base_dir, std::move(clock), false);
}

void WriteInfo(RecordBuffer& record) {
  if (Test) CopyToStdout(record.text());
  Observe(platform::filelog::kLevelInfo, record.text());
  WriteTo(&Loggers::logx, platform::filelog::kLevelInfo, record.buffer());
}

void WriteError(RecordBuffer& record) {
  if (Test) CopyToStdout(record.text());
  Observe(platform::filelog::kLevelError, record.text());
  WriteTo(&Loggers::logxE, platform::filelog::kLevelError, record.buffer());
  WriteTo(&Loggers::logx, platform::filelog::kLevelInfo, record.buffer());
}

void WriteInfo(std::string_view text) {
  RecordBuffer b;
  b.buffer().append(text);
  WriteInfo(b);
}

void WriteError(std::string_view text) {
  RecordBuffer b;
  b.buffer().append(text);
  WriteError(b);
}

void SetObserverForTest(Observer observer) {
  std::unique_lock lk(ObserverMu());
  g_observed.store(static_cast<bool>(observer), std::memory_order_release);
  TheObserver() = std::move(observer);
}

}  // namespace logs
