/*
 * Classifies protobuf Values by data type and builds action responses. A response nests two
 * messages: an ActionExecuted is filled first, then serialized into a bytes field of the outer
 * gateway message.
 */
#include "framework/protoutils/protoutils.h"

#include "framework/utils/timer.h"

namespace protoutils {

kinds::DataType TypeOf(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return kinds::DataType::kString;
    case google::protobuf::Value::kListValue:
      return kinds::DataType::kArray;
    case google::protobuf::Value::kNumberValue:
      // Value has a single number kind, so an integer 5 converted by ToValue is reported as
      // kFloat64 too.
      return kinds::DataType::kFloat64;
    case google::protobuf::Value::kStructValue:
      return kinds::DataType::kObject;
    case google::protobuf::Value::kBoolValue:
      return kinds::DataType::kBoolean;
    default:
      return kinds::DataType::kNil;
  }
}

google::protobuf::Struct NewStruct() { return {}; }

gateway::ActionResponse ActionResponse(uint64_t thing_id, const std::string& action_id, const std::string& action,
                                       api::ResponseStatus status, const google::protobuf::Value& output) {
  // The address of a reference is never null, so this overload always sets the output field; a
  // caller without output needs the pointer overload.
  return ActionResponse(thing_id, action_id, action, status, &output);
}

gateway::ActionResponse ActionResponse(uint64_t thing_id, const std::string& action_id, const std::string& action,
                                       api::ResponseStatus status, const google::protobuf::Value* output) {
  gateway::ActionResponse resp;
  // The outer id carries the thing and the action name; action_id travels only inside the encoded
  // payload.
  resp.mutable_id()->set_thingid(thing_id);
  resp.mutable_id()->set_name(action);
  api::ActionExecuted executed;
  executed.set_action_id(action_id);
  executed.set_timestamp(utils::UnixMilli());
  executed.set_status(status);
  // A present but empty Value is not valid in the JSON mapping some gateways read: no output then.
  if (output) *executed.mutable_output() = ToValue(*output);
  // An encoding failure leaves the bytes empty; the gateway sees an empty result.
  if (!executed.SerializeToString(resp.mutable_actionexecuted())) resp.clear_actionexecuted();
  return resp;
}

}  // namespace protoutils
