/*
 * Pins the table that links each data type number to its name and byte size, and what happens
 * outside it.
 */
#include "framework/kinds/type.h"

#include <gtest/gtest.h>

namespace {

TEST(DataType, TableRoundTripsNamesAndSizes) {
  struct Case {
    int32_t number;
    std::string_view name;
    int bytes;
  };
  // Size 0 stands for types without a fixed width, such as string and array, as well as for nil.
  const Case cases[] = {
      {0, "nil", 0},     {1, "int8", 1},    {2, "int16", 2},    {3, "int32", 4},    {4, "int64", 8},
      {5, "uint8", 1},   {6, "uint16", 2},  {7, "uint32", 4},   {8, "uint64", 8},   {9, "string", 0},
      {10, "boolean", 1}, {11, "float32", 4}, {12, "float64", 8}, {13, "array", 0}, {14, "object", 0},
  };
  for (const auto& c : cases) {
    kinds::DataType t(c.number);
    EXPECT_TRUE(t.IsValid()) << c.number;
    EXPECT_EQ(t.String(), c.name);
    EXPECT_EQ(t.Bytes(), c.bytes) << c.name;
    EXPECT_EQ(kinds::DataType::FromString(c.name), t) << c.name;
  }
}

TEST(DataType, OutOfRangeIsInvalidNilWithoutSize) {
  // These are the first numbers past either end of the table. They read as nil, but Int32 still
  // returns the original number.
  for (int32_t n : {15, -1}) {
    kinds::DataType t(n);
    EXPECT_FALSE(t.IsValid()) << n;
    EXPECT_EQ(t.String(), "nil") << n;
    EXPECT_EQ(t.Bytes(), 0) << n;
    EXPECT_EQ(t.Int32(), n);
  }
  // Names are matched by case, and an empty name is not nil.
  EXPECT_FALSE(kinds::DataType::FromString("Float64").has_value());
  EXPECT_FALSE(kinds::DataType::FromString("").has_value());
}

}  // namespace
