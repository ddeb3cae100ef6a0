#include "platform/web/form.h"

#include <algorithm>
#include <cctype>

#include "platform/text/ascii.h"

namespace platform::web {
namespace {

// Header lines of one part beyond this are refused rather than buffered.
constexpr std::size_t kMaxPartHeaderBytes = 1 << 20;
// Transport padding after a delimiter beyond this is refused rather than buffered.
constexpr std::size_t kMaxPadding = 1024;

using platform::text::Lower;

// Optional white space of HTTP header values: spaces and tabs only.
std::string_view Trim(std::string_view s) { return platform::text::Trim(s, " \t"); }

std::string_view MediaType(std::string_view content_type) {
  return Trim(content_type.substr(0, content_type.find(';')));
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool IsUrlEncodedType(std::string_view content_type) {
  return Lower(MediaType(content_type)) == "application/x-www-form-urlencoded";
}

bool IsMultipartType(std::string_view content_type) {
  return content_type.find("multipart/form-data") != std::string_view::npos;
}

bool ValidUrlEncoded(std::string_view body) {
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return false;
    if (!ValidEscapes(pair)) return false;
  }
  return true;
}

std::string MultipartBoundary(std::string_view content_type) {
  std::string type = Lower(MediaType(content_type));
  if (type != "multipart/form-data" && type != "multipart/mixed") return "";
  std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return "";
  std::string_view rest = content_type.substr(semi + 1);  // the parameters, consumed in turn
  while (!rest.empty()) {
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return "";
    std::string name = Lower(Trim(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return "";  // unterminated quote
      rest.remove_prefix(i + 1);
      std::size_t next = rest.find(';');
      if (!Trim(rest.substr(0, next)).empty()) return "";  // text after the closing quote
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      value = std::string(Trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (name == "boundary") return value;
  }
  return "";
}

// dash_boundary_ is declared before the needles that are built from it. buf_ is initialised, not
// assigned in the body: GCC 12 sees a false -Wrestrict overlap in the inlined assignment.
MultipartChecker::MultipartChecker(std::string boundary)
    : dash_boundary_("--" + boundary),
      // A virtual line end lets the first delimiter be found like any later one.
      buf_(1, '\n') {
  if (boundary.empty() || boundary.size() > 70) state_ = State::kFailed;
}

void MultipartChecker::Feed(std::string_view data) {
  if (state_ == State::kDone || state_ == State::kFailed) return;
  buf_.append(data);
  Step();
  // One erase per piece fed: what Step consumed is only skipped over (pos_), so a part of many
  // tiny header lines costs linear time, not a copy of the rest per line.
  buf_.erase(0, pos_);
  pos_ = 0;
}

void MultipartChecker::Step() {
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(pos_);
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        buf_.clear();
        pos_ = 0;
        return;
      case State::kPreamble:
      case State::kBody: {
        if (state_ == State::kBody && body_at_line_start_) {
          // The line end that ended the part's headers may also open the delimiter.
          std::size_t n = std::min(rest.size(), dash_boundary_.size());
          if (rest.substr(0, n) != std::string_view(dash_boundary_).substr(0, n)) {
            body_at_line_start_ = false;
          } else if (n < dash_boundary_.size()) {
            return;
          } else {
            pos_ += n;
            body_at_line_start_ = false;
            from_preamble_ = false;
            state_ = State::kAfterDelimiter;
            break;
          }
        }
        const std::string& needle = state_ == State::kPreamble ? preamble_needle_ : body_needle_;
        std::size_t at = rest.find(needle);
        if (at == std::string_view::npos) {
          // Keep only what could still be the start of a delimiter.
          if (rest.size() >= needle.size()) pos_ += rest.size() - (needle.size() - 1);
          return;
        }
        pos_ += at + needle.size();
        from_preamble_ = state_ == State::kPreamble;
        state_ = State::kAfterDelimiter;
        break;
      }
      case State::kAfterDelimiter: {
        if (rest.empty()) return;
        if (rest[0] == '-') {
          if (rest.size() < 2) return;
          if (rest[1] == '-') {
            state_ = State::kDone;
            break;
          }
        }
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        if (i == rest.size()) {
          if (i > kMaxPadding) state_ = State::kFailed;
          return;
        }
        std::size_t eol = 0;
        if (rest[i] == '\n') {
          eol = i + 1;
        } else if (rest[i] == '\r') {
          if (i + 1 == rest.size()) return;
          if (rest[i + 1] == '\n') eol = i + 2;
        }
        if (eol) {
          pos_ += eol;
          header_bytes_ = 0;
          header_scanned_ = 0;
          state_ = State::kHeaders;
          break;
        }
        // Not a delimiter line after all: a longer boundary-like text.
        if (from_preamble_) {
          state_ = State::kPreamble;
        } else if (char c = rest[0]; c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          state_ = State::kBody;
        } else {
          state_ = State::kFailed;
        }
        break;
      }
      case State::kHeaders: {
        // header_scanned_: bytes of rest already known to hold no line end.
        std::size_t nl = rest.find('\n', header_scanned_);
        if (nl == std::string_view::npos) {
          header_scanned_ = rest.size();
          if (header_bytes_ + rest.size() > kMaxPartHeaderBytes) state_ = State::kFailed;
          return;
        }
        header_scanned_ = 0;
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        header_bytes_ += nl + 1;
        if (header_bytes_ > kMaxPartHeaderBytes) {
          state_ = State::kFailed;
          break;
        }
        pos_ += nl + 1;
        if (line.empty()) {
          body_at_line_start_ = true;
          state_ = State::kBody;
          break;
        }
        bool continuation = line.front() == ' ' || line.front() == '\t';
        std::size_t colon = line.find(':');
        if (!continuation && (colon == std::string_view::npos || colon == 0)) {
          state_ = State::kFailed;
        }
        break;
      }
    }
  }
}

}  // namespace platform::web
