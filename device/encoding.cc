#include "device/encoding.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "device/codec.h"
#include "framework/constants/errors.h"

namespace device {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter b. The unsigned char casts are needed since tolower is undefined for negative char
// values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A non-empty string value, or null.
const std::string* NonEmptyString(const Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end() || it->second.kind_case() != Value::kStringValue || it->second.string_value().empty()) {
    return nullptr;
  }
  // Points into s, so it is valid only while s and this entry stay unchanged.
  return &it->second.string_value();
}

}  // namespace

utils::Result<std::string> ExtractFormat(std::string_view data) {
  auto m = internal::DecodeMessage(data);
  if (!m) return utils::Fail(m.error());
  return std::string(m->format);
}

// Three spellings share the canonical key "identifier", so one message can hold several candidates
// for it. The returned view refers to a literal and does not depend on key.
std::pair<bool, std::string_view> IsMetadata(std::string_view key) {
  if (EqualFold(key, "id") || EqualFold(key, "imei") || EqualFold(key, "identifier")) return {true, "identifier"};
  if (EqualFold(key, "title")) return {true, "title"};
  if (EqualFold(key, "description")) return {true, "description"};
  return {false, {}};
}

utils::Result<Registration> UnmarshalRegistration(std::string_view data, std::string_view runtime_identifier) {
  auto msg = internal::DecodeMessage(data);
  if (!msg) return utils::Fail(msg.error());

  Registration reg;
  Struct config;
  (*reg.thing.mutable_fields())["@type"].set_string_value(std::string(kThingType));
  (*config.mutable_fields())["format"].set_string_value(std::string(msg->format));

  // Metadata entries in key order, so that among keys with one canonical key the last in that
  // order wins, the same way every time.
  struct Entry {
    const std::string* key;
    std::string_view canonical;
    const Value* value;          // null for an undecodable JSON member
    const std::string* reason;   // why it could not be decoded
  };
  std::vector<Entry> entries;
  for (const auto& [k, v] : msg->fields.fields()) {
    if (auto [meta, canonical] = IsMetadata(k); meta) entries.push_back({&k, canonical, &v, nullptr});
  }
  for (const auto& [k, reason] : msg->undecodable) {
    if (auto [meta, canonical] = IsMetadata(k); meta) entries.push_back({&k, canonical, nullptr, &reason});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return *a.key < *b.key; });

  for (const auto& e : entries) {
    if (!e.value) return utils::Fail(utils::Errorf("field {}; {}", *e.key, *e.reason));
    Value v;
    if (msg->format == kFormatJson) {
      v.set_string_value(internal::ValueToText(*e.value));
    } else {
      v = *e.value;
    }
    Struct& target = e.canonical == "identifier" ? config : reg.thing;
    (*target.mutable_fields())[std::string(e.canonical)] = std::move(v);
  }

  if (!runtime_identifier.empty()) {
    if (const std::string* id = NonEmptyString(config, "identifier")) {
      if (*id != runtime_identifier) return utils::Fail(ErrNoMatchIdentifiers);
    } else {
      (*config.mutable_fields())["identifier"].set_string_value(std::string(runtime_identifier));
    }
  } else if (!NonEmptyString(config, "identifier")) {
    return utils::Fail(ErrNoIdentifier);
  }
  reg.identifier = *NonEmptyString(config, "identifier");
  if (auto err = ValidateIdentifier(reg.identifier)) return utils::Fail(err);

  if (!reg.thing.fields().contains("title")) {
    (*reg.thing.mutable_fields())["title"].set_string_value(CreateGenericTitle(reg.identifier));
  }
  *(*reg.thing.mutable_fields())["configuration"].mutable_struct_value() = std::move(config);
  return reg;
}

utils::Error ValidateIdentifier(std::string_view identifier) {
  if (identifier.empty()) return ErrNoIdentifier;
  // With a separator or a wildcard in it the device could never be addressed, and the agent's
  // publishes would land in another device's topics; a NUL cuts the topic there.
  if (identifier.find_first_of(std::string_view("/+#\0", 4)) != std::string_view::npos) {
    return utils::WrapErrorf(ErrIllegalIdentifier, "{1}: {0:?}", identifier);
  }
  return {};
}

utils::Result<std::string> ConfigurationIdentifier(const Struct& value) {
  auto it = value.fields().find("identifier");
  if (it == value.fields().end() || it->second.kind_case() != Value::kStringValue) return utils::Fail(ErrNoIdentifier);
  if (auto err = ValidateIdentifier(it->second.string_value())) return utils::Fail(err);
  return it->second.string_value();
}

std::string CreateGenericTitle(std::string_view identifier) {
  auto title_case = [](std::string_view part) {
    std::string s(part);
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
  };
  // The type needs a dot: without one, npos + 1 wraps to 0 and both halves would be the whole
  // type.
  auto dot = kThingType.find('.');
  return title_case(kThingType.substr(0, dot)) + ": " + title_case(kThingType.substr(dot + 1)) + " (" +
         std::string(identifier) + ")";
}

utils::Error ValidateConfiguration(const gateway::Config* config) {
  static const Struct kEmpty;
  const Struct& v = config && config->has_value() ? config->value() : kEmpty;
  if (!v.fields().contains("identifier")) return constants::ErrIdNotFound;
  if (!v.fields().contains("format")) return ErrFormatNotFound;
  return {};
}

utils::Result<std::string> MarshalValueToJson(const Struct& value) {
  std::string out;
  if (auto err = internal::AppendStructJson(out, value)) return utils::Fail(err);
  return out;
}

}  // namespace device
