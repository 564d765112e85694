/*
 * Keeps devices by thing id in base_, with two maps beside it that translate between identifier
 * and thing id, and a set of identifiers being registered. Find goes through both layers, so a
 * device must be saved before UpdateIdentifiers can make it findable by identifier.
 */
#include "agent/cache.h"

#include <utility>

#include "framework/constants/errors.h"

namespace agent {

CachePtr NewCache(const DevicePtr& model) { return std::make_shared<cache>(model); }

cache::cache(const DevicePtr& model) {
  // A fresh cache has no types yet, so this cannot fail.
  (void)base_.InitCache(model ? model->ThingId() : 0, model);
}

bool cache::TryAddRegistration(const std::string& identifier) { return registrations_.Insert(identifier); }

bool cache::IsRegistering(std::string_view identifier) const { return registrations_.Contains(identifier); }

void cache::DeleteRegistration(std::string_view identifier) { registrations_.Erase(identifier); }

std::vector<DevicePtr> cache::All() const { return base_.All(); }
size_t cache::Size() const { return base_.Size(); }

utils::Error cache::Delete(uint64_t thing_id) { return base_.Delete(thing_id); }

utils::Result<DevicePtr> cache::Get(uint64_t thing_id) const { return base_.Get(thing_id); }

utils::Error cache::Save(uint64_t thing_id, DevicePtr device) { return base_.Save(thing_id, std::move(device)); }

utils::Result<DevicePtr> cache::Find(std::string_view identifier) const {
  auto id = identifiers_.Load(identifier);
  if (!id) return utils::Fail(constants::ErrNotFound);
  return base_.Get(*id);
}

// Say "a" belonged to thing 7 and was then taken by thing 9. When 7 moves to "b", "a" maps to 9,
// not 7, and stays, so 9 can still be found.
void cache::EraseIdentifierOf(std::string_view identifier, uint64_t thing_id) {
  if (auto held = identifiers_.Load(identifier); held && *held == thing_id) identifiers_.Erase(identifier);
}

void cache::UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) {
  // An identifier for an uncached thing is ignored without an error.
  if (!base_.Contains(thing_id)) return;
  std::lock_guard lock(identifiers_mu_);
  if (auto old = reverse_.Load(thing_id)) {
    if (*old == identifier) return;
    // Another thing may have taken the old identifier over meanwhile: its mapping stays.
    EraseIdentifierOf(*old, thing_id);
  }
  // Until this store, a concurrent Find sees neither the old nor the new identifier.
  identifiers_.Store(identifier, thing_id);
  reverse_.Store(thing_id, identifier);
}

}  // namespace agent
