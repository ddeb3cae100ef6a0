/*
 * ASCII-only text helpers that work byte by byte and never consult the locale, so UTF-8 bytes pass
 * through unaltered.
 */
#include "platform/text/ascii.h"

namespace platform::text {

std::string_view Trim(std::string_view s, std::string_view blanks) {
  const std::size_t first = s.find_first_not_of(blanks);
  // All blank or empty: an empty view at the end of s, still pointing into it.
  if (first == std::string_view::npos) return s.substr(s.size());
  // For "  ab " first is 2 and the last kept index 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace platform::text
