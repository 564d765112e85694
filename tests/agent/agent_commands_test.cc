// Gateway commands that reach devices, end to end: the gateway announces its things and their
// configurations while INITIALIZE, then READY; commands then address them by thing id, devices
// by identifier on the broker.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <map>
#include <string>

#include "framework/kinds/type.h"
#include "tests/support/broker/probe.h"
#include "tests/support/harness/harness.h"

namespace support {
namespace {

using gateway::CommandRequest;
using gateway::ComState;

// StructOf parses the JSON text, so it must be valid JSON that holds an object;
// ConfigWithIdentifier fills the Struct directly instead, for identifiers that are awkward to
// write inside JSON.
gateway::AgentCommand Config(uint64_t id, std::string_view json) { return gatewaysim::ConfigCommand(id, StructOf(json)); }

// Things 100 (dev-a) and 101 (dev-b) with configurations, 102 without one.
HarnessOptions ThreeThings() {
  HarnessOptions s;
  // Each thing comes before its configuration, since a configuration for an id the agent does not
  // hold is refused. READY has to stay last: AnActionHeldWhileInitializingRunsOnceConnected
  // inserts its command just before the final element. No property is announced here, so a test
  // that writes one must create it first.
  s.greeting = {gatewaysim::ComStateCommand(ComState::INITIALIZE),
                gatewaysim::ThingCommand(100),
                Config(100, R"({"identifier":"dev-a","format":"json"})"),
                gatewaysim::ThingCommand(101),
                Config(101, R"({"identifier":"dev-b","format":"json"})"),
                gatewaysim::ThingCommand(102),
                gatewaysim::ComStateCommand(ComState::READY)};
  return s;
}

// Checks what the greeting alone leaves behind: three offline things, two of them reachable by
// identifier, every acknowledgement a success and no request sent back to the gateway.
TEST(AgentCommands, ThingsAnnouncedByTheGatewayAreCachedOffline) {
  AGENT_HARNESS(h, ThreeThings());
  for (uint64_t id : {100, 101, 102}) EXPECT_TRUE(h.WaitState(id, "offline")) << id;
  EXPECT_EQ(h.ThingOf("dev-a"), 100u);
  EXPECT_EQ(h.ThingOf("dev-b"), 101u);
  auto r = h.Records();
  for (const auto& a : r.acks) EXPECT_EQ(a.ack.status(), api::SUCCESS) << a.ack.msg();
  EXPECT_TRUE(r.sync_requests.empty());

  // Fields that name a thing's whole ID carry its text form, not only the number.
  ASSERT_EQ(h.Command(gatewaysim::PropertyCommand(100, "speed")).status(), api::SUCCESS);
  struct Logged {
    const char* message;
    const char* field;
    const char* want;
  };
  // Only the first line logged under each message is compared. Thing 100 is announced first in the
  // greeting, so the creation and device lines of 101 and 102 come after the one examined.
  for (const auto& l : {Logged{"Handle thing creation", "thing-id", "thingId: 100"},
                        Logged{"New device", "info", "thingId: 100"},
                        Logged{"Handling property", "thing-id", R"(thingId: 100 name: "speed")"}}) {
    SCOPED_TRACE(l.message);
    auto lines = h.Logs().With(l.message);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].Field(l.field), l.want);
  }
}

