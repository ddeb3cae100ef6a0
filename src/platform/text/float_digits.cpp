/*
 * Takes a floating-point number apart into its shortest digits and decimal exponent, then lays
 * those out as text. Shortest yields the parts and the two Append functions write them in exponent
 * or plain form, so a caller can look at the value and choose the form in between. Both add to the
 * end of out.
 */
#include "platform/text/float_digits.h"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace platform::text {
namespace {

// std::to_chars in scientific form gives the shortest round-trip digits at the argument's own
// width ("-1.2345678e+07"); this takes that text apart.
template <class F>
ShortestDigits ShortestOf(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits d;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  if (i < s.size()) {
    // from_chars accepts a minus but no plus, so a '+' is stepped over while a '-' stays in the
    // parsed text: "e+07" gives 7, "e-07" gives -7.
    std::from_chars(s.data() + i + (s[i + 1] == '+' ? 2 : 1), s.data() + s.size(), d.exponent);
  }
  return d;
}

}  // namespace

// A float keeps its own overload because widening it first would change the digits: 0.1f as a
// double is 0.10000000149011612.
ShortestDigits Shortest(float v) { return ShortestOf(v); }
ShortestDigits Shortest(double v) { return ShortestOf(v); }

void AppendExponentForm(std::string& out, const ShortestDigits& d, int min_exp_digits) {
  if (d.negative) out.push_back('-');
  // Needs at least one digit; zero brings "0".
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exponent < 0 ? '-' : '+');
  std::string e = std::to_string(std::abs(d.exponent));
  if (static_cast<int>(e.size()) < min_exp_digits) out.append(min_exp_digits - e.size(), '0');
  out.append(e);
}

void AppendPlainForm(std::string& out, const ShortestDigits& d) {
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out.append("0.");
    // {"36", -3} gets two zeros here and becomes 0.0036.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out.append(d.digits);
    return;
  }
  const int int_digits = d.exponent + 1;
  // No fraction left: {"15", 3} has four integer digits, so two zeros are added, 1500. {"12345",
  // 2} takes the other branch, 123.45.
  if (n <= int_digits) {
    out.append(d.digits);
    out.append(static_cast<std::size_t>(int_digits - n), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(int_digits));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(int_digits));
  }
}

}  // namespace platform::text
