#pragma once
// The outbound interface an agent sends through. Asynchronous operations return at once with a
// token; the agent never has to wait on it. A failed send ends the current gateway connection.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "framework/thingstate/thingstate.h"
#include "framework/token/token.h"
#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "gateway/gateway.pb.h"

namespace baseagent {

// One property value to report. An empty Name is skipped; Timestamp <= 0 means "now".
struct PropertyDelta {
  std::string Name;
  google::protobuf::Value Value;  // already converted (protoutils::ToValue)
  int64_t Timestamp = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual token::WaitTokenPtr UpdatePropertyValue(uint64_t thing_id, std::vector<PropertyDelta> deltas) = 0;
  virtual token::WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id, std::vector<PropertyDelta> deltas) = 0;
  virtual token::WaitTokenPtr UpdateValue(gateway::Update update) = 0;
  virtual token::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  virtual token::WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string event_name,
                                           google::protobuf::Value value) = 0;
  virtual token::WaitTokenPtr UpdateThingState(uint64_t thing_id, thingstate::ThingStatus status,
                                               std::vector<thingstate::StateOption> options = {}) = 0;
  virtual token::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  // Blocks until the gateway's answer is complete, the connection ends, or `timeout` passes.
  virtual utils::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, utils::Duration timeout) = 0;
  // Whether an asynchronous send would go out now rather than wait for one in flight to end: a
  // caller that must not block (the MQTT delivery thread) hands its send to a worker otherwise.
  virtual bool SendSlotFree() const { return true; }
};

using ServicePtr = std::shared_ptr<Service>;

}  // namespace baseagent
