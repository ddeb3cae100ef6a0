#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Length in bytes of the valid UTF-8 sequence starting at s[i], or 0 when s[i] does not begin
// one (such a byte counts as one character of its own).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);
// Characters of s: each valid sequence is one, and so is each byte that begins none.
std::size_t Utf8CharCount(std::string_view s);
// At most max_chars characters; longer texts become their first (max_chars - 3) characters
// and "...". Never splits a character.
std::string LimitChars(std::string_view s, std::size_t max_chars);
// s as valid UTF-8: every byte that begins no valid sequence becomes U+FFFD (EF BF BD), the rest
// is kept as it is (a NUL byte too). Valid text comes back unchanged.
std::string ValidUtf8(std::string_view s);

}  // namespace platform::text
