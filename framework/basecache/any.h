#pragma once
// Dynamically typed keys and items for the general InMemoryCache: `Any` holds a value of any
// copyable type, `Key` one of any hashable, equality-comparable type. Both remember the type
// they hold, so that the cache can check it on every Save.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "framework/basecache/type_id.h"

namespace basecache {

class Key;

class Any {
 public:
  // Holds nothing: a null model.
  Any() = default;
  // Constrained the way std::any is (SFINAE rather than a concept, so that checks of
  // constructibility that pass through Any itself do not recurse).
  template <typename T, typename D = std::decay_t<T>,
            std::enable_if_t<!std::is_same_v<D, Any> && !std::is_same_v<D, Key> && std::is_copy_constructible_v<D>,
                             int> = 0>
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

template <typename T, typename = void>
struct IsHashable : std::false_type {};
template <typename T>
struct IsHashable<T, std::void_t<decltype(std::hash<T>{}(std::declval<const T&>())),
                                 decltype(std::declval<const T&>() == std::declval<const T&>())>>
    : std::is_copy_constructible<T> {};

class Key {
 public:
  Key() = default;
  template <typename T, typename D = std::decay_t<T>,
            std::enable_if_t<!std::is_same_v<D, Key> && !std::is_same_v<D, Any> && IsHashable<D>::value, int> = 0>
  Key(T&& v)  // NOLINT
      : value_(std::forward<T>(v)), hash_(&HashOf<D>), equal_(&EqualOf<D>) {}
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
