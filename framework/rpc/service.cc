#include "framework/rpc/service.h"

#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include <google/protobuf/arena.h>
#include <grpcpp/support/async_stream.h>
#include <grpcpp/support/async_unary_call.h>

#include "framework/logger/log.h"
#include "framework/ops/metrics.h"
#include "framework/rpc/status.h"
#include "framework/utils/threads.h"
#include "framework/utils/timer.h"

namespace rpc {

const utils::Error ErrMessageTooLarge = utils::Error::New("message over the gateway's size limit");

// A send's request with what its parts take. Built in place, it lives on an arena of its own whose
// first block comes with it: its deltas and identifiers (and names short enough to sit inside their
// strings) come out of that block, freed at once with the call rather than part by part on the
// poller thread. A request built elsewhere is moved in whole.
template <typename Req>
class Owned {
 public:
  Owned() : block_(std::make_unique<Block>()), msg_(google::protobuf::Arena::CreateMessage<Req>(&block_->arena)) {}
  explicit Owned(Req&& request) : heap_(std::make_unique<Req>(std::move(request))), msg_(heap_.get()) {}
  Req& operator*() const { return *msg_; }
  Req* operator->() const { return msg_; }

 private:
  struct Block {
    static google::protobuf::ArenaOptions Options(char* first, size_t size) {
      google::protobuf::ArenaOptions o;
      o.initial_block = first;
      o.initial_block_size = size;
      return o;
    }
    // Room for a usual update (a handful of values) before the arena asks for more.
    alignas(std::max_align_t) char first[1024];
    google::protobuf::Arena arena{Options(first, sizeof first)};
  };
  std::unique_ptr<Block> block_;
  std::unique_ptr<Req> heap_;
  Req* msg_;
};

namespace {

// One asynchronous send: owns its context and messages and frees itself when its one operation
// completes. It keeps no reference to the connection's client, only the call count, the report
// queue and the stub's owner, so that neither the client nor the agent behind it goes on the
// thread that handles its completion.
template <typename Req>
class unaryCall final : public Poller::Tag {
 public:
  unaryCall(const AgentMetadata& md, const utils::Context& connection, Owned<Req> req, int64_t n, token::TokenPtr t,
            std::shared_ptr<CallTracker> tr, std::shared_ptr<utils::Window> w,
            std::shared_ptr<StatusQueue> e, utils::ByteBudget::Charge c)
      : context(md, connection),
        request(std::move(req)),
        bytes(n),
        tok(std::move(t)),
        tracker(std::move(tr)),
        slots(std::move(w)),
        errors(std::move(e)),
        charge(std::move(c)) {}

  // The flag is ignored because the outcome is in status, which the starter fills in by hand for a
  // call that never began. Both cases thus share this one exit.
  void Proceed(bool) override {
    ops::ObserveSend(started);
    if (status.ok()) {
      tok->Done(response, nullptr);
    } else {
      ops::Add(ops::Counter::kSendsFailed);
      // Ends the connection the call was made on; never blocks. Reported before the token
      // completes, so whoever waits on it finds the connection already told.
      errors->TryPush(status);
      tok->Done(std::nullopt, StatusError(status));
    }
    // Moved to locals because delete destroys the members. The object goes first so that nothing
    // of it is left when Done gives the slot back and Leave tells the tracker that the call is
    // over.
    auto t = std::move(tracker);
    auto w = std::move(slots);
    const int64_t n = bytes;
    delete this;
    w->Done(n);
    t->Leave();
  }

  CallContext context;
  Owned<Req> request;
  api::Ack response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<api::Ack>> reader;

