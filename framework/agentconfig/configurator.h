#pragma once
// The agent's configuration layer: one layered loader for the life of the process, the
// configuration file search, and the decoding and validation of the agent record.

#include <string>
#include <string_view>
#include <vector>

#include "framework/agentconfig/config.h"
#include "framework/agentconfig/loader.h"
#include "framework/agentconfig/options.h"
#include "framework/utils/error.h"

namespace agentconfig {

class Configurator {
 public:
  // The loader, through which single keys are read and records decoded.
  Loader& Settings() { return loader_; }
  const Loader& Settings() const { return loader_; }

  // Reads the configuration file named by `path`. The directory part becomes the search
  // location and the file name without its extension the name looked for; the file is the first
  // existing one among the supported extensions. Fails when no agent type is in effect before
  // the file is read, when no file is found, on read and parse errors, and when the file changes
  // the agent type.
  utils::Error LoadConfigFile(std::string_view path);

  // Decodes and validates the agent record; on error the record is not returned.
  utils::Result<Config> AgentConfig() const;

 private:
  Loader loader_;
};

Configurator NewConfigurator();

// Declares the base options: config-file, id, token, gateway, debug, version, and the gateway's
// TLS files gateway-ca, gateway-cert, gateway-key.
void BaseArguments(OptionSet& options);

// Configuration keys that have no option: type, controller-id, controller-secret.
std::vector<std::string> KeysWithoutOption();

}  // namespace agentconfig
