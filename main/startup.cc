#include "main/startup.h"

// Placeholder until the runner and the bridge agent are wired in.
int RunAgent(const agentconfig::Config& /*cfg*/, std::shared_ptr<agent::MQTTConfig> /*mqtt*/) { return 0; }
