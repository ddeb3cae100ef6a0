#pragma once

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// JSON text of plain values and of lists and maps of them, compact (no blanks). Maps become
// objects whose keys are the text of the map keys, sorted bytewise; integer keys sort as text
// too ("10" before "2"). Returns false when some number is NaN or infinite; out then holds a
// partial text that the caller drops.

inline bool AppendJson(std::string& out, std::string_view v) {
  AppendJsonString(out, v);
  return true;
}
inline bool AppendJson(std::string& out, const std::string& v) {
  return AppendJson(out, std::string_view(v));
}
inline bool AppendJson(std::string& out, const char* v) {
  if (v == nullptr) {
    out.append("null");
    return true;
  }
  return AppendJson(out, std::string_view(v));
}
inline bool AppendJson(std::string& out, std::nullptr_t) {
  out.append("null");
  return true;
}
inline bool AppendJson(std::string& out, bool v) {
  out.append(v ? "true" : "false");
  return true;
}
inline bool AppendJson(std::string& out, float v) { return AppendJsonFloat32(out, v); }
inline bool AppendJson(std::string& out, double v) { return AppendJsonFloat64(out, v); }

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) bool AppendJson(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) {
    out.append(std::to_string(static_cast<long long>(v)));
  } else {
    out.append(std::to_string(static_cast<unsigned long long>(v)));
  }
  return true;
}

template <class T>
bool AppendJson(std::string& out, const std::optional<T>& v);
template <class T>
bool AppendJson(std::string& out, const std::vector<T>& list);
template <class K, class V>
bool AppendJson(std::string& out, const std::map<K, V>& m);

template <class T>
bool AppendJson(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out.append("null");
    return true;
  }
  return AppendJson(out, *v);
}

template <class T>
bool AppendJson(std::string& out, const std::vector<T>& list) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (!AppendJson(out, list[i])) return false;
  }
  out.push_back(']');
  return true;
}

template <class K, class V>
bool AppendJson(std::string& out, const std::map<K, V>& m) {
  std::vector<std::pair<std::string, const V*>> entries;
  entries.reserve(m.size());
  for (const auto& [k, v] : m) {
    if constexpr (std::is_integral_v<K>) {
      entries.emplace_back(std::to_string(k), &v);
    } else {
      entries.emplace_back(std::string(k), &v);
    }
  }
  if constexpr (std::is_integral_v<K>) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  out.push_back('{');
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, entries[i].first);
    out.push_back(':');
    if (!AppendJson(out, *entries[i].second)) return false;
  }
  out.push_back('}');
  return true;
}

}  // namespace platform::text
