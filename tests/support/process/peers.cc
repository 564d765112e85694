/*
 * Starts the broker, then sets the greeting and starts the gateway; the first failure ends the
 * sequence and names the peer that failed.
 */
#include "tests/support/process/peers.h"

#include "tests/support/gateway/gateway_fixture.h"

namespace support {

std::string ProgramPeers::Start(MosquittoOptions broker_options) {
  auto b = Mosquitto::Start(std::move(broker_options));
  if (!b) return "broker: " + b.error().Message();
  broker = std::move(*b);
  gw.SetGreeting(ReadyGreeting());
  if (auto err = gw.Start()) return "gateway: " + err.Message();
  return "";
}

}  // namespace support
