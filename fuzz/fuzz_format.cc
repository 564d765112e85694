// ExtractFormat and the JSON member splitting agree on what is JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/encoding.h"
#include "fuzz/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::SilenceProtobuf();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto format = device::ExtractFormat(in);
  auto props = device::UnmarshalJsonProperties(in);
  // A payload is JSON exactly when its members can be split.
  if (props.has_value() != (format.has_value() && *format == "json")) __builtin_trap();
  if (props) {
    for (const auto& [name, raw] : *props) (void)device::JsonPropertyValueToString(raw);
  }
  return 0;
}
