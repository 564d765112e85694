/*
 * Checks the agent's cache of devices, which is reached by thing id and, through a separate
 * mapping, by identifier, and which also keeps marks for registrations under way. Each test builds
 * its own cache for the generic model, so no state passes between tests. The sequential tests fix
 * how the id entries and the identifier mapping drift apart and meet again after deletions and
 * takeovers. The last two put threads on one cache: the first demands an exact count, the other a
 * sound content afterwards.
 */
#include "agent/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "framework/constants/errors.h"

namespace agent {
namespace {

// Each call builds a new device, so two calls with one id give different pointers; a test keeps
// the pointer when it must recognise the device later.
DevicePtr Dev(uint64_t id) {
  api::ID thing;
  thing.set_thingid(id);
  return device::NewAsyncGeneric(thing);
}

// A device of another kind than the cache's model.
class OtherDevice final : public device::Device {
 public:
  std::optional<gateway::Config> CloneConfiguration() const override { return {}; }
  utils::Result<google::protobuf::Struct> ConfigurationValue() const override {
    return utils::Fail(constants::ErrConfigNotFound);
  }
  bool ContainsProperty(std::string_view) const override { return false; }
  utils::Error DeleteProperty(std::string_view) override { return {}; }
  bool EnableStatusUpdate() override { return false; }
  utils::Result<gateway::Property> FindProperty(std::string_view) const override {
    return utils::Fail(constants::ErrPropDoesNotExist);
  }
  utils::Result<std::string> Format() const override { return ""; }
  utils::Result<std::string> MainIdentifier() const override { return ""; }
  utils::Result<device::Outgoing> MarshalConfiguration() const override { return device::Outgoing{}; }
  utils::Result<device::Outgoing> MarshalWrite(const gateway::Write&) const override { return device::Outgoing{}; }
  device::ComStatus Mode() const override { return gateway::ComState::READY; }
  void ResetDoOnce() override {}
  bool SaveConfiguration(const gateway::Config&) override { return false; }
  bool SaveProperty(const gateway::Property&) override { return false; }
  uint64_t ThingId() const override { return 0; }
  bool UpdateAttributes(const google::protobuf::Struct&) override { return false; }
  void UpdateMode(device::ComStatus) override {}
  utils::Error UpdatePropertyValue(std::string_view, google::protobuf::Value) override { return {}; }
  std::optional<kinds::DataType> PropertyType(std::string_view) const override { return {}; }
};

TEST(Cache, AcceptsOnlyTheModelsType) {
  auto c = NewCache(device::GenericModel());
  // A returned error tests as true, so EXPECT_FALSE on a call here means that it succeeded.
  EXPECT_FALSE(c->Save(1, Dev(1)));
  auto err = c->Save(2, std::make_shared<OtherDevice>());
  // The text holds the C++ name of the refused class, namespace included; renaming or moving
  // OtherDevice changes it.
  EXPECT_EQ(err.Message(), "Item type *agent::(anonymous namespace)::OtherDevice is invalid; only type device::generic is allowed");
  EXPECT_EQ(c->Get(2).error(), constants::ErrNotFound);
}

TEST(Cache, EntriesAndDeletion) {
  auto c = NewCache(device::GenericModel());
  auto first = Dev(1);
  ASSERT_FALSE(c->Save(1, Dev(1)));
  // Saving under an id already in use replaces the device: one entry stays, and it is the second
  // pointer.
  ASSERT_FALSE(c->Save(1, first));
  EXPECT_EQ(c->All().size(), 1u);
  EXPECT_EQ(c->Get(1).value(), first);
  EXPECT_EQ(c->Get(2).error(), constants::ErrNotFound);

  c->UpdateIdentifiers(1, "a");
  EXPECT_EQ(c->Find("a").value(), first);
  ASSERT_FALSE(c->Delete(1));
  EXPECT_EQ(c->Find("a").error(), constants::ErrNotFound) << "the mapping stays but the thing is gone";
  EXPECT_EQ(c->Delete(1), constants::ErrNotFound);

  ASSERT_FALSE(c->Save(1, first));
  EXPECT_EQ(c->Find("a").value(), first) << "the kept mapping finds the thing again";
}

TEST(Cache, UpdateIdentifiers) {
  auto c = NewCache(device::GenericModel());
  c->UpdateIdentifiers(9, "ghost");
  EXPECT_EQ(c->Find("ghost").error(), constants::ErrNotFound) << "an uncached thing gets no identifier";

  auto dev = Dev(1);
  ASSERT_FALSE(c->Save(1, dev));
  c->UpdateIdentifiers(1, "a");
  // Giving a thing the identifier it already has must not remove the mapping.
  c->UpdateIdentifiers(1, "a");
  EXPECT_EQ(c->Find("a").value(), dev);
  // A thing has one current identifier, so moving from "a" to "b" drops "a".
  c->UpdateIdentifiers(1, "b");
  EXPECT_EQ(c->Find("a").error(), constants::ErrNotFound);
  EXPECT_EQ(c->Find("b").value(), dev);

  // Taking over an identifier held by another thing is the caller's decision.
  auto other = Dev(2);
  ASSERT_FALSE(c->Save(2, other));
  c->UpdateIdentifiers(2, "b");
  EXPECT_EQ(c->Find("b").value(), other);

  // Thing 1 still records "b": moving it on leaves thing 2's mapping alone.
  c->UpdateIdentifiers(1, "c");
  EXPECT_EQ(c->Find("b").value(), other);
  EXPECT_EQ(c->Find("c").value(), dev);
}

// The fault this guards against: a thing deleted at the gateway keeps its identifier mapping;
// when it is announced again under a new identifier, the live thing that took its old
// identifier over must keep it, or that device's next message creates a second thing.
TEST(Cache, AReturningThingLeavesItsOldIdentifierToItsNewHolder) {
  auto c = NewCache(device::GenericModel());
  auto gone = Dev(1);
  ASSERT_FALSE(c->Save(1, gone));
  c->UpdateIdentifiers(1, "sensor");
  ASSERT_FALSE(c->Delete(1));

  auto live = Dev(2);
  ASSERT_FALSE(c->Save(2, live));
  // From here "sensor" leads to thing 2, although thing 1 was last known by it too.
  c->UpdateIdentifiers(2, "sensor");

  ASSERT_FALSE(c->Save(1, gone));
  c->UpdateIdentifiers(1, "renamed");
  EXPECT_EQ(c->Find("sensor").value(), live);
  EXPECT_EQ(c->Find("renamed").value(), gone);
}

TEST(Cache, Registrations) {
  auto c = NewCache(device::GenericModel());
  EXPECT_FALSE(c->IsRegistering("a"));
  EXPECT_TRUE(c->TryAddRegistration("a"));
  EXPECT_TRUE(c->IsRegistering("a"));
  EXPECT_FALSE(c->TryAddRegistration("a"));
  c->DeleteRegistration("a");
  // Deleting a mark that is already gone does nothing.
  c->DeleteRegistration("a");
  EXPECT_FALSE(c->IsRegistering("a"));
  EXPECT_TRUE(c->TryAddRegistration("a"));
  EXPECT_TRUE(c->IsRegistering("a"));
}

// 16 threads try the same 200 identifiers, 3200 attempts in all; testing and marking must be one
// step for exactly 200 of them to win.
TEST(Cache, ConcurrentTestAndMarkMarksOnce) {
  auto c = NewCache(device::GenericModel());
  constexpr int kThreads = 16;
  constexpr int kIds = 200;
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kIds; ++i) {
        if (c->TryAddRegistration("dev-" + std::to_string(i))) ++winners;
      }
    });
  }
  go = true;
  // Destroying a jthread joins it, so the count below is final.
  threads.clear();
  EXPECT_EQ(winners.load(), kIds);
}

TEST(Cache, ConcurrentUse) {
  auto c = NewCache(device::GenericModel());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        // Ids run from 1 to 50, so each thread comes back to every id ten times.
        uint64_t id = i % 50 + 1;
        (void)c->Save(id, Dev(id));
        // Neighbouring threads fight over names: thread 0 calls thing 5 "dev-5" while thread 1
        // gives that name to thing 4.
        c->UpdateIdentifiers(id, "dev-" + std::to_string(id + static_cast<uint64_t>(t)));
        (void)c->Find("dev-" + std::to_string(id));
        (void)c->Get(id);
        if (i % 7 == 0) (void)c->Delete(id);
        (void)c->All();
      }
    });
  }
  threads.clear();
  // Which things survive depends on timing, so the check is just that no entry is null.
  for (const auto& d : c->All()) EXPECT_TRUE(d);
}

}  // namespace
}  // namespace agent
