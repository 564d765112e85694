/*
 * Drives UnmarshalState with one payload at a time and checks what comes back: gateway commands,
 * property updates and, when the message encoding differs from the configured one, a new format.
 * Tests build a device with MakeDevice and compare commands as the strings Describe makes of them,
 * so type, id and payload are checked together. Values of known properties are written into the
 * device during the call, whereas new properties and a new format are only returned; the format
 * reaches the device through ApplyFormat. PropertyRebuild and PropertyToStruct, at the end, are
 * called directly.
 */
#include "device/factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/defaults.h"
#include "framework/constants/errors.h"
#include "tests/device/helpers.h"

namespace device {
namespace {

using support::ConfigOf;
using support::JsonOf;
using support::PropertyOf;
using support::ProtoJson;
using support::ProtoOf;
using google::protobuf::Struct;

// Thing id 7 is fixed here, which is why expected command strings read "id=7/...". An empty
// config_json gives a device without a configuration.
std::shared_ptr<Device> MakeDevice(std::string_view config_json, std::vector<gateway::Property> props = {}) {
  return support::MakeDevice(7, config_json, std::move(props));
}

// "TYPE id=thing/name payload-json" for compact comparisons.
std::string Describe(const gateway::CommandRequest& c) {
  Struct payload;
  // EXPECT, because ASSERT returns without a value and does not compile in a function that returns
  // a string.
  EXPECT_TRUE(payload.ParseFromString(c.payload()));
  // A command on the thing itself has no name, so its text has nothing after the slash:
  // "UPDATE_THING id=7/ {...}".
  return gateway::CommandRequest::CommandType_Name(c.type()) + " id=" + std::to_string(c.id().thingid()) + "/" +
         c.id().name() + " " + ProtoJson(payload);
}
// Keeps the order, so comparing with a vector of strings also checks the sequence of the commands.
std::vector<std::string> Describe(const std::vector<gateway::CommandRequest>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(Describe(c));
  return out;
}

TEST(UnmarshalState, NewPropertiesAreCreatedWithTheirTypes) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})");
  auto got = UnmarshalState(R"({"temperature":21.5,"on":true,"identifier":"dev-1"})", *dev);
  ASSERT_TRUE(got) << got.error().Message();
  // Commands are expected in name order, "on" before "temperature", although the payload has them
  // the other way round.
  EXPECT_EQ(Describe(got->commands),
            (std::vector<std::string>{R"(CREATE_PROPERTY id=7/on {"name":"on","type":"boolean"})",
                                      R"(CREATE_PROPERTY id=7/temperature {"name":"temperature","type":"float64"})"}));
  ASSERT_EQ(got->updates.size(), 2u) << "the identifier member is metadata";
  EXPECT_EQ(got->updates.at("temperature").value().number_value(), 21.5);
  EXPECT_EQ(got->updates.at("temperature").timestamp(), 0);
  EXPECT_TRUE(got->updates.at("on").value().bool_value());
  EXPECT_FALSE(dev->ContainsProperty("temperature")) << "properties are created by the gateway, not here";
}

TEST(UnmarshalState, KnownPropertiesAreUpdatedInTheDevice) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})",
                        {PropertyOf(7, "temperature", kinds::DataType::kFloat64, "1"),
                         PropertyOf(7, "tags", kinds::DataType::kArray, "[]")});
  // Three members but two updates: "Title" is metadata in spite of its capital letter, so it
  // neither updates nor creates a property.
  auto got = UnmarshalState(R"({"temperature":22,"tags":["a",{"b":null}],"Title":"x"})", *dev);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->commands.empty());
  EXPECT_EQ(got->updates.size(), 2u);
  EXPECT_EQ(dev->FindProperty("temperature")->value().number_value(), 22);
  // ProtoJson takes a Struct, so the list is wrapped under the key "v" to be printed.
  Struct tags;
  *(*tags.mutable_fields())["v"].mutable_list_value() = dev->FindProperty("tags")->value().list_value();
  EXPECT_EQ(ProtoJson(tags), R"({"v":["a",{"b":null}]})");
}

TEST(UnmarshalState, TypeMismatch) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})",
                        {PropertyOf(7, "temperature", kinds::DataType::kInt32, "1")});
  // 21.5 is a float64 and the property an int32. The mismatch refuses the whole message instead of
  // skipping the member.
  auto got = UnmarshalState(R"({"temperature":21.5})", *dev);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "property temperature registered as type int32 but got float64");

  // 99 is stored as the property's type here, and the error text names it nil.
  auto odd = MakeDevice(R"({"identifier":"dev-1","format":"json"})", {PropertyOf(7, "x", 99, "1")});
  EXPECT_EQ(UnmarshalState(R"({"x":"s"})", *odd).error().Message(),
            "property x registered as type nil but got string");
}

