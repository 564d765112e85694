/*
 * Keeps one agent connected to its gateway until the run is cancelled or fails for good. The run's
 * setup starts a thread that logs failed commands and, if asked, a signal watch, then enters a
 * loop on the calling thread: dial, initialise the agent, serve the command stream, tear down,
 * back off, dial again. Two nested contexts steer it: the outer one spans the whole run, the inner
 * one a single connection, so a lost stream cancels only its own work. The outbound service
 * outlives the connections and is bound to each new client in turn.
 */
#include "framework/rpc/runner.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include "framework/logger/log.h"
#include "framework/ops/metrics.h"
#include "framework/rpc/signals.h"
#include "framework/rpc/status.h"
#include "framework/utils/retry.h"
#include "framework/utils/threads.h"

namespace rpc {

// Ends the run: a failed initialisation is not retried, unlike a lost stream.
const utils::Error ErrAgentInitialization = utils::Error::New("agent initialization failed, canceling");

namespace {

void tuneLibraries() {
#ifndef MQTT_AGENT_SANITIZED
  // The distribution's Abseil checks every mutex for lock-order cycles, which costs a good
  // share of each gRPC call's CPU. Kept on in sanitizer builds.
  static std::once_flag once;
  std::call_once(once, [] { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); });
#endif
}

}  // namespace

std::unique_ptr<baseagent::Runnable> NewClient(const agentconfig::Config& config, RunnerOptions opts) {
  // Goes to stderr because the logger is only created later, in Run.
  if (config.Id.empty() || config.Token.empty() || config.Gateway.empty() || config.Type.empty()) {
    std::fputs("invalid agent configuration\n", stderr);
    std::abort();
  }
  return std::make_unique<client>(config, std::move(opts));
}

client::client(agentconfig::Config config, RunnerOptions o) : agentConfig(std::move(config)), opts(std::move(o)) {}

// Blocks until the run is over. Failures are logged here, not handed to the caller.
void client::Run(baseagent::BaseAgentPtr finalAgent, const utils::Context& ctx) {
  tuneLibraries();
  auto runtimeErrors = std::make_shared<ErrorQueue>(1);
  auto [mainCtx, cancelMain] = utils::Context::WithCancel(ctx);
  std::unique_ptr<SignalWatch> signals;
  if (opts.handleSignals) {
    signals = std::make_unique<SignalWatch>([finalAgent, cancelMain, limit = opts.drainLimit] {
      // Drain comes first, while the connection is still up; cancelling mainCtx also cancels the
      // connection's context and ends the stream.
      finalAgent->Drain(limit);
      cancelMain();
    });
  }
  logger::CreateLogger(agentConfig);

  // The watcher: logs failed commands until the run ends. Signals end it through mainCtx.
  std::thread watcher([runtimeErrors, mainCtx = mainCtx] {
    utils::NameThisThread("error-watcher");
    while (auto err = runtimeErrors->Pop(mainCtx)) {
      // Two checks: the loop ends when Pop yields nothing, while a popped error may itself be
      // null.
      if (*err) {
        logger::Logger().Error("Runtime error", {{"error", *err}});
      } else {
        logger::Logger().Error("Runtime error");
      }
    }
  });
  if (opts.started) opts.started();

  if (auto err = connect(mainCtx, finalAgent, runtimeErrors)) logger::Logger().Error("Agent error", {{"error", err}});
  // connect can also return with mainCtx still live, for instance once the retries are spent;
  // without this cancel the watcher would stay in Pop and the join would hang.
  cancelMain();
  watcher.join();
  signals.reset();
  logger::Logger().Info("Exiting");
  logger::Logger().Flush();
}

// A failed close is only logged, so that the teardown around it goes on.
void client::closeAgent(const baseagent::BaseAgentPtr& finalAgent) const {
  if (auto err = finalAgent->Close()) logger::Logger().Error("Error closing the agent", {{"error", err}});
}

utils::Result<ConnectionPtr> client::dial(const utils::Context& ctx) const {
  DialOptions dial = opts.dial;
  dial.bulkChannel = dial.bulkChannel || opts.service.bulkLane;  // the bulk lane's channel
  return Dial(ctx, agentConfig.Gateway, dial);
}

