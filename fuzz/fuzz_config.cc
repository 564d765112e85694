// The configuration file readers, then decoding the agent's keys from what they read. Built
// twice: FUZZ_OWN_READERS for the readers written here (properties, dotenv, HCL), otherwise the
// ones over libraries (JSON, TOML, YAML, INI), whose conversion and limits are ours.

#include <cstddef>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "framework/agentconfig/formats.h"
#include "framework/agentconfig/loader.h"

namespace {

#ifdef FUZZ_OWN_READERS
constexpr std::string_view kFormats[] = {"properties", "dotenv", "hcl"};
#else
constexpr std::string_view kFormats[] = {"json", "toml", "yaml", "ini"};
#endif

// Start-up failures are one line on standard error: an error text must stay one short line,
// without raw control characters.
void CheckMessage(std::string_view format, const std::string& msg) {
  bool bad = msg.size() > 512;
  for (char c : msg) bad = bad || (static_cast<unsigned char>(c) < 0x20 && c != '\t');
  if (!bad) return;
  std::fprintf(stderr, "%.*s: error text of %zu bytes is not one short line: ", static_cast<int>(format.size()),
               format.data(), msg.size());
  for (char c : msg.substr(0, 600)) {
    if (std::isprint(static_cast<unsigned char>(c))) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    }
  }
  std::fputc('\n', stderr);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view ext : kFormats) {
    auto v = agentconfig::ParseConfig(ext, in);
    if (!v) {
      CheckMessage(ext, v.error().Message());
      continue;
    }
    if (!v->is_object()) __builtin_trap();
    agentconfig::Loader loader;
    loader.SetConfig(*v);
    std::string id, token, gateway;
    bool debug = false;
    if (auto err = loader.Decode({{"id", &id}, {"token", &token}, {"gateway", &gateway}, {"debug", &debug}})) {
      CheckMessage(ext, err.Message());
    }
  }
  return 0;
}
