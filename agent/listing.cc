/*
 * Turns cached devices into rows: a query with an identifier yields at most one, any other a page
 * in thing id order, continued by passing the returned next back as after.
 */
#include "agent/listing.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace agent {

ops::DeviceRow DeviceRowOf(const device::Device& dev, const store::Store* store) {
  ops::DeviceRow row;
  row.thingId = dev.ThingId();
  if (auto id = dev.MainIdentifier()) row.identifier = std::move(*id);
  if (auto format = dev.Format()) row.format = std::move(*format);
  row.mode = gateway::ComState::ComStatus_Name(dev.Mode());
  const auto& seen = dev.Seen();
  if (const char* state = seen.LastState()) {
    row.lastState = state;
    row.lastStateAt = seen.LastStateAt();
  }
  row.lastMessageAt = seen.LastMessage();
  row.messages = seen.Messages();
  // The backlog is looked up by identifier, so a device without one shows 0.
  if (store) row.stored = row.identifier.empty() ? 0 : store->Backlog(row.identifier);
  return row;
}

ops::DevicePage ListDevices(const Cache& cache, const ops::DeviceQuery& query, const store::Store* store) {
  ops::DevicePage page;
  if (query.identifier) {
    if (auto dev = cache.Find(*query.identifier)) page.devices.push_back(DeviceRowOf(**dev, store));
    page.total = page.devices.size();
    return page;
  }
  std::vector<DevicePtr> all = cache.All();
  // Counted before the filter on after, so it covers the whole cache, not what remains.
  page.total = all.size();
  // Borrowed pointers: all must outlive them, until the rows are built.
  std::vector<std::pair<uint64_t, const device::Device*>> after;
  after.reserve(all.size());
  for (const auto& d : all) {
    if (d->ThingId() > query.after) after.emplace_back(d->ThingId(), d.get());
  }
  // The first `limit` by thing id, without sorting the rest.
  const size_t limit = std::max<size_t>(1, query.limit);
  if (after.size() > limit) {
    // With ids 5, 1, 9, 3 and limit 2, this leaves 1 and 3 in front in either order; after the
    // sort, next is 3.
    std::nth_element(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(limit), after.end());
    after.resize(limit);
    std::sort(after.begin(), after.end());
    page.next = after.back().first;
  } else {
    std::sort(after.begin(), after.end());
  }
  page.devices.reserve(after.size());
  for (const auto& [id, dev] : after) page.devices.push_back(DeviceRowOf(*dev, store));
  return page;
}

}  // namespace agent
