#pragma once
// Sharded concurrent map and set: each shard has its own reader-writer lock, so readers never
// block each other and writers only contend within one shard. Every operation is atomic on its
// own; sequences of operations are not.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace basecache {

// Hash for text keys that also accepts string_view lookups without building a string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <typename K>
struct DefaultHash {
  using type = std::hash<K>;
};
template <>
struct DefaultHash<std::string> {
  using type = TextHash;
};

namespace internal {
// Spreads the hash over the shards even when it is the identity (integers).
inline size_t ShardOf(size_t hash, size_t shards) {
  return static_cast<size_t>((static_cast<uint64_t>(hash) * 0x9E3779B97F4A7C15ULL) >> 32) % shards;
}
}  // namespace internal

namespace internal {
// What the map and the set share: the shards, and the operations that do not depend on what an
// entry holds. Table is the shard's container.
template <typename Table, typename Hash, size_t Shards>
class Sharded {
 public:
  template <typename Q>
  bool Contains(const Q& key) const {
    const auto& s = ShardFor(key);
    std::shared_lock lock(s.mu);
    return s.table.find(key) != s.table.end();
  }

  // True when the key was there.
  template <typename Q>
  bool Erase(const Q& key) {
    auto& s = ShardFor(key);
    std::unique_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return false;
    s.table.erase(it);
    return true;
  }

  size_t Size() const {
    size_t n = 0;
    for (const auto& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.table.size();
    }
    return n;
  }

 protected:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Table table;
  };

  template <typename Q>
  Shard& ShardFor(const Q& key) {
    return shards_[ShardOf(Hash{}(key), Shards)];
  }
  template <typename Q>
  const Shard& ShardFor(const Q& key) const {
    return shards_[ShardOf(Hash{}(key), Shards)];
  }

  std::array<Shard, Shards> shards_;
};
}  // namespace internal

template <typename K, typename V, typename Hash = typename DefaultHash<K>::type, size_t Shards = 16>
class ConcurrentMap : public internal::Sharded<std::unordered_map<K, V, Hash, std::equal_to<>>, Hash, Shards> {
 public:
  // Inserts or replaces.
  void Store(K key, V value) {
    auto& s = this->ShardFor(key);
    std::unique_lock lock(s.mu);
    s.table.insert_or_assign(std::move(key), std::move(value));
  }

  template <typename Q>
  std::optional<V> Load(const Q& key) const {
    const auto& s = this->ShardFor(key);
    std::shared_lock lock(s.mu);
    auto it = s.table.find(key);
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  }

  // Removes every entry, shard by shard.
  void Clear() {
    for (auto& s : this->shards_) {
      std::unique_lock lock(s.mu);
      s.table.clear();
    }
  }

  // Calls fn(key, value) for every entry, one shard at a time under its read lock: fn must not
  // call back into this map.
  template <typename F>
  void ForEach(F&& fn) const {
    for (const auto& s : this->shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.table) fn(k, v);
    }
  }

  std::vector<V> Values() const {
    std::vector<V> out;
    ForEach([&](const K&, const V& v) { out.push_back(v); });
    return out;
  }
};

template <typename K, typename Hash = typename DefaultHash<K>::type, size_t Shards = 16>
class ConcurrentSet : public internal::Sharded<std::unordered_set<K, Hash, std::equal_to<>>, Hash, Shards> {
 public:
  // True when the key was not there and is now: a test and a mark in one step.
  bool Insert(K key) {
    auto& s = this->ShardFor(key);
    std::unique_lock lock(s.mu);
    return s.table.insert(std::move(key)).second;
  }
};

}  // namespace basecache
