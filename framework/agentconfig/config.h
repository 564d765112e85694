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
  // TLS to the gateway: with a CA file the channel uses TLS and verifies the gateway's certificate
  // and host name; a client certificate and key add mutual TLS. No CA file: plain text.
  std::string GatewayCA = {};
  std::string GatewayCert = {};
  std::string GatewayKey = {};
};

}  // namespace agentconfig
