/*
 * Translates data type numbers into names and byte sizes, and names back into numbers. One table,
 * indexed by the number, answers String and Bytes; a hash map built from it on first use answers
 * FromString.
 */
#include "framework/kinds/type.h"

#include <array>
#include <string>
#include <unordered_map>

namespace kinds {
namespace {

struct Entry {
  std::string_view name;
  int bytes;
};

// fromNumber, fixed at start and only read afterwards.
constexpr std::array<Entry, 15> kFromNumber = {{
    {"nil", 0}, {"int8", 1}, {"int16", 2}, {"int32", 4}, {"int64", 8},
    {"uint8", 1}, {"uint16", 2}, {"uint32", 4}, {"uint64", 8},
    {"string", 0}, {"boolean", 1}, {"float32", 4}, {"float64", 8}, {"array", 0}, {"object", 0},
}};

// The keys are views of the literals in kFromNumber, which live as long as the program. Deriving
// the map from the table keeps both directions in step.
const std::unordered_map<std::string_view, int32_t>& FromStringTable() {
  static const auto table = [] {
    std::unordered_map<std::string_view, int32_t> t;
    for (int32_t i = 0; i < static_cast<int32_t>(kFromNumber.size()); ++i) t.emplace(kFromNumber[i].name, i);
    return t;
  }();
  return table;
}

}  // namespace

std::string_view DataType::String() const { return IsValid() ? kFromNumber[v_].name : kFromNumber[0].name; }

int DataType::Bytes() const { return IsValid() ? kFromNumber[v_].bytes : 0; }

std::optional<DataType> DataType::FromString(std::string_view name) {
  const auto& t = FromStringTable();
  auto it = t.find(name);
  if (it == t.end()) return std::nullopt;
  return DataType(it->second);
}

}  // namespace kinds
