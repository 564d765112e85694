#pragma once
// The property data types; the number travels in Property.type.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kinds {

class DataType {
 public:
  enum : int32_t {
    kNil = 0, kInt8, kInt16, kInt32, kInt64, kUint8, kUint16, kUint32, kUint64,
    kString, kBoolean, kFloat32, kFloat64, kArray, kObject,
  };
  constexpr DataType() = default;
  constexpr DataType(int32_t v) : v_(v) {}  // NOLINT: the number is the type

  constexpr bool IsValid() const { return v_ >= 0 && v_ <= 14; }
  // The name from the table; "nil" outside 0..14.
  std::string_view String() const;
  constexpr int32_t Int32() const { return v_; }
  // Size in bytes; 0 outside 0..14.
  int Bytes() const;
  // The number for a name of the table.
  static std::optional<DataType> FromString(std::string_view name);

  friend constexpr bool operator==(DataType a, DataType b) { return a.v_ == b.v_; }

 private:
  int32_t v_ = 0;
};

}  // namespace kinds
