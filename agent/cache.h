#pragma once
// The agent's device cache: devices by thing id, plus the two-way mapping between a device's
// MQTT identifier and its thing id, and the identifiers whose registration is in flight.
// Every single operation is atomic. UpdateIdentifiers calls are atomic towards each other; Find,
// and UpdateIdentifiers towards Find, are sequences of atomic steps that another task may
// interleave with.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "device/device.h"
#include "framework/basecache/cache.h"
#include "framework/basecache/concurrent_map.h"
#include "framework/utils/error.h"

namespace agent {

using device::DevicePtr;

class Cache {
 public:
  virtual ~Cache() = default;

  // The cached devices, in no particular order.
  virtual std::vector<DevicePtr> All() const = 0;
  // How many devices are cached.
  virtual size_t Size() const = 0;
  // ErrNotFound when absent. The identifier mappings stay; Find then reports ErrNotFound.
  virtual utils::Error Delete(uint64_t thing_id) = 0;
  virtual void DeleteRegistration(std::string_view identifier) = 0;
  // The device recorded for the identifier, or ErrNotFound.
  virtual utils::Result<DevicePtr> Find(std::string_view identifier) const = 0;
  virtual utils::Result<DevicePtr> Get(uint64_t thing_id) const = 0;
  virtual bool IsRegistering(std::string_view identifier) const = 0;
  // Refuses a device of another type than the cache's model.
  virtual utils::Error Save(uint64_t thing_id, DevicePtr device) = 0;
  // Records `identifier` for a cached thing, dropping the identifier it had before unless that
  // one meanwhile maps to another thing.
  virtual void UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) = 0;
  // Marks the identifier as registering; true when this call marked it, false when it already
  // was. The test and the mark are one step.
  virtual bool TryAddRegistration(const std::string& identifier) = 0;
};

using CachePtr = std::shared_ptr<Cache>;

// An empty cache whose items must have the type of `model` (the agent passes
// device::GenericModel()).
CachePtr NewCache(const DevicePtr& model);

class cache final : public Cache {
 public:
  // Items must have the type of `model`.
  explicit cache(const DevicePtr& model);

  std::vector<DevicePtr> All() const override;
  size_t Size() const override;
  utils::Error Delete(uint64_t thing_id) override;
  void DeleteRegistration(std::string_view identifier) override;
  utils::Result<DevicePtr> Find(std::string_view identifier) const override;
  utils::Result<DevicePtr> Get(uint64_t thing_id) const override;
  bool IsRegistering(std::string_view identifier) const override;
  utils::Error Save(uint64_t thing_id, DevicePtr device) override;
  void UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) override;
  bool TryAddRegistration(const std::string& identifier) override;

 private:
  // Drops the identifier's mapping only while it points to `thing_id`; under identifiers_mu_.
  void EraseIdentifierOf(std::string_view identifier, uint64_t thing_id);

  basecache::InMemoryCache<uint64_t, DevicePtr> base_;
  // Serialises the writers of the two identifier maps, so that a check and the change it allows
  // are one step; readers (Find) go to the maps directly.
  std::mutex identifiers_mu_;
  basecache::ConcurrentMap<std::string, uint64_t> identifiers_;
  basecache::ConcurrentMap<uint64_t, std::string> reverse_;
  basecache::ConcurrentSet<std::string> registrations_;
};

}  // namespace agent
