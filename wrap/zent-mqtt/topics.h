#pragma once
// The topic vocabulary shared by the MQTT client and the agent: the root topic and the filters
// derived from it, connection signals, connection statuses and the client's error kinds.

#include <string>
#include <string_view>

#include "framework/utils/error.h"

namespace zmqtt {

// The topic every device of this agent lives under, and every topic built from it or read against
// it. Derived topics add no separator and remove none: a root ending in "/" gives a doubled "/".
class RootTopic {
 public:
  RootTopic() = default;
  RootTopic(std::string t) : t_(std::move(t)) {}  // NOLINT: a root topic is its text
  RootTopic(const char* t) : t_(t) {}             // NOLINT
  const std::string& String() const { return t_; }
  std::string SingleLevelWildCard() const { return t_ + "/+"; }
  std::string WillConnectionTopic() const { return SingleLevelWildCard() + "/connection"; }
  // The topic the agent publishes `post` ("write", "config") on for the device `identifier`.
  // An identifier that is not exactly one level (empty, or with a /, +, # or NUL) gives an error
  // of the kind ErrPublishing: nothing may be published outside the device's own topics.
  utils::Result<std::string> DeviceTopic(std::string_view identifier, std::string_view post) const;
  // The device identifier (the level below the root, possibly empty) of a topic matching
  // SingleLevelWildCard(), and of one matching WillConnectionTopic().
  std::string_view ValueIdentifier(std::string_view topic) const { return topic.substr(t_.size() + 1); }
  std::string_view ConnectionIdentifier(std::string_view topic) const;
  friend bool operator==(const RootTopic&, const RootTopic&) = default;

 private:
  std::string t_;
};

// An MQTT topic is at most 65,535 bytes; the longest filter made from the root adds
// "/+/connection".
inline constexpr size_t kMaxRootTopicSize = 65535 - 13;

// ErrInvalidRootTopic unless the whole topic is one or more ASCII visible characters (0x21-0x7E);
// an error wrapping it, which says why, for a topic that cannot start a subscription filter: one
// holding a wildcard (+ or #), one starting with $ (the broker's own topics), or one too long.
utils::Error ValidateRootTopic(std::string_view topic);

// MQTT filter matching: "+" matches one whole level (possibly empty), "#" as the last level
// matches the parent and everything below it, and topics starting with "$" are not matched by a
// filter starting with a wildcard.
bool TopicMatchesFilter(std::string_view filter, std::string_view topic);

// Byte-for-byte: 0x01 is a connect signal; the empty payload and 0x00 are disconnect signals.
bool IsConnectSignal(std::string_view payload);
bool IsDisconnectSignal(std::string_view payload);

// Connection statuses reported to status subscribers.
using Status = std::string;
inline const Status StatusConnecting = "connecting";
inline const Status StatusConnected = "connected";
inline const Status StatusDisconnected = "disconnected";

// Error kinds reported (with a cause) to error subscribers; compared by identity. Functions, not
// globals, so that other static initialisers can use them safely.
const utils::Error& ErrTimeout();         // "timeout"
const utils::Error& ErrConnectionLost();  // "connection-lost"
const utils::Error& ErrReconnecting();    // "reconnection-failed"
const utils::Error& ErrSubscribing();     // "subscription-failed"
const utils::Error& ErrPublishing();      // "publish-failed"
const utils::Error& ErrInvalidRootTopic();  // "invalid root-topic"

}  // namespace zmqtt
