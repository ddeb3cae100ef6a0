#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/text/value_text.h"

namespace platform::bus {
class Connection;
}

namespace lib {

// To_string: the text of a value by its kind (see lib.cpp for the table).
std::string To_string();                      // no value: ""
std::string To_string(std::string_view v);    // text unchanged
std::string To_string(const std::string& v);
std::string To_string(const char* v);
std::string To_string(const platform::text::Bytes& v);  // bytes as text
std::string To_string(double v);  // shortest 64-bit digits, never an exponent; NaN, +Inf, -Inf
std::string To_string(float v);   // widened to 64 bits first
std::string To_string(bool v);    // JSON: true / false
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string To_string(T v) {
  if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(v));
  } else {
    return std::to_string(static_cast<unsigned long long>(v));
  }
}

// "fee-alert/<package path>.<function>" of the caller, from where it was called.
std::string FuncName(const std::source_location& where = std::source_location::current());

// At most lenx characters (UTF-8 aware); longer texts end in "...".
std::string Limit_len(std::string_view str, int64_t lenx);

// The shared NATS connection: empty until NatsInit has connected, then set once and never
// replaced. Setting and reading are safe between threads.
std::shared_ptr<platform::bus::Connection> Nats();
void SetNats(std::shared_ptr<platform::bus::Connection> connection);

}  // namespace lib
