#include "framework/rpc/grpc_client.h"

#include <algorithm>
#include <condition_variable>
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

// One operation of the stream at a time: started by the stream's thread, which then waits here
// until the poller completes it.
class streamOp final : public Poller::Tag {
 public:
  void Proceed(bool ok) override {
    std::lock_guard lock(mu);
    done = true;
    result = ok;
    cv.notify_one();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    done = false;
    return result;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool result = false;
};

// The open stream and what it is made under. The stream goes before its call context, and the
// connection's count is released only after both are gone. Each operation waits for its
// completion before the next starts, so the operation's tag and buffers outlive it.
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
      rw->StartCall(&op);
    }
    return op.Wait();
  }
  bool Read(gateway::AgentCommand* command) {
    {
      auto starting = poller.Starting();
      rw->Read(command, &op);
    }
    return op.Wait();
  }
  bool Write(const api::Ack& ack) {
    {
      auto starting = poller.Starting();
      rw->Write(ack, &op);
    }
    return op.Wait();
  }
  // Reads until the library says the call is over, then collects its status.
  grpc::Status Finish() {
    gateway::AgentCommand sink;
    while (Read(&sink)) {
    }
    grpc::Status status;
    {
      auto starting = poller.Starting();
      rw->Finish(&status, &op);
    }
    (void)op.Wait();
    return status;
  }

  std::shared_ptr<CallTracker> tracker;
  utils::Context ctx;
  utils::CancelFunc cancel;
  Poller& poller;
  streamOp op;
  std::unique_ptr<CallContext> call;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<api::Ack, gateway::AgentCommand>> rw;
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
  bool failed = false;
  while (!s.ctx.Cancelled()) {
    gateway::AgentCommand command;
    if (!s.Read(&command)) {
      failed = true;
      break;
    }
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    if (auto err = handleCommand(command)) {
      ack.set_status(api::FAILURE);
      ack.set_msg(err.Message());
      // Waits while the runner's queue is full, but not past the end of the process.
      if (runtimeErrors) (void)runtimeErrors->Push(err, processCtx);
    }
    ops::Add(ack.status() == api::SUCCESS ? ops::Counter::kAcksSuccess : ops::Counter::kAcksFailure);
    if (!s.Write(ack)) {
      failed = true;
      break;
    }
  }
  // The library wants the reads drained before Finish; a cancelled stream drains at once.
  if (!failed) s.cancel();
  auto status = s.Finish();
  if (failed) {
    if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream closed by the gateway");
    ReportCommunicationError(status);
  }
  logger::Logger().Debug("Gateway Handler canceled");
}

utils::Error grpcClient::handleCommand(const gateway::AgentCommand& command) {
  ops::Busy busy(ops::Loop::kCommands);
  using gateway::AgentCommand;
  switch (command.data_case()) {
    case AgentCommand::kThing:
      return agent->HandleThing(command.thing());
    case AgentCommand::kProperty:
      return agent->HandleProperty(command.property());
    case AgentCommand::kDelete:
      return agent->HandleDelete(command.delete_());
    case AgentCommand::kWrite:
      return agent->HandleWrite(command.write());
    case AgentCommand::kWrites: {
      auto failures = utils::MultiError();
      for (const auto& w : command.writes().writes()) failures->Append(agent->HandleWrite(w));
      return failures->Return();
    }
    case AgentCommand::kAction:
      if (communicationStatus == gateway::ComState::INITIALIZE) {
        queueAction(command.action());
        return nullptr;
      }
      return agent->HandleAction(command.action());
    case AgentCommand::kConfig:
      if (!command.config().has_value()) return constants::ErrConfigNotFound;
      if (command.config().value().fields().empty()) return constants::ErrConfigEmpty;
      return agent->HandleConfiguration(command.config());
    case AgentCommand::kCommunicationStatus:
      // A set member always carries a ComState on the wire (possibly empty): ERROR by default.
      return handleComState(command.communicationstatus());
    default:
      break;
  }
  auto name = PayloadName(command);
  logger::Logger().Error("Command type not supported", {{"type", name}});
  return utils::Errorf("command type not supported: {}", name);
}

void grpcClient::queueAction(const gateway::Action& action) {
  uint64_t key = action.has_id() ? action.id().thingid() : 0;
  auto& q = pendingActions[key];
  if (!q) q = queues::NewActionsQueue();
  q->Append(std::make_shared<const gateway::Action>(action));
}

utils::Error grpcClient::handleComState(const gateway::ComState& state) {
  communicationStatus = state.status();
  auto result = agent->HandleComState(state);
  ops::SetGateway(state.status() == gateway::ComState::READY && !result ? ops::GatewayState::kReady : ops::GatewayState::kOpen);
  if (state.status() == gateway::ComState::READY && !pendingActions.empty()) replayPending();
  return result;
}

void grpcClient::replayPending() {
  logger::Logger().Debug("Processing pending actions");
  utils::Context processCtx;
  {
    std::lock_guard lock(mu);
    processCtx = agentCtx;
  }
  // One task per thing: a thing's actions in arrival order, things side by side. The actions
  // were acknowledged when queued, so their errors go nowhere. Beyond kReplayThreads things, a
  // thread takes several in turn.
  constexpr size_t kReplayThreads = 64;
  std::vector<std::vector<std::shared_ptr<queues::ActionsQueue>>> shares(std::min(kReplayThreads, pendingActions.size()));
  size_t i = 0;
  for (auto& [thing, q] : pendingActions) shares[i++ % shares.size()].push_back(q);
  {
    std::vector<std::jthread> replays;
    replays.reserve(shares.size());
    for (auto& share : shares) {
      replays.emplace_back([share = std::move(share), a = agent, processCtx] {
        utils::NameThisThread("action-replay");
        for (const auto& q : share) {
          while (!processCtx.Cancelled()) {
            auto action = q->Shift();
            if (!action) break;
            (void)a->HandleAction(*action);
          }
        }
      });
    }
    // The READY acknowledgement (and the next read) waits for the whole replay; a handler ends
    // its wait for the broker with the agent's token.
  }
  pendingActions.clear();
  if (!processCtx.Cancelled()) logger::Logger().Debug("Processed pending actions");
}

}  // namespace rpc
