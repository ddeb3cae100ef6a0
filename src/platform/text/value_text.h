#pragma once

// The default text form of values, as log records show them:
//   text unchanged; integers in decimal; 32- and 64-bit floats with the fewest digits that read
//   back at their own width, plain when the decimal exponent is from -4 to 5, else exponent form
//   with sign and at least two digits (1e+06, 1.5e-05); an Error as its message, an empty Error
//   (or nullptr) as "<nil>"; Bytes as "[b1 b2 ...]"; lists as "[e1 e2 ...]"; maps as
//   "map[k1:v1 k2:v2]" in ascending key order; bool as true/false.

#include <charconv>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"

namespace platform::text {

// A byte string: shown as its byte values, not as text.
struct Bytes {
  std::string data;
};

void AppendFloat32(std::string& out, float v);  // shortest, with the exponent rule above
void AppendFloat64(std::string& out, double v);
std::string Float32Text(float v);
std::string Float64Text(double v);

inline void AppendValue(std::string& out, std::string_view v) { out.append(v); }
inline void AppendValue(std::string& out, const std::string& v) { out.append(v); }
inline void AppendValue(std::string& out, const char* v) { out.append(v ? v : ""); }
inline void AppendValue(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void AppendValue(std::string& out, float v) { AppendFloat32(out, v); }
inline void AppendValue(std::string& out, double v) { AppendFloat64(out, v); }
inline void AppendValue(std::string& out, std::nullptr_t) { out.append("<nil>"); }
inline void AppendValue(std::string& out, const Error& e) {
  out.append(e ? std::string_view(e.message()) : std::string_view("<nil>"));
}
void AppendValue(std::string& out, const Bytes& b);

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) void AppendValue(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Declared ahead so that lists of maps and maps of lists find each other.
template <class T>
void AppendValue(std::string& out, const std::vector<T>& list);
template <class K, class V>
void AppendValue(std::string& out, const std::map<K, V>& m);

template <class T>
void AppendValue(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : list) {
    if (!first) out.push_back(' ');
    first = false;
    AppendValue(out, e);
  }
  out.push_back(']');
}

template <class K, class V>
void AppendValue(std::string& out, const std::map<K, V>& m) {
  out.append("map[");
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(' ');
    first = false;
    AppendValue(out, k);
    out.push_back(':');
    AppendValue(out, v);
  }
  out.push_back(']');
}

// The same text forms written into a buffer with room for TextBound(v) bytes, for the values
// whose text has a known largest size; PutValue returns the end of what it wrote. A record of
// such values is built in place instead of growing a string value by value (a record is
// written for nearly every step of a run).
inline constexpr std::size_t kFloatTextMax = 32;  // "-1.7976931348623157e+308" is 24
char* PutFloat32(char* p, float v);
char* PutFloat64(char* p, double v);

inline char* PutChars(char* p, const char* s, std::size_t n) {
  std::memcpy(p, s, n);
  return p + n;
}

// The same for a text of any length known only at run time (a record's format and its text
// values): up to 32 bytes, most of them, without a call to memcpy, by two copies of a fixed
// size that overlap in the middle.
inline char* PutText(char* p, const char* s, std::size_t n) {
  struct B16 {
    char c[16];
  };
  auto pair = [p, s, n](auto piece) {
    constexpr std::size_t k = sizeof piece;
    decltype(piece) a, b;
    std::memcpy(&a, s, k);
    std::memcpy(&b, s + n - k, k);
    std::memcpy(p, &a, k);
    std::memcpy(p + n - k, &b, k);
  };
  if (__builtin_constant_p(n) || n > 32) {
    std::memcpy(p, s, n);
  } else if (n >= 16) {
    pair(B16{});
  } else if (n >= 8) {
    pair(std::uint64_t{});
  } else if (n >= 4) {
    pair(std::uint32_t{});
  } else if (n > 0) {
    p[0] = s[0];
    p[n / 2] = s[n / 2];
    p[n - 1] = s[n - 1];
  }
  return p + n;
}

