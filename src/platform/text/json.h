#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Appends s as a JSON string, quotes included, with the platform's fixed escaping:
// \" and \\; \n \r \t; other bytes below 0x20 and the characters < > & as \u00XX (lower-case
// hex); U+2028 and U+2029 as \u2028 and \u2029; a byte outside a valid UTF-8 sequence as
// \ufffd; everything else (non-ASCII included) unchanged.
void AppendJsonString(std::string& out, std::string_view s);
std::string JsonString(std::string_view s);

// A 32-bit number in its shortest round-trip form as a JSON number: plain notation, exponent
// form only below 1e-6 or from 1e21 on in absolute value, exponent without leading zeros
// (1e-7, 1.5e+21). Returns false (and appends nothing) for NaN and infinities.
bool AppendJsonFloat32(std::string& out, float v);
// The same for a 64-bit number (shortest digits at 64-bit width).
bool AppendJsonFloat64(std::string& out, double v);

}  // namespace platform::text
