/*
 * Builds the running agent from a finished configuration, or checks beforehand what would stop it.
 * RunAgent loads the gateway's TLS files, starts the monitor, opens the store if one is
 * configured, then creates the gateway client and the agent and runs them. The monitor reads its
 * figures through callbacks, which hold the service and the agent weakly so that watching them
 * does not keep them alive. CheckAgent uses the same helpers, so both word their refusals alike.
 */
#include "main/startup.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "agent/agent.h"
#include "agent/listing.h"
#include "framework/logger/log.h"
#include "framework/ops/monitor.h"
#include "framework/rpc/runner.h"
#include "framework/utils/timer.h"
#include "store/store.h"

namespace {

// There are three outcomes: an error, a success holding credentials, and a success holding nothing
// when no CA is set. Callers must test the result before they look at the optional inside.
utils::Result<std::optional<rpc::TLSCredentials>> GatewayTLS(const agentconfig::Config& cfg) {
  if (cfg.GatewayCA.empty()) return std::optional<rpc::TLSCredentials>();
  auto tls = rpc::LoadTLSCredentials(cfg.GatewayCA, cfg.GatewayCert, cfg.GatewayKey);
  if (!tls) return utils::Fail(utils::WrapErrorf(tls.error(), "error loading gateway TLS files: {}"));
  return std::optional<rpc::TLSCredentials>(std::move(*tls));
}

std::string EndpointRefusal(const utils::Error& e) { return "error starting metrics endpoint: " + e.Message(); }

// Shared by CheckAgent and RunAgent, so that the check looks at the same folder and limits the
// start will use.
store::Options StoreOptions(const agent::MQTTConfig& mqtt) {
  store::Options so;
  so.dir = mqtt.StoreDir;
  so.maxBytes = mqtt.StoreMaxBytes;
  so.maxAgeSeconds = mqtt.StoreMaxAge;
  // The broker hears a message acknowledged once the handler has taken it: in the store, it must
  // then survive a crash. A clean session keeps nothing across one anyway.
  so.durableAppend = mqtt.Session == zmqtt::BrokerSession::kPersistent;
  return so;
}

}  // namespace

std::string CheckAgent(const agentconfig::Config& cfg, const agent::MQTTConfig& mqtt) {
  if (auto tls = GatewayTLS(cfg); !tls) return tls.error().Message();
  if (auto tls = agent::LoadBrokerTLS(mqtt); !tls) return tls.error().Message();
  // Listening for a moment is the one sure test of an address (taken, not local, malformed);
  // nothing connects meanwhile.
  if (!mqtt.MetricsAddress.empty()) {
    // The result lives only until the end of this if statement, so the endpoint is not held while
    // the store is checked.
    if (auto e = ops::Endpoint::Start(mqtt.MetricsAddress, {}); !e) return EndpointRefusal(e.error());
  }
  if (!mqtt.StoreDir.empty()) {
    // Takes the folder's lock and lets it go again, so it fails while another agent uses the
    // folder. It may create the folder, but does not open the message file.
    if (auto e = store::Store::Check(StoreOptions(mqtt))) return e.Message();
  }
  return {};
}

