#include "framework/rpc/grpc_client.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/constants/errors.h"
#include "framework/logger/log.h"
#include "framework/ops/metrics.h"
#include "framework/rpc/status.h"
#include "framework/utils/multierror.h"
#include "framework/utils/threads.h"

namespace rpc {

const utils::Error ErrNotConnected = utils::Error::New("not connected");

std::string PayloadName(const gateway::AgentCommand& command) {
  if (command.data_case() == gateway::AgentCommand::DATA_NOT_SET) return "<nil>";
  const auto* field = gateway::AgentCommand::descriptor()->FindFieldByNumber(command.data_case());
  return field ? field->name() : "<nil>";
}

struct grpcClient::stopped {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  void Set() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

// What the stream thread waits for: its read or its write completing on the poller, or a
// handler's late answer. Also keeps the answers of the commands read and not yet acknowledged,
// in command order. Shared: an answer may come after the stream is gone.
class streamEvents : public std::enable_shared_from_this<streamEvents> {
 public:
  struct Seen {
    std::optional<bool> read, write;
  };
  // One command's acknowledgement, filled in by its handler's reply.
  struct Answer {
    bool ready = false;
    utils::Error err;
    bool holdsReads = false;
  };

  // Notify under the lock: the stream thread may free the stream once it saw its last operation.
  void Completed(bool read, bool ok) {
    std::lock_guard lock(mu_);
    (read ? read_ : write_) = ok;
    cv_.notify_one();
  }
  Seen Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_ || write_ || poked_; });
    poked_ = false;
    return {std::exchange(read_, std::nullopt), std::exchange(write_, std::nullopt)};
  }
  void Poke() {
    std::lock_guard lock(mu_);
    poked_ = true;
    cv_.notify_one();
  }

  // A new command's answer, last in order; `holdsReads`: no further read until it is given.
  baseagent::Reply Expect(bool holdsReads) {
    auto a = std::make_shared<Answer>();
    a->holdsReads = holdsReads;
    {
      std::lock_guard lock(mu_);
      answers_.push_back(a);
    }
    return [self = shared_from_this(), a](utils::Error err) {
      std::lock_guard lock(self->mu_);
      if (a->ready) return;
      a->ready = true;
      a->err = std::move(err);
      self->poked_ = true;
      self->cv_.notify_one();
    };
  }
  // The first command's answer once it is given, taken out.
  std::optional<utils::Error> TakeAnswered() {
    std::lock_guard lock(mu_);
    if (answers_.empty() || !answers_.front()->ready) return std::nullopt;
    auto err = std::move(answers_.front()->err);
    answers_.pop_front();
    return err;
  }
  bool MayRead() const {
    std::lock_guard lock(mu_);
    if (answers_.size() >= grpcClient::kUnanswered) return false;
    return answers_.empty() || answers_.back()->ready || !answers_.back()->holdsReads;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> read_, write_;
  bool poked_ = false;
  std::deque<std::shared_ptr<Answer>> answers_;
};

// The tag of the stream's reads (or of its writes and its other operations): one at a time each.
class streamOp final : public Poller::Tag {
 public:
  streamOp(streamEvents& e, bool read) : events_(e), read_(read) {}
  void Proceed(bool ok) override { events_.Completed(read_, ok); }

 private:
  streamEvents& events_;
  const bool read_;
};

// The open stream and what it is made under. The stream goes before its call context, and the
// connection's count is released only after both are gone. At most one read and one other
// operation are under way at a time, and each completes before the stream goes, so the tags
// and buffers outlive them.
struct grpcClient::stream {
  stream(std::shared_ptr<CallTracker> t, utils::Context c, utils::CancelFunc cf, Poller& p)
      : tracker(std::move(t)), ctx(std::move(c)), cancel(std::move(cf)), poller(p) {}
  ~stream() {
    rw.reset();
    call.reset();
    cancel();
    tracker->Leave();
  }
  bool Open(gateway::Gateway::StubInterface* stub) {
    {
      auto starting = poller.Starting();
      rw = stub->PrepareAsyncReceiveCommand(call->get(), poller.Queue());
      rw->StartCall(&writeOp);
    }
    return awaitOther();
  }
  void StartRead(gateway::AgentCommand* command) {
    auto starting = poller.Starting();
    rw->Read(command, &readOp);
  }
  void StartWrite(const api::Ack& ack) {
    auto starting = poller.Starting();
    rw->Write(ack, &writeOp);
  }
  // For the opening only, before anything else is under way.
  bool Write(const api::Ack& ack) {
    StartWrite(ack);
    return awaitOther();
  }
  // Reads until the library says the call is over, then collects its status. Nothing else may
  // be under way.
  grpc::Status Finish() {
    gateway::AgentCommand sink;
    for (;;) {
      StartRead(&sink);
      std::optional<bool> ok;
      while (!ok) ok = events->Wait().read;
      if (!*ok) break;
    }
    grpc::Status status;
    {
      auto starting = poller.Starting();
      rw->Finish(&status, &writeOp);
    }
    (void)awaitOther();
    return status;
  }

