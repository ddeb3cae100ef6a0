/*
 * Writes strings and floating-point numbers as JSON text at the end of a caller's string. Strings
 * are walked one UTF-8 sequence at a time, with ASCII handled first through an escape table.
 * Numbers take their digits from Shortest, and their size picks plain or exponent form.
 */
#include "platform/text/json.h"

#include <array>
#include <cmath>

#include "platform/text/float_digits.h"
#include "platform/text/utf8.h"

namespace platform::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The two-character escapes of ASCII; null for a character without one.
constexpr auto kShortEscapes = [] {
  // Value-initialized, so entries not set below are null. Only bytes under 0x80 may index it.
  std::array<const char*, 0x80> e{};
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  e['\n'] = "\\n";
  e['\r'] = "\\r";
  e['\t'] = "\\t";
  return e;
}();

template <class F>
bool AppendJsonNumber(std::string& out, F v, F small, F large) {
  // Tested before anything is written, so a refused value leaves out as it was.
  if (!std::isfinite(v)) return false;
  ShortestDigits d = Shortest(v);
  const F a = std::fabs(v);
  // Zero is below small too, but must stay plain: "0", not "0e+0".
  if (a != 0 && (a < small || a >= large)) {
    AppendExponentForm(out, d, 1);
  } else {
    AppendPlainForm(out, d);
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (const char* e = kShortEscapes[c]) {
        out.append(e);
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      // The mask 0xFE ignores the lowest bit and lets both A8 and A9 through; the last byte then
      // tells them apart.
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string JsonString(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

bool AppendJsonFloat32(std::string& out, float v) {
  // The limits are float literals, so the comparison happens at the value's own width.
  return AppendJsonNumber<float>(out, v, 1e-6f, 1e21f);
}

bool AppendJsonFloat64(std::string& out, double v) {
  return AppendJsonNumber<double>(out, v, 1e-6, 1e21);
}

}  // namespace platform::text