// A fleet announced while initialising: every thing, configuration and property command is
// acknowledged, in command order, with its own result (an empty configuration among them is
// refused with its text), and READY comes after them all.
TEST(AgentCommands, AFleetAnnouncedWhileInitializingIsAcknowledgedInOrder) {
#ifdef MQTT_AGENT_SANITIZED
  // Instrumented gRPC is much slower; order and texts show as well with fewer.
  constexpr uint64_t kThings = 100;
#else
  constexpr uint64_t kThings = 1000;
#endif
  HarnessOptions s;
  s.greeting = {gatewaysim::ComStateCommand(ComState::INITIALIZE)};
  // The expected results are built in step with the greeting, one entry per command. This first
  // entry answers INITIALIZE, so any command added to the greeting needs its entry at the same
  // position.
  std::vector<std::pair<api::ResponseStatus, std::string>> want = {{api::SUCCESS, ""}};
  for (uint64_t i = 1; i <= kThings; ++i) {
    const uint64_t id = 1000 + i;
    s.greeting.push_back(gatewaysim::ThingCommand(id));
    // The raw string is split around the number: for i = 7 the text is
    // {"identifier":"dev-7","format":"json"} and goes to thing 1007.
    s.greeting.push_back(Config(id, R"({"identifier":"dev-)" + std::to_string(i) + R"(","format":"json"})"));
    s.greeting.push_back(gatewaysim::PropertyCommand(id, "temperature"));
    s.greeting.push_back(gatewaysim::PropertyCommand(id, "humidity"));
    // Four successes, for the thing, its configuration and its two properties, in the order they
    // were pushed above.
    want.insert(want.end(), 4, {api::SUCCESS, ""});
    // With 1000 things this adds 40 refusals, so `want` ends at 1 + 4000 + 40 + 1 = 4042 entries
    // and 4043 acknowledgements are awaited. With 100 things it is 406 and 407.
    if (i % 25 == 0) {
      s.greeting.push_back(gatewaysim::ConfigCommand(id, {}));
      want.emplace_back(api::FAILURE, "empty configuration");
    }
  }
  s.greeting.push_back(gatewaysim::ComStateCommand(ComState::READY));
  want.emplace_back(api::SUCCESS, "");
  AGENT_HARNESS(h, s);
  // The stream's opening ack, then one per command.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return r.acks.size() >= want.size() + 1; }, 60s));
  auto acks = h.Records().acks;
  // The wait accepts more acknowledgements than expected, so the exact count is asserted here. It
  // also keeps the index i + 1 below within bounds.
  ASSERT_EQ(acks.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(acks[i + 1].ack.status(), want[i].first);
    EXPECT_EQ(acks[i + 1].ack.msg(), want[i].second);
  }
  EXPECT_EQ(h.ThingOf("dev-1"), 1001u);
  // The last thing is id 2000 of 1000 (1100 of 100). Its number is a multiple of 25, so an empty
  // configuration followed its valid one; finding it by identifier shows that the refusal left the
  // earlier identifier in place.
  EXPECT_EQ(h.ThingOf("dev-" + std::to_string(kThings)), 1000 + kThings);
}

// Follows a change of identifier on a connected thing from the acknowledgement through the event
// to the cache, and then proves the new topics with real traffic in both directions.
TEST(AgentCommands, AnIdentifierChangeMovesTheDeviceOnTheBroker) {
  AGENT_HARNESS(h, ThreeThings());
  auto ack = h.Command(Config(100, R"({"identifier":"dev-c","format":"json"})"));
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return !Events(r, 100).empty(); }));
  auto events = Events(h.Records(), 100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "changed_identifier");
  EXPECT_EQ(events[0].value.string_value(), "updated identifier: dev-c is used for MQTT communication");
  EXPECT_EQ(h.ThingOf("dev-c"), 100u);
  // ThingOf gives 0 for an identifier that no thing holds, so the old name must have been released
  // and not merely joined by the new one.
  EXPECT_EQ(h.ThingOf("dev-a"), 0u);

  // Both directions use the new identifier.
  h.Publish(h.Topic("dev-c"), R"({"speed":1})");
  // This wait is also a precondition of the write below. The greeting announces no "speed", and a
  // write to an unknown property is refused with "property does not exist"; the device's own data
  // is what makes the property known here.
  ASSERT_FALSE(h.WaitValues(100, "speed").empty());
  EXPECT_EQ(h.Command(gatewaysim::WriteCommand(100, "speed", ValueOf("2"))).status(), api::SUCCESS);
  auto msg = h.Device().WaitForTopic(h.Topic("dev-c") + "/write");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, R"({"speed":2})");
}

