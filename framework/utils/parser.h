#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace utils {
// Splits at every `sep` and returns the non-empty pieces in order.
std::vector<std::string> SplitString(std::string_view element, char sep);
// The same, as views into `element` (no allocation per piece); for hot paths.
std::vector<std::string_view> SplitStringView(std::string_view element, char sep);
}  // namespace utils
