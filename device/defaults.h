#pragma once
// Device-level constants: the message formats and the device package's errors.

#include <string>
#include <string_view>

#include "framework/utils/error.h"

namespace device {

inline constexpr std::string_view kFormatJson = "json";
inline constexpr std::string_view kFormatProto = "proto";
// The thing type of every bridged device.
inline constexpr std::string_view kThingType = "mqtt.generic";

extern const utils::Error ErrEmptySyncResponse;
extern const utils::Error ErrFormatNotFound;
extern const utils::Error ErrInvalidFormat;
extern const utils::Error ErrNoIdentifier;
extern const utils::Error ErrNoMatchIdentifiers;
extern const utils::Error ErrIllegalProperty;
extern const utils::Error ErrIllegalIdentifier;
extern const utils::Error ErrTooManyNewProperties;

}  // namespace device
