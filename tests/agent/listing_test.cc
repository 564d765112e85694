// The device page's reading of the cache: pages in thing id order whatever the order of saving,
// one device by identifier, and a row with what the agent saw of the device.

#include "agent/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent {
namespace {

// The configuration carries just the two fields that DeviceRowOf reads back, identifier and
// format. No mode is set here, so the READY that the row test expects first comes from
// NewAsyncGeneric.
DevicePtr Dev(uint64_t id, const std::string& identifier) {
  api::ID thing;
  thing.set_thingid(id);
  auto dev = device::NewAsyncGeneric(thing);
  gateway::Config config;
  auto& fields = *config.mutable_value()->mutable_fields();
  fields["identifier"].set_string_value(identifier);
  fields["format"].set_string_value("json");
  dev->SaveConfiguration(config);
  return dev;
}

std::vector<uint64_t> Ids(const ops::DevicePage& page) {
  std::vector<uint64_t> ids;
  for (const auto& d : page.devices) ids.push_back(d.thingId);
  return ids;
}

TEST(ListDevices, PagesInThingIdOrderAndFindsOneByIdentifier) {
  auto cache = NewCache(device::GenericModel());
  // Saved out of order, and with 12 among single digits: sorted as text, 12 would come before 2,
  // so the first page 1, 2, 4 also proves a numeric order.
  for (uint64_t id : {9, 2, 7, 4, 1, 12, 5}) {
    ASSERT_FALSE(cache->Save(id, Dev(id, "dev-" + std::to_string(id))));
    cache->UpdateIdentifiers(id, "dev-" + std::to_string(id));
  }
  struct Page {
    uint64_t after;
    std::vector<uint64_t> ids;
    std::optional<uint64_t> next;
  };
  // The bound after is exclusive and need not be a saved id: after 3 gives 4, 5, 7. When more
  // devices follow, next is the last id of the page, ready to be passed as the following after. It
  // is unset on the last page (12) and on an empty one.
  for (const auto& p : {Page{0, {1, 2, 4}, 4}, Page{4, {5, 7, 9}, 9}, Page{9, {12}, std::nullopt},
                        Page{12, {}, std::nullopt}, Page{3, {4, 5, 7}, 7}}) {
    SCOPED_TRACE(p.after);
    auto page = ListDevices(*cache, {.identifier = std::nullopt, .after = p.after, .limit = 3});
    EXPECT_EQ(Ids(page), p.ids);
    EXPECT_EQ(page.next, p.next);
    // The total counts the whole cache, even on the empty page after 12.
    EXPECT_EQ(page.total, 7u);
  }

  // A lookup by identifier ignores the paging position: 7 is found although it lies below 100.
  auto one = ListDevices(*cache, {.identifier = "dev-7", .after = 100, .limit = 1});
  ASSERT_EQ(Ids(one), std::vector<uint64_t>{7});
  EXPECT_EQ(one.devices[0].identifier, "dev-7");
  EXPECT_FALSE(one.next);
  EXPECT_TRUE(ListDevices(*cache, {.identifier = "dev-8"}).devices.empty());
}

TEST(ListDevices, ARowShowsWhatTheAgentSaw) {
  auto dev = Dev(3, "sensor-1");
  auto row = DeviceRowOf(*dev);
  EXPECT_EQ(row.thingId, 3u);
  EXPECT_EQ(row.identifier, "sensor-1");
  EXPECT_EQ(row.format, "json");
  EXPECT_EQ(row.mode, "READY");
  EXPECT_EQ(row.lastState, "");
  EXPECT_EQ(row.lastMessageAt, 0);
  EXPECT_EQ(row.messages, 0u);
  EXPECT_FALSE(row.stored);

  // Messages and states keep separate times: the later message leaves lastMessageAt at 2000, while
  // the state keeps its own 1500.
  dev->Seen().Received(1000);
  dev->Seen().Received(2000);
  dev->Seen().Reported("online", 1500);
  dev->UpdateMode(gateway::ComState::INITIALIZE);
  row = DeviceRowOf(*dev);
  EXPECT_EQ(row.messages, 2u);
  EXPECT_EQ(row.lastMessageAt, 2000);
  EXPECT_EQ(row.lastState, "online");
  EXPECT_EQ(row.lastStateAt, 1500);
  EXPECT_EQ(row.mode, "INITIALIZE");
}

}  // namespace
}  // namespace agent
