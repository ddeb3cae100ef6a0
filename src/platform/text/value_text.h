#pragma once

// The default text form of values, as log records show them:
//   text unchanged; integers in decimal; 32- and 64-bit floats with the fewest digits that read
//   back at their own width, plain when the decimal exponent is from -4 to 5, else exponent form
//   with sign and at least two digits (1e+06, 1.5e-05); an Error as its message, an empty Error
//   (or nullptr) as "<nil>"; Bytes as "[b1 b2 ...]"; lists as "[e1 e2 ...]"; maps as
//   "map[k1:v1 k2:v2]" in ascending key order; bool as true/false.

#include <charconv>
#include <cstdint>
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

// format, one space, then the values in square brackets separated by single spaces.
template <class... A>
void AppendRecordText(std::string& out, std::string_view format, const A&... v) {
  out.append(format);
  out.append(" [");
  bool first = true;
  ((first ? void(first = false) : out.push_back(' '), AppendValue(out, v)), ...);
  out.push_back(']');
}

template <class... A>
std::string RecordText(std::string_view format, const A&... v) {
  std::string out;
  out.reserve(format.size() + 16 * sizeof...(A) + 3);
  AppendRecordText(out, format, v...);
  return out;
}

}  // namespace platform::text
