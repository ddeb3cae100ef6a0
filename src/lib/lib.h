#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/text/json.h"
#include "platform/text/value_text.h"

namespace platform::bus {
class Connection;
}

namespace lib {

// To_string: the text of a value by its kind (see lib.cpp for the table).
std::string To_string();                    // no value: ""
std::string To_string(std::string_view v);  // text unchanged
std::string To_string(const std::string& v);
std::string To_string(const char* v);
std::string To_string(const platform::text::Bytes& v);  // bytes as text
std::string To_string(double v);  // shortest 64-bit digits, never an exponent; NaN, +Inf, -Inf
std::string To_string(float v);   // widened to 64 bits first
std::string To_string(bool v);    // JSON: true / false
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string To_string(T v) {
  if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

std::string To_string(std::nullptr_t);  // an absent reference: null

// Lists, maps and optional values: their JSON text (maps with sorted keys; <, > and & in
// strings as Unicode escapes); empty text when a number in them is NaN or infinite.
template <class T>
std::string To_string(const std::vector<T>& v) {
  std::string out;
  return platform::text::AppendJson(out, v) ? out : std::string();
}
template <class K, class V>
std::string To_string(const std::map<K, V>& m) {
  std::string out;
  return platform::text::AppendJson(out, m) ? out : std::string();
}
template <class T>
std::string To_string(const std::optional<T>& v) {
  std::string out;
  return platform::text::AppendJson(out, v) ? out : std::string();
}

// "fee-alert/<package path>.<function>" of the caller, from where it was called. The defaults
// are the compiler's own caller builtins (GCC and clang both have them; clang 14 cannot use
// GCC 12's std::source_location): the caller's file and bare function name ("operator()" in a
// lambda).
std::string FuncName(const char* file = __builtin_FILE(),
                     const char* function = __builtin_FUNCTION());
// The same from a source file path and a function name or compiler signature. The package path
// comes from the file's place in the project: the directory below src/ for the service's code,
// the directory's own name elsewhere (tests/unit gives "unit"). The file is taken relative to
// source_root (the project's top directory; FuncName passes the one this was built from); a
// relative path is taken as relative to it already. The function is the bare name without
// return type, scopes, template arguments or parameters. Empty when file or function is empty.
std::string FuncNameOf(std::string_view file, std::string_view function,
                       std::string_view source_root);
std::string FuncNameOf(std::string_view file, std::string_view function);

// At most lenx characters (UTF-8 aware); longer texts end in "...".
std::string Limit_len(std::string_view str, int64_t lenx);

// The shared NATS connection: empty until NatsInit has connected, then set once and never
// replaced. Setting and reading are safe between threads.
std::shared_ptr<platform::bus::Connection> Nats();
void SetNats(std::shared_ptr<platform::bus::Connection> connection);

}  // namespace lib
