#include "framework/rpc/service.h"

#include <chrono>
#include <condition_variable>
#include <limits>
#include <optional>

#include <grpcpp/support/client_callback.h>

#include "framework/builders/builders.h"
#include "framework/logger/log.h"
#include "framework/rpc/status.h"
#include "framework/utils/timer.h"

namespace rpc {

const utils::Error ErrTooManyCalls = utils::Error::New("too many calls in flight");

struct gatewayService::limiter {
  limiter(int64_t m, utils::Duration w) : max(m), wait(w) {}

  // Takes a slot, waiting up to `wait` for one: a gateway that slows for a moment then holds
  // the caller back (and through it the agent's bounded task queue) instead of losing sends.
  bool Acquire() {
    if (TryAcquire()) return true;
    if (wait <= utils::Duration::zero()) return false;
    std::unique_lock l(mu);
    waiters.fetch_add(1);
    bool ok = cv.wait_for(l, wait, [&] { return TryAcquire(); });
    waiters.fetch_sub(1);
    return ok;
  }
  void Release() {
    inflight.fetch_sub(1);
    // Sequentially consistent with the waiter's count and its check under the lock: either it
    // sees the slot or it is told.
    if (waiters.load() > 0) {
      std::lock_guard l(mu);
      cv.notify_one();
    }
  }

  void NoteDrop() {
    uint64_t n = dropped.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = lastLog.load(std::memory_order_relaxed);
    // At most one line a second, whatever the drop rate.
    if (now - last < 1'000'000'000 || !lastLog.compare_exchange_strong(last, now)) return;
    logger::Logger().Warn("Outbound calls dropped", {{"limit", max}, {"dropped", n}});
  }

  bool TryAcquire() {
    // No transient overshoot: a failed attempt must not make a free slot look taken to a waiter.
    int64_t n = inflight.load();
    while (n < max) {
      if (inflight.compare_exchange_weak(n, n + 1)) return true;
    }
    return false;
  }

  const int64_t max;
  const utils::Duration wait;
  std::atomic<int64_t> inflight{0};
  std::atomic<int> waiters{0};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<uint64_t> dropped{0};
  std::atomic<int64_t> lastLog{std::numeric_limits<int64_t>::min() / 2};
};

namespace {

// One asynchronous send: owns its context and messages and frees itself when the library says
// the call is done. It keeps no reference to the connection, only its count, so the channel is
// never destroyed on a library thread.
template <typename Req>
class unaryCall final : public grpc::ClientUnaryReactor {
 public:
  unaryCall(const AgentMetadata& md, const utils::Context& connection, Req req, token::TokenPtr t,
            std::shared_ptr<CallTracker> tr, std::shared_ptr<gatewayService::limiter> l,
            std::shared_ptr<StatusQueue> e)
      : context(md, connection),
        request(std::move(req)),
        tok(std::move(t)),
        tracker(std::move(tr)),
        limits(std::move(l)),
        errors(std::move(e)) {}

  void OnDone(const grpc::Status& status) override {
    if (status.ok()) {
      tok->Done(response, nullptr);
    } else {
      // Ends the connection the call was made on; never blocks. Reported before the token
      // completes, so whoever waits on it finds the connection already told.
      errors->TryPush(status);
      tok->Done(std::nullopt, StatusError(status));
    }
    auto t = std::move(tracker);
    auto l = std::move(limits);
    delete this;
    l->Release();
    t->Leave();
  }

  CallContext context;
  Req request;
  api::Ack response;

