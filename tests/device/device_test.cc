/*
 * Checks how a device stores its configuration, properties and attributes, how it turns them into
 * payloads, and how one is built from a gateway's list of commands. Tests fill a device through
 * MakeDevice or NewSyncGeneric, change it, then read it back through the lookups or the
 * marshalling calls. Two kinds of result look alike in the assertions: SaveConfiguration,
 * SaveProperty and UpdateAttributes return true when something changed, whereas
 * UpdatePropertyValue and DeleteProperty return an error, so false there means success. Two
 * further tests use one device from several threads at once.
 */
#include "device/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "device/defaults.h"
#include "framework/constants/errors.h"
#include "tests/device/helpers.h"

namespace device {
namespace {

using support::ConfigOf;
using support::JsonOf;
using support::PropertyOf;
using support::ProtoJson;
using google::protobuf::Struct;

// Fixes the thing id at 1, the id WriteOf uses too. An empty config_json leaves the device without
// a configuration, which is a different state from "{}": the lookups answer ErrConfigNotFound for
// the first and ErrConfigEmpty for the second.
std::shared_ptr<Device> MakeDevice(std::string_view config_json, std::vector<gateway::Property> props = {}) {
  return support::MakeDevice(1, config_json, std::move(props));
}

gateway::Write WriteOf(std::string name, double v) {
  gateway::Write w;
  w.mutable_id()->set_thingid(1);
  w.mutable_id()->set_name(std::move(name));
  w.mutable_value()->set_number_value(v);
  return w;
}

TEST(Generic, Constructors) {
  api::ID id;
  id.set_thingid(42);
  auto async = NewAsyncGeneric(id);
  EXPECT_EQ(async->ThingId(), 42u);
  EXPECT_EQ(async->Mode(), gateway::ComState::READY);
  EXPECT_EQ(async->ConfigurationValue().error(), constants::ErrConfigNotFound);
  EXPECT_FALSE(async->CloneConfiguration());

  auto model = GenericModel();
  // The model is told apart from a real device by thing id 0 and mode ERROR, while a device from
  // NewAsyncGeneric is READY at once, even before it has a configuration.
  EXPECT_EQ(model->ThingId(), 0u);
  EXPECT_EQ(model->Mode(), gateway::ComState::ERROR);
}

// The first call takes the flag and gets true; later calls get false until ResetDoOnce arms it
// again for exactly one more true.
TEST(Generic, OnceFlag) {
  auto dev = MakeDevice("");
  EXPECT_TRUE(dev->EnableStatusUpdate());
  EXPECT_FALSE(dev->EnableStatusUpdate());
  EXPECT_FALSE(dev->EnableStatusUpdate());
  dev->ResetDoOnce();
  EXPECT_TRUE(dev->EnableStatusUpdate());
  EXPECT_FALSE(dev->EnableStatusUpdate());
}

TEST(Generic, OnceFlagFiresOnceAcrossThreads) {
  auto dev = MakeDevice("");
  std::atomic<int> fired{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // 800 calls in all, and the sum counts those that got true. If testing and setting the flag
      // were two separate steps, two threads could both see it free and the sum would exceed 1.
      for (int i = 0; i < 100; ++i) fired += dev->EnableStatusUpdate() ? 1 : 0;
    });
  }
  // Destroying a jthread joins it, so the counter is final before it is read.
  threads.clear();
  EXPECT_EQ(fired.load(), 1);
}

