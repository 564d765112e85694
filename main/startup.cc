#include "main/startup.h"

#include <cstdio>

#include "agent/agent.h"
#include "framework/logger/log.h"
#include "framework/rpc/runner.h"

int RunAgent(const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt) {
  rpc::RunnerOptions opts;
  opts.service.maxRequests = mqtt->Limits.requestWindow;
  opts.service.budgetBytes = mqtt->Limits.memoryBudget;
  opts.service.maxMessageBytes = mqtt->Limits.maxMessageSize;
  auto runner = rpc::NewClient(cfg, opts);
  auto made = agent::NewGenericAgent(std::move(mqtt));
  if (!made) {
    std::fputs(logger::StartupFailureLine(made.error().Message()).c_str(), stderr);
    return 1;
  }
  runner->Run(*made, utils::Context::Background());
  return 0;
}
