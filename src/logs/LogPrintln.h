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
void WriteInfo(std::string&& text);
// Level 3 "[E]" to logxE, then level 6 "[I]" with the same text to logx.
void WriteError(std::string&& text);

template <class... A>
void Println(std::string_view format, const A&... v) {
  WriteInfo(platform::text::RecordText(format, v...));
}

template <class... A>
void PrintlnError(std::string_view format, const A&... v) {
  WriteError(platform::text::RecordText(format, v...));
}

// For tests: every record text is also handed to this observer (level 6 or 3), or nothing when
// empty. Set before the code under test runs.
using Observer = std::function<void(int level, const std::string& text)>;
void SetObserverForTest(Observer observer);

}  // namespace logs
