// ExtractFormat and the JSON object decoder agree on what is JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/codec.h"
#include "device/encoding.h"
#include "fuzz/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::SilenceProtobuf();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto format = device::ExtractFormat(in);
  auto object = device::internal::DecodeJsonObject(in);
  // A payload is JSON exactly when it decodes as a JSON object.
  if (object.has_value() != (format.has_value() && *format == "json")) __builtin_trap();
  return 0;
}