// All cases go to thing 100 on one harness, one after the other, so each starts from what the
// earlier ones left. The checks after the loop cover the four commands together.
TEST(AgentCommands, ConfigurationsThatDoNotMoveTheIdentifierWhileReady) {
  AGENT_HARNESS(h, ThreeThings());
  const std::string taken = "identifier cannot be updated: <dev-b> is already used by device id 101";
  struct Case {
    const char* what;
    const char* config;
    api::ResponseStatus status;
    std::string msg;
  };
  // The second row is acknowledged as a success, yet its format is not taken over: the cache is
  // still expected to read "json" at the end. Only the first row tries to move the thing to a name
  // held by another, and it accounts for the single event and the single restoring request.
  const Case cases[] = {
      {"identifier of another thing", R"({"identifier":"dev-b","format":"json"})", api::FAILURE, taken},
      {"same identifier, other format", R"({"identifier":"dev-a","format":"proto"})", api::SUCCESS, ""},
      {"no format", R"({"identifier":"dev-z"})", api::FAILURE, "format not found"},
      {"no identifier", R"({"format":"json"})", api::FAILURE, "identifier/s not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ack = h.Command(Config(100, c.config));
    EXPECT_EQ(ack.status(), c.status);
    EXPECT_EQ(ack.msg(), c.msg);
  }

  // The event and the restoring request travel asynchronously after the acknowledgement.
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) {
    return !Events(r, 100).empty() && !SyncRequests(r, CommandRequest::UPDATE_THING).empty();
  }));
  auto r = h.Records();
  auto events = Events(r, 100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "changed_identifier");
  EXPECT_EQ(events[0].value.string_value(), taken);
  // The gateway is told to take the identifier back.
  auto restore = SyncRequests(r, CommandRequest::UPDATE_THING);
  ASSERT_EQ(restore.size(), 1u);
  EXPECT_EQ(restore[0].request.id().thingid(), 100u);
  EXPECT_TRUE(Same(restore[0].payload, R"({"configuration":{"identifier":"dev-a"}})"));
  // Nothing was stored.
  EXPECT_EQ(h.ThingOf("dev-a"), 100u);
  EXPECT_EQ(h.ThingOf("dev-b"), 101u);
  auto dev = h.Agent().CurrentCache()->Get(100);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ((*dev)->Format().value_or(""), "json");
  // A refused change on a thing that already has an identifier is told through an event and a
  // request, not through the error state. A thing without one is treated the other way round, as
  // the next test shows.
  EXPECT_EQ(CountStates(r, 100, "error"), 0u);
}

// Thing 102 has no identifier to fall back on, so the refusal shows as an error state with the
// acknowledgement's text as its reason, and no identifier event is sent. The text also differs
// from the one for a change: "identifier <dev-a> is already used" without "cannot be updated".
TEST(AgentCommands, AnIdentifierTakenAtFirstConfigurationPutsTheThingInError) {
  AGENT_HARNESS(h, ThreeThings());
  const std::string taken = "identifier <dev-a> is already used by device id 100";
  auto ack = h.Command(Config(102, R"({"identifier":"dev-a","format":"json"})"));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), taken);
  ASSERT_TRUE(h.WaitState(102, "error"));
  EXPECT_EQ(States(h.Records(), 102).back().reason, taken);
  EXPECT_EQ(h.ThingOf("dev-a"), 100u);
  EXPECT_TRUE(Events(h.Records(), 102).empty());
  // The identifier is not the thing's: its writes and actions never reach the device holding it.
  ASSERT_EQ(h.Command(gatewaysim::PropertyCommand(102, "speed")).status(), api::SUCCESS);
  // The property was created just above so that the write gets past the property check and fails
  // on the identifier. The text is no longer the "configuration not found" that a thing never
  // configured gets.
  ack = h.Command(gatewaysim::WriteCommand(102, "speed", ValueOf("5")));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "identifier/s not found");
  ack = h.Command(gatewaysim::ActionCommand(102, "manual_configuration", "a-taken", ValueOf("1")));
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "identifier/s not found");
}

