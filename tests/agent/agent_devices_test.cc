// The bridge agent end to end with its real peers: devices on a mosquitto broker, the scripted
// gateway behind the real gateway runner. Device registration, device data and connection
// signals.

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "tests/support/harness/harness.h"

namespace support {
namespace {

using gateway::CommandRequest;

std::string Field(const google::protobuf::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  if (it == s.fields().end()) return "<absent>";
  return JsonOf(it->second);
}

// A device that registered and sent its first data, so that it has its properties and has
// been reported "online" once.
uint64_t RegisterWithData(Harness& h, const std::string& id, const std::string& data, const std::string& property) {
  uint64_t thing = h.Register(id);
  h.Publish(h.Topic(id), data);
  EXPECT_FALSE(h.WaitValues(thing, property).empty()) << h.Logs().Text();
  EXPECT_TRUE(h.WaitState(thing, "online"));
  return thing;
}

// Sends {"temperature": n} messages until the `n`-th "online" of the thing; at most two, as a
// report of "error" or "offline" goes out just before the device's flag is re-armed.
bool DataUntilOnline(Harness& h, uint64_t thing, const std::string& id, size_t n) {
  for (int i = 0; i < 2; ++i) {
    size_t seen = Updates(h.Records(), thing).size();
    h.Publish(h.Topic(id), R"({"temperature":)" + std::to_string(20 + i) + "}");
    if (!h.WaitRecords([&](const gatewaysim::Records& r) { return Updates(r, thing).size() > seen; })) return false;
    if (h.WaitState(thing, "online", n, i == 0 ? 500ms : 10s)) return true;
  }
  return false;
}

TEST(AgentRoads, ARegisteredDeviceGetsItsPropertiesAndValuesToTheGateway) {
  AGENT_HARNESS(h);
  h.Publish(h.Root(), R"({"ID":"pump-7","title":"Pump"})");
  // Cached a moment after its "offline" went out.
  const uint64_t thing = h.WaitThingOf("pump-7");
  ASSERT_NE(thing, 0u);
  ASSERT_TRUE(h.WaitState(thing, "offline"));
  ASSERT_TRUE(h.WaitDeviceReady(thing));

  auto r = h.Records();
  auto creates = SyncRequests(r, CommandRequest::CREATE_THING);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_FALSE(creates[0].request.has_id());
  EXPECT_TRUE(Same(creates[0].payload, R"({"@type":"mqtt.generic","title":"Pump",
                                           "configuration":{"identifier":"pump-7","format":"json"}})"));
  ASSERT_EQ(States(r, thing).size(), 1u);
  EXPECT_EQ(States(r, thing)[0].reason, "");

  h.Publish(h.Topic("pump-7"), R"({"temperature":21.5,"on":true,"identifier":"pump-7"})");
  auto deltas = h.WaitValues(thing, "temperature");
  ASSERT_EQ(deltas.size(), 2u);
  for (const auto& d : deltas) {
    EXPECT_EQ(d.thing, thing);
    EXPECT_EQ(d.type, gateway::Delta::READ);
    EXPECT_EQ(JsonOf(d.value), d.property == "temperature" ? "21.5" : "true") << d.property;
  }
  ASSERT_TRUE(h.WaitState(thing, "online"));

  r = h.Records();
  auto props = SyncRequests(r, CommandRequest::CREATE_PROPERTY);
  ASSERT_EQ(props.size(), 2u);
  std::map<std::string, std::string> types;
  for (const auto& p : props) {
    EXPECT_EQ(p.request.id().thingid(), thing);
    EXPECT_EQ(p.request.id().name(), p.payload.fields().at("name").string_value());
    types[p.payload.fields().at("name").string_value()] = p.payload.fields().at("type").string_value();
  }
  EXPECT_EQ(types, (std::map<std::string, std::string>{{"on", "boolean"}, {"temperature", "float64"}}));

  // Known properties: no more creations, and "online" was reported once only. The connect
  // signal gives the second "online" and marks the end.
  h.Publish(h.Topic("pump-7"), R"({"temperature":22})");
  ASSERT_EQ(h.WaitValues(thing, "temperature", 1).size(), 1u);
  h.Publish(h.Topic("pump-7") + "/connection", "\x01");
  ASSERT_TRUE(h.WaitState(thing, "online", 2));
  r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_PROPERTY).size(), 2u);
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_THING).size(), 1u);
  EXPECT_EQ(CountStates(r, thing, "online"), 2u);
}

