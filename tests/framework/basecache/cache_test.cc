/*
 * Exercises a cache that settles its key and item types at run time, together with a concurrent
 * map and set. The types come from InitCache or, where that left them open, from the first Save;
 * later saves of another type are refused with a message naming the offered and the allowed type.
 * Looking up, replacing, deleting and cleaning are checked on top of that, and eight threads then
 * work on one map and one set at once.
 */
#include "framework/basecache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/constants/errors.h"

namespace cachetest {

// The virtual destructor makes Record polymorphic, so the object behind a shared_ptr<Record> can
// reveal its real type at run time. The item checks below need that to tell a Sensor from a Valve.
struct Record {
  virtual ~Record() = default;
};
struct Sensor : Record {};
struct Valve : Record {};

}  // namespace cachetest

namespace basecache {
namespace {

using cachetest::Record;
using cachetest::Sensor;
using cachetest::Valve;

TEST(InMemoryCache, InitCacheFixesTypesOnce) {
  InMemoryCache<> c;
  EXPECT_FALSE(c.InitCache(std::string("model"), 1.5));
  // A second initialisation is refused as a whole; the saves below show that neither int64_t keys
  // nor bool items took over.
  EXPECT_EQ(c.InitCache(int64_t{1}, true), constants::ErrCacheAlreadyInitialized);
  // The first types remain.
  EXPECT_FALSE(c.Save("key", 2.5));
  EXPECT_EQ(c.Save(int64_t{1}, 2.5).Message(), "Key type int64_t is invalid; only type std::string is allowed");
}

TEST(InMemoryCache, NullModelsLeaveTypesOpen) {
  InMemoryCache<> c;
  // An empty model fixes nothing. Here both types stay open, the next call fixes only the key type
  // as uint64_t, and the first Save then fixes the item type as std::string, which is why the
  // integer 7 is refused.
  EXPECT_FALSE(c.InitCache(Key(), Any()));
  EXPECT_FALSE(c.InitCache(uint64_t{1}, Any())) << "only one type fixed: may initialise again";
  EXPECT_FALSE(c.Save(uint64_t{2}, std::string("first item fixes the item type")));
  EXPECT_EQ(c.Save(uint64_t{3}, 7).Message(), "Item type int32_t is invalid; only type std::string is allowed");
}

TEST(InMemoryCache, TypeChecksOnSave) {
  InMemoryCache<> c;
  // Both pointers have the same static type, so only a look at the object they point to can
  // separate them.
  std::shared_ptr<Record> sensor = std::make_shared<Sensor>();
  std::shared_ptr<Record> valve = std::make_shared<Valve>();
  ASSERT_FALSE(c.InitCache(uint64_t{0}, sensor));

  // A string literal is taken as a std::string key, as the type name in the message shows.
  EXPECT_EQ(c.Save("text key", sensor).Message(), "Key type std::string is invalid; only type uint64_t is allowed");
  EXPECT_EQ(c.Save(uint64_t{1}, valve).Message(),
            "Item type *cachetest::Valve is invalid; only type cachetest::Sensor is allowed");
  EXPECT_EQ(c.Save(uint64_t{1}, 3.0).Message(), "Item type double is invalid; only type cachetest::Sensor is allowed");
  EXPECT_FALSE(c.Contains(uint64_t{1})) << "nothing stored on a refusal";
  EXPECT_FALSE(c.Save(uint64_t{1}, std::shared_ptr<Record>(std::make_shared<Sensor>())));
  EXPECT_TRUE(c.Contains(uint64_t{1}));
  EXPECT_FALSE(c.Contains("1")) << "a key of another type is simply absent";
}

TEST(InMemoryCache, FirstSaveFixesTypes) {
  InMemoryCache<> c;
  EXPECT_FALSE(c.Save(std::string("a"), 1));
  // Numbers are not converted: the earlier 1 fixed int32_t, so 1.0 is refused although its value
  // would fit.
  EXPECT_EQ(c.Save("b", 1.0).Message(), "Item type double is invalid; only type int32_t is allowed");
  EXPECT_EQ(c.Save(2, 1).Message(), "Key type int32_t is invalid; only type std::string is allowed");
}

TEST(InMemoryCache, Entries) {
  InMemoryCache<> c;
  EXPECT_FALSE(c.Clean());
  EXPECT_TRUE(c.All().empty());
  // On an empty cache Clean succeeds, while Get and Delete report the absent key as ErrNotFound.
  EXPECT_EQ(c.Get("a").error(), constants::ErrNotFound);
  EXPECT_EQ(c.Delete("a"), constants::ErrNotFound);

  EXPECT_FALSE(c.Save("a", std::string("first")));
  EXPECT_FALSE(c.Save("a", std::string("second")));
  // Saving under an existing key replaces the item, so the size stays at one.
  ASSERT_EQ(c.All().size(), 1u);
  EXPECT_EQ(*c.Get("a")->As<std::string>(), "second");
  EXPECT_FALSE(c.Save("b", std::string("x")));
  EXPECT_FALSE(c.Delete("a"));
  EXPECT_FALSE(c.Contains("a"));
  EXPECT_EQ(c.All().size(), 1u);
  EXPECT_FALSE(c.Clean());
  EXPECT_TRUE(c.All().empty());
  EXPECT_EQ(c.Save(1, std::string("x")).Message(), "Key type int32_t is invalid; only type std::string is allowed")
      << "Clean keeps the types";
}

TEST(InMemoryCache, TypedKeysStillCheckItems) {
  InMemoryCache<uint64_t, std::shared_ptr<Record>> c;
  // The template parameters fix only the static types. A Valve pointer compiles as an item here,
  // yet the check at run time still refuses it because the model was a Sensor.
  ASSERT_FALSE(c.InitCache(0, std::make_shared<Sensor>()));
  EXPECT_FALSE(c.Save(1, std::make_shared<Sensor>()));
  EXPECT_EQ(c.Save(2, std::make_shared<Valve>()).Message(),
            "Item type *cachetest::Valve is invalid; only type cachetest::Sensor is allowed");
  EXPECT_TRUE(c.Contains(1));
  EXPECT_FALSE(c.Contains(2));
}

TEST(ConcurrentMap, ParallelWritersAndReaders) {
  ConcurrentMap<std::string, int> m;
  ConcurrentSet<std::string> marks;
  std::atomic<int> marked{0};
  std::vector<std::jthread> threads;
  // All eight threads walk the same 1000 keys, so they keep meeting on the same entries. Of the
  // 8000 Insert calls only the first for each key may return true, which makes marked end at
  // exactly 1000.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        std::string k = "k" + std::to_string(i);
        m.Store(k, t);
        (void)m.Load(std::string_view(k));
        if (marks.Insert(k)) ++marked;
        // Erasing every third key mixes removals with the stores and loads; marks is never erased
        // from, so its final size stays predictable.
        if (i % 3 == 0) m.Erase(k);
        (void)m.Size();
      }
    });
  }
  // Destroying a jthread joins it, so the counts below are read only after the last writer has
  // finished.
  threads.clear();
  EXPECT_EQ(marked.load(), 1000) << "each key marked by exactly one thread";
  EXPECT_EQ(marks.Size(), 1000u);
  m.Clear();
  EXPECT_EQ(m.Size(), 0u);
}

}  // namespace
}  // namespace basecache
