#pragma once

// A capture of the log records (logs::SetObserverForTest) for tests that check what was logged.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct LogRecord {
  int level = 0;  // 6 for information, 3 for errors
  std::thread::id thread;
  std::string text;
  std::chrono::steady_clock::time_point at;  // when it was written

  // "E <text>" for an error, "I <text>" otherwise.
  std::string Line() const;
};

// Every log record written while it lives, from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records whose text begins with prefix.
  std::vector<LogRecord> Starting(const std::string& prefix) const;
  // Each record as its Line(), in order.
  std::vector<std::string> Lines() const;
  // Each record's text, in order.
  std::vector<std::string> Texts() const;
  // Waits until a record with exactly this text has been written (since the last Clear), or
  // until the time-out; true when it was.
  bool WaitForText(const std::string& text, std::chrono::steady_clock::duration timeout) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable written_;
  std::vector<LogRecord> records_;
};

}  // namespace testsupport