// Identifiers a platform user may type into a thing's configuration that are not one topic
// level: each would put the agent's publishes under another device's topics, or onto a topic
// the broker refuses.
struct BadIdentifier {
  const char* what;
  std::string identifier;
  std::string error;  // the acknowledgement's text
};
std::vector<BadIdentifier> BadIdentifiers() {
  const std::string illegal = "identifier must be a single topic level (no /, +, # or NUL): ";
  // The raw strings put the quotes into the expected text. The NUL row passes its length, 7 for d,
  // e, v, -, 7, NUL and x, because a string built from the bare literal would stop at the NUL and
  // become the valid "dev-7". Its expected text holds the escape \x00 as four visible characters.
  // The empty row is refused with a text of its own.
  return {
      {"under the device dev-7", "dev-7/x", illegal + R"("dev-7/x")"},
      {"multi-level wildcard", "#", illegal + R"("#")"},
      {"single-level wildcard", "+", illegal + R"("+")"},
      {"empty", "", "identifier not found"},
      {"leading separator", "/lead", illegal + R"("/lead")"},
      {"trailing separator", "trail/", illegal + R"("trail/")"},
      {"NUL inside", std::string("dev-7\0x", 7), illegal + R"("dev-7\x00x")"},
  };
}

// Sets the fields directly, so that a NUL or a slash reaches the agent exactly as given, with no
// JSON escaping in between.
gateway::AgentCommand ConfigWithIdentifier(uint64_t id, const std::string& identifier) {
  google::protobuf::Struct value;
  (*value.mutable_fields())["identifier"].set_string_value(identifier);
  (*value.mutable_fields())["format"].set_string_value("json");
  return gatewaysim::ConfigCommand(id, value);
}

// Things 7 (dev-7) and 100 (dev-a) with configurations, 102 without one; each has "speed".
HarnessOptions BesideDev7() {
  // The greeting stops short of READY on purpose: callers append it themselves and can put further
  // commands before it, which then run while INITIALIZE.
  HarnessOptions s;
  s.greeting = {gatewaysim::ComStateCommand(ComState::INITIALIZE),
                gatewaysim::ThingCommand(7),
                Config(7, R"({"identifier":"dev-7","format":"json"})"),
                gatewaysim::ThingCommand(100),
                Config(100, R"({"identifier":"dev-a","format":"json"})"),
                gatewaysim::ThingCommand(102)};
  // Every thing gets the property, 102 included, so that a refused write in these tests is due to
  // the identifier and not to a missing property.
  for (uint64_t id : {7, 100, 102}) s.greeting.push_back(gatewaysim::PropertyCommand(id, "speed"));
  return s;
}

// What the whole broker carried: every topic must be one of `allowed`. A message on the last
// of them is waited for first, published after the others, so those are in by then.
void ExpectOnlyTopics(Probe& everything, const std::vector<std::string>& allowed) {
  // `allowed` must not be empty, since back() is read at once, and its order matters: the last
  // entry has to be the topic published after the others. A stray message is reported without
  // ending the test, so one run names all the topics that do not belong.
  EXPECT_TRUE(everything.WaitForTopic(allowed.back(), 15s).has_value()) << allowed.back();
  for (const auto& m : everything.Messages()) {
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), m.topic), allowed.end()) << "published on " << m.topic;
  }
}