TEST(AgentRoads, AGatewayWriteReachesTheDeviceAndIsConfirmed) {
  AGENT_HARNESS(h);
  uint64_t thing = RegisterWithData(h, "pump-7", R"({"speed":3})", "speed");

  auto ack = h.Command(gatewaysim::WriteCommand(thing, "speed", ValueOf("5")));
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();

  auto msg = h.Device().WaitForTopic(h.Topic("pump-7") + "/write");
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->payload, R"({"speed":5})");
  EXPECT_EQ(msg->qos, 1);
  EXPECT_FALSE(msg->retain);

  std::vector<DeltaReport> wrote;
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    for (auto& u : Updates(r, thing))
      if (u.size() == 1 && u[0].type == gateway::Delta::WROTE) wrote = u;
    return !wrote.empty();
  }));
  EXPECT_EQ(wrote[0].property, "speed");
  EXPECT_EQ(JsonOf(wrote[0].value), "5");
  EXPECT_EQ(CountStates(h.Records(), thing, "warning"), 0u);
}

TEST(AgentRegistration, TwoMessagesForOneNewDeviceCreateOneThing) {
  AGENT_HARNESS(h);
  // The gateway answers the creation only once the second message has met the registration
  // in flight.
  h.Gateway().SetSyncHandler([&](const gatewaysim::CommandRequestRecord& req, const utils::Context&) {
    if (req.request.type() == CommandRequest::CREATE_THING) h.Logs().WaitCount("Device is still registering");
    return h.Gateway().DefaultSyncReply(req);
  });
  h.Publish(h.Root(), R"({"ID":"dev-1"})");
  h.Publish(h.Root(), R"({"IMEI":"dev-1"})");

  const uint64_t thing = h.WaitThingOf("dev-1");
  ASSERT_NE(thing, 0u);
  ASSERT_TRUE(h.WaitState(thing, "offline"));
  auto r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_THING).size(), 1u);
  auto warned = h.Logs().With("Device is still registering");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, "warn");
  EXPECT_EQ(warned[0].Field("identifier"), "dev-1");
  EXPECT_EQ(h.Agent().CurrentCache()->All().size(), 1u);
}

TEST(AgentRegistration, AThingCreatedWithoutFormatIsDeletedAgain) {
  AGENT_HARNESS(h);
  h.Gateway().SetSyncHandler([&](const gatewaysim::CommandRequestRecord& req, const utils::Context&) {
    auto reply = h.Gateway().DefaultSyncReply(req);
    for (auto& c : reply.commands)
      if (c.has_config()) c.mutable_config()->mutable_value()->mutable_fields()->erase("format");
    return reply;
  });
  h.Publish(h.Root(), R"({"ID":"dev-1"})");

  ASSERT_TRUE(h.WaitRecords(
      [](const gatewaysim::Records& r) { return !AsyncRequests(r, CommandRequest::DELETE_THING).empty(); }));
  ASSERT_TRUE(h.Logs().WaitCount("Error during registration"));
  auto r = h.Records();
  auto del = AsyncRequests(r, CommandRequest::DELETE_THING);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].request.id().thingid(), 1u);
  EXPECT_EQ(del[0].request.payload(), "");
  EXPECT_TRUE(States(r, 1).empty());
  EXPECT_EQ(h.ThingOf("dev-1"), 0u);
  EXPECT_FALSE(h.Agent().CurrentCache()->Get(1).has_value());

  auto removing = h.Logs().With("Removing device due to a critical error");
  ASSERT_EQ(removing.size(), 1u);
  EXPECT_EQ(removing[0].Field("thing-id"), "1");
  EXPECT_EQ(removing[0].Field("identifier"), "dev-1");
  EXPECT_EQ(h.Logs().With("Error during registration")[0].Field("err"), "format not found");

  // The registration mark goes with the task (just after its log line): then the device may try again.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (h.Agent().CurrentCache()->IsRegistering("dev-1") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  h.Publish(h.Root(), R"({"ID":"dev-1"})");
  EXPECT_TRUE(h.WaitRecords(
      [](const gatewaysim::Records& r) { return SyncRequests(r, CommandRequest::CREATE_THING).size() == 2; }));
}

