#include "logs/LogPrintln.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"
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

// Set-ups one at a time, and the sets they replaced, kept reachable. Function static: a record
// logged during another file's static set-up still finds it. Nothing here is destroyed at exit:
// background tasks may still log then.
struct SetUps {
  platform::Mutex mu;
  std::vector<const Loggers*> retired GUARDED_BY(mu);
};
SetUps& TheSetUps() {
  static auto* s = new SetUps;
  return *s;
}

// The observer is for tests only: a call takes the shared lock only while one is set, and
// SetObserverForTest waits for the calls of the one it replaces.
std::atomic<bool> g_observed{false};
struct Observed {
  platform::SharedMutex mu;
  Observer observer GUARDED_BY(mu);
};
Observed& TheObserved() {
  static auto* o = new Observed;
  return *o;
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
  SetUps& s = TheSetUps();
  platform::MutexLock lk(s.mu);
  auto* set = new Loggers;
  set->logx = OpenWriter(Under(base_dir, "logs/logx/logx.log"), clock, timer_thread);
  // The errors-only file is also named logx.log; only its directory differs.
  set->logxE = OpenWriter(Under(base_dir, "logs/logxE/logx.log"), clock, timer_thread);
  const Loggers* old = g_loggers.exchange(set, std::memory_order_acq_rel);
  if (old == nullptr) return;
  s.retired.push_back(old);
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
  Observed& o = TheObserved();
  platform::ReaderLock lk(o.mu);
  if (o.observer) o.observer(level, std::string(text));
}

// Retried while the writer it reached was retired by a set-up meanwhile.
void WriteTo(FileWriter* Loggers::*which, int level, char* line, size_t size) {
  for (;;) {
    const Loggers* set = g_loggers.load(std::memory_order_acquire);
    if (set == nullptr || set->*which == nullptr) return;
    if ((set->*which)->WriteRecord(level, line, size)) return;
  }
}

// A record's one way out: the test copy, the observer, then the files; an error goes to the
// errors-only file first, then to the full log. `line` is the head's room, the text and "\n".
void Emit(int level, std::string_view text, char* line, size_t size) {
  if (Test) CopyToStdout(text);
  Observe(level, text);
  if (level == platform::filelog::kLevelError) {
    WriteTo(&Loggers::logxE, platform::filelog::kLevelError, line, size);
  }
  WriteTo(&Loggers::logx, platform::filelog::kLevelInfo, line, size);
}

// Beyond this a thread's record buffer is given back, so one huge record does not pin memory.
constexpr size_t kKeepRecordBytes = 64 * 1024;

thread_local std::string t_record;
thread_local bool t_record_in_use = false;

// The record array: the head's room, the text and "\n".
constexpr size_t kArrayBytes = 2048;
thread_local char t_array[kArrayBytes];
thread_local bool t_array_in_use = false;

// Writes the record in t_array ending at `end` and gives the array back, also when the
// observer throws.
void WriteFromArray(char* end, int level) {
  struct GiveBack {
    ~GiveBack() { t_array_in_use = false; }
  } give_back;
  const std::string_view text(t_array + RecordBuffer::kRoom,
                              static_cast<size_t>(end - t_array) - RecordBuffer::kRoom);
  *end = '\n';
  Emit(level, text, t_array, static_cast<size_t>(end + 1 - t_array));
}

void WriteRecord(RecordBuffer& record, int level) {
  std::string& line = record.buffer();
  line.push_back('\n');
  const std::string_view text(line.data() + RecordBuffer::kRoom,
                              line.size() - RecordBuffer::kRoom - 1);
  Emit(level, text, line.data(), line.size());
  line.pop_back();
}

}  // namespace

char* TakeRecordArray(size_t text_bound) {
  if (t_array_in_use || text_bound > kArrayBytes - RecordBuffer::kRoom - 1) return nullptr;
  t_array_in_use = true;
  return t_array;
}

void WriteInfoFromArray(char* end) { WriteFromArray(end, platform::filelog::kLevelInfo); }

void WriteErrorFromArray(char* end) { WriteFromArray(end, platform::filelog::kLevelError); }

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

void WriteInfo(RecordBuffer& record) { WriteRecord(record, platform::filelog::kLevelInfo); }

void WriteError(RecordBuffer& record) { WriteRecord(record, platform::filelog::kLevelError); }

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
  Observed& o = TheObserved();
  platform::WriterLock lk(o.mu);
  g_observed.store(static_cast<bool>(observer), std::memory_order_release);
  o.observer = std::move(observer);
}

}  // namespace logs