TEST(Generic, ConfigurationLookups) {
  // An empty error in a case means that the lookup must succeed, with "dev-1" or "json". The two
  // lookups fail independently: "dev-1/x" spoils the identifier but leaves the format readable.
  struct Case {
    const char* config;  // "" = no configuration; "-" = a configuration without value
    utils::Error id_err;
    utils::Error format_err;
  };
  const std::vector<Case> cases = {
      {R"({"identifier":"dev-1","format":"json"})", {}, {}},
      {R"({"identifier":"","format":""})", constants::ErrIdNotFound, ErrFormatNotFound},
      {R"({"identifier":7,"format":true})", constants::ErrIdNotFound, ErrFormatNotFound},
      // Not one topic level: no identifier the device can be addressed by.
      {R"({"identifier":"dev-1/x","format":"json"})", constants::ErrIdNotFound, {}},
      {R"({"identifier":"+","format":"json"})", constants::ErrIdNotFound, {}},
      {R"({"other":"x"})", constants::ErrIdNotFound, ErrFormatNotFound},
      {"{}", constants::ErrConfigEmpty, constants::ErrConfigEmpty},
      {"-", constants::ErrConfigEmpty, constants::ErrConfigEmpty},
      {"", constants::ErrConfigNotFound, constants::ErrConfigNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto dev = MakeDevice("");
    // Three starting states: "-" saves a configuration whose value is unset, "" saves nothing at
    // all, and other texts are parsed and saved. The save counts as a change even for the bare
    // configuration, because nothing was stored before.
    if (std::string_view(c.config) == "-") {
      gateway::Config bare;
      EXPECT_TRUE(dev->SaveConfiguration(bare));
    } else if (*c.config) {
      EXPECT_TRUE(dev->SaveConfiguration(ConfigOf(c.config)));
    }
    auto id = dev->MainIdentifier();
    auto format = dev->Format();
    if (c.id_err) {
      EXPECT_EQ(id.error(), c.id_err) << id.error().Message();
    } else {
      EXPECT_EQ(id.value(), "dev-1");
    }
    if (c.format_err) {
      EXPECT_EQ(format.error(), c.format_err) << format.error().Message();
    } else {
      EXPECT_EQ(format.value(), "json");
    }
  }
}

TEST(Generic, ChangeDetection) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})",
                        {PropertyOf(1, "temperature", kinds::DataType::kFloat64, "20")});

  // The same fields in another order are no change.
  EXPECT_FALSE(dev->SaveConfiguration(ConfigOf(R"({"format":"json","identifier":"dev-1"})")));
  // The 99 is the id given to this configuration. As only the value is compared, nothing is saved
  // and the id stays 1, as the next check shows.
  EXPECT_FALSE(dev->SaveConfiguration(ConfigOf(R"({"identifier":"dev-1","format":"json"})", 99)))
      << "the configuration's id is not compared";
  EXPECT_EQ(dev->CloneConfiguration()->id().thingid(), 1u) << "the stored configuration stays";
  EXPECT_TRUE(dev->SaveConfiguration(ConfigOf(R"({"identifier":"dev-1","format":"proto"})")));
  EXPECT_EQ(dev->Format().value(), "proto");

  EXPECT_FALSE(dev->SaveProperty(PropertyOf(1, "temperature", kinds::DataType::kFloat64, "20")));
  EXPECT_TRUE(dev->SaveProperty(PropertyOf(1, "temperature", kinds::DataType::kFloat64, "21")));
  EXPECT_EQ(dev->FindProperty("temperature")->value().number_value(), 21);
  // The value 21 is already stored, so only the type differs here.
  EXPECT_TRUE(dev->SaveProperty(PropertyOf(1, "temperature", kinds::DataType::kInt32, "21")))
      << "every field counts, the type too";

  Struct attrs = JsonOf(R"({"unit":"C"})");
  // The device starts without attributes, so the first update is a change; repeating it with an
  // equal, separately built message is not.
  EXPECT_TRUE(dev->UpdateAttributes(attrs));
  EXPECT_FALSE(dev->UpdateAttributes(JsonOf(R"({"unit":"C"})")));
  EXPECT_TRUE(dev->UpdateAttributes(JsonOf(R"({"unit":"F"})")));
}

