#pragma once
// The program's start-up: options, environment, configuration file, validation, banner and MQTT
// settings, then the hand-over to the agent's start-up. Kept apart from main() for tests.

#include <functional>
#include <memory>
#include <ostream>

#include "agent/mqtt_config.h"
#include "framework/agentconfig/config.h"

namespace entry {

using StartFunc = std::function<int(const agentconfig::Config&, std::shared_ptr<agent::MQTTConfig>)>;

// Runs the start-up on `argv` (argv[0] is the program), printing to `out` and `err`, and returns
// the exit status: 2 for command-line errors and help, 0 after --version, 1 when a start-up step
// fails, otherwise what `start` returns.
int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const StartFunc& start);

}  // namespace entry
