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

// The open stream, driven by its completions on the poller thread: the opening, then one read
// and one write (an acknowledgement) under way at a time, and at the end the reads drained and
// the status collected. Everything but Open and the replies runs on the poller thread. It keeps
// itself alive while an operation is under way, and its client until it has finished (the
// client's destructor waits for that).
class grpcClient::commandStream final : public std::enable_shared_from_this<commandStream> {
 public:
  commandStream(grpcClient& c, std::shared_ptr<CallTracker> t, utils::Context streamCtx, utils::CancelFunc cf,
                std::shared_ptr<ErrorQueue> runtime, utils::Context process, std::shared_ptr<stopped> d)
      : client(c),
        poller(*c.poller),
        wake(c.poller),
        tracker(std::move(t)),
        ctx(std::move(streamCtx)),
        cancel(std::move(cf)),
        runtimeErrors(std::move(runtime)),
        processCtx(std::move(process)),
        done(std::move(d)) {}

  // On the caller's thread: starts the call; the rest follows on the poller thread.
  void Open() {
    self = shared_from_this();
    // Wakes the stream when it ends while it waits only for answers.
    onEnd = ctx.OnCancel([w = weak_from_this()] { Post(w, [](commandStream& s) { s.advance(); }); });
    call = client.ctx(ctx);
    auto starting = poller.Starting();
    rw = client.conn->Stub()->PrepareAsyncReceiveCommand(call->get(), poller.Queue());
    rw->StartCall(&writeOp);
  }

  // A reply that runs `f` on the poller thread, while the stream has not finished (its client is
  // there then); dropped otherwise. Called at once when it is given on the poller thread.
  baseagent::Reply OnPoller(std::function<void(utils::Error)> f) {
    return [w = weak_from_this(), f = std::move(f)](utils::Error err) {
      Post(w, [f, err = std::move(err)](commandStream&) { f(err); });
    };
  }

 private:
  enum class Phase { kOpening, kFirstAck, kRunning, kDraining, kFinishing, kDone };
  struct Answer {
    bool ready = false;
    utils::Error err;
    bool holdsReads = false;
  };

  class op final : public Poller::Tag {
   public:
    op(commandStream& s, bool read) : s_(s), read_(read) {}
    void Proceed(bool ok) override { read_ ? s_.readDone(ok) : s_.writeDone(ok); }

   private:
    commandStream& s_;
    const bool read_;
  };

  template <typename F>
  static void Post(const std::weak_ptr<commandStream>& w, F f) {
    auto s = w.lock();
    if (!s) return;
    auto p = s->wake.lock();
    if (!p) return;
    s.reset();  // the stream is held on the poller thread only
    p->Run([w, f = std::move(f)](bool go) mutable {
      if (!go) return;
      if (auto s = w.lock(); s && s->phase != Phase::kDone) f(*s);
    });
  }

  void startRead(gateway::AgentCommand* into) {
    reading = true;
    rw->Read(into, &readOp);
  }
  // `more`: another write follows at once, so this one may wait in the transport's buffer for it
  // (the last of a run is flushed, and takes the others with it).
  void startWrite(const api::Ack& a, bool more = false) {
    writing = true;
    if (more) {
      rw->Write(a, grpc::WriteOptions().set_buffer_hint(), &writeOp);
    } else {
      rw->Write(a, &writeOp);
    }
  }

  void readDone(bool ok) {
    reading = false;
    if (phase == Phase::kDraining) {
      if (ok) return startRead(&sink);
      phase = Phase::kFinishing;
      writing = true;
      rw->Finish(&status, &writeOp);
      return;
    }
    if (!ok) {
      failed = true;
      return advance();
    }
    // Moved out first: a handler that answers at once may start the next read into `command`.
    gateway::AgentCommand cmd;
    cmd.Swap(&command);
    // Writes and actions may wait for the broker: the stream reads on meanwhile. Every other
    // command is answered before the next is read.
    const auto kind = cmd.data_case();
    const bool readOn = kind == gateway::AgentCommand::kWrite || kind == gateway::AgentCommand::kWrites ||
                        kind == gateway::AgentCommand::kAction;
    client.handleCommand(cmd, expect(!readOn));
    advance();
  }

  void writeDone(bool ok) {
    writing = false;
    switch (phase) {
      case Phase::kOpening:
        if (!ok) return end();
        phase = Phase::kFirstAck;
        {
          api::Ack first;
          first.set_status(api::SUCCESS);
          startWrite(first);
        }
        return;
      case Phase::kFirstAck:
        if (!ok) return end();
        phase = Phase::kRunning;
        started = true;
        logger::Logger().Debug("Gateway Handler started");
        return advance();
      case Phase::kRunning:
        failed = failed || !ok;
        return advance();
      case Phase::kFinishing:
        return finished();
      default:
        return;
    }
  }

