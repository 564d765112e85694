/*
 * Turns one state message into gateway requests and value updates, and writes a new format into a
 * device's configuration. UnmarshalState drives the work: it decodes the message, compares its
 * format with the device's, looks up the type of each property and lets PropertyRebuild decide
 * whether a property needs a creation request. Nothing is sent from here; the requests are
 * returned in the order in which they were built. ApplyFormat is a separate step that
 * UnmarshalState does not call.
 */
#include "device/factory.h"

#include <algorithm>
#include <utility>

#include "device/codec.h"
#include "device/defaults.h"
#include "device/encoding.h"
#include "framework/builders/builders.h"
#include "framework/constants/errors.h"
#include "framework/protoutils/protoutils.h"

namespace device {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// The payload nests the format as {"configuration": {"format": ...}} and carries no other
// configuration key.
gateway::CommandRequest FormatChange(uint64_t thing_id, std::string_view format) {
  Struct payload;
  Struct& config = *(*payload.mutable_fields())["configuration"].mutable_struct_value();
  (*config.mutable_fields())["format"].set_string_value(std::string(format));
  return *builders::SingleCommandBuilder()
              .CreateCommand(thing_id, "", gateway::CommandRequest::UPDATE_THING, payload)
              .Get();
}

}  // namespace

utils::Result<State> UnmarshalState(std::string_view data, Device& dev, size_t max_new_properties) {
  auto msg = internal::DecodeMessage(data);
  if (!msg) return utils::Fail(msg.error());

  State state;
  auto current = dev.Format();
  // Any other error passes this check and is treated further down as a format that differs, so the
  // message's own format is requested.
  if (!current) {
    // Without configuration there is nothing to switch and no identifier the message could
    // belong to: refuse before touching the device.
    if (utils::Is(current.error(), constants::ErrConfigNotFound) ||
        utils::Is(current.error(), constants::ErrConfigEmpty)) {
      return utils::Fail(current.error());
    }
  }

  // Properties in name order, so that the requests come out the same way every time, each with
  // the type the device has it under (none for a new one): one look-up per property.
  struct Prop {
    const std::string* name;
    Value* value;
    std::optional<kinds::DataType> registered;
  };
  std::vector<Prop> props;
  props.reserve(msg->fields.fields_size());
  // The entries point into msg, whose map gains and loses no member from here on, so the pointers
  // hold until the function returns. Metadata members are left out here and thus neither counted
  // nor reported.
  for (auto& [name, value] : *msg->fields.mutable_fields()) {
    if (!IsMetadata(name).first) props.push_back({&name, &value, dev.PropertyType(name)});
  }
  // Counted before anything changes: a message with thousands of members would otherwise
  // cost one gateway request per new property, one after another.
  const size_t fresh = static_cast<size_t>(
      std::count_if(props.begin(), props.end(), [](const Prop& p) { return !p.registered; }));
  // Exactly the limit still passes: with a limit of 1000, 1000 new properties are accepted and
  // 1001 refused.
  if (fresh > max_new_properties) {
    return utils::Fail(utils::WrapErrorf(ErrTooManyNewProperties, "{2}: {0} in one message, at most {1}", fresh,
                                         max_new_properties));
  }
  if (!current || *current != msg->format) {
    state.commands.push_back(FormatChange(dev.ThingId(), msg->format));
    state.format = std::string(msg->format);
  }
  std::sort(props.begin(), props.end(), [](const Prop& a, const Prop& b) { return *a.name < *b.name; });

  // For a message with "a" already registered under the matching type and "b" new, commands gains
  // one request for "b", while updates gains both.
  for (auto& [name, value, registered] : props) {
    auto cmd = PropertyRebuild(dev, *name, protoutils::TypeOf(*value), *value, registered);
    if (!cmd) return utils::Fail(cmd.error());
    api::ValueUpdated update;
    if (*cmd) {
      state.commands.push_back(std::move(**cmd));
      // Swapping spares a copy and is possible only now, because PropertyRebuild has already read
      // the value.
      update.mutable_value()->Swap(value);
    } else {
      *update.mutable_value() = *value;
      // A property deleted meanwhile simply is not updated; its value is still reported.
      (void)dev.UpdatePropertyValue(*name, std::move(*value));
    }
    state.updates.insert_or_assign(*name, std::move(update));
  }
  return state;
}

utils::Error ApplyFormat(Device& dev, std::string_view format) {
  // The edit is made on a clone, so the device keeps its old configuration when saving fails.
  auto config = dev.CloneConfiguration();
  if (!config) return constants::ErrConfigNotFound;
  (*config->mutable_value()->mutable_fields())["format"].set_string_value(std::string(format));
  if (!dev.SaveConfiguration(*config)) return utils::Errorf("the configuration with format {} was not stored", format);
  return {};
}

utils::Result<std::optional<gateway::CommandRequest>> PropertyRebuild(const Device& dev, const std::string& name,
                                                                      kinds::DataType kind, const Value& value) {
  return PropertyRebuild(dev, name, kind, value, dev.PropertyType(name));
}

utils::Result<std::optional<gateway::CommandRequest>> PropertyRebuild(const Device& dev, const std::string& name,
                                                                      kinds::DataType kind, const Value& value,
                                                                      std::optional<kinds::DataType> registered) {
  // Three outcomes leave this function: an empty optional when the types match, an error when they
  // differ, and a request when no type is registered.
  if (registered) {
    if (*registered == kind) return std::optional<gateway::CommandRequest>();
    return utils::Fail(utils::Errorf("property {} registered as type {} but got {}", name, registered->String(),
                                     kind.String()));
  }
  uint64_t thing_id = dev.ThingId();
  gateway::Property property;
  property.mutable_id()->set_thingid(thing_id);
  property.mutable_id()->set_name(name);
  property.set_type(kind.Int32());
  *property.mutable_value() = value;
  // No attributes were set on this property, so the payload holds just its name and type name.
  Struct payload = PropertyToStruct(property);
  return builders::SingleCommandBuilder()
      .CreateCommand(thing_id, name, gateway::CommandRequest::CREATE_PROPERTY, payload)
      .Get();
}

// The property's value and thing id are not copied into the result. Attributes are written last
// because a later assignment to the same key wins.
Struct PropertyToStruct(const gateway::Property& property) {
  Struct s;
  auto& fields = *s.mutable_fields();
  fields["name"].set_string_value(property.id().name());
  fields["type"].set_string_value(std::string(kinds::DataType(property.type()).String()));
  for (const auto& [k, v] : property.attributes().fields()) fields[k] = v;
  return s;
}

}  // namespace device
