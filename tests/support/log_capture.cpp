/*
 * Collects log records through an observer that the constructor installs and the destructor
 * removes. Logging threads append under mu_ and wake any waiter. The filtering and formatting
 * readers work on the copy made by records(), so they hold the lock only while copying.
 */
#include "support/log_capture.h"

#include "logs/LogPrintln.h"

namespace testsupport {

std::string LogRecord::Line() const { return (level == 3 ? "E " : "I ") + text; }

LogCapture::LogCapture() {
  logs::SetObserverForTest([this](int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back({level, std::this_thread::get_id(), text, std::chrono::steady_clock::now()});
    written_.notify_all();
  });
}

LogCapture::~LogCapture() { logs::SetObserverForTest(nullptr); }

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

std::vector<LogRecord> LogCapture::Starting(const std::string& prefix) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    // rfind from position 0 can match only at the start, so a prefix found later in the text does
    // not count.
    if (r.text.rfind(prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.Line());
  return out;
}

std::vector<std::string> LogCapture::Texts() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.text);
  return out;
}

bool LogCapture::WaitForText(const std::string& text,
                             std::chrono::steady_clock::duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The records are checked before sleeping, so text logged earlier succeeds at once. The wait
  // releases mu_, which lets the observer append.
  return written_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r.text == text) return true;
    }
    return false;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

}  // namespace testsupport
