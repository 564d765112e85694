#include "wrap/zent-mqtt/topics.h"

#include <gtest/gtest.h>

#include <string>

namespace zmqtt {
namespace {

TEST(RootTopic, DerivedFilters) {
  struct Case {
    RootTopic root;
    std::string single, will;
  };
  const Case cases[] = {
      {"/device", "/device/+", "/device/+/connection"},
      {"a/b", "a/b/+", "a/b/+/connection"},
      // No separator is added or removed.
      {"a/", "a//+", "a//+/connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.String());
    EXPECT_EQ(c.root.SingleLevelWildCard(), c.single);
    EXPECT_EQ(c.root.WillConnectionTopic(), c.will);
  }
}

// The topics the agent publishes on, and the identifier read back from the topics the filters
// match: the same level in both directions, whatever the root's shape.
TEST(RootTopic, DeviceTopicsRoundTrip) {
  struct Case {
    RootTopic root;
    std::string identifier, write, value, connection;
  };
  const Case cases[] = {
      {"/device", "dev-1", "/device/dev-1/write", "/device/dev-1", "/device/dev-1/connection"},
      {"a/b", "x", "a/b/x/write", "a/b/x", "a/b/x/connection"},
      {"a/", "x", "a//x/write", "a//x", "a//x/connection"},
      // Read back as the empty identifier, which no topic is built for.
      {"/device", "", "", "/device/", "/device//connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root.String() + " " + c.identifier);
    auto write = c.root.DeviceTopic(c.identifier, "write");
    EXPECT_EQ(write.value_or(""), c.write);
    ASSERT_TRUE(TopicMatchesFilter(c.root.SingleLevelWildCard(), c.value));
    EXPECT_EQ(c.root.ValueIdentifier(c.value), c.identifier);
    ASSERT_TRUE(TopicMatchesFilter(c.root.WillConnectionTopic(), c.connection));
    EXPECT_EQ(c.root.ConnectionIdentifier(c.connection), c.identifier);
  }
}

// The last guard against publishing into another device's topics, or onto a topic the broker
// refuses: whatever identifier reaches it, the topic is root, one level, post.
TEST(RootTopic, DeviceTopicRefusesAnIdentifierThatIsNotOneLevel) {
  const RootTopic root("/device");
  for (std::string bad : {"dev-7/x", "#", "+", "", "/lead", "trail/", "a+b", "x#"}) {
    SCOPED_TRACE(bad);
    auto topic = root.DeviceTopic(bad, "write");
    ASSERT_FALSE(topic) << *topic;
    EXPECT_TRUE(utils::Is(topic.error(), ErrPublishing()));
    EXPECT_EQ(topic.error().Message(), "publish-failed: identifier \"" + bad + "\" is not a single topic level");
  }
  auto nul = root.DeviceTopic(std::string("dev-7\0x", 7), "write");
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), R"(publish-failed: identifier "dev-7\x00x" is not a single topic level)");
  // Any other text is one level, spaces and non-ASCII letters included.
  for (std::string good : {"dev-7", "a b", "ger\xc3\xa4t", "$x"}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(root.DeviceTopic(good, "config").value_or(""), "/device/" + good + "/config");
  }
}

TEST(RootTopic, Validation) {
  struct Case {
    std::string topic;
    bool valid;
  };
  // The rows sit on the edges of the accepted range: "!" and "~" are the first and last printable
  // ASCII characters after the space, and 0x7f lies just past them. The explicit length 5 keeps
  // the bytes from the NUL onwards, which a plain literal would lose.
  const Case cases[] = {
      {"", false},
      {"a b", false},
      {"ger\xc3\xa4t", false},  // non-ASCII letter
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
      {"\x7f", false},
      {"/device", true},
      {"/device/", true},
      {"!~", true},
      {std::string(kMaxRootTopicSize, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto err = ValidateRootTopic(c.topic);
    if (c.valid) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Plain equality is enough here; the failures that carry a reason are matched with utils::Is
      // in the next test.
      EXPECT_EQ(err, ErrInvalidRootTopic());
    }
  }
}

// Topics that are text but cannot start the filters the agent subscribes to: the error says why
// and still is the invalid root topic.
TEST(RootTopic, NotAFilterPrefix) {
  // The size limit leaves room for the longest derived filter: 65522 bytes plus the 13 of
  // "/+/connection" make 65535, the most an MQTT string can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"dev#", R"(invalid root-topic "dev#": a wildcard (+ or #) cannot be part of it)"},
      {"a/+", R"(invalid root-topic "a/+": a wildcard (+ or #) cannot be part of it)"},
      {"/+/x", R"(invalid root-topic "/+/x": a wildcard (+ or #) cannot be part of it)"},
      {"$SYS", R"(invalid root-topic "$SYS": topics starting with $ are the broker's own)"},
      {std::string(kMaxRootTopicSize + 1, 'a'), "invalid root-topic: longer than 65522 bytes"},
  };
  for (const auto& [topic, want] : cases) {
    // Shortened so that the oversized root does not flood the failure output.
    SCOPED_TRACE(topic.substr(0, 10));
    auto err = ValidateRootTopic(topic);
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(utils::Is(err, ErrInvalidRootTopic()));
  }
}

TEST(Signals, ClassifyRawBytes) {
  struct Case {
    std::string payload;
    bool connect, disconnect;
  };
  // A signal is exactly one raw byte, or nothing at all for a disconnect. The zero byte needs an
  // explicit length: as a plain literal it would become "" and merely repeat the first row.
  const Case cases[] = {
      {"", false, true},
      {std::string("\x00", 1), false, true},
      {"\x01", true, false},
      {"\x01\x01", false, false},
      {std::string("\x00\x00", 2), false, false},
      {"1", false, false},
      {"0", false, false},
      {"true", false, false},
      {"\x01\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(IsConnectSignal(c.payload), c.connect);
    EXPECT_EQ(IsDisconnectSignal(c.payload), c.disconnect);
  }
}

TEST(ErrorKinds, FixedMessagesAndIdentity) {
  // Pointers keep the identity of each kind, which copies would not show by address.
  const std::pair<const utils::Error*, std::string> kinds[] = {
      {&ErrTimeout(), "timeout"},
      {&ErrConnectionLost(), "connection-lost"},
      {&ErrReconnecting(), "reconnection-failed"},
      {&ErrSubscribing(), "subscription-failed"},
      {&ErrPublishing(), "publish-failed"},
      {&ErrInvalidRootTopic(), "invalid root-topic"},
  };
  for (const auto& [err, msg] : kinds) {
    EXPECT_EQ(err->Message(), msg);
    for (const auto& [other, unused] : kinds) {
      // Compares addresses, so a kind is skipped only against itself.
      if (other != err) {
        EXPECT_FALSE(utils::Is(*err, *other)) << msg;
      }
    }
    // A fresh error with the same text is not the kind.
    EXPECT_FALSE(utils::Is(utils::Error::New(msg), *err));
    // Wrapping changes the text but must keep the kind recognisable, since callers test for it
    // with utils::Is.
    EXPECT_TRUE(utils::Is(utils::WrapErrorf(*err, "wrapped: {}"), *err));
  }
  EXPECT_EQ(StatusConnecting, "connecting");
  EXPECT_EQ(StatusConnected, "connected");
  EXPECT_EQ(StatusDisconnected, "disconnected");
}

TEST(TopicMatchesFilter, Table) {
  struct Case {
    const char* filter;
    const char* topic;
    bool match;
  };
  // "+" takes exactly one level, while "#" takes the rest and also the parent, so "a/#" matches
  // "a". A leading wildcard never matches a topic starting with "$"; a literal "$SYS" level does.
  const Case cases[] = {
      {"/device", "/device", true},
      {"/device", "/device/", false},
      {"/device", "device", false},
      {"/device/+", "/device/abc", true},
      {"/device/+", "/device/", true},  // "+" matches an empty level
      {"/device/+", "/device", false},
      {"/device/+", "/device/abc/connection", false},
      {"/device/+", "/devicex/abc", false},
      {"/device/+/connection", "/device/abc/connection", true},
      {"/device/+/connection", "/device/abc/config", false},
      {"/device/+/connection", "/device/a/b/connection", false},
      {"a/+/+", "a/b/c", true},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"a/#", "ab", false},
      {"#", "x/y", true},
      {"+/x", "$SYS/x", false},
      {"#", "$SYS/x", false},
      {"$SYS/+", "$SYS/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicMatchesFilter(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
  }
}

}  // namespace
}  // namespace zmqtt