TEST(AgentRegistration, AKnownDeviceIsReconciledWithItsThing) {
  AGENT_HARNESS(h);
  uint64_t thing = h.Register("dev-1");

  // Unchanged: no update, "offline" again.
  h.Publish(h.Root(), R"({"ID":"dev-1"})");
  ASSERT_TRUE(h.WaitState(thing, "offline", 2));
  ASSERT_TRUE(h.WaitDeviceReady(thing));
  EXPECT_TRUE(SyncRequests(h.Records(), CommandRequest::UPDATE_THING).empty());
  EXPECT_EQ(h.Logs().With("Existing device reconnected").at(0).Field("identifier"), "dev-1");

  // Now in the binary form: only the format changed.
  h.Publish(h.Root(), StructOf(R"({"ID":"dev-1"})").SerializeAsString());
  ASSERT_TRUE(h.WaitState(thing, "offline", 3));
  auto updates = SyncRequests(h.Records(), CommandRequest::UPDATE_THING);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].request.id().thingid(), thing);
  EXPECT_TRUE(Same(updates[0].payload, R"({"configuration":{"format":"proto"}})"));
  auto dev = h.Agent().CurrentCache()->Get(thing);
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ((*dev)->Format().value_or(""), "proto");
}

TEST(AgentRegistration, MessagesAreIgnoredUnlessTheAgentIsReady) {
  AGENT_HARNESS(h);
  EXPECT_EQ(h.Command(gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)).status(), api::SUCCESS);

  // The handlers drop at once, before logging anything or starting a task.
  size_t before = h.Logs().Lines().size();
  h.Agent().HandleRegistrations(R"({"ID":"dev-1"})");
  h.Agent().HandleValueUpdates("/device/dev-2", "dev-2", R"({"t":1})");
  h.Agent().HandleConnections("/device/dev-2/connection", "dev-2", "\x01");
  EXPECT_EQ(h.Logs().Lines().size(), before);
  // The broker connection stays open meanwhile; what arrives on it is dropped alike.
  h.Publish(h.Root(), R"({"ID":"dev-3"})");

  EXPECT_EQ(h.Command(gatewaysim::ComStateCommand(gateway::ComState::READY)).status(), api::SUCCESS);
  uint64_t thing = h.Register("dev-4");
  auto creates = SyncRequests(h.Records(), CommandRequest::CREATE_THING);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(Field(creates[0].payload.fields().at("configuration").struct_value(), "identifier"), R"("dev-4")");
  EXPECT_NE(thing, 0u);
  // The second READY replaced the broker connection: one delivery per message.
  EXPECT_EQ(h.Logs().Count("Received registration message"), 1u);
}

TEST(AgentData, APropertyTheGatewayDoesNotCreateIsLeftOut) {
  AGENT_HARNESS(h);
  h.Gateway().SetSyncHandler([&](const gatewaysim::CommandRequestRecord& req, const utils::Context&) {
    if (req.request.type() == CommandRequest::CREATE_PROPERTY && req.request.id().name() == "bad")
      return gatewaysim::SyncReply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "refused")};
    return h.Gateway().DefaultSyncReply(req);
  });
  uint64_t thing = h.Register("dev-1");
  h.Publish(h.Topic("dev-1"), R"({"good":1,"bad":"x"})");

  auto deltas = h.WaitValues(thing, "good");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(JsonOf(deltas[0].value), "1");
  EXPECT_TRUE(h.WaitState(thing, "online"));
  auto failed = h.Logs().With("Error while executing command");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Field("property"), "bad");
  EXPECT_EQ(failed[0].Field("command"), "CREATE_PROPERTY");
  EXPECT_EQ(failed[0].Field("identifier"), "dev-1");
  EXPECT_NE(failed[0].Field("error").find("refused"), std::string::npos) << failed[0].Field("error");
  // The failed property is still unknown: the device stays usable for the other one.
  auto dev = h.Agent().CurrentCache()->Get(thing);
  ASSERT_TRUE(dev.has_value());
  EXPECT_TRUE((*dev)->ContainsProperty("good"));
  EXPECT_FALSE((*dev)->ContainsProperty("bad"));
  EXPECT_EQ((*dev)->Mode(), gateway::ComState::READY);
}

