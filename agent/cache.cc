#include "agent/cache.h"

#include <utility>

#include "framework/constants/errors.h"

namespace agent {

CachePtr NewCache(const DevicePtr& model) {
  auto c = std::make_shared<cache>();
  // A fresh cache has no types yet, so this cannot fail.
  (void)c->InitCache(model ? model->ThingId() : 0, model);
  return c;
}

void cache::AddRegistration(const std::string& identifier) { registrations_.Insert(identifier); }

bool cache::TryAddRegistration(const std::string& identifier) { return registrations_.Insert(identifier); }

bool cache::IsRegistering(std::string_view identifier) const { return registrations_.Contains(identifier); }

void cache::DeleteRegistration(std::string_view identifier) { registrations_.Erase(identifier); }

std::vector<DevicePtr> cache::All() const { return base_.All(); }
size_t cache::Size() const { return base_.Size(); }

utils::Error cache::Clean() { return base_.Clean(); }

bool cache::Contains(uint64_t thing_id) const { return base_.Contains(thing_id); }

utils::Error cache::Delete(uint64_t thing_id) { return base_.Delete(thing_id); }

utils::Result<DevicePtr> cache::Get(uint64_t thing_id) const { return base_.Get(thing_id); }

utils::Error cache::InitCache(uint64_t keys_model, const DevicePtr& items_model) {
  return base_.InitCache(keys_model, items_model);
}

utils::Error cache::Save(uint64_t thing_id, DevicePtr device) { return base_.Save(thing_id, std::move(device)); }

utils::Result<DevicePtr> cache::Find(std::string_view identifier) const {
  auto id = identifiers_.Load(identifier);
  if (!id) return utils::Fail(constants::ErrNotFound);
  return base_.Get(*id);
}

void cache::EraseIdentifierOf(std::string_view identifier, uint64_t thing_id) {
  if (auto held = identifiers_.Load(identifier); held && *held == thing_id) identifiers_.Erase(identifier);
}

void cache::UpdateIdentifiers(uint64_t thing_id, const std::string& identifier) {
  if (!base_.Contains(thing_id)) return;
  std::lock_guard lock(identifiers_mu_);
  if (auto old = reverse_.Load(thing_id)) {
    if (*old == identifier) return;
    // Another thing may have taken the old identifier over meanwhile: its mapping stays.
    EraseIdentifierOf(*old, thing_id);
  }
  identifiers_.Store(identifier, thing_id);
  reverse_.Store(thing_id, identifier);
}

utils::Error cache::Remove(uint64_t thing_id, std::string_view identifier) {
  if (!base_.Contains(thing_id)) return constants::ErrNotFound;
  std::lock_guard lock(identifiers_mu_);
  EraseIdentifierOf(identifier, thing_id);
  reverse_.Erase(thing_id);
  // Gone meanwhile is as good as removed here.
  (void)base_.Delete(thing_id);
  return {};
}

}  // namespace agent
