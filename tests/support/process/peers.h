#pragma once
// The program's two real peers for a test that starts it: a mosquitto broker on a free port and
// the scripted gateway, which greets with INITIALIZE and READY so the program may work at once.

#include <memory>
#include <string>

#include "tests/support/broker/mosquitto.h"
#include "tools/gateway-sim/scripted_gateway.h"

namespace support {

struct ProgramPeers {
  // Starts both; empty on success, else what failed.
  std::string Start(MosquittoOptions broker_options = {});

  std::unique_ptr<Mosquitto> broker;
  gatewaysim::ScriptedGateway gw;
};

}  // namespace support