  // A new command's answer, last in order; `holdsReads`: no further read until it is given.
  baseagent::Reply expect(bool holdsReads) {
    answers.push_back(Answer{false, nullptr, holdsReads});
    const uint64_t seq = firstSeq + answers.size() - 1;
    return [w = weak_from_this(), seq](utils::Error err) {
      Post(w, [seq, err = std::move(err)](commandStream& s) mutable { s.answered(seq, std::move(err)); });
    };
  }
  void answered(uint64_t seq, utils::Error err) {
    if (seq < firstSeq || seq - firstSeq >= answers.size()) return;
    auto& a = answers[seq - firstSeq];
    if (a.ready) return;
    a.ready = true;
    a.err = std::move(err);
    advance();
  }
  bool mayRead() const {
    if (answers.size() >= kUnanswered) return false;
    return answers.empty() || answers.back().ready || !answers.back().holdsReads;
  }

  // Starts what can start now: the next acknowledgement in order, the next read; and the end once
  // the stream failed or was cancelled and nothing is under way.
  void advance() {
    if (phase != Phase::kRunning) return;
    const bool over = failed || ctx.Cancelled();
    if (!over && !writing && !answers.empty() && answers.front().ready) {
      auto err = std::move(answers.front().err);
      answers.pop_front();
      ++firstSeq;
      ack.Clear();
      ack.set_status(api::SUCCESS);
      if (err) {
        ack.set_status(api::FAILURE);
        ack.set_msg(err.Message());
        // Waits while the runner's queue is full, but not past the end of the process.
        if (runtimeErrors) (void)runtimeErrors->Push(err, processCtx);
      }
      ops::Add(ack.status() == api::SUCCESS ? ops::Counter::kAcksSuccess : ops::Counter::kAcksFailure);
      startWrite(ack, !answers.empty() && answers.front().ready);
    }
    if (!over && !reading && mayRead()) startRead(&command);
    if (over && !reading && !writing) drain();
  }

  // The library wants the reads drained before Finish; a cancelled stream drains at once.
  void drain() {
    phase = Phase::kDraining;
    onEnd.Reset();
    if (!failed) cancel();
    startRead(&sink);
  }

  // The opening failed: nothing else is under way.
  void end() {
    failed = true;
    phase = Phase::kDraining;
    onEnd.Reset();
    startRead(&sink);
  }

  void finished() {
    phase = Phase::kDone;
    if (failed) {
      if (status.ok()) status = grpc::Status(grpc::StatusCode::UNKNOWN, "stream closed by the gateway");
      client.ReportCommunicationError(status);
    }
    if (started) logger::Logger().Debug("Gateway Handler canceled");
    rw.reset();
    call.reset();
    cancel();
    tracker->Leave();
    done->Set();
    // The client may go from here on; this object goes with its last operation's reference.
    auto last = std::move(self);
  }

  grpcClient& client;
  Poller& poller;
  const std::weak_ptr<Poller> wake;
  const std::shared_ptr<CallTracker> tracker;
  const utils::Context ctx;
  const utils::CancelFunc cancel;
  const std::shared_ptr<ErrorQueue> runtimeErrors;
  const utils::Context processCtx;
  const std::shared_ptr<stopped> done;
  std::shared_ptr<commandStream> self;
  utils::CancelRegistration onEnd;

  op readOp{*this, true};
  op writeOp{*this, false};
  std::unique_ptr<CallContext> call;
  std::unique_ptr<grpc::ClientAsyncReaderWriterInterface<api::Ack, gateway::AgentCommand>> rw;
  Phase phase = Phase::kOpening;
  bool reading = false, writing = false, failed = false, started = false;
  gateway::AgentCommand command, sink;
  api::Ack ack;
  grpc::Status status;
  std::deque<Answer> answers;
  uint64_t firstSeq = 0;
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
  // The stream ends with the connection's token, which its owner cancelled; it must not find
  // its client gone. The client is never released on the poller thread.
  std::shared_ptr<stopped> d;
  {
    std::lock_guard lock(mu);
    d = streamDone;
  }
  if (!d) return;
  std::unique_lock lock(d->mu);
  d->cv.wait(lock, [&] { return d->done; });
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
  auto done = std::make_shared<stopped>();
  auto s = std::make_shared<commandStream>(*this, tracker, streamCtx, cancelStream, std::move(runtimeErrors),
                                           agentContext, done);
  {
    std::lock_guard lock(mu);
    streamDone = done;
  }
  stream_ = s;
  // A stream that cannot be opened reports like one that fails later.
  s->Open();
  s.reset();

  auto report = errors->Pop(grpcContext);
  // Ends a read that is still waiting; the stream then lets go of its call.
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
  const bool ready = state.status() == gateway::ComState::READY;
  auto resume = [this, ready, reply = std::move(reply)](utils::Error result) {
    ops::SetGateway(ready && !result ? ops::GatewayState::kReady : ops::GatewayState::kOpen);
    if (ready && !pendingActions.empty()) return replayPending(std::move(result), reply);
    reply(result);
  };
  // The dial of READY answers later; the stream reads nothing further meanwhile.
  auto s = stream_.lock();
  if (!s) return resume(agent->HandleComState(state));
  agent->HandleComState(state, s->OnPoller(std::move(resume)));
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
