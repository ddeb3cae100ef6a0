#include "platform/text/value_text.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform::text {
namespace {

// std::to_chars in scientific form gives the shortest digits that read back at the value's own
// width, "[-]d[.ddd]e(+|-)XX" with at least two exponent digits: that already is the exponent
// form; the plain form is made from its digits.
template <class F>
char* PutShortest(char* p, F v) {
  if (std::isnan(v)) return PutChars(p, "NaN", 3);
  if (std::isinf(v)) return PutChars(p, v < 0 ? "-Inf" : "+Inf", 4);
  char buf[kFloatTextMax];
  char* const end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const char* e = end - 3;  // the exponent has two or three digits
  while (*e != 'e') --e;
  int exponent = 0;
  for (const char* q = e + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
  if (e[1] == '-') exponent = -exponent;
  if (exponent < -4 || exponent > 5) return PutChars(p, buf, static_cast<std::size_t>(end - buf));

  const char* s = buf;
  if (*s == '-') *p++ = *s++;
  // The digits without the point: s[0], then s[2, e) when there is a point.
  const char first = s[0];
  const char* rest = s + 2;
  const int n_rest = e > s + 1 ? static_cast<int>(e - rest) : 0;
  if (exponent < 0) {
    p = PutChars(p, "0.0000", static_cast<std::size_t>(1 - exponent));  // "0." and -e-1 zeros
    *p++ = first;
    return PutChars(p, rest, static_cast<std::size_t>(n_rest));
  }
  // exponent + 1 digits before the point.
  *p++ = first;
  if (n_rest <= exponent) {
    p = PutChars(p, rest, static_cast<std::size_t>(n_rest));
    return PutChars(p, "00000", static_cast<std::size_t>(exponent - n_rest));
  }
  p = PutChars(p, rest, static_cast<std::size_t>(exponent));
  *p++ = '.';
  return PutChars(p, rest + exponent, static_cast<std::size_t>(n_rest - exponent));
}

// Most floats logged are amounts with a few decimals. For a float from 1e-4 to 1e6 (plain
// form) the shortest digits with k decimals are the one integer n within half a gap of v x 10^k
// for the least k: in double, v x 10^k (k <= 9), the gap and their differences are exact. False
// where that does not decide (a power of two, whose gap below is smaller; n on the edge or two
// integers within reach; more than 9 decimals): to_chars decides then.
bool PutFewDecimals(char*& out, float v) {
  const float a = std::fabs(v);
  if (!(a >= 1e-4f && a < 1e6f)) return false;
  std::uint32_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  if ((bits & 0x7fffffu) == 0) return false;
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  const double x = a;
  float above;  // the next float up: a is positive and finite
  const std::uint32_t above_bits = bits + 1;
  std::memcpy(&above, &above_bits, sizeof above);
  const double half_gap = (static_cast<double>(above) - x) / 2;
  for (int k = 0; k <= 9; ++k) {
    const double scaled = x * kPow10[k];
    // The nearest integer, without libm: scaled is below 2^53, so both differences are exact.
    const double whole = static_cast<double>(static_cast<std::uint64_t>(scaled));
    const double n = scaled - whole >= 0.5 ? whole + 1 : whole;
    const double dist = std::fabs(n - scaled);
    const double reach = half_gap * kPow10[k];
    if (dist > reach) continue;
    if (dist == reach || 1 - dist < reach) return false;
    char digits[24];
    char* const end =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(n)).ptr;
    const int d = static_cast<int>(end - digits);
    char* p = out;
    if (v < 0) *p++ = '-';
    if (k == 0) {
      p = PutChars(p, digits, static_cast<std::size_t>(d));
    } else if (d > k) {
      p = PutChars(p, digits, static_cast<std::size_t>(d - k));
      *p++ = '.';
      p = PutChars(p, digits + d - k, static_cast<std::size_t>(k));
    } else {
      p = PutChars(p, "0.00000000", static_cast<std::size_t>(2 + k - d));
      p = PutChars(p, digits, static_cast<std::size_t>(d));
    }
    out = p;
    return true;
  }
  return false;
}

}  // namespace

char* PutFloat32(char* p, float v) {
  if (PutFewDecimals(p, v)) return p;
  return PutShortest(p, v);
}
char* PutFloat64(char* p, double v) { return PutShortest(p, v); }

void AppendFloat32(std::string& out, float v) {
  char buf[kFloatTextMax];
  out.append(buf, PutFloat32(buf, v));
}

void AppendFloat64(std::string& out, double v) {
  char buf[kFloatTextMax];
  out.append(buf, PutFloat64(buf, v));
}

std::string Float32Text(float v) {
  std::string out;
  AppendFloat32(out, v);
  return out;
}

std::string Float64Text(double v) {
  std::string out;
  AppendFloat64(out, v);
  return out;
}

void AppendValue(std::string& out, const Bytes& b) {
  out.push_back('[');
  for (std::size_t i = 0; i < b.data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out.append(std::to_string(static_cast<unsigned char>(b.data[i])));
  }
  out.push_back(']');
}

}  // namespace platform::text
