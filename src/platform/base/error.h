#pragma once

#include <string>
#include <utility>

namespace platform {

// An error value: empty means "no error" and prints as "<nil>" in log records.
// Operations return it instead of throwing, as the service's operations do.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  // True when this holds an error.
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace platform
