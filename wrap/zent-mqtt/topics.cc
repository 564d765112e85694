#include "wrap/zent-mqtt/topics.h"

namespace zmqtt {

utils::Error ValidateRootTopic(std::string_view topic) {
  // Equivalent of ^[[:graph:]]{1,}$ in the C locale.
  if (topic.empty()) return ErrInvalidRootTopic();
  for (unsigned char c : topic) {
    if (c < 0x21 || c > 0x7e) return ErrInvalidRootTopic();
  }
  return {};
}

const std::vector<ConnectionSignal>& ConnectedSignals() {
  static const std::vector<ConnectionSignal> s = {std::string("\x01", 1)};
  return s;
}

const std::vector<ConnectionSignal>& DisconnectedSignals() {
  static const std::vector<ConnectionSignal> s = {std::string(), std::string("\x00", 1)};
  return s;
}

namespace {
bool Matches(std::string_view payload, const std::vector<ConnectionSignal>& list) {
  for (const auto& s : list) {
    if (payload == s) return true;
  }
  return false;
}
}  // namespace

bool IsConnectSignal(std::string_view payload) { return Matches(payload, ConnectedSignals()); }
bool IsDisconnectSignal(std::string_view payload) { return Matches(payload, DisconnectedSignals()); }

#define ZMQTT_ERROR(name, text)                        \
  const utils::Error& name() {                         \
    static const utils::Error e = utils::Error::New(text); \
    return e;                                          \
  }
ZMQTT_ERROR(ErrTimeout, "timeout")
ZMQTT_ERROR(ErrConnectionLost, "connection-lost")
ZMQTT_ERROR(ErrReconnecting, "reconnection-failed")
ZMQTT_ERROR(ErrSubscribing, "subscription-failed")
ZMQTT_ERROR(ErrPublishing, "publish-failed")
ZMQTT_ERROR(ErrInvalidRootTopic, "invalid root-topic")
ZMQTT_ERROR(ErrUndefinedSignal, "undefined connection signal")
#undef ZMQTT_ERROR

}  // namespace zmqtt