  std::shared_ptr<CallTracker> tracker;
  utils::Context ctx;
  utils::CancelFunc cancel;
  Poller& poller;
  const std::shared_ptr<streamEvents> events = std::make_shared<streamEvents>();
  streamOp readOp{*events, true};
  streamOp writeOp{*events, false};
  std::unique_ptr<CallContext> call;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<api::Ack, gateway::AgentCommand>> rw;

 private:
  bool awaitOther() {
    std::optional<bool> ok;
    while (!ok) ok = events->Wait().write;
    return *ok;
  }
};

grpcClient::grpcClient(AgentMetadata md, baseagent::BaseAgentPtr finalAgent, ConnectionPtr c,
                       utils::Context grpcContext, std::shared_ptr<Poller> p)
    : agentMD(std::make_shared<const AgentMetadata>(std::move(md))),
      poller(p ? std::move(p) : std::make_shared<Poller>()),
      agent(finalAgent.get()),
      conn(std::move(c)),
      grpcCtx_(grpcContext),
      agentCtx(grpcContext) {}

grpcClient::~grpcClient() {
  // Its handlers end with the connection's token; a destructor on the thread itself (it never
  // holds the client) cannot happen.
  if (streamThread.joinable()) streamThread.join();
}

std::shared_ptr<grpcClient> newGrpcClient(AgentMetadata agentMD, baseagent::BaseAgentPtr finalAgent,
                                          ConnectionPtr conn, utils::Context grpcContext,
                                          std::shared_ptr<Poller> poller) {
  return std::make_shared<grpcClient>(std::move(agentMD), std::move(finalAgent), std::move(conn),
                                      std::move(grpcContext), std::move(poller));
}

std::unique_ptr<CallContext> grpcClient::ctx(const utils::Context& token) const {
  return std::make_unique<CallContext>(*agentMD, token);
}

utils::Context grpcClient::grpcCtx() const {
  std::lock_guard lock(mu);
  return grpcCtx_;
}

utils::Error grpcClient::initialize(const utils::Context& grpcContext, const utils::Context& agentContext,
                                    std::shared_ptr<ErrorQueue> runtimeErrors) {
  {
    std::lock_guard lock(mu);
    grpcCtx_ = grpcContext;
    agentCtx = agentContext;
  }
  auto tracker = conn->Calls();
  if (!tracker->Enter()) return ErrNotConnected;
  auto [streamCtx, cancelStream] = utils::Context::WithCancel(grpcContext);
  auto s = std::make_shared<stream>(tracker, streamCtx, cancelStream, *poller);
  s->call = ctx(streamCtx);

  api::Ack first;
  first.set_status(api::SUCCESS);
  if (!s->Open(conn->Stub()) || !s->Write(first)) {
    auto status = s->Finish();
    if (grpcContext.Cancelled()) return nullptr;
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream closed by the gateway");
    return StatusError(status);
  }

  auto done = std::make_shared<stopped>();
  {
    std::lock_guard lock(mu);
    streamDone = done;
  }
  // Owned and joined by this client: the thread holds the stream, not the client.
  streamThread = std::jthread([this, s, runtimeErrors, done]() mutable {
    utils::NameThisThread("command-stream");
    handleStream(*s, runtimeErrors);
    s.reset();
    done->Set();
  });

  auto report = errors->Pop(grpcContext);
  // Ends a read that is still waiting; the stream thread then lets go of the stream.
  cancelStream();
  // A cancelled connection ends without error, even when its own cancellation already made
  // the stream report.
  if (!report || grpcContext.Cancelled()) return nullptr;
  return StatusError(*report);
}

