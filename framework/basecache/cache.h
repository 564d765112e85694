#pragma once
// InMemoryCache: a concurrent map from keys to items whose key type and item type are fixed once
// (by InitCache, or by the first Save) and checked on every Save.
//
// InMemoryCache<> is the dynamically typed store (Key and Any): any hashable key, any item.
// A statically typed instance, such as InMemoryCache<uint64_t, std::shared_ptr<Device>>, has
// its key type checked by the compiler and still checks the dynamic type of its items: for a
// shared pointer that is the type of the object pointed to.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/basecache/any.h"
#include "framework/basecache/concurrent_map.h"
#include "framework/basecache/type_id.h"
#include "framework/constants/errors.h"
#include "framework/utils/error.h"

namespace basecache {

// "Key type <offered> is invalid; only type <allowed> is allowed", naming the two key types.
utils::Error KeyTypeError(const TypeId& offered, const TypeId& allowed);
// "Item type <offered> is invalid; only type <allowed> is allowed"; `allowed` is named by its
// record type, the one the items refer to.
utils::Error ItemTypeError(const TypeId& offered, const TypeId& allowed);

template <typename K>
struct CacheHash {
  using type = typename DefaultHash<K>::type;
};
template <>
struct CacheHash<Key> {
  using type = KeyHash;
};

template <typename K = Key, typename V = Any>
class InMemoryCache {
 public:
  InMemoryCache() = default;
  InMemoryCache(const InMemoryCache&) = delete;
  InMemoryCache& operator=(const InMemoryCache&) = delete;
  virtual ~InMemoryCache() = default;

  // Fixes both types from the models (a null model leaves its type unset);
  // ErrCacheAlreadyInitialized when both are already fixed.
  utils::Error InitCache(const K& keys_model, const V& items_model) {
    std::lock_guard lock(types_mu_);
    if (keys_type_ && items_type_) return constants::ErrCacheAlreadyInitialized;
    keys_type_ = TypeOrNone(keys_model);
    items_type_ = TypeOrNone(items_model);
    return {};
  }

  // Stores or replaces; refuses a key or item of another type than the fixed one.
  utils::Error Save(K key, V item) {
    {
      // Save may fix the types on a shared cache, so they are guarded; Save is rare next to the
      // lookups, which never touch them.
      std::lock_guard lock(types_mu_);
      TypeId kt = TypeOf<K>::Get(key);
      if (!keys_type_) {
        keys_type_ = kt;
      } else if (!(kt == *keys_type_)) {
        return KeyTypeError(kt, *keys_type_);
      }
      TypeId it = TypeOf<V>::Get(item);
      if (!items_type_) {
        items_type_ = it;
      } else if (!(it == *items_type_)) {
        return ItemTypeError(it, *items_type_);
      }
    }
    items_.Store(std::move(key), std::move(item));
    return {};
  }

  bool Contains(const K& key) const { return items_.Contains(key); }

  utils::Result<V> Get(const K& key) const {
    auto v = items_.Load(key);
    if (!v) return utils::Fail(constants::ErrNotFound);
    return std::move(*v);
  }

  utils::Error Delete(const K& key) {
    if (!items_.Erase(key)) return constants::ErrNotFound;
    return {};
  }

  // Empties the cache; the types stay fixed.
  utils::Error Clean() {
    items_.Clear();
    return {};
  }

  // A new list of the items, in no particular order.
  std::vector<V> All() const { return items_.Values(); }

  size_t Size() const { return items_.Size(); }

 private:
  template <typename T>
  static std::optional<TypeId> TypeOrNone(const T& model) {
    if (TypeOf<T>::IsNull(model)) return std::nullopt;
    return TypeOf<T>::Get(model);
  }

  mutable std::mutex types_mu_;
  std::optional<TypeId> keys_type_;
  std::optional<TypeId> items_type_;
  ConcurrentMap<K, V, typename CacheHash<K>::type> items_;
};

}  // namespace basecache
