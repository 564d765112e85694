#pragma once
// The command stream of one gateway connection: opens ReceiveCommand, reads the gateway's
// commands one at a time on a thread of its own, hands each to the agent and acknowledges it
// once the handler answered. Handlers that wait for the broker (writes, actions) answer later,
// from elsewhere: the thread reads on meanwhile, up to kUnanswered commands ahead, and the
// acknowledgements leave in command order. The stream's reads and writes are asynchronous
// operations on the outbound service's completion queue, which the thread waits for: a thread
// blocked inside the library would take turns with the poller at watching the connection, and
// every answer to a send would then wake both. Actions that arrive while the gateway is
// initialising are held per thing and replayed when it becomes ready; the READY acknowledgement
// and the next read wait for the replay. The outbound service makes its calls through the same
// object (stub, metadata, connection token, report queue).

#include <map>
#include <memory>
#include <mutex>
#include <thread>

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
  // Joins the stream thread.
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

  // Waits up to `timeout` for the stream thread to let go of the stream; true when it did (or
  // never started). A handler that ignores cancellation can outlast this; the destructor then
  // waits for it.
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
  struct stream;
  void handleStream(stream& s, const std::shared_ptr<ErrorQueue>& runtimeErrors);
  void handleComState(const gateway::ComState& state, baseagent::Reply reply);
  void queueAction(const gateway::Action& action);
  // Replays the held actions, then replies `result`.
  void replayPending(utils::Error result, baseagent::Reply reply);

  const std::shared_ptr<const AgentMetadata> agentMD;
  // Outlives the stream thread, which waits for the stream's completions on it.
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

  // Touched only by the stream thread.
  std::map<uint64_t, std::shared_ptr<queues::ActionsQueue>> pendingActions;
  gateway::ComState::ComStatus communicationStatus = gateway::ComState::ERROR;

  struct stopped;
  std::shared_ptr<stopped> streamDone;  // guarded by mu
  std::jthread streamThread;            // started once, by initialize
};

std::shared_ptr<grpcClient> newGrpcClient(AgentMetadata agentMD, baseagent::BaseAgentPtr finalAgent,
                                          ConnectionPtr conn, utils::Context grpcContext,
                                          std::shared_ptr<Poller> poller = nullptr);

}  // namespace rpc
