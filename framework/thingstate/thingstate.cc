#include "framework/thingstate/thingstate.h"

#include "framework/protoutils/protoutils.h"

namespace thingstate {
namespace {

// The record a state value is made of: the timestamp travels beside the value, not in it.
struct StateRecord {
  const ThingStatus& Status;
  const std::string& Reason;
  PROTOUTILS_RECORD(Status, Reason)
};

}  // namespace

google::protobuf::Value ThingStatus::ToValue() const { return protoutils::ToValue(s_); }

google::protobuf::Value StateUpdate::ToValue() const { return protoutils::ToValue(StateRecord{Status, Reason}); }

StateOption WithError(const utils::Error& err) {
  if (!err) return [](StateUpdate&) {};
  return [msg = err.Message()](StateUpdate& u) { u.Reason = msg; };
}

}  // namespace thingstate
