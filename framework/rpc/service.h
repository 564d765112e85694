#pragma once
// The outbound service the agent sends through: one heap call object per send or request, all
// of them driven from one completion queue polled by one thread of the service (Poller). A call
// completes its token (or calls back with its answer) and reports a failure to the connection it
// was made on.
//
// Windows, not drops: at most `maxInFlight` sends (and `maxInFlightBytes` of them) are on the
// connection at a time, and at most `maxRequests` synchronous requests; the rest wait in the
// service and start as slots free: requests in arrival order, sends in their thing's queue, the
// things with waiting sends taking turns (utils::Window), so that a device without a backlog is
// not held up behind another's. One thing's sends start in the order they were made. Sends are
// started by a poller thread (the sender only hands them over; while one poller would be the
// limit, half of the things' sends go through a second one); synchronous requests on the
// thread that submits them or that ended an earlier one.
// Everything waiting or running holds its bytes in the budget, as its thing's, which the agent's
// intake asks before it takes device data.
//
// Callback contract: token completions, answers and failure reports happen on a poller thread
// (or on the caller's, before returning, when nothing can go out) and never block. Calls made
// while no connection is bound complete at once with FAILURE "not connected"; calls waiting in
// a window when their connection ends complete the same way when their turn comes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/baseagent/service.h"
#include "framework/rpc/grpc_client.h"
#include "framework/rpc/poller.h"
#include "framework/token/token_impl.h"
#include "framework/utils/budget.h"
#include "framework/utils/window.h"

namespace rpc {

// A message beyond ServiceOptions::maxMessageBytes, not sent.
extern const utils::Error ErrMessageTooLarge;

struct ServiceOptions {
  // Sends on the connection at a time: enough for 10,000 a second answered within 100 ms (README).
  int64_t maxInFlight = 1000;
  // Bytes of sends on the connection at a time (one send always goes): what a slow gateway has
  // to work through before the last of them meets its deadline.
  int64_t maxInFlightBytes = 16 << 20;
  // Synchronous requests (registrations, property creations, format changes) at a time.
  int64_t maxRequests = 256;
  // Bytes held by waiting and running work, all of it together (see utils::ByteBudget).
  int64_t budgetBytes = 64 << 20;
  // Largest encoded message sent; gRPC servers refuse larger ones by default (RESOURCE_EXHAUSTED),
  // which would end the connection.
  int64_t maxMessageBytes = 4 << 20;
  // Deadline of each send, from the moment it goes out. A gateway that takes calls but never
  // answers them would otherwise hold every slot while the connection looks healthy; an expired
  // send ends the connection like any failed one, and the agent connects again.
  utils::Duration sendTimeout = std::chrono::seconds(30);
  // A second completion queue and thread for bulk sends (see baseagent::BulkSends), so that a replayed
  // backlog's calls and answers never queue before live ones on the one poller thread.
  bool bulkLane = false;
};

// Deltas without a name are skipped; a positive timestamp is kept, otherwise the delta is
// stamped now.
gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType deltaType);
// As above, taking the deltas' names and values instead of copying them.
gateway::Update ToUpdate(uint64_t thingId, std::vector<baseagent::PropertyDelta>&& deltas,
                         gateway::Delta::DeltaType deltaType);

// A trigger for event `eventName` of the thing whose value bytes encode a ValueUpdated.
gateway::Trigger toTrigger(uint64_t thingId, const std::string& eventName, int64_t timestamp,
                           const google::protobuf::Value& value);

// A send's request and what its parts take (service.cc).
template <typename Req>
class Owned;

class gatewayService final : public baseagent::Service {
 public:
  explicit gatewayService(ServiceOptions opts = {});
  // Fails what waits for a slot, lets what runs complete, then stops the poller.
  ~gatewayService() override;

  // Binds the connection the next sends use; null unbinds. Sends already running finish on the
  // client they took. The binding does not keep the client: its owner (the runner) does.
  void Bind(std::shared_ptr<grpcClient> client);
  std::shared_ptr<grpcClient> gatewayClient() const;

  token::WaitTokenPtr UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  token::WaitTokenPtr ConfirmPropertyWrite(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) override;
  // An update without deltas completes at once with REJECTED "no deltas to transmit".
  token::WaitTokenPtr UpdateValue(gateway::Update update);
  token::WaitTokenPtr ResponseToAction(gateway::ActionResponse response) override;
  token::WaitTokenPtr TriggerEvent(uint64_t thingId, std::string eventName, google::protobuf::Value value) override;
  // Sends the "state" event: a struct of "status" and "reason".
  token::WaitTokenPtr UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                       std::vector<thingstate::StateOption> options = {}) override;
  token::WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) override;
  // Collects the answer stream: INITIALIZE discards what came before, ERROR fails with its
  // text, `writes`, `action` and empty commands fail as not supported. Bounded by `timeout`
  // from the moment it goes out (the call's deadline, which does not end the connection) and by
  // the connection token. Only a call that could not be opened is reported to the connection.
  void RequestCommand(gateway::CommandRequest request, utils::Duration timeout,
                      baseagent::AnswerHandler done) override;
  utils::ByteBudget& Budget() override { return *budget; }
  int64_t MessageLimit() const override { return maxMessageBytes; }

  // The completion queue and its thread, which the command stream shares.
  const std::shared_ptr<Poller>& Completions() const { return poller; }

  // Sends and requests on the connection now, and waiting for a slot.
  int64_t InFlight() const;
  size_t Queued() const;


 private:
  template <typename Req, typename Start>
  token::WaitTokenPtr send(Req request, Start start);
  template <typename Req, typename Start>
  token::WaitTokenPtr sendOwned(Owned<Req> request, Start start);
  token::WaitTokenPtr sendUpdate(Owned<gateway::Update> update);

  mutable std::mutex mu;
  std::weak_ptr<grpcClient> client;
  // Shared with the calls, which give their slots back when they end.
  std::shared_ptr<utils::ByteBudget> budget;
  std::shared_ptr<utils::Window> sends;
  std::shared_ptr<utils::Window> requests;
  utils::Duration sendTimeout;
  int64_t maxMessageBytes;
  // Last: they go first, after every call they drive has completed (unless a command stream
  // still holds the first).
  std::shared_ptr<Poller> poller;
  std::unique_ptr<Poller> bulk;  // with bulkLane; goes before `poller`
  // With four cores or more: takes half of the things' sends (by thing id) while one poller
  // thread would be the limit (Poller::Pair). Goes before `poller`.
  std::unique_ptr<Poller> second;
};

std::shared_ptr<gatewayService> NewGatewayService(ServiceOptions opts = {});

}  // namespace rpc
