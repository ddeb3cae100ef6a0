#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// What kind of failure an error is: what a caller may do about it reads this, never the text.
enum class ErrorCode : uint8_t {
  kFailed,       // failed; doing the same again is not known to help
  kUnreachable,  // the server could not be reached, or the link to it broke or closed
  kTimedOut,     // no answer within the time-out: the other side may still have acted on it
  kNoResponder,  // nobody serves the request (a bus subject without a subscriber)
  kTransient,    // the server undid the work (deadlock, cluster conflict, lock wait): run it again
  kNotFound,     // what was looked for does not exist
  kInvalid,      // the data cannot be used as it is (one record's fault, not the server's)
  kConfig,       // the configuration cannot be read, or a setting is missing or wrong
};

// An error value: empty means "no error" and prints as "<nil>" in log records. Operations
// return it instead of throwing, as the service's operations do; dropping one unread is a
// compile error (-Werror=unused-result), so every failure is either handled or passed on.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kFailed)
      : message_(std::move(message)), code_(code), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  // Meaningful only when set.
  ErrorCode code() const { return code_; }
  // True when this holds an error of that kind.
  bool Is(ErrorCode code) const { return set_ && code_ == code; }

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kFailed;
  bool set_ = false;
};

}  // namespace platform
