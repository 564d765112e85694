#pragma once
// The operator's device page, read from the agent's device cache (see framework/ops/devices.h).

#include "agent/cache.h"
#include "framework/ops/devices.h"
#include "store/store.h"

namespace agent {

// One device by identifier, or the page of `query.limit` devices after `query.after` in thing id
// order. The cache is held only while its devices are copied out, a shard at a time; the rest of
// the work, and the reply, are the caller's thread's. With `store`, each row also tells the
// device's stored messages.
ops::DevicePage ListDevices(const Cache& cache, const ops::DeviceQuery& query, const store::Store* store = nullptr);

// The row of one device.
ops::DeviceRow DeviceRowOf(const device::Device& dev, const store::Store* store = nullptr);

}  // namespace agent