 private:
  // Taken when the window has admitted the send, so the measured time includes the wait for the
  // poller but not the wait in the window.
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Must equal the amount submitted to the window, since Proceed gives back exactly this much.
  int64_t bytes;
  token::TokenPtr tok;
  std::shared_ptr<CallTracker> tracker;
  std::shared_ptr<utils::Window> slots;
  std::shared_ptr<StatusQueue> errors;
  utils::ByteBudget::Charge charge;
};

// One synchronous request: reads the answer stream command by command and calls back once, when
// the call has finished.
class requestCall final : public Poller::Tag {
 public:
  requestCall(const AgentMetadata& md, utils::Context conn, ConnectionPtr c, std::shared_ptr<StatusQueue> e,
              gateway::CommandRequest req, int64_t n, utils::Duration timeout, baseagent::AnswerHandler d,
              std::shared_ptr<CallTracker> tr, std::shared_ptr<utils::Window> w, utils::ByteBudget::Charge ch)
      : connection(std::move(conn)),
        context(md, connection),
        channel(std::move(c)),
        errors(std::move(e)),
        request(std::move(req)),
        bytes(n),
        done(std::move(d)),
        tracker(std::move(tr)),
        slots(std::move(w)),
        charge(std::move(ch)) {
    // The time limit is the call's deadline: it ends this request, not the connection.
    context->set_deadline(std::chrono::system_clock::now() + timeout);
  }

  void Start(Poller& poller) {
    auto starting = poller.Starting();
    reader = channel->Stub()->PrepareAsyncSendSyncCommandRequest(context.get(), request, poller.Queue());
    // From here on the poller may run the call to its end and delete it, so nothing after this
    // line may touch the object.
    reader->StartCall(this);
  }

  // Only one operation is outstanding at a time, so the state needs no lock. An answer of two
  // commands runs as start, read, read, a read with ok false, then finish, which leads to
  // complete.
  void Proceed(bool ok) override {
    switch (step) {
      case Step::kStart:
        // A call that failed to start still goes through Finish, which is what delivers its
        // status.
        if (!ok) return finish();
        step = Step::kRead;
        reader->Read(&command, this);
        return;
      case Step::kRead:
        if (!ok) return finish();  // the answer is complete
        received = true;
        if (!take()) {
          // Leaving early: the cancelled call finishes at once.
          context->TryCancel();
          return finish();
        }
        reader->Read(&command, this);
        return;
      case Step::kFinish:
        complete();
        return;
    }
  }

 private:
  enum class Step { kStart, kRead, kFinish };

  // Every path ends here, so status is filled in and complete, which deletes the object, runs once
  // with no operation left pending.
  void finish() {
    step = Step::kFinish;
    reader->Finish(&status, this);
  }

  void complete() {
    ops::ObserveRequest(started);
    baseagent::Answer answer = std::move(list);
    // The order matters: take's failure comes first because leaving early cancels the call, and
    // the resulting status would hide the real reason. An answer without commands but with an OK
    // status is a success with an empty list.
    if (failure) {
      answer = utils::Fail(failure);
    } else if (connection.Cancelled()) {
      // A connection that ends mid-answer fails the request rather than handing out part of it.
      answer = utils::Fail(connection.Err());
    } else if (!status.ok()) {
      // Nothing came back and the library could not reach the gateway: the call was never
      // opened, which ends the connection like any failed send.
      if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) errors->TryPush(status);
      answer = utils::Fail(StatusError(status));
    }
    // The handler runs after the object is gone but before the slot and the tracker are released,
    // so the call still counts as running until the handler returns. This is the poller thread: a
    // slow handler delays all other completions.
    auto d = std::move(done);
    auto t = std::move(tracker);
    auto w = std::move(slots);
    const int64_t n = bytes;
    delete this;
    d(std::move(answer));
    w->Done(n);
    t->Leave();
  }

  // Keeps the command or ends the answer; false when the answer failed.
  bool take() {
    using gateway::AgentCommand;
    switch (command.data_case()) {
      case AgentCommand::kThing:
      case AgentCommand::kProperty:
      case AgentCommand::kDelete:
      case AgentCommand::kWrite:
      case AgentCommand::kConfig:
        list.push_back(std::move(command));
        // A moved-from message has unspecified content; clearing it gives the next Read an empty
        // one.
        command.Clear();
        return true;
      case AgentCommand::kCommunicationStatus: {
        const auto& state = command.communicationstatus();
        if (state.status() == gateway::ComState::ERROR) {
          failure = utils::Error::New(state.msg());
          return false;
        }
        // The gateway starts the answer over: with commands A, INITIALIZE, B, C the handler gets B
        // and C. States other than this and ERROR change nothing.
        if (state.status() == gateway::ComState::INITIALIZE) list.clear();
        return true;
      }
      default:
        // A command with no payload set ends up here too.
        failure = utils::Errorf("command type not supported: {}", PayloadName(command));
        return false;
    }
  }

