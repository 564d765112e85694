#pragma once
// Run-time type identities for the cache's key and item checks. An identity is a
// std::type_info; its name is the demangled C++ name, with fixed-width names for the integer
// types and "std::string" for text. Items held by a shared pointer are identified by the
// pointee's dynamic type, and print with a leading "*" (a pointer to that type).

#include <memory>
#include <string>
#include <typeinfo>

namespace basecache {

class TypeId {
 public:
  explicit TypeId(const std::type_info& t, bool pointer = false) : type_(&t), pointer_(pointer) {}

  // The type as a value of it prints: "uint64_t", "*device::generic".
  std::string Name() const;
  // The type it refers to, without the pointer: "device::generic".
  std::string RecordName() const;

  friend bool operator==(const TypeId& a, const TypeId& b) {
    return *a.type_ == *b.type_ && a.pointer_ == b.pointer_;
  }

 private:
  const std::type_info* type_;
  bool pointer_;
};

// A readable name for a type: demangled, with the common aliases restored.
std::string ReadableName(const std::type_info& t);

// The identity of a value's dynamic type. Specialise for wrappers that carry their own.
template <typename T>
struct TypeOf {
  static TypeId Get(const T&) { return TypeId(typeid(T)); }
  // A null model (a null pointer) has no type.
  static bool IsNull(const T&) { return false; }
};

template <typename T>
struct TypeOf<std::shared_ptr<T>> {
  static TypeId Get(const std::shared_ptr<T>& p) {
    if constexpr (std::is_polymorphic_v<T>) {
      if (p) return TypeId(typeid(*p), true);
    }
    return TypeId(typeid(T), true);
  }
  static bool IsNull(const std::shared_ptr<T>& p) { return p == nullptr; }
};

}  // namespace basecache
