#pragma once
// Dynamically typed keys and items for the general InMemoryCache: `Any` holds a value of any
// copyable type, `Key` one of any hashable, equality-comparable type. Both remember the type
// they hold, so that the cache can check it on every Save.

#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "framework/basecache/type_id.h"

namespace basecache {

class Any {
 public:
  // Holds nothing: a null model.
  Any() = default;
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Any> && std::copy_constructible<std::decay_t<T>>)
  Any(T&& v)  // NOLINT: any value converts, that is the point
      : type_(TypeOf<std::decay_t<T>>::Get(v)), value_(std::forward<T>(v)) {}

  bool HasValue() const { return value_.has_value(); }
  const TypeId& Type() const { return type_; }
  // The held value, or null when it is not a T.
  template <typename T>
  const T* As() const {
    return std::any_cast<T>(&value_);
  }

 private:
  TypeId type_{typeid(void)};
  std::any value_;
};

template <typename T>
concept Hashable = requires(const T& a, const T& b) {
  { std::hash<T>{}(a) } -> std::convertible_to<size_t>;
  { a == b } -> std::convertible_to<bool>;
};

class Key {
 public:
  Key() = default;
  template <typename T>
    requires(!std::same_as<std::decay_t<T>, Key> && Hashable<std::decay_t<T>>)
  Key(T&& v)  // NOLINT
      : value_(std::forward<T>(v)), hash_(&HashOf<std::decay_t<T>>), equal_(&EqualOf<std::decay_t<T>>) {}
  // Text literals become std::string keys.
  Key(const char* s) : Key(std::string(s)) {}  // NOLINT

  bool HasValue() const { return value_.HasValue(); }
  const TypeId& Type() const { return value_.Type(); }
  template <typename T>
  const T* As() const {
    return value_.As<T>();
  }

  size_t Hash() const { return hash_ ? hash_(value_) : 0; }
  // Keys of different types are never equal.
  friend bool operator==(const Key& a, const Key& b) {
    if (!(a.Type() == b.Type())) return false;
    if (!a.equal_) return !b.equal_;
    return a.equal_(a.value_, b.value_);
  }

 private:
  template <typename T>
  static size_t HashOf(const Any& a) {
    return std::hash<T>{}(*a.As<T>());
  }
  template <typename T>
  static bool EqualOf(const Any& a, const Any& b) {
    return *a.As<T>() == *b.As<T>();
  }

  Any value_;
  size_t (*hash_)(const Any&) = nullptr;
  bool (*equal_)(const Any&, const Any&) = nullptr;
};

struct KeyHash {
  size_t operator()(const Key& k) const { return k.Hash(); }
};

template <>
struct TypeOf<Any> {
  static TypeId Get(const Any& a) { return a.Type(); }
  static bool IsNull(const Any& a) { return !a.HasValue(); }
};

template <>
struct TypeOf<Key> {
  static TypeId Get(const Key& k) { return k.Type(); }
  static bool IsNull(const Key& k) { return !k.HasValue(); }
};

}  // namespace basecache