TEST(AgentData, ADeviceThatSwitchesFormatUpdatesItsThingFirst) {
  AGENT_HARNESS(h);
  uint64_t thing = h.Register("dev-1");
  h.Publish(h.Topic("dev-1"), StructOf(R"({"temperature":21.5})").SerializeAsString());

  auto deltas = h.WaitValues(thing, "temperature");
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(JsonOf(deltas[0].value), "21.5");
  auto sync = h.Records().sync_requests;
  ASSERT_EQ(sync.size(), 3u);  // creation, then the format, then the property
  EXPECT_EQ(sync[1].request.type(), CommandRequest::UPDATE_THING);
  EXPECT_EQ(sync[1].request.id().thingid(), thing);
  EXPECT_TRUE(Same(sync[1].payload, R"({"configuration":{"format":"proto"}})"));
  EXPECT_EQ(sync[2].request.type(), CommandRequest::CREATE_PROPERTY);
  EXPECT_EQ(sync[2].request.id().name(), "temperature");
}

// A format switch the gateway refuses is not kept: the device's next message in the new format
// asks again, and meanwhile the device is written to in its old format.
TEST(AgentData, ARefusedFormatSwitchIsAskedForAgain) {
  AGENT_HARNESS(h);
  uint64_t thing = RegisterWithData(h, "dev-1", R"({"temperature":21.5})", "temperature");
  auto refuse = std::make_shared<std::atomic<bool>>(true);
  h.Gateway().SetSyncHandler([&h, refuse](const gatewaysim::CommandRequestRecord& req, const utils::Context&) {
    if (req.request.type() == CommandRequest::UPDATE_THING && refuse->exchange(false)) {
      return gatewaysim::SyncReply{{}, grpc::Status(grpc::StatusCode::INTERNAL, "not now")};
    }
    return h.Gateway().DefaultSyncReply(req);
  });
  const std::string proto = StructOf(R"({"temperature":22})").SerializeAsString();
  auto updateThings = [](const gatewaysim::Records& r) { return SyncRequests(r, CommandRequest::UPDATE_THING).size(); };

  h.Publish(h.Topic("dev-1"), proto);
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return updateThings(r) == 1; }));
  ASSERT_TRUE(h.Logs().WaitCount("Error while executing command", 1));
  // Its value still goes out, once the device is ready again.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    for (const auto& u : Updates(r, thing))
      for (const auto& d : u)
        if (JsonOf(d.value) == "22") return true;
    return false;
  }));
  // Still JSON for the gateway's writes.
  ASSERT_EQ(h.Command(gatewaysim::WriteCommand(thing, "temperature", ValueOf("18"))).status(), api::SUCCESS);
  auto write = h.Device().WaitForTopic(h.Topic("dev-1") + "/write");
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->payload, R"({"temperature":18})");

  h.Publish(h.Topic("dev-1"), proto);
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return updateThings(r) == 2; }))
      << "the refused switch counts as a switch again";
}

