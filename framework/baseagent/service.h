#pragma once
// The outbound interface an agent sends through. Every operation returns at once: sends with a
// token the agent never has to wait on, requests by calling back with the gateway's answer. A
// failed send ends the current gateway connection. Nothing is dropped for being one too many:
// sends and requests beyond their windows wait in the service, holding their bytes in Budget().

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "framework/thingstate/thingstate.h"
#include "framework/token/token.h"
#include "framework/utils/budget.h"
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

// The answer to a synchronous request: the commands the gateway sent back, or why there are none.
using Answer = utils::Result<std::vector<gateway::AgentCommand>>;
using AnswerHandler = std::function<void(Answer)>;

class Service {
 public:
  virtual ~Service() = default;
  virtual token::WaitTokenPtr UpdatePropertyValue(uint64_t thing_id, std::vector<PropertyDelta> deltas) = 0;
  virtual token::WaitTokenPtr ConfirmPropertyWrite(uint64_t thing_id, std::vector<PropertyDelta> deltas) = 0;
  virtual token::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  virtual token::WaitTokenPtr TriggerEvent(uint64_t thing_id, std::string event_name,
                                           google::protobuf::Value value) = 0;
  virtual token::WaitTokenPtr UpdateThingState(uint64_t thing_id, thingstate::ThingStatus status,
                                               std::vector<thingstate::StateOption> options = {}) = 0;
  virtual token::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  // Sends the request and calls `done` exactly once with the answer: on a library thread, or on
  // the caller's before returning when the request cannot go out. Bounded by `timeout` and by
  // the connection. `done` must not block.
  virtual void RequestCommand(gateway::CommandRequest request, utils::Duration timeout, AnswerHandler done) = 0;
  // The bytes held by waiting and running work, shared with the agent's intake.
  virtual utils::ByteBudget& Budget() = 0;
  // The largest message the service sends: a larger one fails at once, never sent, so that the
  // gateway's refusal of one oversized message does not end the connection for every device.
  virtual int64_t MessageLimit() const = 0;

  // RequestCommand, waiting for the answer on the calling thread: for callers that may block
  // (tools, tests); the agent never does.
  Answer SynchronousRequestCommand(gateway::CommandRequest request, utils::Duration timeout);
};

inline Answer Service::SynchronousRequestCommand(gateway::CommandRequest request, utils::Duration timeout) {
  auto answer = std::make_shared<std::promise<Answer>>();
  auto result = answer->get_future();
  RequestCommand(std::move(request), timeout, [answer](Answer a) { answer->set_value(std::move(a)); });
  return result.get();
}

using ServicePtr = std::shared_ptr<Service>;

// While one lives on a thread, the sends made there are bulk: work that may wait (a replayed
// backlog), which a service may carry apart from live sends so that it never delays them.
class BulkSends {
 public:
  explicit BulkSends(bool on = true) : previous_(std::exchange(on_, on)) {}
  ~BulkSends() { on_ = previous_; }
  BulkSends(const BulkSends&) = delete;
  BulkSends& operator=(const BulkSends&) = delete;
  static bool On() { return on_; }

 private:
  static inline thread_local bool on_ = false;
  bool previous_;
};

}  // namespace baseagent
