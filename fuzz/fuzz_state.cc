// State decoding for a device that holds a few properties.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "device/device.h"
#include "device/encoding.h"
#include "device/factory.h"
#include "fuzz/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::SilenceProtobuf();
  std::string_view in(reinterpret_cast<const char*>(data), size);

  api::ID id;
  id.set_thingid(7);
  auto dev = device::NewAsyncGeneric(id);
  gateway::Config config;
  (*config.mutable_value()->mutable_fields())["identifier"].set_string_value("dev-1");
  (*config.mutable_value()->mutable_fields())["format"].set_string_value("json");
  dev->SaveConfiguration(config);
  gateway::Property p;
  p.mutable_id()->set_thingid(7);
  p.mutable_id()->set_name("temperature");
  p.set_type(kinds::DataType::kFloat64);
  dev->SaveProperty(p);
  p.mutable_id()->set_name("on");
  p.set_type(kinds::DataType::kBoolean);
  dev->SaveProperty(p);

  auto state = device::UnmarshalState(in, *dev);
  if (!state) return 0;
  // Values decoded from JSON are complete and valid text: they always encode again. The message's
  // format is the switch it carries, or else the device's.
  if (state->format.value_or(dev->Format().value_or("")) == "json") {
    google::protobuf::Struct s;
    for (const auto& [name, update] : state->updates) (*s.mutable_fields())[name] = update.value();
    if (!device::MarshalValueToJson(s)) __builtin_trap();
  }
  return 0;
}
