#pragma once
// Device state decoding: a state message becomes the gateway requests that must come first (a
// format change, new properties) and the property values to report.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "device/device.h"
#include "framework/kinds/type.h"
#include "framework/utils/error.h"
#include "gateway/gateway.pb.h"

namespace device {

struct State {
  // At most one UPDATE_THING with a changed format, then one CREATE_PROPERTY per new property.
  std::vector<gateway::CommandRequest> commands;
  // Property name to its value; the timestamp is left at 0.
  std::map<std::string, api::ValueUpdated> updates;
  // The format the message switches to, kept on the device (ApplyFormat) only once the gateway
  // accepted the UPDATE_THING that carries it; none when the format stays.
  std::optional<std::string> format;
};

// New properties one message may create, by default.
inline constexpr size_t kMaxNewProperties = 1000;

// Decodes a state message (JSON object or binary Struct) for `dev`; when it comes in the other
// format, the state carries the switch (an UPDATE_THING and the new format), the device keeps
// its stored one. Values of properties the device
// already has are written into the device. A device without configuration gives
// ErrConfigNotFound (ErrConfigEmpty when its value is empty) and is left unchanged. A message
// that would create more than `max_new_properties` properties is refused whole with
// ErrTooManyNewProperties, the device left unchanged. Properties are taken in name order; when
// one fails, the values before it have been stored.
utils::Result<State> UnmarshalState(std::string_view data, Device& dev, size_t max_new_properties = kMaxNewProperties);

// Stores `format` in the device's configuration, the rest of it unchanged.
utils::Error ApplyFormat(Device& dev, std::string_view format);

// None when `dev` has the property with type `kind`; the error "property %v registered as type
// %v but got %v" when it has it with another type; a CREATE_PROPERTY request when it lacks it.
utils::Result<std::optional<gateway::CommandRequest>> PropertyRebuild(const Device& dev, const std::string& name,
                                                                      kinds::DataType kind,
                                                                      const google::protobuf::Value& value);
// As above, with the type `dev` has the property under already looked up (none: it lacks it).
utils::Result<std::optional<gateway::CommandRequest>> PropertyRebuild(const Device& dev, const std::string& name,
                                                                      kinds::DataType kind,
                                                                      const google::protobuf::Value& value,
                                                                      std::optional<kinds::DataType> registered);

// {"name": property name, "type": data type name} and then each attribute, which may replace
// either of the two.
google::protobuf::Struct PropertyToStruct(const gateway::Property& property);

}  // namespace device