int RunAgent(const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt) {
  // Read before anything starts: files that do not load stop the start.
  auto gatewayTLS = GatewayTLS(cfg);
  if (!gatewayTLS) {
    std::fputs(logger::StartupFailureLine(gatewayTLS.error().Message()).c_str(), stderr);
    return 1;
  }

  ops::MonitorOptions mopts;
  mopts.metricsAddress = mqtt->MetricsAddress;
  auto monitor = ops::Monitor::Start(mopts);
  if (!monitor) {
    std::fputs(logger::StartupFailureLine(EndpointRefusal(monitor.error())).c_str(), stderr);
    return 1;
  }
  // Callbacks below capture this reference. `monitor` is declared before the runner and its
  // options, so it is destroyed after them.
  auto& mon = **monitor;

  agent::AgentOptions agentOpts;
  if (!mqtt->StoreDir.empty()) {
    const store::Options so = StoreOptions(*mqtt);
    auto opened = store::Store::Open(so);
    if (!opened) {
      std::fputs(logger::StartupFailureLine(opened.error().Message()).c_str(), stderr);
      return 1;
    }
    agentOpts.store = std::move(*opened);
    // Holds a shared pointer, unlike the callbacks further down: the store stays open for as long
    // as the monitor keeps this callback.
    mon.AttachStore([s = agentOpts.store, maxBytes = so.maxBytes] {
      const auto f = s->Read();
      ops::StoreFigures out;
      out.messages = f.messages;
      out.bytes = f.bytes;
      out.maxBytes = maxBytes;
      // A front time of 0 means nothing is stored. Otherwise milliseconds become whole seconds,
      // 65,500 ms giving 65, and a clock set back gives 0 instead of a negative age.
      out.oldestSeconds = f.oldestMs > 0 ? std::max<int64_t>(0, (utils::UnixMilli() - f.oldestMs) / 1000) : 0;
      out.droppedFull = f.droppedFull;
      out.droppedExpired = f.droppedExpired;
      out.droppedDisk = f.droppedDisk;
      return out;
    });
  }

  rpc::RunnerOptions opts;
  opts.service.maxRequests = mqtt->Limits.requestWindow;
  opts.service.budgetBytes = mqtt->Limits.memoryBudget;
  opts.service.maxMessageBytes = mqtt->Limits.maxMessageSize;
  // A replayed backlog goes out on a completion thread of its own.
  opts.service.bulkLane = !mqtt->StoreDir.empty();
  opts.started = [&mon] { mon.Ready(); };
  opts.serviceMade = [&mon](const std::shared_ptr<rpc::gatewayService>& service) {
    // The figures read 0 once the service is gone; lock() keeps it alive just for the length of
    // one reading.
    std::weak_ptr<rpc::gatewayService> weak = service;
    mon.Attach(ops::Source::kSendsInFlight, [weak]() -> int64_t {
      auto s = weak.lock();
      return s ? s->InFlight() : 0;
    });
    mon.Attach(ops::Source::kSendsQueued, [weak]() -> int64_t {
      auto s = weak.lock();
      return s ? static_cast<int64_t>(s->Queued()) : 0;
    });
    mon.Attach(ops::Source::kQueuedBytes, [weak]() -> int64_t {
      auto s = weak.lock();
      return s ? s->Budget().Used() : 0;
    });
    mon.Attach(ops::Source::kBudgetBytes, [weak]() -> int64_t {
      auto s = weak.lock();
      return s ? s->Budget().Limit() : 0;
    });
  };
  opts.dial.tls = std::move(*gatewayTLS);
  auto runner = rpc::NewClient(cfg, opts);
  // Copied before agentOpts is moved from on the next line. It is null without a store folder, and
  // ListDevices then gets a null pointer.
  const std::shared_ptr<store::Store> kept = agentOpts.store;
  auto made = agent::NewGenericAgent(std::move(mqtt), std::move(agentOpts));
  if (!made) {
    std::fputs(logger::StartupFailureLine(made.error().Message()).c_str(), stderr);
    return 1;
  }
  // This must stay weak: a strong pointer held by the monitor would keep the agent from going, and
  // the wait at the end would run out.
  std::weak_ptr<agent::genericAgent> weak = *made;
  mon.Attach(ops::Source::kThingsCached, [weak]() -> int64_t {
    auto a = weak.lock();
    // Null both when the agent is gone and when it has no cache at the moment; either way the
    // figure is 0.
    auto cache = a ? a->CurrentCache() : nullptr;
    return cache ? static_cast<int64_t>(cache->Size()) : 0;
  });
  mon.AttachDevices([weak, kept](const ops::DeviceQuery& query) {
    auto a = weak.lock();
    auto cache = a ? a->CurrentCache() : nullptr;
    return cache ? agent::ListDevices(*cache, query, kept.get()) : ops::DevicePage{};
  });
  mon.Attach(ops::Source::kRequestsWaiting, [weak]() -> int64_t {
    auto a = weak.lock();
    return a ? static_cast<int64_t>(a->WaitingForWindow()) : 0;
  });
  mon.Attach(ops::Source::kDataShed, [weak]() -> int64_t {
    auto a = weak.lock();
    return a ? static_cast<int64_t>(a->Dropped()) : 0;
  });
  runner->Run(*made, utils::Context::Background());
  mon.Stopping();
  // The agent may go later, on a thread of its own (a task that held it for a moment): the
  // process ends only once it is gone, its store closed.
  const utils::Context gone = (*made)->Gone();
  made->reset();
  // The wait is bounded so that a stuck task cannot hold up the exit for ever. Running out of time
  // is logged and flushed, but the status stays 0.
  if (!gone.WaitFor(std::chrono::seconds(10))) {
    logger::Logger().Warn("The agent did not finish closing before exit");
    logger::Logger().Flush();
  }
  return 0;
}