// Call this before the commands under test, because the broker passes a new subscriber only what
// is published afterwards, apart from retained messages. ASSERT macros cannot be used in a
// function that returns a value, so a failed connection is recorded here and null returned, which
// the caller has to assert on.
std::unique_ptr<Probe> WatchEverything(Harness& h) {
  auto probe = Probe::Connect(h.Broker().Port());
  // The text after << is evaluated only when the expectation fails, so error() is not asked of a
  // probe that connected.
  EXPECT_TRUE(probe) << probe.error().Message();
  if (!probe) return nullptr;
  // Subscribe returns an error that tests true when set, so false means the subscription was made.
  EXPECT_FALSE((*probe)->Subscribe("#", 1));
  return std::move(*probe);
}

// Sends every bad identifier to a thing that has none yet, then a valid one to show that the
// refusals did not spoil it. The single allowed topic belongs to that last write, so whatever an
// earlier command had published would stand out.
TEST(AgentCommands, ANewThingGivenAnIdentifierThatIsNotOneTopicLevelStaysWithoutOne) {
  HarnessOptions s = BesideDev7();
  s.greeting.push_back(gatewaysim::ComStateCommand(ComState::READY));
  AGENT_HARNESS(h, s);
  auto everything = WatchEverything(h);
  ASSERT_TRUE(everything);
  const auto bad = BadIdentifiers();
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto ack = h.Command(ConfigWithIdentifier(102, c.identifier));
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), c.error);
    EXPECT_EQ(h.ThingOf(c.identifier), 0u);
    // Nothing addresses the device: its writes and actions fail before a publish.
    ack = h.Command(gatewaysim::WriteCommand(102, "speed", ValueOf("5")));
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), "identifier/s not found");
    ack = h.Command(gatewaysim::ActionCommand(102, "manual_configuration", std::string("a-") + c.what, ValueOf("1")));
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), "identifier/s not found");
  }
  // The rows built on "dev-7" must not have taken the name away from the thing that holds it.
  EXPECT_EQ(h.ThingOf("dev-7"), 7u);

  // A valid identifier still makes the device addressable.
  auto ack = h.Command(ConfigWithIdentifier(102, "dev-c"));
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  EXPECT_EQ(h.ThingOf("dev-c"), 102u);
  EXPECT_EQ(h.Command(gatewaysim::WriteCommand(102, "speed", ValueOf("6"))).status(), api::SUCCESS);
  ExpectOnlyTopics(*everything, {"/device/dev-c/write"});

  // Each refusal puts the thing in error; there is no identifier to give back to the gateway.
  // The reports are sent concurrently: their order at the gateway is not the commands'.
  ASSERT_TRUE(h.WaitState(102, "error", bad.size()));
  // Sorting both lists compares them whatever the order of arrival while still counting repeats,
  // so a missing or doubled report fails.
  std::vector<std::string> reasons, want;
  for (const auto& st : States(h.Records(), 102))
    if (st.status == "error") reasons.push_back(st.reason);
  for (const auto& c : bad) want.push_back(c.error);
  std::sort(reasons.begin(), reasons.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(reasons, want);
  // The event travels asynchronously after the acknowledgement.
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return !Events(r, 102).empty(); }));
  auto r = h.Records();
  EXPECT_TRUE(SyncRequests(r, CommandRequest::UPDATE_THING).empty());
  auto events = Events(r, 102);
  // The one event belongs to the valid identifier; the seven refusals before it appear as error
  // states alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].value.string_value(), "updated identifier: dev-c is used for MQTT communication");
}