utils::Error client::connect(const utils::Context& mainCtx, const baseagent::BaseAgentPtr& finalAgent,
                             const std::shared_ptr<ErrorQueue>& runtimeErrors) {
  auto restart = utils::NewRetryHandler(opts.maxRetries, opts.maxInterval, opts.initialInterval);
  auto agentMD = BuildMetadata(agentConfig);
  auto service = NewGatewayService(opts.service);
  if (opts.serviceMade) opts.serviceMade(service);
  // Connections whose calls outlived the grace; joined on the way out, before the service (whose
  // poller completes those calls) goes.
  std::vector<std::jthread> releasing;
  // An unreachable gateway is dialled twice a second: its lines are summarised until it answers.
  logger::Repeats unreachable(opts.repeatInterval);

  try {
    while (!mainCtx.Cancelled()) {
      ops::SetGateway(ops::GatewayState::kConnecting);
      unreachable.Log(logger::Level::Info, "Connecting to the gateway", {{"address", agentConfig.Gateway}});
      auto conn = dial(mainCtx);
      if (!conn) {
        unreachable.Log(logger::Level::Warn, "Gateway connection failed", {{"error", conn.error()}});
        // A failed dial does not touch `restart`: it pauses for dialPause and tries again without
        // using up a retry.
        mainCtx.WaitFor(opts.dialPause);
        continue;
      }
      unreachable.Reset();
      logger::Logger().Info("Connected to the gateway", {{"address", agentConfig.Gateway}});
      ops::Add(ops::Counter::kGatewayConnections);
      ops::SetGateway(ops::GatewayState::kOpen);

      auto [runCtx, cancelRun] = utils::Context::WithCancel(mainCtx);
      // Initialize returns an error, so a true condition means failure.
      if (finalAgent->Initialize(runCtx, service)) {
        closeAgent(finalAgent);
        cancelRun();
        releasing.push_back(Release(std::move(*conn), opts.stopGrace));
        return ErrAgentInitialization;
      }

      logger::Logger().Debug("Establishing communication");
      auto gc = newGrpcClient(agentMD, finalAgent, *conn, runCtx, service->Completions());
      // Bound before the stream opens, since the handlers it drives may send at once.
      service->Bind(gc);
      restart.Update();
      // Blocks for the life of the stream, which ends with runCtx; the agent's context is the
      // run's own.
      auto err = gc->initialize(runCtx, mainCtx, runtimeErrors);
      if (err) logger::Logger().Error("Gateway communication error", {{"error", err}});

      // Cancel the connection's work, let the stream thread and the calls wind down (bounded),
      // then drop the connection and close the agent.
      cancelRun();
      // Needs the cancel above: a stream that ended on a reported error leaves runCtx live.
      gc->WaitStopped(opts.stopGrace);
      service->Bind(nullptr);
      gc.reset();
      releasing.push_back(Release(std::move(*conn), opts.stopGrace));
      closeAgent(finalAgent);
      ops::SetGateway(ops::GatewayState::kConnecting);

      auto code = ToStatus(err).error_code();
      // These two codes end the run with the stream's error; any other outcome goes on to the
      // retry below.
      if (err && (code == grpc::StatusCode::FAILED_PRECONDITION || code == grpc::StatusCode::NOT_FOUND)) return err;
      // On shutdown the loop condition ends the run, with no retry counted and no backoff.
      if (mainCtx.Cancelled()) continue;
      if (auto e = restart.Retry()) return e;
      logger::Logger().Warn("Restart", {{"backoff", restart.WaitTime()}, {"retry", restart.Retries()}});
      ops::Add(ops::Counter::kGatewayRestarts);
      mainCtx.WaitFor(restart.WaitTime());
    }
  } catch (const std::exception& e) {
    logger::Logger().Error(fmt::format("Critical error: {}", e.what()));
  } catch (...) {
    logger::Logger().Error("Critical error: unknown failure");
  }
  // Reached after cancellation and after a caught exception, which is already logged, so Run
  // reports no agent error for either.
  return nullptr;
}

}  // namespace rpc
