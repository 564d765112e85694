#pragma once
// The outbound service the agent sends through. Asynchronous sends go out on the gRPC callback
// API: one heap call object per send, no thread; the call completes its token and reports a
// failure to the connection it was made on. The synchronous request runs on the caller's thread.
//
// Callback contract: token completions and failure reports happen on gRPC's threads and never
// block; nothing the agent passes in is called back. Calls made while no connection is bound
// complete at once with FAILURE "not connected". At most `maxInFlight` sends run at a time; a
// send beyond that waits up to `slotWait` for a slot on the caller's thread, then completes with
// FAILURE "too many calls in flight", is counted in Dropped() and logged at most once a second.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/baseagent/service.h"
#include "framework/rpc/grpc_client.h"
#include "framework/token/token_impl.h"

namespace rpc {

// "too many calls in flight"
extern const utils::Error ErrTooManyCalls;

struct ServiceOptions {
  // Bounds the memory held by sends while the gateway is slow. Ample for a gateway answering
  // within 100 ms at 10,000 sends a second; far more only makes every call slower once the
  // gateway falls behind (measured: delivery under overload fell to 0.4-0.7 of capacity with
  // 10,000, held at 0.98 with 1,000).
  int64_t maxInFlight = 1000;
  // How long a send waits for a free slot before it is dropped. Short: the caller is a worker
  // whose other tasks wait meanwhile, and what waits behind it is bounded and counted there.
  utils::Duration slotWait = std::chrono::seconds(1);
  // Deadline of each send. A gateway that takes calls but never answers them would otherwise
  // hold every slot while the connection looks healthy; an expired send ends the connection
  // like any failed one, and the agent connects again.
  utils::Duration sendTimeout = std::chrono::seconds(30);
};

// Deltas without a name are skipped; a positive timestamp is kept, otherwise the delta is
// stamped now.
gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType deltaType);

// A trigger for event `eventName` of the thing whose value bytes encode a ValueUpdated.
gateway::Trigger toTrigger(uint64_t thingId, const std::string& eventName, int64_t timestamp,
                           const google::protobuf::Value& value);

class gatewayService final : public baseagent::Service {
 public:
  explicit gatewayService(ServiceOptions opts = {});

  // Binds the connection the next sends use; null unbinds. Sends already running finish on the
  // client they took.
  void Bind(std::shared_ptr<grpcClient> client);
  std::shared_ptr<grpcClient> gatewayClient() const;

  token::WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  token::WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  // An update without deltas completes at once with REJECTED "no deltas to transmit".
  token::WaitTokenPtr UpdateValue(gateway::Update update) override;
  token::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  token::WaitTokenPtr TriggerEvent(uint64_t thingId, std::string eventName, google::protobuf::Value value) override;
  // Sends the "state" event: a struct of "status" and "reason".
  token::WaitTokenPtr UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                       std::vector<thingstate::StateOption> options = {}) override;
  token::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  // Collects the answer stream: INITIALIZE discards what came before, ERROR fails with its
  // text, `writes`, `action` and empty commands fail as not supported. Bounded by `timeout`
  // (the call's deadline, which does not end the connection) and by the connection token. Only
  // a call that could not be opened is reported to the connection.
  utils::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(gateway::CommandRequest request,
                                                                             utils::Duration timeout) override;
  bool SendSlotFree() const override;

  // Sends refused because too many were in flight.
  uint64_t Dropped() const;
  int64_t InFlight() const;

  struct limiter;

 private:
  template <typename Req, typename Start>
  token::WaitTokenPtr send(Req request, Start start);

  mutable std::mutex mu;
  std::shared_ptr<grpcClient> client;
  std::shared_ptr<limiter> limits;
  utils::Duration sendTimeout;
};

std::shared_ptr<gatewayService> NewGatewayService(ServiceOptions opts = {});

}  // namespace rpc
