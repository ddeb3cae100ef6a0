#pragma once

#include <string_view>
#include <vector>

namespace platform::text {

// Every piece between separators, empty ones included: "a||b" gives "a", "", "b"; "" gives "".
// The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace platform::text
