#pragma once
// The program's start-up: options, environment, configuration file, validation, banner and MQTT
// settings, then the hand-over to the agent's start-up. Kept apart from main() for tests.

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "agent/mqtt_config.h"
#include "framework/agentconfig/config.h"

namespace entry {

using StartFunc = std::function<int(const agentconfig::Config&, std::shared_ptr<agent::MQTTConfig>)>;
// What `start` would refuse before it starts anything: empty when it would start, else its
// one-line refusal. Must connect nowhere.
using CheckFunc = std::function<std::string(const agentconfig::Config&, const agent::MQTTConfig&)>;

// Runs the start-up on `argv` (argv[0] is the program), printing to `out` and `err`, and returns
// the exit status: 2 for command-line errors and help, 0 after --version, 1 when a start-up step
// fails, otherwise what `start` returns.
// With --check-config (on the command line only) nothing is started: after the same steps and
// `check`, the effective configuration is printed with its secrets masked, and the status is 0,
// or 1 with the refusal that start-up would give.
int RunMain(int argc, const char* const* argv, std::ostream& out, std::ostream& err, const StartFunc& start,
            const CheckFunc& check = {});

}  // namespace entry
