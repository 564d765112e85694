#pragma once
// Native values to google.protobuf.Value (ToValue), a Value's data type (TypeOf), action
// responses. ToValue supports, at compile time: nullptr/std::nullopt, bool, every integer width,
// float and double, text, sequences and fixed arrays, maps with any printable key, records that
// describe their public fields (see PROTOUTILS_RECORD below), ready Value/Struct/ListValue, and a
// pointer followed once. Anything else does not compile.

#include <cstdint>
#include <string>
#include <string_view>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "framework/kinds/type.h"
#include "gateway/gateway.pb.h"

namespace protoutils {

// Implemented by the helper that owns this module; the template lives in protoutils_impl.h.
template <typename T>
google::protobuf::Value ToValue(const T& value);

// string 9, list 13, number 12 (always float64), struct 14, bool 10, null or unset 0.
kinds::DataType TypeOf(const google::protobuf::Value& v);

google::protobuf::Struct NewStruct();

// id = (thing_id, action); actionExecuted = encoded ActionExecuted stamped now.
gateway::ActionResponse ActionResponse(uint64_t thing_id, const std::string& action_id, const std::string& action,
                                       api::ResponseStatus status, const google::protobuf::Value& output);

}  // namespace protoutils
