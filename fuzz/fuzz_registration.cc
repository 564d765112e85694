// Registration decoding, from the root topic and from a value topic.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device/encoding.h"
#include "fuzz/quiet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::SilenceProtobuf();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view topic_id : {std::string_view(), std::string_view("dev-9")}) {
    auto reg = device::UnmarshalRegistration(in, topic_id);
    if (!reg) continue;
    // A registration always names a non-empty identifier, the one from the topic if given.
    if (reg->identifier.empty() || (!topic_id.empty() && reg->identifier != topic_id)) __builtin_trap();
    (void)device::MarshalValueToJson(reg->thing);
  }
  return 0;
}