 private:
  token::TokenPtr tok;
  std::shared_ptr<CallTracker> tracker;
  std::shared_ptr<gatewayService::limiter> limits;
  std::shared_ptr<StatusQueue> errors;
};

using Async = gateway::Gateway::StubInterface::async_interface;

}  // namespace

gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType deltaType) {
  auto b = builders::UpdateBuilder();
  for (const auto& d : deltas) {
    if (d.Name.empty()) continue;
    api::ID id;
    id.set_thingid(thingId);
    id.set_name(d.Name);
    if (d.Timestamp > 0) {
      b.AddTimedDelta(id, d.Timestamp, deltaType, &d.Value);
    } else {
      b.AddDelta(id, deltaType, &d.Value);
    }
  }
  return b.Get();
}

gateway::Trigger toTrigger(uint64_t thingId, const std::string& eventName, int64_t timestamp,
                           const google::protobuf::Value& value) {
  api::ValueUpdated v;
  v.set_timestamp(timestamp);
  *v.mutable_value() = value;
  gateway::Trigger t;
  t.mutable_id()->set_thingid(thingId);
  t.mutable_id()->set_name(eventName);
  if (!v.SerializeToString(t.mutable_value())) t.mutable_value()->clear();
  return t;
}

gatewayService::gatewayService(ServiceOptions opts)
    : limits(std::make_shared<limiter>(opts.maxInFlight, opts.slotWait)), sendTimeout(opts.sendTimeout) {}

std::shared_ptr<gatewayService> NewGatewayService(ServiceOptions opts) {
  return std::make_shared<gatewayService>(opts);
}

void gatewayService::Bind(std::shared_ptr<grpcClient> c) {
  std::shared_ptr<grpcClient> old;
  {
    std::lock_guard lock(mu);
    old = std::exchange(client, std::move(c));
  }
}

std::shared_ptr<grpcClient> gatewayService::gatewayClient() const {
  std::lock_guard lock(mu);
  return client;
}

uint64_t gatewayService::Dropped() const { return limits->dropped.load(std::memory_order_relaxed); }
int64_t gatewayService::InFlight() const { return limits->inflight.load(std::memory_order_relaxed); }

template <typename Req, typename Start>
token::WaitTokenPtr gatewayService::send(Req request, Start start) {
  auto c = gatewayClient();
  if (!c) {
    auto t = token::NewToken(utils::Context::Background());
    t->Done(std::nullopt, ErrNotConnected);
    return t;
  }
  auto t = token::NewToken(c->grpcCtx());
  if (!limits->Acquire()) {
    t->Done(std::nullopt, ErrTooManyCalls);
    limits->NoteDrop();
    return t;
  }
  auto tracker = c->Conn()->Calls();
  if (!tracker->Enter()) {
    limits->Release();
    t->Done(std::nullopt, ErrNotConnected);
    return t;
  }
  auto* call = new unaryCall<Req>(c->Metadata(), t->Context(), std::move(request), t, std::move(tracker), limits,
                                  c->communicationErrors());
  call->context->set_deadline(std::chrono::system_clock::now() + sendTimeout);
  start(c->GatewayClient()->async(), call->context.get(), &call->request, &call->response, call);
  // The call may complete and free itself from here on.
  call->StartCall();
  return t;
}

bool gatewayService::SendSlotFree() const {
  return limits->inflight.load(std::memory_order_relaxed) < limits->max;
}

token::WaitTokenPtr gatewayService::UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::READ));
}