TEST(AgentData, AnUndecodableMessageReportsAnErrorAndRearmsOnline) {
  AGENT_HARNESS(h);
  uint64_t thing = RegisterWithData(h, "dev-1", R"({"temperature":21.5})", "temperature");

  h.Publish(h.Topic("dev-1"), R"({"temperature":"hot"})");
  ASSERT_TRUE(h.WaitState(thing, "error"));
  auto states = States(h.Records(), thing);
  EXPECT_EQ(states.back().reason, "property temperature registered as type float64 but got string");
  auto logged = h.Logs().With("Error receiving data");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), "property temperature registered as type float64 but got string");

  // The flag is re-armed just after the report went out: a message handled in between may
  // still find it used, the one after it cannot.
  EXPECT_TRUE(DataUntilOnline(h, thing, "dev-1", 2));
  auto values = Updates(h.Records(), thing);
  ASSERT_GE(values.size(), 2u);
  for (const auto& u : values) EXPECT_TRUE(u[0].value.has_number_value()) << JsonOf(u[0].value);
}

// An "online" report the gateway refuses is not lost for good: the next message reports again.
TEST(AgentData, ARefusedOnlineReportIsSentAgainWithTheNextMessage) {
  AGENT_HARNESS(h);
  uint64_t thing = h.Register("dev-1");
  gatewaysim::UnaryReply refuse;
  refuse.ack.set_status(api::FAILURE);
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendEventTrigger, refuse);
  h.Publish(h.Topic("dev-1"), R"({"temperature":20})");
  ASSERT_TRUE(h.WaitState(thing, "online"));
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendEventTrigger, gatewaysim::UnaryReply{});
  // The flag is re-armed when the refusal comes back: a message handled before it may still
  // find the flag used, the one after it cannot.
  EXPECT_TRUE(DataUntilOnline(h, thing, "dev-1", 2));
}

TEST(AgentData, DataFromAnUnknownDeviceRegistersIt) {
  AGENT_HARNESS(h);
  h.Publish(h.Topic("dev-9"), R"({"temperature":1})");
  uint64_t thing = 0;
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    thing = h.ThingOf("dev-9");
    return thing != 0 && CountStates(r, thing, "offline") == 1;
  }));
  auto creates = SyncRequests(h.Records(), CommandRequest::CREATE_THING);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(Same(creates[0].payload.fields().at("configuration"), R"({"identifier":"dev-9","format":"json"})"));
  EXPECT_EQ(h.Logs().With("New device connected").at(0).Field("identifier"), "dev-9");
  ASSERT_TRUE(h.WaitDeviceReady(thing));

  // The first message only registered the device; the next one carries data.
  h.Publish(h.Topic("dev-9"), R"({"temperature":2})");
  ASSERT_FALSE(h.WaitValues(thing, "temperature").empty());
  auto values = Updates(h.Records(), thing);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(JsonOf(values[0][0].value), "2");

  // A payload naming another identifier than its topic registers nothing.
  h.Publish(h.Topic("dev-8"), R"({"ID":"dev-7","temperature":1})");
  ASSERT_TRUE(h.Logs().WaitFor([](const LogLine& l) {
    return l.message == "Error during registration" && l.Field("identifier") == "dev-8";
  }));
  EXPECT_EQ(h.Logs().With("Error during registration").at(0).Field("err"), "identifiers do not match");
  EXPECT_EQ(SyncRequests(h.Records(), CommandRequest::CREATE_THING).size(), 1u);
}