TEST(UnmarshalState, FormatSwitch) {
  struct Case {
    std::string name;
    std::string stored;   // configuration of the device
    std::string payload;
    // Format the device must have at the end, whether or not the message changed it.
    std::string want_format;
    // Whether the message must return a new format and, as its first command, an UPDATE_THING.
    bool update_thing;
  };
  // An empty payload is also a valid binary Struct with no fields, which is why it switches a json
  // device to proto.
  const std::vector<Case> cases = {
      {"proto device, json message", R"({"identifier":"d","format":"proto"})", R"({"t":1})", "json", true},
      {"json device, empty payload", R"({"identifier":"d","format":"json"})", "", "proto", true},
      {"json device, proto message", R"({"identifier":"d","format":"json"})", ProtoOf(R"({"t":1})"), "proto", true},
      {"same format", R"({"identifier":"d","format":"json"})", R"({"t":1})", "json", false},
      {"no format yet", R"({"identifier":"d"})", R"({"t":1})", "json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = MakeDevice(c.stored);
    auto got = UnmarshalState(c.payload, *dev);
    ASSERT_TRUE(got) << got.error().Message();
    // The word "unchanged" stands for an absent format, so one comparison covers both kinds of
    // case.
    EXPECT_EQ(got->format.value_or("unchanged"), c.update_thing ? c.want_format : "unchanged");
    // Kept on the device once the gateway accepted the change, not before.
    if (got->format) {
      EXPECT_NE(dev->Format().value_or(""), c.want_format);
      ASSERT_FALSE(ApplyFormat(*dev, *got->format));
    }
    EXPECT_EQ(dev->Format().value(), c.want_format);
    EXPECT_EQ(dev->MainIdentifier().value(), "d") << "the rest of the configuration stays";
    if (c.update_thing) {
      ASSERT_FALSE(got->commands.empty());
      // The update comes before the CREATE_PROPERTY for t, and its payload holds the format alone,
      // not the identifier.
      EXPECT_EQ(Describe(got->commands.front()),
                "UPDATE_THING id=7/ {\"configuration\":{\"format\":\"" + c.want_format + "\"}}");
    } else {
      // The list is not empty here, since t is still a new property; only the thing update must be
      // absent.
      for (const auto& cmd : got->commands) EXPECT_NE(cmd.type(), gateway::CommandRequest::UPDATE_THING);
    }
  }
}

TEST(UnmarshalState, EmptyPayloadHasNoValues) {
  auto dev = MakeDevice(R"({"identifier":"d","format":"proto"})");
  // The empty payload reads as proto, which this device already uses, so not even a format update
  // is returned.
  auto got = UnmarshalState("", *dev);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->commands.empty());
  EXPECT_TRUE(got->updates.empty());
}

TEST(UnmarshalState, NullIsTypeNil) {
  auto dev = MakeDevice(R"({"identifier":"d","format":"json"})");
  auto got = UnmarshalState(R"({"x":null})", *dev);
  ASSERT_TRUE(got);
  EXPECT_EQ(Describe(got->commands), std::vector<std::string>{R"(CREATE_PROPERTY id=7/x {"name":"x","type":"nil"})"});
  EXPECT_EQ(got->updates.at("x").value().kind_case(), google::protobuf::Value::kNullValue);
}

TEST(UnmarshalState, UndecodableMemberIsSkipped) {
  auto dev = MakeDevice(R"({"identifier":"d","format":"json"})", {PropertyOf(7, "big", 12, "1")});
  // 2e400 is beyond the range of a double (about 1.8e308), so "big" cannot be decoded. It is
  // dropped alone: "ok" still arrives and the stored 1 stays.
  auto got = UnmarshalState(R"({"big":[1,2e400],"ok":"y"})", *dev);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->updates.contains("big"));
  EXPECT_TRUE(got->updates.contains("ok"));
  EXPECT_EQ(dev->FindProperty("big")->value().number_value(), 1);
}

TEST(UnmarshalState, MemberWithoutNameIsSkipped) {
  Struct proto;
  (*proto.mutable_fields())[""].set_number_value(1);
  (*proto.mutable_fields())["ok"].set_number_value(2);
  for (const std::string& payload : {std::string(R"({"":1,"ok":2})"), proto.SerializeAsString()}) {
    auto dev = MakeDevice(R"({"identifier":"d","format":"json"})");
    auto got = UnmarshalState(payload, *dev);
    ASSERT_TRUE(got) << got.error().Message();
    // Only CREATE_PROPERTY commands are collected, because the proto payload also makes this json
    // device return an UPDATE_THING.
    std::vector<std::string> created;
    for (const auto& cmd : got->commands) {
      if (cmd.type() == gateway::CommandRequest::CREATE_PROPERTY) created.push_back(cmd.id().name());
    }
    EXPECT_EQ(created, std::vector<std::string>{"ok"});
    EXPECT_FALSE(got->updates.contains(""));
    EXPECT_TRUE(got->updates.contains("ok"));
  }
}