token::WaitTokenPtr gatewayService::ConfirmPropertyWrite(uint64_t thingId,
                                                         std::vector<baseagent::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

token::WaitTokenPtr gatewayService::UpdateValue(gateway::Update update) {
  if (update.deltas_size() == 0) {
    auto c = gatewayClient();
    auto t = token::NewToken(c ? c->grpcCtx() : utils::Context::Background());
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    t->Done(rejected, nullptr);
    return t;
  }
  return send(std::move(update), [](Async* a, grpc::ClientContext* c, const gateway::Update* r, api::Ack* resp,
                                    grpc::ClientUnaryReactor* re) { a->SendValueUpdate(c, r, resp, re); });
}

token::WaitTokenPtr gatewayService::ResponseToAction(gateway::ActionResponse response) {
  return send(std::move(response), [](Async* a, grpc::ClientContext* c, const gateway::ActionResponse* r,
                                      api::Ack* resp, grpc::ClientUnaryReactor* re) {
    a->SendActionResponse(c, r, resp, re);
  });
}

token::WaitTokenPtr gatewayService::TriggerEvent(uint64_t thingId, std::string eventName,
                                                 google::protobuf::Value value) {
  auto trigger = toTrigger(thingId, eventName, utils::UnixMilli(), value);
  return send(std::move(trigger), [](Async* a, grpc::ClientContext* c, const gateway::Trigger* r, api::Ack* resp,
                                     grpc::ClientUnaryReactor* re) { a->SendEventTrigger(c, r, resp, re); });
}

token::WaitTokenPtr gatewayService::UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                                     std::vector<thingstate::StateOption> options) {
  thingstate::StateUpdate update{std::move(status), "", utils::UnixMilli()};
  for (const auto& opt : options) {
    if (opt) opt(update);
  }
  auto trigger = toTrigger(thingId, "state", update.Timestamp, update.ToValue());
  return send(std::move(trigger), [](Async* a, grpc::ClientContext* c, const gateway::Trigger* r, api::Ack* resp,
                                     grpc::ClientUnaryReactor* re) { a->SendEventTrigger(c, r, resp, re); });
}

token::WaitTokenPtr gatewayService::ASynchronousRequestCommand(gateway::CommandRequest request) {
  return send(std::move(request), [](Async* a, grpc::ClientContext* c, const gateway::CommandRequest* r,
                                     api::Ack* resp, grpc::ClientUnaryReactor* re) {
    a->SendAsyncCommandRequest(c, r, resp, re);
  });
}

utils::Result<std::vector<gateway::AgentCommand>> gatewayService::SynchronousRequestCommand(
    gateway::CommandRequest request, utils::Duration timeout) {
  auto c = gatewayClient();
  if (!c) return utils::Fail(ErrNotConnected);
  auto tracker = c->Conn()->Calls();
  if (!tracker->Enter()) return utils::Fail(ErrNotConnected);

  std::vector<gateway::AgentCommand> list;
  utils::Error failure;
  bool received = false;
  grpc::Status status;
  {
    auto connection = c->grpcCtx();
    // The time limit becomes the call's deadline: it ends this request, not the connection.
    auto [callCtx, cancel] = utils::Context::WithTimeout(connection, timeout);
    auto call = c->ctx(callCtx);
    auto reader = c->GatewayClient()->SendSyncCommandRequest(call->get(), request);
    bool ended = false;
    for (;;) {
      // A connection that ends mid-answer fails the request rather than handing out part of it.
      if (connection.Cancelled()) {
        failure = connection.Err();
        break;
      }
      gateway::AgentCommand command;
      if (!reader->Read(&command)) {
        ended = true;
        break;
      }
      received = true;
      using gateway::AgentCommand;
      switch (command.data_case()) {
        case AgentCommand::kThing:
        case AgentCommand::kProperty:
        case AgentCommand::kDelete:
        case AgentCommand::kWrite:
        case AgentCommand::kConfig:
          list.push_back(std::move(command));
          continue;
        case AgentCommand::kCommunicationStatus: {
          const auto& state = command.communicationstatus();
          if (state.status() == gateway::ComState::ERROR) {
            failure = utils::Error::New(state.msg());
            break;
          }
          if (state.status() == gateway::ComState::INITIALIZE) list.clear();
          continue;
        }
        default:
          failure = utils::Errorf("command type not supported: {}", PayloadName(command));
          break;
      }
      break;
    }
    if (!ended) {
      // Leaving early: cancel, drain, then Finish.
      (*call)->TryCancel();
      gateway::AgentCommand sink;
      while (reader->Read(&sink)) {
      }
    }
    status = reader->Finish();
    reader.reset();
    call.reset();
    cancel();
  }
  tracker->Leave();

  if (failure) return utils::Fail(failure);
  if (!status.ok()) {
    // Nothing came back and the library could not reach the gateway: the call was never
    // opened, which ends the connection like any failed send.
    if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) c->ReportCommunicationError(status);
    return utils::Fail(StatusError(status));
  }
  return list;
}

}  // namespace rpc
