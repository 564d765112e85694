#pragma once
// Start-up of the bridge agent: creates the gateway connection runner and the agent and runs them
// until the process is to end. Returns the process's exit status.

#include <memory>
#include <string>

#include "agent/mqtt_config.h"
#include "framework/agentconfig/config.h"

int RunAgent(const agentconfig::Config& cfg, std::shared_ptr<agent::MQTTConfig> mqtt);

// What RunAgent refuses before anything starts (the TLS files of both peers, an endpoint address
// it cannot listen on), checked without starting it or connecting anywhere: empty when it would
// start, else the line it would stop with.
std::string CheckAgent(const agentconfig::Config& cfg, const agent::MQTTConfig& mqtt);