// Once the delivery thread hands devices' messages to workers (here from its first look at its
// load, after taking the first messages itself), many devices' values are decoded side by side,
// and each device's still go out in the order it sent them: every value once, stamped in that
// order, and the last one is the device's value.
TEST(AgentData, EachDeviceKeepsItsOrderWhileItsWorkSpreadsOverWorkers) {
  HarnessOptions opts;
  opts.agent.workers = 4;
  opts.agent.spreadData = true;
  opts.agent.spreadAbove = 0;
  opts.agent.spreadBelow = 0;
  AGENT_HARNESS(h, opts);
#ifdef MQTT_AGENT_SANITIZED
  constexpr int kDevices = 8, kValues = 15;
#else
  constexpr int kDevices = 24, kValues = 40;
#endif
  std::vector<std::string> ids;
  std::vector<uint64_t> things;
  for (int d = 0; d < kDevices; ++d) {
    ids.push_back("dev-" + std::to_string(d));
    things.push_back(h.RegisterOnline(ids.back(), R"({"seq":0})"));
    ASSERT_NE(things.back(), 0u) << ids.back();
  }
  // Round after round, so that every device has messages waiting beside the others'.
  for (int v = 1; v <= kValues; ++v) {
    for (const auto& id : ids) ASSERT_FALSE(h.Device().Publish(h.Topic(id), R"({"seq":)" + std::to_string(v) + "}"));
  }
  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) {
        return std::all_of(things.begin(), things.end(),
                           [&](uint64_t t) { return Updates(r, t).size() >= static_cast<size_t>(kValues + 1); });
      },
      60s));
  EXPECT_TRUE(h.Agent().Spreading()) << "the work never left the delivery thread";
  auto r = h.Records();
  for (size_t d = 0; d < things.size(); ++d) {
    SCOPED_TRACE(ids[d]);
    std::map<int, int64_t> stamps;  // value -> timestamp
    for (const auto& update : Updates(r, things[d])) {
      ASSERT_EQ(update.size(), 1u);
      const int value = static_cast<int>(update[0].value.number_value());
      EXPECT_TRUE(stamps.emplace(value, update[0].timestamp).second) << "value " << value << " twice";
    }
    ASSERT_EQ(stamps.size(), static_cast<size_t>(kValues + 1));
    for (auto it = std::next(stamps.begin()); it != stamps.end(); ++it) {
      EXPECT_LE(std::prev(it)->second, it->second) << "value " << it->first << " stamped before " << std::prev(it)->first;
    }
    auto dev = h.Agent().CurrentCache()->Find(ids[d]);
    ASSERT_TRUE(dev);
    auto seq = (*dev)->FindProperty("seq");
    ASSERT_TRUE(seq);
    EXPECT_EQ(JsonOf(seq->value()), std::to_string(kValues));
  }
}

// With a request window of one, registrations and property creations of several devices take
// turns: never two at the gateway at once, and every flow gives its place back, so all of them
// end with their values delivered.
TEST(AgentData, AWindowOfOneServesEveryFlowInTurn) {
  HarnessOptions opts;
  opts.limits.requestWindow = 1;
  AGENT_HARNESS(h, opts);
  auto open = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  h.Gateway().SetSyncHandler([&h, open, most](const gatewaysim::CommandRequestRecord& req, const utils::Context&) {
    int now = ++*open;
    for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(5ms);  // long enough for a second request to overlap
    auto reply = h.Gateway().DefaultSyncReply(req);
    --*open;
    return reply;
  });
  constexpr int kDevices = 6;
  for (int i = 0; i < kDevices; ++i) h.Publish(h.Root(), R"({"ID":"w-)" + std::to_string(i) + R"("})");
  std::vector<uint64_t> things;
  for (int i = 0; i < kDevices; ++i) {
    things.push_back(h.WaitThingOf("w-" + std::to_string(i)));
    ASSERT_NE(things.back(), 0u) << i;
    ASSERT_TRUE(h.WaitDeviceReady(things.back()));
  }
  for (int i = 0; i < kDevices; ++i) h.Publish(h.Topic("w-" + std::to_string(i)), R"({"a":1,"b":"x"})");
  for (int i = 0; i < kDevices; ++i) {
    EXPECT_EQ(h.WaitValues(things[i], "a").size(), 2u) << i;
    EXPECT_TRUE(h.WaitState(things[i], "online")) << i;
  }
  auto r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_PROPERTY).size(), 2u * kDevices);
  EXPECT_EQ(most->load(), 1) << "at most one request at the gateway at a time";
}

