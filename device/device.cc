#include "device/device.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include <google/protobuf/util/message_differencer.h>

#include "device/codec.h"
#include "device/defaults.h"
#include "device/encoding.h"
#include "framework/constants/errors.h"

namespace device {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;

// Two optional structs are equal when both are absent or both present and equal.
bool SameStruct(bool has_a, const Struct& a, bool has_b, const Struct& b) {
  // An absent value reads as an empty Struct, so without this test a missing value and an empty
  // one would count as equal.
  if (has_a != has_b) return false;
  return !has_a || MessageDifferencer::Equals(a, b);
}

// A template because the stored property type is private to generic and cannot be named here. The
// swap leaves the old value in the caller's argument.
template <typename P>
void Set(P& p, Value& value) {
  p.value.Swap(&value);
  p.has_value = true;
}

// Ordering for std::lower_bound, which compares an element with a bare name, so a lookup builds no
// temporary property.
template <typename P>
bool LessByName(const P& p, std::string_view name) {
  return p.name < name;
}

}  // namespace

// Each call yields a separate message, parsed or copied, so callers may move parts out of the
// result without touching the stored state.
gateway::Config generic::StoredConfig::Decode() const {
  if (plain) return *plain;
  gateway::Config c;
  // Store() checked that the encoding reads back.
  (void)c.ParseFromString(encoded);
  return c;
}

std::unique_ptr<const generic::StoredConfig> generic::Store(const gateway::Config& config) {
  auto s = std::make_unique<StoredConfig>();
  const auto& fields = config.value().fields();
  s->empty = !config.has_value() || fields.empty();
  auto entry = [&](const char* key) {
    auto it = fields.find(key);
    return it != fields.end() && it->second.kind_case() == Value::kStringValue ? it->second.string_value()
                                                                                : std::string();
  };
  // An identifier that cannot be a topic level is not one: the device is not addressed by it.
  s->identifier = ConfigurationIdentifier(config.value()).value_or("");
  s->format = entry("format");
  auto encoded = internal::SerializeDeterministic(config);
  gateway::Config check;
  if (encoded && check.ParseFromString(*encoded)) {
    s->encoded = std::move(*encoded);
    s->encoded.shrink_to_fit();
  } else {
    s->plain = std::make_unique<gateway::Config>(config);
  }
  return s;
}

generic::generic(uint64_t id, ComStatus mode) : id_(id), mode_(mode) {}

DevicePtr NewAsyncGeneric(const api::ID& id) { return std::make_shared<generic>(id.thingid(), gateway::ComState::READY); }

SyncGeneric NewSyncGeneric(const std::vector<gateway::AgentCommand>& response) {
  if (response.empty()) return {nullptr, ErrEmptySyncResponse};
  std::shared_ptr<generic> dev;
  const gateway::Config* config = nullptr;
  for (const auto& cmd : response) {
    switch (cmd.data_case()) {
      case gateway::AgentCommand::kThing: {
        const auto& thing = cmd.thing();
        dev = std::make_shared<generic>(thing.id().thingid(), gateway::ComState::INITIALIZE);
        config = nullptr;
        if (thing.has_attributes()) dev->attributes_ = std::make_unique<Struct>(thing.attributes());
        break;
      }
      case gateway::AgentCommand::kProperty:
        if (!dev) return {nullptr, constants::ErrDeviceNotCreated};
        dev->StorePropertyLocked(cmd.property());
        break;
      case gateway::AgentCommand::kConfig:
        if (!dev) return {nullptr, constants::ErrDeviceNotCreated};
        config = &cmd.config();
        break;
      default:
        break;
    }
  }
  if (!dev) return {nullptr, constants::ErrDeviceNotCreated};
  // The device is still private to this function, so its fields are set without the lock.
  if (config) dev->config_ = generic::Store(*config);
  if (auto err = ValidateConfiguration(config)) return {dev, err};
  if (auto id = ConfigurationIdentifier(config->value()); !id) return {dev, id.error()};
  return {dev, {}};
}

DevicePtr GenericModel() {
  return std::make_shared<generic>(0, gateway::ComState::ERROR);
}

uint64_t generic::ThingId() const { return id_; }

ComStatus generic::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

void generic::UpdateMode(ComStatus mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
}

utils::Result<Struct> generic::ConfigurationValue() const {
  std::shared_lock lock(mu_);
  if (!config_) return utils::Fail(constants::ErrConfigNotFound);
  if (config_->empty) return utils::Fail(constants::ErrConfigEmpty);
  // Decode returns a temporary, so its value can be moved instead of copied; the result is built
  // before the temporary is destroyed.
  return std::move(*config_->Decode().mutable_value());
}

