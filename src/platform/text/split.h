#pragma once

#include <string_view>
#include <vector>

namespace platform::text {

// Every piece between separators, empty ones included: "a||b" gives "a", "", "b"; "" gives "".
// The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

// The items of a comma-separated setting ("h1:1, h2:2,"): blanks around each trimmed, empty
// ones left out.
std::vector<std::string_view> SplitList(std::string_view s);

}  // namespace platform::text
