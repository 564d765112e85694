#pragma once
// Paho specifics behind the library seam, exposed for tests of the option mapping.

#include <mqtt/connect_options.h>

#include "wrap/zent-mqtt/library.h"

namespace zmqtt {

// The Paho connect options for `options`: MQTT version, clean session, the server list (with more
// than one server; Paho's automatic reconnection is then off, the client reconnects itself),
// automatic reconnection, keep-alive, connect timeout and TLS (CA file as trust store, client certificate and key when
// given, host name verification on, the configured lowest protocol version).
mqtt::connect_options PahoConnectOptions(const ClientOptions& options);

}  // namespace zmqtt