// The member pointer picks which kept string to read, so both entries share one order of errors:
// no configuration, empty configuration, then the caller's own error for this entry.
utils::Result<std::string> generic::ConfigEntryLocked(const std::string StoredConfig::*entry,
                                                      const utils::Error& missing) const {
  if (!config_) return utils::Fail(constants::ErrConfigNotFound);
  if (config_->empty) return utils::Fail(constants::ErrConfigEmpty);
  const std::string& v = (*config_).*entry;
  if (v.empty()) return utils::Fail(missing);
  return v;
}

utils::Result<std::string> generic::MainIdentifier() const {
  std::shared_lock lock(mu_);
  return ConfigEntryLocked(&StoredConfig::identifier, constants::ErrIdNotFound);
}

utils::Result<std::string> generic::Format() const {
  std::shared_lock lock(mu_);
  return ConfigEntryLocked(&StoredConfig::format, ErrFormatNotFound);
}

// When the values match nothing is written, so a configuration that differs only in its ids leaves
// the old ids stored.
bool generic::SaveConfiguration(const gateway::Config& config) {
  {
    std::shared_lock lock(mu_);
    if (config_) {
      gateway::Config stored = config_->Decode();
      if (SameStruct(stored.has_value(), stored.value(), config.has_value(), config.value())) return false;
    }
  }
  // Encoding and the trial parse run between the two locks, so readers are not held up by them.
  auto stored = Store(config);
  std::unique_lock lock(mu_);
  config_ = std::move(stored);
  return true;
}

std::optional<gateway::Config> generic::CloneConfiguration() const {
  std::shared_lock lock(mu_);
  if (!config_) return std::nullopt;
  return config_->Decode();
}

bool generic::UpdateAttributes(const Struct& attrs) {
  {
    std::shared_lock lock(mu_);
    // Without stored attributes even an empty Struct counts as a change, so the first call returns
    // true.
    if (attributes_ && MessageDifferencer::Equals(*attributes_, attrs)) return false;
  }
  auto copy = std::make_unique<Struct>(attrs);
  std::unique_lock lock(mu_);
  attributes_ = std::move(copy);
  return true;
}

gateway::Property generic::StoredProperty::Build() const {
  gateway::Property p;
  // The rest must go first: this assignment replaces the whole message and would wipe an id, type
  // or value set before it.
  if (rest) p = *rest;
  if (has_id) {
    p.mutable_id()->set_thingid(thing);
    p.mutable_id()->set_name(name);
  }
  p.set_type(type);
  if (has_value) *p.mutable_value() = value;
  return p;
}

generic::StoredProperty generic::Compact(gateway::Property property) {
  StoredProperty s;
  // Presence must be read before mutable_id below, which creates a missing id and would make
  // has_id true for every property.
  s.has_id = property.has_id();
  s.has_value = property.has_value();
  s.thing = property.id().thingid();
  s.name = std::move(*property.mutable_id()->mutable_name());
  s.type = property.type();
  if (property.has_value()) s.value.Swap(property.mutable_value());
  property.clear_id();
  property.clear_type();
  property.clear_value();
  // With id, type and value cleared, a size of zero means no other field was set, and no extra
  // block is allocated.
  if (property.ByteSizeLong() != 0) s.rest = std::make_unique<gateway::Property>(std::move(property));
  return s;
}

// Binary search, correct only while properties_ stays sorted by name. The iterator is valid only
// until the vector next changes, so it must not outlive the caller's lock.
std::vector<generic::StoredProperty>::const_iterator generic::FindLocked(std::string_view name) const {
  auto it = std::lower_bound(properties_.begin(), properties_.end(), name, LessByName<StoredProperty>);
  if (it != properties_.end() && it->name == name) return it;
  return properties_.end();
}

// Replaces the property of the same name or inserts a new one at its sorted place, so names stay
// unique.
void generic::StorePropertyLocked(gateway::Property property) {
  StoredProperty stored = Compact(std::move(property));
  auto it = std::lower_bound(properties_.begin(), properties_.end(), stored.name, LessByName<StoredProperty>);
  if (it != properties_.end() && it->name == stored.name) {
    *it = std::move(stored);
    return;
  }
  // Sized to fit: properties are added seldom and a cached device should carry no spare room.
  std::vector<StoredProperty> grown;
  grown.reserve(properties_.size() + 1);
  // With a and c stored, adding b finds c, so pos is 1: a is moved over, b appended, then c, in a
  // vector reserved for three.
  auto pos = it - properties_.begin();
  std::move(properties_.begin(), properties_.begin() + pos, std::back_inserter(grown));
  grown.push_back(std::move(stored));
  std::move(properties_.begin() + pos, properties_.end(), std::back_inserter(grown));
  properties_ = std::move(grown);
}

