#include "platform/text/decimal.h"

#include <charconv>
#include <cmath>
#include <string>

namespace platform::text {
namespace {

// Beyond this many digits of cents an int64 may overflow.
constexpr size_t kMaxCentDigits = 17;

// digits (no sign, no point) of which the first `whole` stand before the cents' point, rounded
// half away from zero on the digit after them. nullopt beyond kMaxCentDigits.
std::optional<int64_t> RoundDigits(std::string_view digits, long whole, bool negative) {
  if (whole < 0) return 0;  // below a tenth of a cent
  int64_t cents = 0;
  size_t significant = 0;
  for (long i = 0; i < whole; ++i) {
    const char d = static_cast<size_t>(i) < digits.size() ? digits[i] : '0';
    if (cents == 0 && d == '0') continue;
    if (++significant > kMaxCentDigits) return std::nullopt;
    cents = cents * 10 + (d - '0');
  }
  if (static_cast<size_t>(whole) < digits.size() && digits[whole] >= '5') ++cents;
  return negative ? -cents : cents;
}

}  // namespace

namespace {

// [sign] digits [. digits] and, when allowed, [e|E [sign] digits].
std::optional<int64_t> ParseCents(std::string_view text, bool exponent_allowed) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::string digits;
  long whole = -1;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && whole < 0) {
      whole = static_cast<long>(digits.size());
    } else if (c >= '0' && c <= '9') {
      digits.push_back(c);
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (whole < 0) whole = static_cast<long>(digits.size());
  if (i < text.size()) {
    if (!exponent_allowed || (text[i] != 'e' && text[i] != 'E')) return std::nullopt;
    std::string_view e = text.substr(i + 1);
    bool e_negative = false;
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) {
      e_negative = e[0] == '-';
      e.remove_prefix(1);
    }
    if (e.empty() || e.size() > 4) return std::nullopt;
    long exp = 0;
    for (char c : e) {
      if (c < '0' || c > '9') return std::nullopt;
      exp = exp * 10 + (c - '0');
    }
    whole += e_negative ? -exp : exp;
  }
  // Two decimals belong to the cents.
  return RoundDigits(digits, whole + 2, negative);
}

}  // namespace

std::optional<int64_t> DecimalCents(std::string_view text) { return ParseCents(text, false); }

std::optional<int64_t> FloatCents(float v) {
  if (!std::isfinite(v)) return std::nullopt;
  // The storage layer's text (orm AmountToDouble): shortest digits, but a large whole number
  // in plain form is written out exactly (123456792, not 123456790).
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return ParseCents(std::string_view(buf, res.ptr - buf), true);
}

std::string CentsText(int64_t cents) {
  const bool negative = cents < 0;
  const uint64_t abs = negative ? 0 - static_cast<uint64_t>(cents) : static_cast<uint64_t>(cents);
  std::string frac = std::to_string(abs % 100);
  if (frac.size() < 2) frac.insert(0, "0");
  return (negative ? "-" : "") + std::to_string(abs / 100) + "." + frac;
}

}  // namespace platform::text
