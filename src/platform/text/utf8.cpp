/*
 * Decodes UTF-8 far enough to find where each character ends. Utf8SequenceLength does the
 * checking, and the other functions step through the text with it, taking one byte whenever it
 * returns 0. That shared step keeps counting and cutting in agreement and makes every loop
 * advance.
 */
#include "platform/text/utf8.h"

namespace platform::text {

std::size_t Utf8SequenceLength(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could only begin overlong forms; 80 to BF are continuation
  // bytes and cannot begin a character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // Must come before b(1) and the loop, which would otherwise read past the end of a cut-off
  // sequence.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

std::size_t Utf8CharCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    std::size_t n = Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string LimitChars(std::string_view s, std::size_t max_chars) {
  if (Utf8CharCount(s) <= max_chars) return std::string(s);
  // Below 3 there is no room for the full stops; the result is then "..." alone.
  const std::size_t keep = max_chars >= 3 ? max_chars - 3 : 0;
  std::size_t i = 0;
  // i cannot run past the end, since s has more than max_chars characters and keep is no larger.
  // With max_chars 5, "abcdefg" becomes "ab...".
  for (std::size_t count = 0; count < keep; ++count) {
    std::size_t n = Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  std::string out(s.substr(0, i));
  out.append("...");
  return out;
}

std::string ValidUtf8(std::string_view s) {
  std::string out;
  // Only a first guess: each replaced byte grows to three.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace platform::text
