/*
 * Cuts text at a separator into views without copying, so the text must outlive the pieces.
 */
#include "platform/text/split.h"

namespace platform::text {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // start may equal s.size(), which substr allows: "a," ends with an empty piece.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::vector<std::string_view> SplitList(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::string_view item : Split(s, ',')) {
    const size_t b = item.find_first_not_of(" \t");
    // Empty and all-blank items both end here.
    if (b == std::string_view::npos) continue;
    const size_t e = item.find_last_not_of(" \t");
    out.push_back(item.substr(b, e - b + 1));
  }
  return out;
}

}  // namespace platform::text