  // Must stay declared before context, whose initialiser reads this member because the parameter
  // has already been moved from; in the other order it would read an object not yet built.
  utils::Context connection;
  CallContext context;
  ConnectionPtr channel;
  std::shared_ptr<StatusQueue> errors;
  gateway::CommandRequest request;
  std::unique_ptr<grpc::ClientAsyncReaderInterface<gateway::AgentCommand>> reader;
  Step step = Step::kStart;
  gateway::AgentCommand command;
  std::vector<gateway::AgentCommand> list;
  utils::Error failure;
  grpc::Status status;
  bool received = false;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  int64_t bytes;
  baseagent::AnswerHandler done;
  std::shared_ptr<CallTracker> tracker;
  std::shared_ptr<utils::Window> slots;
  utils::ByteBudget::Charge charge;
};

using Stub = gateway::Gateway::StubInterface;
using Reader = std::unique_ptr<grpc::ClientAsyncResponseReaderInterface<api::Ack>>;

// The thing a message is about: its bytes are that device's in the budget, and its send waits in
// that thing's turn.
uint64_t thingOf(const gateway::Update& u) { return u.deltas_size() > 0 ? u.deltas(0).id().thingid() : 0; }
template <typename Req>
uint64_t thingOf(const Req& r) {
  return r.id().thingid();
}


}  // namespace

gateway::Update ToUpdate(uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType deltaType) {
  return ToUpdate(thingId, std::vector<baseagent::PropertyDelta>(deltas), deltaType);
}

namespace {

// Builds `update` from what the deltas give up: a value is moved, never copied, on its way to the
// bytes it becomes.
void FillUpdate(gateway::Update& update, uint64_t thingId, std::vector<baseagent::PropertyDelta>&& deltas,
                gateway::Delta::DeltaType deltaType) {
  update.mutable_deltas()->Reserve(static_cast<int>(deltas.size()));
  api::ValueUpdated vu;
  int64_t now = 0;
  for (auto& d : deltas) {
    if (d.Name.empty()) continue;
    if (d.Timestamp <= 0 && now == 0) now = utils::UnixMilli();
    vu.set_timestamp(d.Timestamp > 0 ? d.Timestamp : now);
    vu.mutable_value()->Swap(&d.Value);
    auto* delta = update.add_deltas();
    delta->mutable_id()->set_thingid(thingId);
    delta->mutable_id()->set_name(std::move(d.Name));
    delta->set_type(deltaType);
    // An encoding failure leaves the value bytes empty.
    if (!vu.SerializeToString(delta->mutable_value())) delta->clear_value();
  }
}

}  // namespace

gateway::Update ToUpdate(uint64_t thingId, std::vector<baseagent::PropertyDelta>&& deltas,
                         gateway::Delta::DeltaType deltaType) {
  gateway::Update update;
  FillUpdate(update, thingId, std::move(deltas), deltaType);
  return update;
}

// The value travels as bytes: a ValueUpdated holding the time and value is serialised into the
// trigger's own value field.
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
    : budget(std::make_shared<utils::ByteBudget>(opts.budgetBytes)),
      sends(std::make_shared<utils::Window>(opts.maxInFlight, opts.maxInFlightBytes)),
      requests(std::make_shared<utils::Window>(opts.maxRequests, std::numeric_limits<int64_t>::max())),
      sendTimeout(opts.sendTimeout),
      maxMessageBytes(opts.maxMessageBytes),
      poller(std::make_shared<Poller>()),
      bulk(opts.bulkLane ? std::make_unique<Poller>("bulk-poller", /*onDemand=*/true) : nullptr),
      second(utils::UsableCores() > 3 ? std::make_unique<Poller>("grpc-poller", /*onDemand=*/true) : nullptr) {
  poller->Pair(second.get());
}

gatewayService::~gatewayService() {
  sends->Close();
  requests->Close();
  // A command stream may keep the first poller beyond the second.
  poller->Pair(nullptr);
}

std::shared_ptr<gatewayService> NewGatewayService(ServiceOptions opts) {
  return std::make_shared<gatewayService>(opts);
}

void gatewayService::Bind(std::shared_ptr<grpcClient> c) {
  std::lock_guard lock(mu);
  client = c;
}

