#pragma once
// Start-up of the bridge agent: creates the gateway connection runner and the agent and runs them
// until the process is to end. Returns the process's exit status.

#include <memory>

#include "agent/mqtt_config.h"
#include "framework/agentconfig/config.h"

int RunAgent(const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt);
