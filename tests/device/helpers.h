#pragma once
// Small builders shared by the device tests.

#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "device/codec.h"
#include "device/device.h"
#include "device/encoding.h"
#include "gateway/gateway.pb.h"

namespace support {

// A Struct from JSON text (the text must be a valid object).
inline google::protobuf::Struct JsonOf(std::string_view json) { return device::internal::DecodeJsonObject(json).value().fields; }

// The binary Struct payload for JSON text.
inline std::string ProtoOf(std::string_view json) { return JsonOf(json).SerializeAsString(); }

// Compact sorted JSON of a Struct, for readable comparisons.
inline std::string ProtoJson(const google::protobuf::Struct& s) { return device::MarshalValueToJson(s).value(); }

inline gateway::Config ConfigOf(std::string_view json, uint64_t thing_id = 1) {
  gateway::Config c;
  c.mutable_id()->set_thingid(thing_id);
  *c.mutable_value() = JsonOf(json);
  return c;
}

inline gateway::Property PropertyOf(uint64_t thing_id, std::string name, int32_t type, std::string_view value_json) {
  gateway::Property p;
  p.mutable_id()->set_thingid(thing_id);
  p.mutable_id()->set_name(std::move(name));
  p.set_type(type);
  *p.mutable_value() = device::internal::DecodeJsonValue(value_json).value();
  return p;
}

// A READY device with `thing_id`, the given configuration (none when empty) and properties.
inline std::shared_ptr<device::Device> MakeDevice(uint64_t thing_id, std::string_view config_json,
                                                  std::vector<gateway::Property> props = {}) {
  api::ID id;
  id.set_thingid(thing_id);
  auto dev = device::NewAsyncGeneric(id);
  if (!config_json.empty()) {
    EXPECT_TRUE(dev->SaveConfiguration(ConfigOf(config_json, thing_id)));
  }
  for (auto& p : props) EXPECT_TRUE(dev->SaveProperty(p));
  return dev;
}

}  // namespace support