bool grpcClient::WaitStopped(utils::Duration timeout) {
  std::shared_ptr<stopped> d;
  {
    std::lock_guard lock(mu);
    d = streamDone;
  }
  if (!d) return true;
  std::unique_lock lock(d->mu);
  return d->cv.wait_for(lock, timeout, [&] { return d->done; });
}

void grpcClient::handleStream(stream& s, const std::shared_ptr<ErrorQueue>& runtimeErrors) {
  logger::Logger().Debug("Gateway Handler started");
  utils::Context processCtx;
  {
    std::lock_guard lock(mu);
    processCtx = agentCtx;
  }
  streamEvents& events = *s.events;
  // Wakes the loop when the stream ends while it waits only for answers.
  auto onEnd = s.ctx.OnCancel([e = s.events] { e->Poke(); });
  gateway::AgentCommand command;
  api::Ack ack;
  bool reading = false, writing = false, failed = false;
  for (;;) {
    const bool over = failed || s.ctx.Cancelled();
    if (!writing && !over) {
      if (auto err = events.TakeAnswered()) {
        ack.Clear();
        ack.set_status(api::SUCCESS);
        if (*err) {
          ack.set_status(api::FAILURE);
          ack.set_msg(err->Message());
          // Waits while the runner's queue is full, but not past the end of the process.
          if (runtimeErrors) (void)runtimeErrors->Push(*err, processCtx);
        }
        ops::Add(ack.status() == api::SUCCESS ? ops::Counter::kAcksSuccess : ops::Counter::kAcksFailure);
        s.StartWrite(ack);
        writing = true;
      }
    }
    if (!reading && !over && events.MayRead()) {
      s.StartRead(&command);
      reading = true;
    }
    if (over && !reading && !writing) break;
    auto seen = events.Wait();
    if (seen.write) {
      writing = false;
      failed = failed || !*seen.write;
    }
    if (seen.read) {
      reading = false;
      if (!*seen.read) {
        failed = true;
      } else {
        // Writes and actions may wait for the broker: the stream reads on meanwhile. Every other
        // command is answered before the next is read.
        const auto kind = command.data_case();
        bool readOn = kind == gateway::AgentCommand::kWrite || kind == gateway::AgentCommand::kWrites ||
                      kind == gateway::AgentCommand::kAction;
        handleCommand(command, events.Expect(!readOn));
      }
    }
  }
  onEnd.Reset();
  // The library wants the reads drained before Finish; a cancelled stream drains at once.
  if (!failed) s.cancel();
  auto status = s.Finish();
  if (failed) {
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream closed by the gateway");
    ReportCommunicationError(status);
  }
  logger::Logger().Debug("Gateway Handler canceled");
}

namespace {
// Several answers as one (the writes of one command, the replay's chains): every failure, in
// their order, once all answered.
class joinedReplies {
 public:
  joinedReplies(size_t n, baseagent::Reply reply) : errs_(n), left_(n), reply_(std::move(reply)) {}
  // The reply of the `i`th handler.
  static baseagent::Reply Of(const std::shared_ptr<joinedReplies>& j, size_t i) {
    return [j, i](utils::Error err) {
      {
        std::lock_guard lock(j->mu_);
        j->errs_[i] = std::move(err);
        if (--j->left_ > 0) return;
      }
      auto failures = utils::MultiError();
      for (auto& e : j->errs_) failures->Append(e);
      j->reply_(failures->Return());
    };
  }

 private:
  std::mutex mu_;
  std::vector<utils::Error> errs_;
  size_t left_;
  baseagent::Reply reply_;
};
}  // namespace