// A property is kept in a smaller form than the message: every field must still read back, and
// saving the same message again must still be no change.
TEST(Generic, PropertyKeepsEveryField) {
  // Each case starts from the same full property and alters one aspect, so a failure points to the
  // field that was lost.
  auto with = [](auto set) {
    gateway::Property p = PropertyOf(1, "p", kinds::DataType::kFloat64, "3");
    set(p);
    return p;
  };
  // Presence matters as well as content. Calling mutable_attributes() alone makes an empty but
  // present message, which must not read back as absent; likewise a value without a kind differs
  // from no value. The property with thing id 7 must keep that id although its device is thing 1.
  struct Case {
    const char* name;
    gateway::Property property;
  } cases[] = {
      {"plain", with([](gateway::Property&) {})},
      {"attributes", with([](gateway::Property& p) { *p.mutable_attributes() = JsonOf(R"({"unit":"C"})"); })},
      {"empty attributes", with([](gateway::Property& p) { p.mutable_attributes(); })},
      {"limits", with([](gateway::Property& p) {
         p.mutable_maximum()->set_number_value(100);
         p.mutable_minimum()->set_number_value(-5);
       })},
      {"no value", with([](gateway::Property& p) { p.clear_value(); })},
      {"value of no kind", with([](gateway::Property& p) { p.mutable_value()->Clear(); })},
      {"another thing", with([](gateway::Property& p) { p.mutable_id()->set_thingid(7); })},
      {"long name", with([](gateway::Property& p) { p.mutable_id()->set_name(std::string(100, 'p')); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})", {});
    const std::string& name = c.property.id().name();
    EXPECT_TRUE(dev->SaveProperty(c.property));
    EXPECT_FALSE(dev->SaveProperty(c.property));
    auto clone = dev->FindProperty(name);
    ASSERT_TRUE(clone);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*clone, c.property)) << clone->ShortDebugString();
    EXPECT_EQ(dev->PropertyType(name), kinds::DataType(kinds::DataType::kFloat64));

    google::protobuf::Value v;
    v.set_string_value("new");
    EXPECT_FALSE(dev->UpdatePropertyValue(name, v));
    // Only the value may differ from the saved message. This also covers the cases that began
    // without a value: the update has to add one and leave the other fields alone.
    gateway::Property expected = c.property;
    *expected.mutable_value() = v;
    auto found = dev->FindProperty(name);
    ASSERT_TRUE(found);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*found, expected)) << found->ShortDebugString();
  }
}

TEST(Generic, PropertyOperations) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})",
                        {PropertyOf(1, "b", kinds::DataType::kString, R"("x")"),
                         PropertyOf(1, "a", kinds::DataType::kFloat64, "1")});
  EXPECT_TRUE(dev->ContainsProperty("a"));
  EXPECT_EQ(dev->PropertyType("b"), kinds::DataType(kinds::DataType::kString));
  EXPECT_FALSE(dev->PropertyType("c"));

  google::protobuf::Value v;
  v.set_number_value(5);
  EXPECT_FALSE(dev->UpdatePropertyValue("a", v));
  EXPECT_EQ(dev->FindProperty("a")->value().number_value(), 5);

  // Updating an unknown property fails and does not create it: the lookup that follows still finds
  // nothing.
  EXPECT_EQ(dev->UpdatePropertyValue("humidity", v), constants::ErrPropDoesNotExist);
  EXPECT_EQ(dev->FindProperty("humidity").error(), constants::ErrPropDoesNotExist);

  EXPECT_FALSE(dev->DeleteProperty("a"));
  EXPECT_FALSE(dev->ContainsProperty("a"));
  // A second delete is reported as an error, so deleting is not idempotent for the caller; the
  // neighbour "b" is untouched by either call.
  EXPECT_EQ(dev->DeleteProperty("a"), constants::ErrPropDoesNotExist);
  EXPECT_TRUE(dev->ContainsProperty("b"));
}

