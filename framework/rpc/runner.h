#pragma once
// The runner: owns the life of the agent process. It watches for termination signals and for
// failed commands, keeps a connection to the gateway, initialises the agent for each connection,
// serves the command stream on it and, when the stream ends, closes everything and dials again
// with exponential back-off. Run returns only when the process is to end.
//
// Signals: while Run is active, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT are caught by
// handlers that only write the signal number to a pipe; a thread of Run reads it and ends the
// run. This works whatever the signal masks of threads started before Run, so the program may
// call Run at any point; the previous dispositions are restored when Run returns. Only one Run
// at a time handles signals.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "framework/agentconfig/config.h"
#include "framework/baseagent/agent.h"
#include "framework/rpc/connection.h"
#include "framework/rpc/grpc_client.h"
#include "framework/rpc/service.h"

namespace rpc {

// "agent initialization failed, canceling"
extern const utils::Error ErrAgentInitialization;

// Limits and pauses of the runner; the defaults are what the program uses, tests shorten them.
struct RunnerOptions {
  uint64_t maxRetries = 10;
  utils::Duration maxInterval = std::chrono::seconds(60);
  utils::Duration initialInterval = std::chrono::seconds(1);
  // Pause after a failed dial.
  utils::Duration dialPause = std::chrono::milliseconds(500);
  DialOptions dial;
  // How long the end of a connection waits for the stream thread and for the calls still
  // running (each), before leaving them to finish on their own.
  utils::Duration stopGrace = std::chrono::milliseconds(500);
  bool handleSignals = true;
  // How long a termination signal lets the agent drain (BaseAgent::Drain).
  utils::Duration drainLimit = std::chrono::seconds(5);
  ServiceOptions service;
  // Told once the run has started (logger made, watcher running), and given the outbound
  // service once it exists (it lives for the whole run). Either may be empty.
  std::function<void()> started;
  std::function<void(const std::shared_ptr<gatewayService>&)> serviceMade;
  // While the gateway stays unreachable, its identical lines are written at most once per this.
  utils::Duration repeatInterval = std::chrono::minutes(1);
};

class client final : public baseagent::Runnable {
 public:
  client(agentconfig::Config config, RunnerOptions opts);

  // Blocks until a signal, the end of `ctx`, or an end of the connection loop (the gateway
  // refuses the agent, Initialize failed, too many restarts). Logs "Exiting" and flushes.
  void Run(baseagent::BaseAgentPtr finalAgent, const utils::Context& ctx) override;

  // The connection loop; an error ends the run.
  utils::Error connect(const utils::Context& mainCtx, const baseagent::BaseAgentPtr& finalAgent,
                       const std::shared_ptr<ErrorQueue>& runtimeErrors);
  // One connection attempt (30 s at most, at once on a refused connection). Release the result
  // with Release(conn, grace).
  utils::Result<ConnectionPtr> dial(const utils::Context& ctx) const;

 private:
  void closeAgent(const baseagent::BaseAgentPtr& finalAgent) const;

  const agentconfig::Config agentConfig;
  const RunnerOptions opts;
};

// Requires Id, Token, Gateway and Type; stops the program with "invalid agent configuration"
// otherwise (the configuration was validated before: this guards against misuse).
std::unique_ptr<baseagent::Runnable> NewClient(const agentconfig::Config& config, RunnerOptions opts = {});

}  // namespace rpc