// The caller gets an owning pointer, which keeps the client alive while it prepares a call; null
// when none is bound or the client has gone.
std::shared_ptr<grpcClient> gatewayService::gatewayClient() const {
  std::lock_guard lock(mu);
  return client.lock();
}

// The two windows are read one after the other, so the sum is not a snapshot of a single moment.
int64_t gatewayService::InFlight() const { return sends->Running() + requests->Running(); }
size_t gatewayService::Queued() const { return sends->Waiting() + requests->Waiting(); }

template <typename Req, typename Start>
token::WaitTokenPtr gatewayService::send(Req request, Start start) {
  return sendOwned(Owned<Req>(std::move(request)), std::move(start));
}

template <typename Req, typename Start>
token::WaitTokenPtr gatewayService::sendOwned(Owned<Req> request, Start start) {
  auto c = gatewayClient();
  if (!c) {
    auto t = token::NewToken(utils::Context::Background());
    t->Done(std::nullopt, ErrNotConnected);
    return t;
  }
  auto t = token::NewToken(c->grpcCtx());
  const auto n = static_cast<int64_t>(request->ByteSizeLong());
  if (n > maxMessageBytes) {
    t->Done(std::nullopt, utils::WrapErrorf(ErrMessageTooLarge, "{2}: {0} bytes, at most {1}", n, maxMessageBytes));
    return t;
  }
  // Never refused: what reaches here was taken in at intake, or must not be lost.
  const uint64_t thing = thingOf(*request);
  auto charge = budget->Take(thing, n);
  // Not the client itself: a call that outlives it must not take the agent along.
  // Nothing that owns the client either: a call starting where completions are handled must never
  // be the one that destroys it (its destructor waits for the command stream, which waits for
  // the completions).
  // A replayed backlog's send (the sender's hint) goes on the bulk lane, when there is one.
  const bool isBulk = bulk && baseagent::BulkSends::On();
  sends->Submit(thing, n, [conn = c->Conn(), md = c->SharedMetadata(), client = std::weak_ptr<grpcClient>(c),
                           request = std::move(request), n, t, start, w = sends, timeout = sendTimeout,
                           errors = c->communicationErrors(), thing, isBulk, poller = poller.get(),
                           bulk = bulk.get(), charge = std::move(charge)](bool open) mutable {
    auto tracker = conn->Calls();
    if (!open || client.expired() || !tracker->Enter()) {
      t->Done(std::nullopt, ErrNotConnected);
      w->Done(n);
      return;
    }
    auto* call = new unaryCall<Req>(*md, t->Context(), std::move(request), n, t, std::move(tracker), w, errors,
                                    std::move(charge));
    Poller::Starter begin = [call, conn, start, timeout, isBulk](Poller* poller) mutable {
      if (!poller) {
        call->status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "not started: the connection is closing");
        call->Proceed(false);
        return;
      }
      auto starting = poller->Starting();
      call->context->set_deadline(std::chrono::system_clock::now() + timeout);
      call->reader = start(isBulk ? conn->BulkStub() : conn->Stub(), call->context.get(), *call->request,
                           poller->Queue());
      call->reader->StartCall();
      call->reader->Finish(&call->response, &call->status, call);
      // The call may complete and free itself once this lock is gone.
    };
    // The only send under way starts here when the poller is idle, so that only its answer wakes
    // the poller. Others go to the poller: a sender that starts its calls itself while answers
    // come in pays for every start and write, and at high rates messages queue behind it.
    // While one poller thread would be the limit, odd things' sends go through a second one; a
    // replayed backlog's send goes on the bulk lane, which has none.
    (isBulk ? bulk : poller)->Send(std::move(begin), !isBulk && thing % 2 == 1, w->Running() == 1);
  });
  return t;
}

token::WaitTokenPtr gatewayService::UpdatePropertyValue(uint64_t thingId, std::vector<baseagent::PropertyDelta> deltas) {
  Owned<gateway::Update> update;
  FillUpdate(*update, thingId, std::move(deltas), gateway::Delta::READ);
  return sendUpdate(std::move(update));
}

token::WaitTokenPtr gatewayService::ConfirmPropertyWrite(uint64_t thingId,
                                                         std::vector<baseagent::PropertyDelta> deltas) {
  Owned<gateway::Update> update;
  FillUpdate(*update, thingId, std::move(deltas), gateway::Delta::WROTE);
  return sendUpdate(std::move(update));
}