TEST(Generic, CopiesAreIndependent) {
  auto dev = MakeDevice(R"({"identifier":"dev-1","format":"json"})", {PropertyOf(1, "t", 12, "1")});

  // Every getter's result is altered in turn, by changing, adding or erasing fields. The fresh
  // reads at the end would show the edits if a getter handed out the stored data itself.
  auto prop = dev->FindProperty("t");
  ASSERT_TRUE(prop);
  prop->mutable_value()->set_number_value(99);
  prop->mutable_id()->set_name("changed");
  (*prop->mutable_attributes()->mutable_fields())["unit"].set_string_value("C");
  auto found = dev->FindProperty("t");
  ASSERT_TRUE(found);
  found->mutable_value()->set_number_value(98);

  auto config = dev->CloneConfiguration();
  ASSERT_TRUE(config);
  (*config->mutable_value()->mutable_fields())["format"].set_string_value("proto");
  config->mutable_id()->set_thingid(7);
  auto value = dev->ConfigurationValue();
  ASSERT_TRUE(value);
  value->mutable_fields()->erase("identifier");

  EXPECT_EQ(dev->FindProperty("t")->value().number_value(), 1);
  // The unit was added to the copy only; the stored property never had attributes.
  EXPECT_FALSE(dev->FindProperty("t")->has_attributes());
  EXPECT_EQ(dev->Format().value(), "json");
  EXPECT_EQ(dev->MainIdentifier().value(), "dev-1");
  EXPECT_EQ(dev->CloneConfiguration()->id().thingid(), 1u);
}

TEST(Generic, MarshalWrite) {
  auto json = MakeDevice(R"({"identifier":"d","format":"json"})", {PropertyOf(1, "temperature", 12, "0")});
  auto out = json->MarshalWrite(WriteOf("temperature", 21.5));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->payload, R"({"temperature":21.5})");
  // The 20 bytes are 13 for the quoted name, 4 for 21.5 and 3 for the braces and the colon, which
  // leaves no room for spaces or a trailing newline.
  EXPECT_EQ(out->payload.size(), 20u);
  EXPECT_EQ(out->identifier, "d");
  EXPECT_EQ(json->MarshalWrite(WriteOf("humidity", 1)).error(), constants::ErrPropDoesNotExist);

  auto proto = MakeDevice(R"({"identifier":"d","format":"proto"})", {PropertyOf(1, "temperature", 12, "0")});
  out = proto->MarshalWrite(WriteOf("temperature", 21.5));
  ASSERT_TRUE(out);
  // The proto payload is a serialized Struct with the property as its single field, so it is
  // compared after parsing instead of byte by byte.
  Struct back;
  ASSERT_TRUE(back.ParseFromString(out->payload));
  EXPECT_EQ(ProtoJson(back), R"({"temperature":21.5})");

  // An unknown format succeeds with an empty payload, so a caller can't rely on the error alone to
  // know that there is something to send. A missing format, in contrast, is an error.
  auto xml = MakeDevice(R"({"identifier":"d","format":"xml"})", {PropertyOf(1, "temperature", 12, "0")});
  out = xml->MarshalWrite(WriteOf("temperature", 21.5));
  ASSERT_TRUE(out) << "an unknown format is no error";
  EXPECT_TRUE(out->payload.empty());

  auto no_format = MakeDevice(R"({"identifier":"d"})", {PropertyOf(1, "temperature", 12, "0")});
  EXPECT_EQ(no_format->MarshalWrite(WriteOf("temperature", 1)).error(), ErrFormatNotFound);

  // WriteOf sets the number 0, which would be a real value; clearing the field is what makes it
  // unset.
  gateway::Write unset = WriteOf("temperature", 0);
  unset.clear_value();
  EXPECT_EQ(json->MarshalWrite(unset).error().Message(), "nil Value");

  // The identifier is checked last: the property, the format and the value come first.
  auto no_id = MakeDevice(R"({"format":"json"})", {PropertyOf(1, "temperature", 12, "0")});
  EXPECT_EQ(no_id->MarshalWrite(WriteOf("temperature", 1)).error(), constants::ErrIdNotFound);
  EXPECT_EQ(no_id->MarshalWrite(WriteOf("humidity", 1)).error(), constants::ErrPropDoesNotExist);
  EXPECT_EQ(no_id->MarshalWrite(unset).error().Message(), "nil Value");
}

