#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/clock.h"
#include "platform/text/value_text.h"

namespace logs {

// Copies every call on standard output when on; the logging set-up turns it off. Atomic: a
// set-up may run while other threads log.
extern std::atomic<bool> Test;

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
// while another one is built on the same thread gets a fresh string). The text goes behind
// room for the file line's head, so that the line is written from this buffer without a copy.
class RecordBuffer {
 public:
  static constexpr size_t kRoom = 29;  // the file writer's line head
  RecordBuffer();
  ~RecordBuffer();
  RecordBuffer(const RecordBuffer&) = delete;
  RecordBuffer& operator=(const RecordBuffer&) = delete;
  // Append the record text here.
  std::string& buffer() { return *buffer_; }
  std::string_view text() const { return std::string_view(*buffer_).substr(kRoom); }

 private:
  std::string* buffer_;
  bool borrowed_;
};

// WriteInfo and WriteError for a record in a RecordBuffer.
void WriteInfo(RecordBuffer& record);
void WriteError(RecordBuffer& record);

// A record whose values all have a bounded text is built in the calling thread's record array
// instead: TakeRecordArray gives it with room for the line head and `text_bound` bytes, or null
// (too long, or in use by a record being written while this one is logged); the Write*
// functions write the record ending at `end` and give the array back.
char* TakeRecordArray(size_t text_bound);
void WriteInfoFromArray(char* end);
void WriteErrorFromArray(char* end);

// Builds the record in the calling thread's array when its text is bounded and the array free,
// else in a RecordBuffer, and hands it to the level's writer.
template <void (*kFromArray)(char*), void (*kFromBuffer)(RecordBuffer&), class... A>
void PrintRecord(std::string_view format, const A&... v) {
  if constexpr ((platform::text::BoundedText<A> && ...)) {
    if (char* a = TakeRecordArray(platform::text::RecordTextBound(format, v...))) {
      kFromArray(platform::text::PutRecordText(a + RecordBuffer::kRoom, format, v...));
      return;
    }
  }
  RecordBuffer b;
  platform::text::AppendRecordText(b.buffer(), format, v...);
  kFromBuffer(b);
}

template <class... A>
void Println(std::string_view format, const A&... v) {
  PrintRecord<WriteInfoFromArray, WriteInfo>(format, v...);
}

template <class... A>
void PrintlnError(std::string_view format, const A&... v) {
  PrintRecord<WriteErrorFromArray, WriteError>(format, v...);
}

// For tests: every record text is also handed to this observer (level 6 or 3), or nothing when
// empty. Set before the code under test runs.
using Observer = std::function<void(int level, const std::string& text)>;
void SetObserverForTest(Observer observer);

}  // namespace logs
