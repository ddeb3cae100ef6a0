#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// The blanks of INI lines and of isspace in the C locale.
inline constexpr std::string_view kSpaces = " \t\r\n\v\f";

// s without leading and trailing characters of `blanks`; views s.
std::string_view Trim(std::string_view s, std::string_view blanks = kSpaces);

// s with A-Z made a-z; every other byte (UTF-8 included) as it is.
std::string Lower(std::string_view s);

// a == b with A-Z and a-z taken as the same (header names and tokens).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace platform::text
