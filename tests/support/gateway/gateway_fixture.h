#pragma once
// The scripted gateway for tests: include this, link `support_gateway`, Start() a
// gatewaysim::ScriptedGateway and point the agent at its Address().

#include <vector>

#include "tools/gateway-sim/scripted_gateway.h"

namespace support {

// What a gateway sends first when the agent may work at once: INITIALIZE, then READY.
inline std::vector<gateway::AgentCommand> ReadyGreeting() {
  return {gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE),
          gatewaysim::ComStateCommand(gateway::ComState::READY)};
}

}  // namespace support