TEST(AgentCommands, AKnownThingGivenAnIdentifierThatIsNotOneTopicLevelKeepsItsOwn) {
  auto bad = BadIdentifiers();
  // The empty identifier in this row is only a filler: the loop replaces the field with a number
  // before sending, which must be refused with the same text as an empty one.
  bad.push_back({"not a text", "", "identifier not found"});
  HarnessOptions s = BesideDev7();
  // While INITIALIZE too, when the thing has its identifier already.
  s.greeting.push_back(ConfigWithIdentifier(100, "dev-a/x"));
  s.greeting.push_back(gatewaysim::ComStateCommand(ComState::READY));
  AGENT_HARNESS(h, s);
  auto everything = WatchEverything(h);
  ASSERT_TRUE(everything);
  // Starts with the refusal expected from the greeting, and the loop adds one text per case. That
  // makes 1 + 7 + 1 = 9, the number of events and of restoring requests awaited at the end.
  std::vector<std::string> errors = {R"(identifier must be a single topic level (no /, +, # or NUL): "dev-a/x")"};
  size_t failed_in_greeting = 0;
  // Adds 1 for each acknowledgement that both failed and carries this text, as && binds tighter
  // than +=. It relies on errors[0] still being the greeting's text, so it must run before the
  // list is sorted.
  for (const auto& a : h.Records().acks) failed_in_greeting += a.ack.status() == api::FAILURE && a.ack.msg() == errors[0];
  EXPECT_EQ(failed_in_greeting, 1u);

  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    auto config = ConfigWithIdentifier(100, c.identifier);
    // Comparing through a string_view compares the characters; two plain char pointers would
    // compare addresses.
    if (std::string_view(c.what) == "not a text") {
      (*config.mutable_config()->mutable_value()->mutable_fields())["identifier"].set_number_value(7);
    }
    auto ack = h.Command(config);
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), c.error);
    errors.push_back(c.error);
    // The device is still addressed by its own identifier, in both directions.
    EXPECT_EQ(h.ThingOf("dev-a"), 100u);
    ack = h.Command(gatewaysim::WriteCommand(100, "speed", ValueOf("5")));
    EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
    ack = h.Command(gatewaysim::ActionCommand(100, "manual_configuration", std::string("a-") + c.what, ValueOf("1")));
    EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  }
  // Each round writes first and runs the action second, so the config topic is listed last, as the
  // helper requires.
  ExpectOnlyTopics(*everything, {"/device/dev-a/write", "/device/dev-a/config"});
  h.Publish(h.Topic("dev-a"), R"({"speed":3})");
  EXPECT_FALSE(h.WaitValues(100, "speed").empty());

  // Each refusal is told as an identifier event, and the gateway is given the identifier back.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    return Events(r, 100).size() >= errors.size() && SyncRequests(r, CommandRequest::UPDATE_THING).size() >= errors.size();
  }));
  auto r = h.Records();
  std::vector<std::string> told;
  for (const auto& e : Events(r, 100)) {
    EXPECT_EQ(e.name, "changed_identifier");
    told.push_back(e.value.string_value());
  }
  // Sent concurrently: in any order.
  std::sort(told.begin(), told.end());
  std::sort(errors.begin(), errors.end());
  // "identifier not found" is expected twice, from the empty and the numeric identifier, and the
  // sorted comparison keeps both.
  EXPECT_EQ(told, errors);
  auto restores = SyncRequests(r, CommandRequest::UPDATE_THING);
  ASSERT_EQ(restores.size(), errors.size());
  for (const auto& restore : restores) {
    EXPECT_EQ(restore.request.id().thingid(), 100u);
    EXPECT_TRUE(Same(restore.payload, R"({"configuration":{"identifier":"dev-a"}})"));
  }
  EXPECT_EQ(CountStates(r, 100, "error"), 0u);
}

