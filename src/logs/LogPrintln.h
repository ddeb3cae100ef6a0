#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/text/value_text.h"

namespace logs {

// Copies every call on standard output when on; the logging set-up turns it off.
extern bool Test;

// The logging set-up: Test off, then logx (logs/logx/logx.log) and logxE (logs/logxE/logx.log)
// opened under base_dir (the working directory in the service).
void LogsInit(const std::filesystem::path& base_dir = ".");
// For tests: the same, with the files reading the given clock and no midnight timer thread.
void LogsInit(const std::filesystem::path& base_dir, platform::Clock clock);

// Writes one record text: level 6 "[I]" to logx.
void WriteInfo(std::string_view text);
// Level 3 "[E]" to logxE, then level 6 "[I]" with the same text to logx.
void WriteError(std::string_view text);

// The calling thread's buffer for one record text, reused from call to call (a record built
// while another one is built on the same thread gets a fresh string).
class RecordBuffer {
 public:
  RecordBuffer();
  ~RecordBuffer();
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  std::string& text() { return *text_; }

 private:
  std::string* text_;
  bool borrowed_;
};

template <class... A>
void Println(std::string_view format, const A&... v) {
  RecordBuffer b;
  platform::text::AppendRecordText(b.text(), format, v...);
  WriteInfo(b.text());
}

template <class... A>
void PrintlnError(std::string_view format, const A&... v) {
  RecordBuffer b;
  platform::text::AppendRecordText(b.text(), format, v...);
  WriteError(b.text());
}

// For tests: every record text is also handed to this observer (level 6 or 3), or nothing when
// empty. Set before the code under test runs.
using Observer = std::function<void(int level, const std::string& text)>;
void SetObserverForTest(Observer observer);

}  // namespace logs
