/*
 * Assembles gateway messages step by step: a command request, a struct encoded as protobuf or
 * JSON, and an update that collects deltas in call order. The command and update methods return
 * the builder itself, so calls chain but cannot report an encoding failure, while the Marshal
 * methods return it as an error.
 */
#include "framework/builders/builders.h"

#include <google/protobuf/util/json_util.h>

#include "framework/utils/timer.h"

namespace builders {

SingleCommand& SingleCommand::CreateCommand(uint64_t id, const std::string& name,
                                            gateway::CommandRequest::CommandType type,
                                            const google::protobuf::Struct* payload) {
  gateway::CommandRequest cmd;
  cmd.set_type(type);
  // With id 0 the request gets no id message at all, and `name` is dropped with it.
  if (id != 0) {
    cmd.mutable_id()->set_thingid(id);
    cmd.mutable_id()->set_name(name);
  }
  // An encoding failure leaves the payload empty.
  if (payload != nullptr && !payload->SerializeToString(cmd.mutable_payload())) cmd.clear_payload();
  command_ = std::move(cmd);
  return *this;
}

utils::Result<std::string> StructBuilder::MarshalProto() const {
  std::string out;
  if (!s_.SerializeToString(&out)) return utils::Fail(utils::Errorf("cannot encode struct"));
  return out;
}

utils::Result<std::string> StructBuilder::MarshalJson() const {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  auto status = google::protobuf::util::MessageToJsonString(s_, &out, opts);
  if (!status.ok()) return utils::Fail(utils::Errorf("cannot encode struct as json: {}", status.ToString()));
  return out;
}

SingleUpdate& SingleUpdate::AddDelta(const api::ID& id, gateway::Delta::DeltaType type,
                                     const google::protobuf::Value* value) {
  return AddTimedDelta(id, utils::UnixMilli(), type, value);
}

// Uses `timestamp` as given: zero or a negative number is not replaced by the current time here,
// unlike in a PropertyDelta.
SingleUpdate& SingleUpdate::AddTimedDelta(const api::ID& id, int64_t timestamp, gateway::Delta::DeltaType type,
                                          const google::protobuf::Value* value) {
  api::ValueUpdated vu;
  vu.set_timestamp(timestamp);
  // A null `value` leaves this field unset; the delta is still added, with just the timestamp to
  // encode.
  if (value != nullptr) *vu.mutable_value() = protoutils::ToValue(*value);
  auto* d = update_.add_deltas();
  *d->mutable_id() = id;
  d->set_type(type);
  // An encoding failure leaves the value bytes empty.
  if (!vu.SerializeToString(d->mutable_value())) d->clear_value();
  return *this;
}

SingleUpdate& SingleUpdate::AppendSingleDelta(gateway::Delta delta) {
  *update_.add_deltas() = std::move(delta);
  return *this;
}

SingleUpdate& SingleUpdate::AppendMultiDelta(std::vector<gateway::Delta> deltas) {
  for (auto& d : deltas) *update_.add_deltas() = std::move(d);
  return *this;
}

}  // namespace builders