TEST(AgentCommands, Actions) {
  AGENT_HARNESS(h, ThreeThings());
  const auto input = ValueOf(R"({"reason":"test"})");
  struct Case {
    uint64_t thing;
    const char* action;
    const char* id;
    api::ResponseStatus ack;
    std::string msg;
    api::ResponseStatus response;  // UNKNOWN: no response expected
    bool withInput = true;
  };
  // The acknowledgement and the action response are separate results. An unsupported action fails
  // its acknowledgement and gets no response, a missing configuration fails both, and connect and
  // disconnect succeed without a response. Three rows are left with one: a3, a5 and a6.
  const Case cases[] = {
      {100, "connect", "a1", api::SUCCESS, "", api::UNKNOWN},
      {100, "disconnect", "a2", api::SUCCESS, "", api::UNKNOWN},
      {100, "manual_configuration", "a3", api::SUCCESS, "", api::SUCCESS},
      {100, "reboot", "a4", api::FAILURE, "action reboot is not supported", api::UNKNOWN},
      {102, "manual_configuration", "a5", api::FAILURE, "configuration not found", api::FAILURE},
      {100, "manual_configuration", "", api::SUCCESS, "", api::UNKNOWN},  // no action id: ignored
      {100, "manual_configuration", "a6", api::SUCCESS, "", api::SUCCESS, false},  // no input: no output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.id);
    auto command = gatewaysim::ActionCommand(c.thing, c.action, c.id, input);
    if (!c.withInput) command.mutable_action()->mutable_request()->clear_input();
    auto ack = h.Command(command);
    EXPECT_EQ(ack.status(), c.ack);
    EXPECT_EQ(ack.msg(), c.msg);
  }

  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return r.action_responses.size() >= 3; }));
  std::map<std::string, gatewaysim::ActionResponseRecord> responses;
  // Filed by action id, so a response sent for the row without an id would appear under the empty
  // key, which the loop below checks is absent.
  for (const auto& r : h.Records().action_responses) responses[r.executed.action_id()] = r;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.id);
    if (c.response == api::UNKNOWN) {
      EXPECT_FALSE(responses.contains(c.id));
      continue;
    }
    ASSERT_TRUE(responses.contains(c.id));
    const auto& got = responses[c.id];
    EXPECT_EQ(got.response.id().thingid(), c.thing);
    EXPECT_EQ(got.response.id().name(), c.action);
    EXPECT_EQ(got.executed.status(), c.response);
    // Decoded from the bytes the gateway received.
    EXPECT_EQ(got.executed.has_output(), c.withInput);
    if (c.withInput) {
      // A successful action returns its input as output; a failed one returns the error text as a
      // JSON string.
      EXPECT_TRUE(Same(got.executed.output(), c.response == api::SUCCESS ? JsonOf(input) : R"("configuration not found")"));
    }
  }
  EXPECT_EQ(responses.size(), 3u);

  // The configuration went to the device; nothing went to the thing without one.
  auto msg = h.Device().WaitForTopic(h.Topic("dev-a") + "/config");
  ASSERT_TRUE(msg.has_value());
  // Compared as plain text, so the key order counts: "format" comes first although the
  // configuration named the identifier first.
  EXPECT_EQ(msg->payload, R"({"format":"json","identifier":"dev-a"})");
  EXPECT_EQ(msg->qos, 1);
  size_t configs = 0;
  // Messages are counted afresh from zero in each round, since the probe hands back all it has
  // received so far. The two expected come from a3 and a6; the action without an id is
  // acknowledged as a success but publishes nothing.
  for (auto until = std::chrono::steady_clock::now() + 10s; configs < 2 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
    configs = 0;
    for (const auto& m : h.Device().Messages()) configs += m.topic.ends_with("/config");
  }
  EXPECT_EQ(configs, 2u) << "one per successful manual_configuration";
}

TEST(AgentCommands, AnActionHeldWhileInitializingRunsOnceConnected) {
  HarnessOptions s = ThreeThings();
  // Inserted before the final READY, so the action reaches the agent after thing 100 is configured
  // but while it is still initialising.
  s.greeting.insert(s.greeting.end() - 1,
                    gatewaysim::ActionCommand(100, "manual_configuration", "early", ValueOf(R"("go")")));
  AGENT_HARNESS(h, s);
  auto msg = h.Device().WaitForTopic(h.Topic("dev-a") + "/config");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, R"({"format":"json","identifier":"dev-a"})");
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return !r.action_responses.empty(); }));
  auto response = h.Records().action_responses.at(0);
  EXPECT_EQ(response.executed.action_id(), "early");
  EXPECT_EQ(response.executed.status(), api::SUCCESS);
  EXPECT_TRUE(Same(response.executed.output(), R"("go")"));
}

