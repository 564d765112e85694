#pragma once
// Device message formats: recognising a payload's format, reading registrations, validating a
// device configuration and writing a Struct as JSON. All of these are stateless and accept any
// bytes: bad input gives an error, never a crash.

#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/struct.pb.h>

#include "device/defaults.h"
#include "framework/utils/error.h"
#include "gateway/gateway.pb.h"

namespace device {

// "json" for a JSON object (or the literal null), "proto" for a binary google.protobuf.Struct
// (the empty payload included); ErrInvalidFormat otherwise.
utils::Result<std::string> ExtractFormat(std::string_view data);

// Whether `key` is metadata (ID, IMEI, identifier, title, description in any letter case) and
// its canonical key ("identifier", "title" or "description"; empty when not metadata).
std::pair<bool, std::string_view> IsMetadata(std::string_view key);

struct Registration {
  google::protobuf::Struct thing;  // the thing description
  std::string identifier;
};

// The thing description and the identifier of a registration message. `runtime_identifier` is
// the identifier from the topic when the message came on a value topic, else empty. The
// identifier must pass ValidateIdentifier.
utils::Result<Registration> UnmarshalRegistration(std::string_view data, std::string_view runtime_identifier);

// The one rule for a device's identifier, whatever brings it (a registration, the gateway's
// configuration, a stored message): it is one level of the device's topics. ErrNoIdentifier
// when it is empty, ErrIllegalIdentifier (naming it) when a /, +, # or NUL is in it.
utils::Error ValidateIdentifier(std::string_view identifier);

// The "identifier" entry of a configuration value, checked with ValidateIdentifier;
// ErrNoIdentifier when it is missing or not a text.
utils::Result<std::string> ConfigurationIdentifier(const google::protobuf::Struct& value);

// "Mqtt: Generic (<identifier>)".
std::string CreateGenericTitle(std::string_view identifier);

// ErrIdNotFound without an "identifier" entry, then ErrFormatNotFound without "format"; only
// presence counts. A null configuration, or one without value, has no entries.
utils::Error ValidateConfiguration(const gateway::Config* config);

// Compact JSON, keys sorted at every level, <, > and & escaped as \u003c, \u003e, \u0026,
// shortest numbers (exponent form below 1e-6 and from 1e21), non-finite numbers as the strings
// "NaN", "Infinity", "-Infinity". A value without kind is the error "nil Value".
utils::Result<std::string> MarshalValueToJson(const google::protobuf::Struct& value);

}  // namespace device