token::WaitTokenPtr gatewayService::UpdateValue(gateway::Update update) {
  return sendUpdate(Owned<gateway::Update>(std::move(update)));
}

token::WaitTokenPtr gatewayService::sendUpdate(Owned<gateway::Update> owned) {
  const gateway::Update& update = *owned;
  if (update.deltas_size() == 0) {
    auto c = gatewayClient();
    auto t = token::NewToken(c ? c->grpcCtx() : utils::Context::Background());
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    t->Done(rejected, nullptr);
    return t;
  }
  ops::Add(ops::Counter::kValuesSent, static_cast<uint64_t>(update.deltas_size()));
  return sendOwned(std::move(owned), [](Stub* s, grpc::ClientContext* c, const gateway::Update& r,
                                    grpc::CompletionQueue* cq) { return s->PrepareAsyncSendValueUpdate(c, r, cq); });
}

token::WaitTokenPtr gatewayService::ResponseToAction(gateway::ActionResponse response) {
  return send(std::move(response), [](Stub* s, grpc::ClientContext* c, const gateway::ActionResponse& r,
                                      grpc::CompletionQueue* cq) { return s->PrepareAsyncSendActionResponse(c, r, cq); });
}

token::WaitTokenPtr gatewayService::TriggerEvent(uint64_t thingId, std::string eventName,
                                                 google::protobuf::Value value) {
  auto trigger = toTrigger(thingId, eventName, utils::UnixMilli(), value);
  return send(std::move(trigger), [](Stub* s, grpc::ClientContext* c, const gateway::Trigger& r,
                                     grpc::CompletionQueue* cq) { return s->PrepareAsyncSendEventTrigger(c, r, cq); });
}

token::WaitTokenPtr gatewayService::UpdateThingState(uint64_t thingId, thingstate::ThingStatus status,
                                                     std::vector<thingstate::StateOption> options) {
  thingstate::StateUpdate update{std::move(status), "", utils::UnixMilli()};
  for (const auto& opt : options) {
    if (opt) opt(update);
  }
  // Built after the options have run, so a timestamp changed by one of them is also the trigger's.
  auto trigger = toTrigger(thingId, "state", update.Timestamp, update.ToValue());
  return send(std::move(trigger), [](Stub* s, grpc::ClientContext* c, const gateway::Trigger& r,
                                     grpc::CompletionQueue* cq) { return s->PrepareAsyncSendEventTrigger(c, r, cq); });
}

token::WaitTokenPtr gatewayService::ASynchronousRequestCommand(gateway::CommandRequest request) {
  return send(std::move(request), [](Stub* s, grpc::ClientContext* c, const gateway::CommandRequest& r,
                                     grpc::CompletionQueue* cq) { return s->PrepareAsyncSendAsyncCommandRequest(c, r, cq); });
}

void gatewayService::RequestCommand(gateway::CommandRequest request, utils::Duration timeout,
                                    baseagent::AnswerHandler done) {
  auto c = gatewayClient();
  if (!c) {
    done(utils::Fail(ErrNotConnected));
    return;
  }
  const auto n = static_cast<int64_t>(request.ByteSizeLong());
  if (n > maxMessageBytes) {
    done(utils::Fail(utils::WrapErrorf(ErrMessageTooLarge, "{2}: {0} bytes, at most {1}", n, maxMessageBytes)));
    return;
  }
  auto charge = budget->Take(thingOf(request), n);
  requests->Submit(n, [conn = c->Conn(), md = c->SharedMetadata(), token = c->grpcCtx(),
                       client = std::weak_ptr<grpcClient>(c), request = std::move(request), n, timeout,
                       done = std::move(done), w = requests, errors = c->communicationErrors(),
                       poller = poller.get(), charge = std::move(charge)](bool open) mutable {
    auto tracker = conn->Calls();
    if (!open || client.expired() || !tracker->Enter()) {
      w->Done(n);
      done(utils::Fail(ErrNotConnected));
      return;
    }
    auto* call = new requestCall(*md, token, conn, std::move(errors), std::move(request), n, timeout, std::move(done),
                                 std::move(tracker), w, std::move(charge));
    call->Start(*poller);
  });
}

}  // namespace rpc