void grpcClient::handleCommand(const gateway::AgentCommand& command, baseagent::Reply reply) {
  ops::Busy busy(ops::Loop::kCommands);
  using gateway::AgentCommand;
  switch (command.data_case()) {
    case AgentCommand::kThing:
      return reply(agent->HandleThing(command.thing()));
    case AgentCommand::kProperty:
      return reply(agent->HandleProperty(command.property()));
    case AgentCommand::kDelete:
      return reply(agent->HandleDelete(command.delete_()));
    case AgentCommand::kWrite:
      return agent->HandleWrite(command.write(), std::move(reply));
    case AgentCommand::kWrites: {
      const auto& writes = command.writes().writes();
      if (writes.empty()) return reply(nullptr);
      auto joined = std::make_shared<joinedReplies>(writes.size(), std::move(reply));
      for (int i = 0; i < writes.size(); ++i) agent->HandleWrite(writes[i], joinedReplies::Of(joined, i));
      return;
    }
    case AgentCommand::kAction:
      if (communicationStatus == gateway::ComState::INITIALIZE) {
        queueAction(command.action());
        return reply(nullptr);
      }
      return agent->HandleAction(command.action(), std::move(reply));
    case AgentCommand::kConfig:
      if (!command.config().has_value()) return reply(constants::ErrConfigNotFound);
      if (command.config().value().fields().empty()) return reply(constants::ErrConfigEmpty);
      return reply(agent->HandleConfiguration(command.config()));
    case AgentCommand::kCommunicationStatus:
      // A set member always carries a ComState on the wire (possibly empty): ERROR by default.
      return handleComState(command.communicationstatus(), std::move(reply));
    default:
      break;
  }
  auto name = PayloadName(command);
  logger::Logger().Error("Command type not supported", {{"type", name}});
  reply(utils::Errorf("command type not supported: {}", name));
}

void grpcClient::queueAction(const gateway::Action& action) {
  uint64_t key = action.has_id() ? action.id().thingid() : 0;
  auto& q = pendingActions[key];
  if (!q) q = queues::NewActionsQueue();
  q->Append(std::make_shared<const gateway::Action>(action));
}

void grpcClient::handleComState(const gateway::ComState& state, baseagent::Reply reply) {
  communicationStatus = state.status();
  auto result = agent->HandleComState(state);
  ops::SetGateway(state.status() == gateway::ComState::READY && !result ? ops::GatewayState::kReady : ops::GatewayState::kOpen);
  if (state.status() == gateway::ComState::READY && !pendingActions.empty()) {
    return replayPending(std::move(result), std::move(reply));
  }
  reply(result);
}

namespace {
// One thing's held actions, one after another: the next starts when the previous answered
// (actions that wait for the broker hold no thread meanwhile). Answers given at once go on in
// this loop rather than nesting calls.
class actionChain : public std::enable_shared_from_this<actionChain> {
 public:
  actionChain(std::shared_ptr<queues::ActionsQueue> q, baseagent::BaseAgent* a, utils::Context c,
              baseagent::Reply d)
      : queue(std::move(q)), agent(a), ctx(std::move(c)), done(std::move(d)) {}

  void Next() {
    enum : int { kRunning, kAnswered, kReturned };
    while (!ctx.Cancelled()) {
      auto action = queue->Shift();
      if (!action) break;
      auto state = std::make_shared<std::atomic<int>>(kRunning);
      // The actions were acknowledged when they were held: their errors go nowhere.
      agent->HandleAction(*action, [self = shared_from_this(), state](utils::Error) {
        if (state->exchange(kAnswered) == kReturned) self->Next();
      });
      if (state->exchange(kReturned) != kAnswered) return;
    }
    done(nullptr);
  }

 private:
  const std::shared_ptr<queues::ActionsQueue> queue;
  baseagent::BaseAgent* const agent;
  const utils::Context ctx;
  const baseagent::Reply done;
};
}  // namespace

void grpcClient::replayPending(utils::Error result, baseagent::Reply reply) {
  logger::Logger().Debug("Processing pending actions");
  utils::Context processCtx;
  {
    std::lock_guard lock(mu);
    processCtx = agentCtx;
  }
  // One chain per thing: a thing's actions in arrival order, things side by side. The READY
  // acknowledgement (and the next read) waits for the last chain.
  auto held = std::exchange(pendingActions, {});
  auto all = std::make_shared<joinedReplies>(held.size(), [processCtx, result = std::move(result),
                                                           reply = std::move(reply)](utils::Error) {
    if (!processCtx.Cancelled()) logger::Logger().Debug("Processed pending actions");
    reply(result);
  });
  size_t i = 0;
  for (auto& [thing, q] : held) {
    std::make_shared<actionChain>(q, agent, processCtx, joinedReplies::Of(all, i++))->Next();
  }
}

}  // namespace rpc