TEST(Generic, MarshalConfiguration) {
  auto json = MakeDevice(R"({"identifier":"d<1>","format":"json","n":[1,2]})");
  // Keys come out sorted, so "format" precedes "identifier" whatever the input order, and angle
  // brackets are escaped inside the JSON. The identifier beside the payload stays unescaped, as
  // the next check shows.
  EXPECT_EQ(json->MarshalConfiguration()->payload, R"({"format":"json","identifier":"d\u003c1\u003e","n":[1,2]})");
  EXPECT_EQ(json->MarshalConfiguration()->identifier, "d<1>");

  auto proto = MakeDevice(R"({"identifier":"d","format":"proto"})");
  Struct back;
  ASSERT_TRUE(back.ParseFromString(proto->MarshalConfiguration().value().payload));
  EXPECT_EQ(ProtoJson(back), R"({"format":"proto","identifier":"d"})");

  EXPECT_TRUE(MakeDevice(R"({"identifier":"d","format":"xml"})")->MarshalConfiguration().value().payload.empty());
  EXPECT_EQ(MakeDevice("")->MarshalConfiguration().error(), constants::ErrConfigNotFound);
  // With both fields missing from a non-empty configuration the format would not be told from the
  // identifier, so each case drops just one. A configuration that is absent or empty is reported
  // as such instead.
  EXPECT_EQ(MakeDevice(R"({"identifier":"d"})")->MarshalConfiguration().error(), ErrFormatNotFound);
  EXPECT_EQ(MakeDevice(R"({"format":"json"})")->MarshalConfiguration().error(), constants::ErrIdNotFound);
  EXPECT_EQ(MakeDevice("{}")->MarshalConfiguration().error(), constants::ErrConfigEmpty);
}

// Without attrs the attributes field stays unset, not present and empty.
gateway::AgentCommand ThingCmd(uint64_t id, std::string_view attrs = "") {
  gateway::AgentCommand c;
  c.mutable_thing()->mutable_id()->set_thingid(id);
  if (!attrs.empty()) *c.mutable_thing()->mutable_attributes() = JsonOf(attrs);
  return c;
}
// The property carries the id of the thing it belongs to, so tests pass the id of the ThingCmd
// before it.
gateway::AgentCommand PropertyCmd(uint64_t id, std::string name) {
  gateway::AgentCommand c;
  *c.mutable_property() = PropertyOf(id, std::move(name), 12, "0");
  return c;
}
gateway::AgentCommand ConfigCmd(std::string_view json) {
  gateway::AgentCommand c;
  *c.mutable_config() = ConfigOf(json);
  return c;
}