TEST(AgentConnections, SignalsSetTheThingOnlineOrOffline) {
  AGENT_HARNESS(h);
  uint64_t thing = RegisterWithData(h, "dev-1", R"({"t":1})", "t");
  const std::string conn = h.Topic("dev-1") + "/connection";
  size_t online = 1, offline = 1;

  struct Step {
    const char* what;
    std::string topic;
    std::string payload;
    const char* state;  // expected report; null: none
  };
  const Step steps[] = {
      {"connect", conn, std::string("\x01", 1), "online"},
      {"connect again", conn, std::string("\x01", 1), "online"},
      {"data after the first report", h.Topic("dev-1"), R"({"t":2})", nullptr},
      {"disconnect", conn, std::string("\x00", 1), "offline"},
      {"data after a disconnect", h.Topic("dev-1"), R"({"t":3})", "online"},
      {"empty payload", conn, "", "offline"},
      {"connect signal in a longer payload", conn, std::string("\x01\x01", 2), nullptr},
      {"other byte", conn, "x", nullptr},
  };
  size_t updates = 1, quiet_connection = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    h.Publish(s.topic, s.payload);
    if (s.state) {
      size_t& n = std::string(s.state) == "online" ? online : offline;
      ASSERT_TRUE(h.WaitState(thing, s.state, ++n));
      // Logged once the device's flag is re-armed, which follows the report.
      if (n == offline) {
        ASSERT_TRUE(h.Logs().WaitCount("Device disconnected", offline - 1));
      }
    } else if (s.topic == conn) {
      // The connection task logs an empty message once it decided to send nothing.
      ASSERT_TRUE(h.Logs().WaitFor(
          [&](const LogLine& l) { return l.message.empty() && l.level == "debug" && l.Field("thing-id") == std::to_string(thing); },
          ++quiet_connection));
    }
    if (s.topic != conn) {
      ASSERT_FALSE(h.WaitValues(thing, "t", updates++).empty());
    }
  }
  // Nothing beyond what each step reported (a late extra report would show here).
  h.Publish(conn, std::string("\x01", 1));
  ASSERT_TRUE(h.WaitState(thing, "online", ++online));
  auto r = h.Records();
  EXPECT_EQ(CountStates(r, thing, "online"), online);
  EXPECT_EQ(CountStates(r, thing, "offline"), offline);
  EXPECT_EQ(States(r, thing).size(), online + offline);
}

// A device that drops off and comes back at once, over and over: the gateway must be able to tell
// its last state, so each report carries a later time than the one before, in the order the
// signals arrived, whatever the order the calls reach the gateway in.
TEST(AgentConnections, QuickSignalsAreReportedInTheirOrder) {
  AGENT_HARNESS(h);
  const std::string ids[] = {"dev-1", "dev-2"};
  const uint64_t things[] = {RegisterWithData(h, ids[0], R"({"t":1})", "t"), RegisterWithData(h, ids[1], R"({"t":1})", "t")};
#ifdef MQTT_AGENT_SANITIZED
  constexpr size_t kFlaps = 20;
#else
  constexpr size_t kFlaps = 60;
#endif
  for (size_t i = 0; i < kFlaps; ++i) {
    for (const auto& id : ids) {
      h.Publish(h.Topic(id) + "/connection", std::string("\x00", 1));
      h.Publish(h.Topic(id) + "/connection", std::string("\x01", 1));
    }
  }
  for (uint64_t thing : things) {
    SCOPED_TRACE(thing);
    ASSERT_TRUE(h.WaitState(thing, "online", 1 + kFlaps, 60s)) << CountStates(h.Records(), thing, "online");
    ASSERT_TRUE(h.WaitState(thing, "offline", 1 + kFlaps, 60s)) << CountStates(h.Records(), thing, "offline");
    auto states = States(h.Records(), thing);
    std::stable_sort(states.begin(), states.end(),
                     [](const StateReport& a, const StateReport& b) { return a.timestamp < b.timestamp; });
    std::vector<std::string> got, want = {"offline", "online"};  // registration, first data
    for (size_t i = 0; i < kFlaps; ++i) {
      want.push_back("offline");
      want.push_back("online");
    }
    for (size_t i = 0; i < states.size(); ++i) {
      got.push_back(states[i].status);
      if (i > 0) {
        EXPECT_LT(states[i - 1].timestamp, states[i].timestamp) << "report " << i;
      }
    }
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace support