bool generic::ContainsProperty(std::string_view name) const {
  std::shared_lock lock(mu_);
  return FindLocked(name) != properties_.end();
}

std::optional<kinds::DataType> generic::PropertyType(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == properties_.end()) return std::nullopt;
  return kinds::DataType(it->type);
}

utils::Result<gateway::Property> generic::FindProperty(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == properties_.end()) return utils::Fail(constants::ErrPropDoesNotExist);
  return it->Build();
}

bool generic::SaveProperty(const gateway::Property& property) {
  {
    std::shared_lock lock(mu_);
    auto it = FindLocked(property.id().name());
    // Compares the rebuilt message, so a change in the rarely set fields, or in whether id or
    // value is present, also counts as different.
    if (it != properties_.end() && MessageDifferencer::Equals(it->Build(), property)) return false;
  }
  gateway::Property copy(property);
  std::unique_lock lock(mu_);
  StorePropertyLocked(std::move(copy));
  return true;
}

// Replaces the value alone; type and other fields stay. The old value ends up in the parameter,
// which outlives the lock, so it is freed after unlocking.
utils::Error generic::UpdatePropertyValue(std::string_view name, Value value) {
  std::unique_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == properties_.end()) return constants::ErrPropDoesNotExist;
  // The vector is ours; the const iterator only comes from the shared lookup helper.
  Set(properties_[static_cast<size_t>(it - properties_.begin())], value);
  return {};
}

utils::Error generic::DeleteProperty(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = FindLocked(name);
  if (it == properties_.end()) return constants::ErrPropDoesNotExist;
  // Erasing keeps the remaining properties in order, so the binary search still holds.
  properties_.erase(it);
  return {};
}

// Test and set happen under one exclusive lock, so of several concurrent callers just one gets
// true.
bool generic::EnableStatusUpdate() {
  std::unique_lock lock(mu_);
  if (status_reported_) return false;
  status_reported_ = true;
  return true;
}

void generic::ResetDoOnce() {
  std::unique_lock lock(mu_);
  status_reported_ = false;
}

// A format other than the two known ones, say "xml", falls through to an empty payload that counts
// as success.
utils::Result<std::string> generic::Encode(const Struct& value, std::string_view format) {
  if (format == kFormatJson) return MarshalValueToJson(value);
  if (format == kFormatProto) return internal::SerializeDeterministic(value);
  return std::string();
}

// The identifier is checked after encoding although it is known earlier, so a failed encoding is
// reported ahead of a missing identifier.
utils::Result<Outgoing> generic::Message(const Struct& value, const utils::Result<std::string>& format,
                                         utils::Result<std::string> identifier) {
  if (!format) return utils::Fail(format.error());
  auto payload = Encode(value, *format);
  if (!payload) return utils::Fail(payload.error());
  if (!identifier) return utils::Fail(identifier.error());
  return Outgoing{std::move(*identifier), std::move(*payload)};
}

utils::Result<Outgoing> generic::MarshalWrite(const gateway::Write& write) const {
  // Errors in these two are carried to Message instead of returned at once, which keeps their
  // order. Reading both under one lock prevents pairing an old format with a new identifier.
  utils::Result<std::string> format, identifier;
  {
    std::shared_lock lock(mu_);
    if (FindLocked(write.id().name()) == properties_.end()) return utils::Fail(constants::ErrPropDoesNotExist);
    format = ConfigEntryLocked(&StoredConfig::format, ErrFormatNotFound);
    identifier = ConfigEntryLocked(&StoredConfig::identifier, constants::ErrIdNotFound);
  }
  // Encoded outside the lock.
  Struct payload;
  (*payload.mutable_fields())[write.id().name()] = write.value();
  return Message(payload, format, std::move(identifier));
}

utils::Result<Outgoing> generic::MarshalConfiguration() const {
  Struct value;
  utils::Result<std::string> format, identifier;
  {
    std::shared_lock lock(mu_);
    if (!config_) return utils::Fail(constants::ErrConfigNotFound);
    if (config_->empty) return utils::Fail(constants::ErrConfigEmpty);
    // The value is decoded into a local under the same lock as the entries, so all three belong to
    // one configuration and encoding needs no lock.
    value = std::move(*config_->Decode().mutable_value());
    format = ConfigEntryLocked(&StoredConfig::format, ErrFormatNotFound);
    identifier = ConfigEntryLocked(&StoredConfig::identifier, constants::ErrIdNotFound);
  }
  return Message(value, format, std::move(identifier));
}

}  // namespace device
