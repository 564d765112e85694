#pragma once
// Internal to the device module: the one-pass decoders and the text renderers behind the
// public functions of encoding.h and factory.h.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "framework/utils/error.h"

namespace device::internal {

// Deeper JSON is refused before any recursive code sees it; the same bound as the protobuf
// parser's default recursion limit.
inline constexpr int kMaxJsonDepth = 100;

// A JSON object decoded in one pass. A member whose value has no protobuf representation (a
// number beyond the double range) is not in `fields`; it is listed in `undecodable` with the
// reason instead.
struct JsonObject {
  google::protobuf::Struct fields;
  std::map<std::string, std::string> undecodable;
};

// Accepts exactly a JSON object or the literal null (an empty object).
utils::Result<JsonObject> DecodeJsonObject(std::string_view text);
// Any single JSON value; a number beyond the double range is an error.
utils::Result<google::protobuf::Value> DecodeJsonValue(std::string_view text);

// A device message decoded once, in whichever format it is. A member with an empty name is
// in neither map.
struct Message {
  std::string_view format;  // kFormatJson or kFormatProto
  google::protobuf::Struct fields;
  // JSON members that could not be decoded: name to reason.
  std::map<std::string, std::string> undecodable;
};
utils::Result<Message> DecodeMessage(std::string_view data);

// A value as text: strings as they are, numbers in shortest form with exponent outside
// 1e-4..1e6 ("1e+06"), "[a b]", "map[k:v]" with sorted keys, "<nil>".
std::string ValueToText(const google::protobuf::Value& v);
// Shortest number text, plain from 1e-4 up to 1e6, exponent form ("2.5e+07") outside.
std::string NumberToText(double d);
// Compact JSON with sorted keys; see MarshalValueToJson.
utils::Error AppendStructJson(std::string& out, const google::protobuf::Struct& s);
// The JSON form of a number (plain from 1e-6 up to 1e21).
void AppendJsonNumber(std::string& out, double d);

// Binary encoding with map entries in key order, so that equal structs give equal bytes.
utils::Result<std::string> SerializeDeterministic(const google::protobuf::Message& m);

}  // namespace device::internal
