/*
 * Cuts text at a separator as views into the input, or as copies that can outlive it.
 */
#include "framework/utils/parser.h"

namespace utils {

std::vector<std::string_view> SplitStringView(std::string_view element, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= element.size()) {
    size_t end = element.find(sep, start);
    if (end == std::string_view::npos) end = element.size();
    if (end > start) out.push_back(element.substr(start, end - start));
    // For \"a,,b\" start goes 0, 2, 3, 5: the empty middle piece is skipped and 5 exceeds the
    // size, ending the loop.
    start = end + 1;
  }
  return out;
}

std::vector<std::string> SplitString(std::string_view element, char sep) {
  std::vector<std::string> out;
  for (auto v : SplitStringView(element, sep)) out.emplace_back(v);
  return out;
}

}  // namespace utils
