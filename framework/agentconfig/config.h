#pragma once
#include <string>

namespace agentconfig {

// The agent's identity and gateway settings, validated at start-up and copied into the runner.
struct Config {
  std::string Id;
  std::string Type;
  std::string Token;
  std::string Gateway;
  bool Debug = false;
  std::string ControllerId;
  std::string ControllerSecret;
};

}  // namespace agentconfig
