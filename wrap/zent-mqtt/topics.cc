#include "wrap/zent-mqtt/topics.h"

namespace zmqtt {

utils::Result<std::string> RootTopic::DeviceTopic(std::string_view identifier, std::string_view post) const {
  // The last guard, below the identifier checks at every way in.
  if (identifier.empty() || identifier.find_first_of(std::string_view("/+#\0", 4)) != std::string_view::npos) {
    return utils::Fail(
        utils::WrapErrorf(ErrPublishing(), "{1}: identifier {0:?} is not a single topic level", identifier));
  }
  std::string topic;
  topic.reserve(t_.size() + identifier.size() + post.size() + 2);
  topic.append(t_).append("/").append(identifier).append("/").append(post);
  return topic;
}

std::string_view RootTopic::ConnectionIdentifier(std::string_view topic) const {
  constexpr std::string_view kLevel = "/connection";
  // With root "a/b", "a/b/dev1/connection" gives 19 - 3 - 1 - 11 = 4 bytes from offset 4: "dev1".
  // The view points into the caller's topic and must not outlive it.
  return topic.substr(t_.size() + 1, topic.size() - t_.size() - 1 - kLevel.size());
}

utils::Error ValidateRootTopic(std::string_view topic) {
  // Equivalent of ^[[:graph:]]{1,}$ in the C locale.
  if (topic.empty()) return ErrInvalidRootTopic();
  // Running first, this keeps spaces, control characters and non-ASCII bytes out of the messages
  // below that quote the topic.
  for (unsigned char c : topic) {
    if (c < 0x21 || c > 0x7e) return ErrInvalidRootTopic();
  }
  // The root is the start of three subscription filters: it must be a plain prefix of one.
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return utils::WrapErrorf(ErrInvalidRootTopic(), "{1} \"{0}\": a wildcard (+ or #) cannot be part of it", topic);
  }
  if (topic.front() == '$') {
    return utils::WrapErrorf(ErrInvalidRootTopic(), "{1} \"{0}\": topics starting with $ are the broker's own", topic);
  }
  if (topic.size() > kMaxRootTopicSize) {
    return utils::WrapErrorf(ErrInvalidRootTopic(), "{1}: longer than {0} bytes", kMaxRootTopicSize);
  }
  return {};
}

bool TopicMatchesFilter(std::string_view filter, std::string_view topic) {
  if (!topic.empty() && topic.front() == '$' && !filter.empty() && (filter.front() == '+' || filter.front() == '#')) {
    return false;
  }
  size_t f = 0, t = 0;
  for (;;) {
    size_t fe = filter.find('/', f);
    std::string_view flevel = filter.substr(f, fe == std::string_view::npos ? std::string_view::npos : fe - f);
    // A "#" before the last level is compared as literal text.
    if (flevel == "#" && fe == std::string_view::npos) return true;
    size_t te = topic.find('/', t);
    std::string_view tlevel = topic.substr(t, te == std::string_view::npos ? std::string_view::npos : te - t);
    if (flevel != "+" && flevel != tlevel) return false;
    bool f_last = fe == std::string_view::npos;
    bool t_last = te == std::string_view::npos;
    // If only the topic has ended, fe is a real slash position, so the substr below starts at the
    // filter's next level.
    if (f_last || t_last) {
      if (f_last && t_last) return true;
      // "a/#" also matches "a": the topic ended right before a final "#".
      return t_last && filter.substr(fe + 1) == "#";
    }
    f = fe + 1;
    t = te + 1;
  }
}

bool IsConnectSignal(std::string_view payload) { return payload == std::string_view("\x01", 1); }
// The explicit length keeps the zero byte; without it the view would end there and be empty.
bool IsDisconnectSignal(std::string_view payload) { return payload.empty() || payload == std::string_view("\x00", 1); }

// The local static is built on first call and returned by reference thereafter, so comparison by
// identity holds.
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
#undef ZMQTT_ERROR

}  // namespace zmqtt