// New properties are counted against the limit; known ones and metadata are not.
TEST(UnmarshalState, NewPropertiesBeyondTheLimitRefuseTheMessage) {
  struct Case {
    const char* name;
    std::string payload;
    bool refused;
  };
  // With a limit of 2, the second case has three members but "a" is already on the device, leaving
  // b and c. The last case has b, c and d, which makes 3 and is refused.
  const Case cases[] = {
      {"at the limit", R"({"b":1,"c":2})", false},
      {"known ones not counted", R"({"a":0,"b":1,"c":2})", false},
      {"metadata not counted", R"({"identifier":"d","title":"t","b":1,"c":2})", false},
      {"one over", R"({"b":1,"c":2,"d":3})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The device is proto and the payloads are JSON, so each message also asks for a format
    // switch. That lets the refused case show that the switch is dropped too.
    auto dev = MakeDevice(R"({"identifier":"d","format":"proto"})", {PropertyOf(7, "a", kinds::DataType::kFloat64, "5")});
    auto got = UnmarshalState(c.payload, *dev, 2);
    if (!c.refused) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "too many new properties: 3 in one message, at most 2");
    EXPECT_EQ(*dev->Format(), "proto") << "the format switch is refused with the message";
  }
}

TEST(UnmarshalState, ProtoValuesAreTakenUnchanged) {
  auto dev = MakeDevice(R"({"identifier":"d","format":"proto"})",
                        {PropertyOf(7, "cfg", kinds::DataType::kObject, "{}")});
  // "ID" is metadata just as "identifier" is, so one update remains of the two members.
  auto got = UnmarshalState(ProtoOf(R"({"cfg":{"b":[1,"x"],"a":{}},"ID":"d"})"), *dev);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->updates.size(), 1u);
  // ProtoJson sorts the keys, hence a before b; the empty object and the mixed list must come
  // through intact.
  EXPECT_EQ(ProtoJson(dev->FindProperty("cfg")->value().struct_value()), R"({"a":{},"b":[1,"x"]})");
}

TEST(UnmarshalState, RefusesWithoutChangingTheDevice) {
  struct Case {
    std::string name;
    std::string config;  // "" = none
    std::string payload;
    utils::Error err;
  };
  // A missing configuration and an empty one give different errors. "[1,2]" is neither a JSON
  // object nor, read as bytes, a Struct.
  const std::vector<Case> cases = {
      {"no configuration", "", R"({"t":1})", constants::ErrConfigNotFound},
      {"empty configuration", "{}", R"({"t":1})", constants::ErrConfigEmpty},
      {"not a message", R"({"identifier":"d","format":"proto"})", "[1,2]", ErrInvalidFormat},
      {"more new properties than the default limit", R"({"identifier":"d","format":"proto"})", [] {
         std::string many = "{";
         // The <= makes kMaxNewProperties + 1 members, p0 onwards, one more than the limit used
         // when the call passes none. The first member gets no comma.
         for (size_t i = 0; i <= kMaxNewProperties; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
         return many + "}";
       }(),
       ErrTooManyNewProperties},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = MakeDevice(c.config);
    auto before = dev->CloneConfiguration();
    auto got = UnmarshalState(c.payload, *dev);
    ASSERT_FALSE(got);
    EXPECT_TRUE(utils::Is(got.error(), c.err)) << got.error().Message();
    // Presence is compared first, since the device without a configuration has no text to compare.
    EXPECT_EQ(dev->CloneConfiguration().has_value(), before.has_value());
    if (before) {
      EXPECT_EQ(dev->CloneConfiguration()->DebugString(), before->DebugString());
    }
  }
}

// The result has two layers: the outer one tells failure, the inner one whether a command is
// needed. A known property of the same type gives success with nothing inside, a known one of
// another type an error, and an unknown one a CREATE_PROPERTY.
TEST(PropertyRebuild, Outcomes) {
  auto dev = MakeDevice(R"({"identifier":"d","format":"json"})", {PropertyOf(7, "t", kinds::DataType::kFloat64, "1")});
  google::protobuf::Value v;
  v.set_number_value(3);
  auto same = PropertyRebuild(*dev, "t", kinds::DataType::kFloat64, v);
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto other = PropertyRebuild(*dev, "t", kinds::DataType::kString, v);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "property t registered as type float64 but got string");
  auto created = PropertyRebuild(*dev, "n", kinds::DataType::kFloat64, v);
  ASSERT_TRUE(created && *created);
  EXPECT_EQ(Describe(**created), R"(CREATE_PROPERTY id=7/n {"name":"n","type":"float64"})");
}

TEST(PropertyToStruct, AttributesComeLastAndMayReplace) {
  auto p = PropertyOf(7, "temp", kinds::DataType::kFloat64, "1");
  EXPECT_EQ(ProtoJson(PropertyToStruct(p)), R"({"name":"temp","type":"float64"})");
  *p.mutable_attributes() = JsonOf(R"({"unit":"C","type":"custom","name":"Temperature"})");
  // The attributes replace both the name "temp" and the type "float64". "Last" is about the order
  // of writing; the printed order is only ProtoJson's sorting.
  EXPECT_EQ(ProtoJson(PropertyToStruct(p)), R"({"name":"Temperature","type":"custom","unit":"C"})");
}

}  // namespace
}  // namespace device
