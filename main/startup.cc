#include "main/startup.h"

#include <cstdio>
#include <optional>

#include "agent/agent.h"
#include "framework/logger/log.h"
#include "framework/ops/monitor.h"
#include "framework/rpc/runner.h"
#include "framework/utils/timer.h"
#include "store/store.h"

int RunAgent(const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt) {
  // Read before anything starts: files that do not load stop the start.
  std::optional<rpc::TLSCredentials> gatewayTLS;
  if (!cfg.GatewayCA.empty()) {
    auto tls = rpc::LoadTLSCredentials(cfg.GatewayCA, cfg.GatewayCert, cfg.GatewayKey);
    if (!tls) {
      std::fputs(logger::StartupFailureLine("error loading gateway TLS files: " + tls.error().Message()).c_str(), stderr);
      return 1;
    }
    gatewayTLS = std::move(*tls);
  }

  ops::MonitorOptions mopts;
  mopts.metricsAddress = mqtt->MetricsAddress;
  auto monitor = ops::Monitor::Start(mopts);
  if (!monitor) {
    std::fputs(logger::StartupFailureLine("error starting metrics endpoint: " + monitor.error().Message()).c_str(),
               stderr);
    return 1;
  }
  auto& mon = **monitor;

  agent::AgentOptions agentOpts;
  if (!mqtt->StoreDir.empty()) {
    store::Options so;
    so.dir = mqtt->StoreDir;
    so.maxBytes = mqtt->StoreMaxBytes;
    so.maxAgeSeconds = mqtt->StoreMaxAge;
    auto opened = store::Store::Open(so);
    if (!opened) {
      std::fputs(logger::StartupFailureLine(opened.error().Message()).c_str(), stderr);
      return 1;
    }
    agentOpts.store = std::move(*opened);
    mon.AttachStore([s = agentOpts.store, maxBytes = so.maxBytes] {
      const auto f = s->Read();
      ops::StoreFigures out;
      out.messages = f.messages;
      out.bytes = f.bytes;
      out.maxBytes = maxBytes;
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
  opts.started = [&mon] { mon.Ready(); };
  opts.serviceMade = [&mon](const std::shared_ptr<rpc::gatewayService>& service) {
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
  };
  opts.dial.tls = std::move(gatewayTLS);
  auto runner = rpc::NewClient(cfg, opts);
  auto made = agent::NewGenericAgent(std::move(mqtt), std::move(agentOpts));
  if (!made) {
    std::fputs(logger::StartupFailureLine(made.error().Message()).c_str(), stderr);
    return 1;
  }
  std::weak_ptr<agent::genericAgent> weak = *made;
  mon.Attach(ops::Source::kThingsCached, [weak]() -> int64_t {
    auto a = weak.lock();
    auto cache = a ? a->CurrentCache() : nullptr;
    return cache ? static_cast<int64_t>(cache->Size()) : 0;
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
  return 0;
}
