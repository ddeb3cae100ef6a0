#include "logs/LogPrintln.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/filelog/file_writer.h"

namespace logs {

bool Test = true;

namespace {

using platform::filelog::FileWriter;

// Written by LogsInit and SetObserverForTest (start-up, tests); every log call reads them under
// the shared lock. Nothing here is destroyed at exit: background tasks may still log then.
// Function statics: a record logged during another file's static set-up still finds them.
std::shared_mutex& Mu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}
Observer& TheObserver() {
  static auto* observer = new Observer;
  return *observer;
}
FileWriter* g_logx = nullptr;  // constant-initialized
FileWriter* g_logxE = nullptr;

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
  FileWriter* logx = OpenWriter(Under(base_dir, "logs/logx/logx.log"), clock, timer_thread);
  // The errors-only file is also named logx.log; only its directory differs.
  FileWriter* logxE = OpenWriter(Under(base_dir, "logs/logxE/logx.log"), clock, timer_thread);
  std::unique_lock lk(Mu());
  delete g_logx;
  delete g_logxE;
  g_logx = logx;
  g_logxE = logxE;
}

void CopyToStdout(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Beyond this a thread's record buffer is given back, so one huge record does not pin memory.
constexpr size_t kKeepRecordBytes = 64 * 1024;

thread_local std::string t_record;
thread_local bool t_record_in_use = false;

}  // namespace

RecordBuffer::RecordBuffer() : borrowed_(!t_record_in_use) {
  if (borrowed_) {
    t_record_in_use = true;
    t_record.clear();
    text_ = &t_record;
  } else {
    text_ = new std::string;  // a value's text form logged while a record is being built
  }
}

RecordBuffer::~RecordBuffer() {
  if (!borrowed_) {
    delete text_;
    return;
  }
  if (t_record.capacity() > kKeepRecordBytes) std::string().swap(t_record);
  t_record_in_use = false;
}

void LogsInit(const std::filesystem::path& base_dir) { Init(base_dir, platform::SystemNow, true); }

void LogsInit(const std::filesystem::path& base_dir, platform::Clock clock) {
  Init(base_dir, std::move(clock), false);
}

void WriteInfo(std::string_view text) {
  if (Test) CopyToStdout(text);
  std::shared_lock lk(Mu());
  if (const Observer& o = TheObserver(); o) o(platform::filelog::kLevelInfo, std::string(text));
  if (g_logx) g_logx->Write(platform::filelog::kLevelInfo, text);
}

void WriteError(std::string_view text) {
  if (Test) CopyToStdout(text);
  std::shared_lock lk(Mu());
  if (const Observer& o = TheObserver(); o) {
    o(platform::filelog::kLevelError, std::string(text));
  }
  if (g_logxE) g_logxE->Write(platform::filelog::kLevelError, text);
  if (g_logx) g_logx->Write(platform::filelog::kLevelInfo, text);
}

void SetObserverForTest(Observer observer) {
  std::unique_lock lk(Mu());
  TheObserver() = std::move(observer);
}

}  // namespace logs