TEST(NewSyncGeneric, Responses) {
  const auto config = ConfigCmd(R"({"identifier":"dev-1","format":"json"})");
  gateway::AgentCommand other;
  other.mutable_write()->mutable_id()->set_name("ignored");
  // Device and error are not exclusive: device tells whether one is returned at all, and it can
  // come back together with an error when the thing was read but its configuration is unusable.
  struct Case {
    std::string name;
    std::vector<gateway::AgentCommand> response;
    bool device;
    utils::Error err;
  };
  // Commands are taken in order. A configuration or property ahead of the thing fails at once,
  // even though the thing follows. With a thing but no configuration the error is ErrIdNotFound,
  // not the ErrConfigNotFound that the device's own lookup gives. A list without any thing and an
  // empty list have different errors.
  const std::vector<Case> cases = {
      {"complete", {ThingCmd(5), PropertyCmd(5, "a"), PropertyCmd(5, "b"), config}, true, {}},
      {"empty commands and other kinds skipped", {gateway::AgentCommand(), ThingCmd(5), other, config}, true, {}},
      {"config before thing", {config, ThingCmd(5)}, false, constants::ErrDeviceNotCreated},
      {"property before thing", {PropertyCmd(5, "a"), ThingCmd(5), config}, false, constants::ErrDeviceNotCreated},
      {"no configuration", {ThingCmd(5), PropertyCmd(5, "a")}, true, constants::ErrIdNotFound},
      {"no format", {ThingCmd(5), ConfigCmd(R"({"identifier":"dev-1"})")}, true, ErrFormatNotFound},
      {"identifier not a text", {ThingCmd(5), ConfigCmd(R"({"identifier":7,"format":"json"})")}, true,
       ErrNoIdentifier},
      {"no thing", {gateway::AgentCommand(), other}, false, constants::ErrDeviceNotCreated},
      {"empty", {}, false, ErrEmptySyncResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NewSyncGeneric(c.response);
    EXPECT_EQ(got.error, c.err) << got.error.Message();
    ASSERT_EQ(got.device != nullptr, c.device);
    if (got.device) {
      EXPECT_EQ(got.device->ThingId(), 5u);
      // A device built from the gateway's answer starts in INITIALIZE, not READY like one from
      // NewAsyncGeneric, and this holds for the cases with an error too.
      EXPECT_EQ(got.device->Mode(), gateway::ComState::INITIALIZE);
    }
  }
}

// The gateway's answer names the identifier too: it is held to the rule of a device's own.
TEST(NewSyncGeneric, RefusesAnIdentifierThatIsNotOneTopicLevel) {
  auto got = NewSyncGeneric({ThingCmd(5), ConfigCmd(R"({"identifier":"dev-1/x","format":"json"})")});
  ASSERT_TRUE(got.device);
  EXPECT_TRUE(utils::Is(got.error, ErrIllegalIdentifier)) << got.error.Message();
  // The device is still returned, but its identifier can't be read from it, so a caller that
  // overlooked the error would not get "dev-1/x" as an address.
  EXPECT_EQ(got.device->MainIdentifier().error(), constants::ErrIdNotFound);
}

TEST(NewSyncGeneric, BuildsFromTheLastThing) {
  // Thing 6 replaces thing 5 together with its property "old". The last configuration wins as
  // well: "x" gives way to "dev-1".
  auto got = NewSyncGeneric({ThingCmd(5), PropertyCmd(5, "old"), ThingCmd(6, R"({"k":1})"), PropertyCmd(6, "a"),
                             PropertyCmd(6, "b"), ConfigCmd(R"({"identifier":"x","format":"proto"})"),
                             ConfigCmd(R"({"identifier":"dev-1","format":"json"})")});
  ASSERT_FALSE(got.error) << got.error.Message();
  auto& dev = *got.device;
  EXPECT_EQ(dev.ThingId(), 6u);
  EXPECT_FALSE(dev.ContainsProperty("old"));
  EXPECT_TRUE(dev.ContainsProperty("a"));
  EXPECT_TRUE(dev.ContainsProperty("b"));
  EXPECT_EQ(dev.MainIdentifier().value(), "dev-1");
  // Saving equal attributes reports no change, which proves that those of thing 6 are already
  // stored.
  EXPECT_FALSE(dev.UpdateAttributes(JsonOf(R"({"k":1})"))) << "attributes come from the thing";
}

TEST(Generic, ConcurrentUse) {
  // Readers, writers and change detection at once; ThreadSanitizer checks the locking.
  auto dev = MakeDevice(R"({"identifier":"d","format":"json"})", {PropertyOf(1, "t", 12, "0")});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each turn switches the format between json and proto, so Format and MarshalWrite can meet
      // a configuration that is just being replaced. Both versions are complete, and the results
      // are ignored since either may be seen.
      for (int i = 0; i < 500; ++i) {
        google::protobuf::Value v;
        v.set_number_value(i);
        (void)dev->UpdatePropertyValue("t", v);
        (void)dev->FindProperty("t");
        (void)dev->SaveConfiguration(ConfigOf(i % 2 ? R"({"identifier":"d","format":"json"})"
                                                    : R"({"identifier":"d","format":"proto"})"));
        (void)dev->Format();
        (void)dev->MarshalWrite(WriteOf("t", t));
        // Each thread adds a name of its own, p0 to p3, so the set of properties grows while other
        // threads read and update "t".
        dev->SaveProperty(PropertyOf(1, "p" + std::to_string(t), 12, "1"));
      }
    });
  }
  // Joins the threads, so the last checks see every save; a missing name would mean that
  // concurrent inserts lost one.
  threads.clear();
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(dev->ContainsProperty("p" + std::to_string(t)));
}

}  // namespace
}  // namespace device