inline std::size_t TextBound(std::string_view v) { return v.size(); }
inline char* PutValue(char* p, std::string_view v) { return PutText(p, v.data(), v.size()); }
inline std::size_t TextBound(const std::string& v) { return v.size(); }
inline char* PutValue(char* p, const std::string& v) { return PutText(p, v.data(), v.size()); }
inline std::size_t TextBound(const char* v) { return v ? std::strlen(v) : 0; }
inline char* PutValue(char* p, const char* v) { return v ? PutText(p, v, std::strlen(v)) : p; }
inline std::size_t TextBound(bool) { return 5; }
inline char* PutValue(char* p, bool v) {
  return v ? PutChars(p, "true", 4) : PutChars(p, "false", 5);
}
inline std::size_t TextBound(float) { return kFloatTextMax; }
inline char* PutValue(char* p, float v) { return PutFloat32(p, v); }
inline std::size_t TextBound(double) { return kFloatTextMax; }
inline char* PutValue(char* p, double v) { return PutFloat64(p, v); }
inline std::size_t TextBound(std::nullptr_t) { return 5; }
inline char* PutValue(char* p, std::nullptr_t) { return PutChars(p, "<nil>", 5); }
inline std::size_t TextBound(const Error& e) { return e ? e.message().size() : 5; }
inline char* PutValue(char* p, const Error& e) {
  return e ? PutText(p, e.message().data(), e.message().size()) : PutChars(p, "<nil>", 5);
}

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) std::size_t
    TextBound(T) {
  return std::numeric_limits<T>::digits10 + 2;  // every digit and a sign
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> &&
         !std::is_same_v<T, char>) char* PutValue(char* p, T v) {
  // Counts and flags are mostly below 100: no call for those.
  if ((!std::is_signed_v<T> || v >= 0) && v < 100) {
    const int d = static_cast<int>(v);
    if (d >= 10) *p++ = static_cast<char>('0' + d / 10);
    *p++ = static_cast<char>('0' + d % 10);
    return p;
  }
  return std::to_chars(p, p + TextBound(v), v).ptr;
}

template <class T>
concept BoundedText = requires(const T& v, char* p) {
  { TextBound(v) } -> std::same_as<std::size_t>;
  { PutValue(p, v) } -> std::same_as<char*>;
};

// format, one space, then the values in square brackets separated by single spaces.
// For values that all have a bounded text: RecordTextBound bytes are enough for it, and
// PutRecordText writes it at p and returns its end.
// A text in a char array (a literal, mostly) fits in the array: no strlen for its bound.
template <class T>
std::size_t ValueBound(const T& v) {
  if constexpr (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) {
    return std::extent_v<T>;
  } else {
    return TextBound(v);
  }
}

template <class... A>
std::size_t RecordTextBound(std::string_view format, const A&... v) {
  // " [", a space after every value but the last, "]".
  return format.size() + 3 + sizeof...(A) + (std::size_t{0} + ... + ValueBound(v));
}
template <class... A>
char* PutRecordText(char* p, std::string_view format, const A&... v) {
  p = PutText(p, format.data(), format.size());
  *p++ = ' ';
  *p++ = '[';
  bool first = true;
  ((first ? void(first = false) : void(*p++ = ' '), p = PutValue(p, v)), ...);
  *p++ = ']';
  return p;
}

template <class... A>
void AppendRecordText(std::string& out, std::string_view format, const A&... v) {
  if constexpr ((BoundedText<A> && ...)) {
    const std::size_t start = out.size();
    out.resize(start + RecordTextBound(format, v...));
    char* end = PutRecordText(out.data() + start, format, v...);
    out.resize(static_cast<std::size_t>(end - out.data()));
  } else {
    out.append(format);
    out.append(" [");
    bool first = true;
    ((first ? void(first = false) : out.push_back(' '), AppendValue(out, v)), ...);
    out.push_back(']');
  }
}

template <class... A>
std::string RecordText(std::string_view format, const A&... v) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A) + 3);
  AppendRecordText(out, format, v...);
  return out;
}

}  // namespace platform::text