TEST(AgentCommands, AFailedWriteWarnsAndIsRefused) {
  AGENT_HARNESS(h, ThreeThings());
  ASSERT_EQ(h.Command(gatewaysim::PropertyCommand(102, "speed")).status(), api::SUCCESS);
  struct Case {
    uint64_t thing;
    const char* property;
    std::string error;
  };
  // The two things fail for different reasons: 100 has a configuration but no "speed", while 102
  // was given "speed" above but has no configuration.
  const Case cases[] = {
      {100, "speed", "property does not exist"},  // configured, no such property
      {102, "speed", "configuration not found"},  // the property, but no configuration
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thing);
    auto ack = h.Command(gatewaysim::WriteCommand(c.thing, c.property, ValueOf("5")));
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), c.error);
    ASSERT_TRUE(h.WaitState(c.thing, "warning"));
    EXPECT_EQ(States(h.Records(), c.thing).back().reason, "write request error: " + c.error);
  }
  auto logged = h.Logs().With("Error writing property");
  // One line per refused write, in command order, so the first belongs to thing 100.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, "warn");
  EXPECT_EQ(logged[0].Field("property"), "speed");
  EXPECT_EQ(logged[0].Field("err"), "property does not exist");
  // Looks through every value update the gateway received: a refused write must not be reported as
  // written.
  for (const auto& u : h.Records().value_updates)
    for (const auto& d : u.update.deltas()) EXPECT_NE(d.type(), gateway::Delta::WROTE);
}

TEST(AgentCommands, DeletionsForgetPropertiesAndThings) {
  AGENT_HARNESS(h, ThreeThings());
  ASSERT_EQ(h.Command(gatewaysim::PropertyCommand(100, "speed")).status(), api::SUCCESS);
  EXPECT_EQ(h.Command(gatewaysim::DeleteCommand(100, "speed")).status(), api::SUCCESS);
  auto again = h.Command(gatewaysim::DeleteCommand(100, "speed"));
  EXPECT_EQ(again.status(), api::FAILURE);
  EXPECT_EQ(again.msg(), "property does not exist");

  // Without a property name the same command deletes the whole thing.
  EXPECT_EQ(h.Command(gatewaysim::DeleteCommand(100)).status(), api::SUCCESS);
  EXPECT_EQ(h.Logs().With("Deleting thing").size(), 1u);
  struct Case {
    const char* what;
    gateway::AgentCommand cmd;
  };
  // `what` is also the word the agent puts in its text, as in "error handling write: device with
  // id 100 does not exist in this agent", so these labels cannot be reworded freely.
  const Case cases[] = {
      {"config", Config(100, R"({"identifier":"dev-a","format":"json"})")},
      {"property", gatewaysim::PropertyCommand(100, "speed")},
      {"write", gatewaysim::WriteCommand(100, "speed", ValueOf("1"))},
      {"delete", gatewaysim::DeleteCommand(100)},
      {"action", gatewaysim::ActionCommand(100, "manual_configuration", "a1", ValueOf("null"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ack = h.Command(c.cmd);
    EXPECT_EQ(ack.status(), api::FAILURE);
    EXPECT_EQ(ack.msg(), std::string("error handling ") + c.what + ": device with id 100 does not exist in this agent");
  }

  // Its identifier now belongs to nobody: the device's data registers it anew.
  h.Publish(h.Topic("dev-a"), R"({"speed":1})");
  ASSERT_TRUE(h.WaitRecords(
      [](const gatewaysim::Records& r) { return !SyncRequests(r, CommandRequest::CREATE_THING).empty(); }));
  // Taking the first element relies on the wait above having seen at least one request.
  auto create = SyncRequests(h.Records(), CommandRequest::CREATE_THING)[0];
  EXPECT_TRUE(Same(create.payload.fields().at("configuration"), R"({"identifier":"dev-a","format":"json"})"));
}

}  // namespace
}  // namespace support
