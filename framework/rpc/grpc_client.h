#pragma once
// The command stream of one gateway connection: opens ReceiveCommand, reads the gateway's
// commands one at a time, hands each to the agent and acknowledges it once the handler answered.
// The stream has no thread of its own: its reads and writes are operations on the outbound
// service's completion queue, and their completions drive it on the poller thread (read, dispatch,
// acknowledge), as a reactor would. Handlers run there and must not block; those that wait (a
// write's or an action's broker acknowledgement, READY's broker dial) answer later through their
// reply, from any thread. Writes and actions let the stream read on meanwhile, up to kUnanswered
// commands ahead; every other command is answered before the next is read; the
// acknowledgements leave in command order. Actions that arrive while the gateway is initialising
// are held per thing and replayed when it becomes ready; the READY acknowledgement and the next
// read wait for the replay. The outbound service makes its calls through the same object (stub,
// metadata, connection token, report queue).

#include <map>
#include <memory>
#include <mutex>

#include <grpcpp/support/status.h>

#include "framework/baseagent/agent.h"
#include "framework/queues/actions.h"
#include "framework/rpc/call_context.h"
#include "framework/rpc/connection.h"
#include "framework/rpc/poller.h"
#include "framework/utils/context.h"
#include "framework/utils/error.h"
#include "framework/utils/queue.h"
#include "gateway/gateway.grpc.pb.h"

namespace rpc {

using ErrorQueue = utils::BoundedQueue<utils::Error>;
using StatusQueue = utils::BoundedQueue<grpc::Status>;

// "not connected": a send or stream while no usable connection is bound.
extern const utils::Error ErrNotConnected;

// The oneof member name of the command's payload ("thing", "writes", "communicationStatus"...),
// or "<nil>" when none is set.
std::string PayloadName(const gateway::AgentCommand& command);

class grpcClient : public std::enable_shared_from_this<grpcClient> {
 public:
  // `grpcContext` is the connection token (known before the stream opens, so that sends made
  // between binding and opening already belong to this connection). The stream's operations
  // complete on `poller` (the outbound service's, so that one thread alone polls the connection);
  // null makes a poller of the client's own.
  grpcClient(AgentMetadata agentMD, baseagent::BaseAgentPtr finalAgent, ConnectionPtr conn,
             utils::Context grpcContext, std::shared_ptr<Poller> poller = nullptr);
  // Waits until the stream has let go of its call (it ends with the connection token).
  ~grpcClient();
  grpcClient(const grpcClient&) = delete;
  grpcClient& operator=(const grpcClient&) = delete;

  // Serves the stream. Returns no error once `grpcContext` is cancelled, else the first report
  // in communicationErrors as a status error; an error opening the stream is returned as is.
  // Call once per client. `runtimeErrors` receives every failed command (may be null).
  utils::Error initialize(const utils::Context& grpcContext, const utils::Context& agentContext,
                          std::shared_ptr<ErrorQueue> runtimeErrors);

  // Commands read but not yet acknowledged, at most: beyond it the stream waits for answers
  // before it reads on, so that a broker that stops answering holds back the gateway, not memory.
  static constexpr size_t kUnanswered = 256;

  // Dispatches one command to the agent; `reply` gets the result, possibly later and elsewhere.
  void handleCommand(const gateway::AgentCommand& command, baseagent::Reply reply);

  // Waits up to `timeout` for the stream to let go of its call; true when it did (or never
  // started). A handler that blocks the poller thread can outlast this; the destructor then waits
  // for it.
  bool WaitStopped(utils::Duration timeout);

  // What the outbound service uses.
  gateway::Gateway::StubInterface* GatewayClient() const { return conn->Stub(); }
  const ConnectionPtr& Conn() const { return conn; }
  const AgentMetadata& Metadata() const { return *agentMD; }
  // Shared with calls that start after the client may be gone.
  const std::shared_ptr<const AgentMetadata>& SharedMetadata() const { return agentMD; }
  // A call context under `token` carrying the connection metadata.
  std::unique_ptr<CallContext> ctx(const utils::Context& token) const;
  utils::Context grpcCtx() const;
  const std::shared_ptr<StatusQueue>& communicationErrors() const { return errors; }
  // Reports a failed stream or call; never blocks (dropped when the queue is full or nobody
  // reads it any more).
  void ReportCommunicationError(const grpc::Status& status) const { errors->TryPush(status); }


 private:
  class commandStream;
  void handleComState(const gateway::ComState& state, baseagent::Reply reply);
  void queueAction(const gateway::Action& action);
  // Replays the held actions, then replies `result`.
  void replayPending(utils::Error result, baseagent::Reply reply);

  const std::shared_ptr<const AgentMetadata> agentMD;
  // Outlives the stream, whose operations complete on it.
  const std::shared_ptr<Poller> poller;
  // Not owned: the runner keeps its agent for the whole run, past every client it makes. A call
  // or task that holds a client last must not take the agent down with it.
  baseagent::BaseAgent* const agent;
  const ConnectionPtr conn;
  // Room for 3; the first report ends the connection's work. Made once per client, which is
  // initialised once.
  const std::shared_ptr<StatusQueue> errors = std::make_shared<StatusQueue>(3);

  mutable std::mutex mu;
  utils::Context grpcCtx_;
  utils::Context agentCtx;

  // Touched only on the poller thread, by the stream's completions.
  std::map<uint64_t, std::shared_ptr<queues::ActionsQueue>> pendingActions;
  gateway::ComState::ComStatus communicationStatus = gateway::ComState::ERROR;
  std::weak_ptr<commandStream> stream_;  // set by initialize before the stream starts

  struct stopped;
  std::shared_ptr<stopped> streamDone;  // guarded by mu
};

std::shared_ptr<grpcClient> newGrpcClient(AgentMetadata agentMD, baseagent::BaseAgentPtr finalAgent,
                                          ConnectionPtr conn, utils::Context grpcContext,
                                          std::shared_ptr<Poller> poller = nullptr);

}  // namespace rpc
