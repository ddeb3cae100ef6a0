#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::web {

inline constexpr std::size_t kMaxUrlEncodedBody = 67108864;   // 64 MiB
inline constexpr std::size_t kMaxMultipartBody = 1073741824;  // 1 GiB

// True when the Content-Type names application/x-www-form-urlencoded.
bool IsUrlEncodedType(std::string_view content_type);
// True when the Content-Type contains "multipart/form-data" (then the body is parsed as one).
bool IsMultipartType(std::string_view content_type);

// True when the body parses as URL-encoded pairs: valid %XX escapes, no ";" separators.
bool ValidUrlEncoded(std::string_view body);

// The boundary parameter of a multipart/form-data or multipart/mixed type; "" when the type
// is not multipart, malformed, or has no boundary.
std::string MultipartBoundary(std::string_view content_type);

// Checks a multipart body fed in pieces, holding only a bounded window of it in memory.
class MultipartChecker {
 public:
  explicit MultipartChecker(std::string boundary);
  void Feed(std::string_view data);
  // True when the body was well formed up to and including the closing delimiter.
  bool Finish() const { return state_ == State::kDone; }
  bool failed() const { return state_ == State::kFailed; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone, kFailed };
  void Step();

  std::string dash_boundary_;  // "--" + boundary
  std::string preamble_needle_ = "\n" + dash_boundary_;
  std::string body_needle_ = "\r\n" + dash_boundary_;
  // Invariant: buf_[0, pos_) is consumed; Feed drops it once per piece.
  std::string buf_;
  std::size_t pos_ = 0;
  State state_ = State::kPreamble;
  bool from_preamble_ = true;
  // The part's headers ended just now: a delimiter may follow at once (the empty content).
  bool body_at_line_start_ = false;
  std::size_t header_bytes_ = 0;
  std::size_t header_scanned_ = 0;
};

}  // namespace platform::web
