// The bridge agent with a store: device messages that the gateway could not take at once are
// kept, and reach it afterwards in each device's order, stamped with the time they came.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>

#include "framework/ops/metrics.h"
#include "framework/utils/timer.h"
#include "store/store.h"
#include "tests/support/env/test_env.h"
#include "tests/support/harness/harness.h"

namespace support {
namespace {

using gateway::CommandRequest;
using gateway::ComState;

std::shared_ptr<store::Store> OpenStore(const std::string& dir) {
  store::Options o;
  o.dir = std::filesystem::path(dir) / "store";
  o.commitInterval = std::chrono::milliseconds(20);
  auto s = store::Store::Open(o);
  if (!s) ADD_FAILURE() << s.error().Message();
  return s ? std::shared_ptr<store::Store>(std::move(*s)) : nullptr;
}

HarnessOptions WithStore(std::shared_ptr<store::Store> s) {
  HarnessOptions o;
  o.agent.store = std::move(s);
  o.runner.service.bulkLane = true;  // as the program sets it with a store
  return o;
}

// The values of property `name` that reached the gateway for `thing`, in arrival order, with
// their timestamps.
std::vector<std::pair<int, int64_t>> Values(const gatewaysim::Records& r, uint64_t thing, const std::string& name) {
  std::vector<std::pair<int, int64_t>> out;
  for (const auto& u : Updates(r, thing))
    for (const auto& d : u)
      if (d.property == name) out.emplace_back(static_cast<int>(d.value.number_value()), d.timestamp);
  return out;
}

// The gateway goes away and comes back announcing the thing again; everything the device sent
// meanwhile, and while the gateway initialised, arrives afterwards, in order, with the time the
// agent took it, not the time of the replay; the broker session stayed up meanwhile.
TEST(AgentStore, NothingIsLostWhileTheGatewayRestarts) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  AGENT_HARNESS(h, WithStore(store));
  const uint64_t thing = h.RegisterOnline("dev-1", R"({"n":0})");
  ASSERT_NE(thing, 0u);
  // The first value answered: one still on its way when the stream ends is rightly sent again.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return h.Agent().Unanswered() == 0; }));

  // The next stream announces the thing and stays in INITIALIZE until the test says READY.
  h.Gateway().SetGreeting({gatewaysim::ComStateCommand(ComState::INITIALIZE), gatewaysim::ThingCommand(thing),
                           gatewaysim::ConfigCommand(thing, StructOf(R"({"identifier":"dev-1","format":"json"})"))});
  ASSERT_TRUE(h.Gateway().EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  // Until the agent has seen the stream end, what it takes goes out on the old connection.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return !h.Agent().ready(); }));
  constexpr int kValues = 20;
  std::map<int, int64_t> sentAt;
  for (int n = 1; n <= kValues; ++n) {
    // Half while the stream is gone or opening, half once it initialises.
    if (n == kValues / 2) {
      ASSERT_TRUE(h.Gateway().WaitStreamOpenings(2, 10s));
    }
    sentAt[n] = utils::UnixMilli();
    h.Publish(h.Topic("dev-1"), R"({"n":)" + std::to_string(n) + "}");
  }
  const int64_t signalAt = utils::UnixMilli();
  h.Publish(h.Topic("dev-1") + "/connection", std::string(1, '\x01'));
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) {
    size_t acks = 0;
    for (const auto& a : r.acks) acks += a.stream == 2;
    return acks >= 3;
  }));
  // Every message taken (the values and the signal) before READY's time is read.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Backlog("dev-1") >= kValues + 1u; }));
  EXPECT_EQ(Values(h.Records(), thing, "n").size(), 1u) << "nothing may go out before READY";
  const int64_t readyAt = utils::UnixMilli();
  ASSERT_TRUE(h.Gateway().Push(gatewaysim::ComStateCommand(ComState::READY)));

  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) { return Values(r, thing, "n").size() >= 1 + size_t(kValues); }, 20s));
  auto values = Values(h.Records(), thing, "n");
  ASSERT_EQ(values.size(), 1u + kValues);
  for (int n = 1; n <= kValues; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(values[n].first, n) << "out of order";
    EXPECT_GE(values[n].second, sentAt[n]);
    EXPECT_LE(values[n].second, readyAt) << "stamped with the replay's time";
  }
  // The signal sent after the values is reported after them, stamped before READY too (a
  // thing's reports within one millisecond are a millisecond apart each).
  ASSERT_TRUE(h.WaitState(thing, "online", 3));
  auto states = States(h.Records(), thing);
  EXPECT_GE(states.back().timestamp, signalAt);
  EXPECT_LE(states.back().timestamp, readyAt + 2);
  EXPECT_EQ(h.Logs().Count("Connected to MQTT broker"), 1u) << "the broker session should have stayed up";
  EXPECT_EQ(h.Agent().Dropped(), 0u);

  // The replay went over a connection of its own; a live value after it takes the other one.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Backlog("dev-1") == 0; }));
  h.Publish(h.Topic("dev-1"), R"({"n":99})");
  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) { return Values(r, thing, "n").size() >= 2 + size_t(kValues); }));
  std::vector<std::string> peers;  // of the thing's updates, in arrival order
  for (const auto& u : h.Records().value_updates)
    if (u.update.deltas_size() > 0 && u.update.deltas(0).id().thingid() == thing) peers.push_back(u.peer);
  ASSERT_EQ(peers.size(), 2u + kValues);
  for (int n = 2; n <= kValues; ++n) EXPECT_EQ(peers[n], peers[1]) << n;
  EXPECT_NE(peers.back(), peers[1]) << "a live value on the replay's connection";
  // So did the announced thing's "offline" report (the second connection's first report).
  std::vector<std::string> statePeers;
  for (const auto& t : h.Records().triggers)
    if (t.trigger.id().thingid() == thing && StateOf(t) == "offline") statePeers.push_back(t.peer);
  ASSERT_EQ(statePeers.size(), 2u);
  EXPECT_EQ(statePeers[1], peers[1]) << "the announcement's report beside the command stream";
}

// Values on their way when the connection ends are kept, and sent again on the next one: at
// least once.
TEST(AgentStore, SendsCutOffByTheConnectionsEndAreSentAgain) {
  TempDir dir;
  AGENT_HARNESS(h, WithStore(OpenStore(dir.path())));
  const uint64_t thing = h.RegisterOnline("dev-1", R"({"n":1})");
  ASSERT_NE(thing, 0u);
  // The first value answered before the gateway starts holding answers.
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Values(r, thing, "n").size() >= 1; }));
  gatewaysim::UnaryReply hold;
  hold.never = true;
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, hold);
  h.Publish(h.Topic("dev-1"), R"({"n":2})");
  h.Publish(h.Topic("dev-1"), R"({"n":3})");
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Values(r, thing, "n").size() >= 3; }));

  const int64_t cutAt = utils::UnixMilli();
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, gatewaysim::UnaryReply());
  h.Gateway().SetGreeting({gatewaysim::ComStateCommand(ComState::INITIALIZE), gatewaysim::ThingCommand(thing),
                           gatewaysim::ConfigCommand(thing, StructOf(R"({"identifier":"dev-1","format":"json"})")),
                           gatewaysim::ComStateCommand(ComState::READY)});
  ASSERT_TRUE(h.Gateway().EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Values(r, thing, "n").size() >= 5; }, 20s));
  std::multiset<int> seen;
  for (const auto& [n, stamp] : Values(h.Records(), thing, "n")) {
    seen.insert(n);
    // Sent again with the time they first came, not the time of the second send.
    EXPECT_LE(stamp, cutAt) << n;
  }
  EXPECT_EQ(seen.count(2), 2u);
  EXPECT_EQ(seen.count(3), 2u);
}

// Each new device registers and at once sends data: with a store the data waits for the
// registration instead of being dropped, and exactly one thing is made per device.
TEST(AgentStore, DataRightAfterARegistrationBecomesValues) {
  TempDir dir;
  AGENT_HARNESS(h, WithStore(OpenStore(dir.path())));
#ifdef MQTT_AGENT_SANITIZED
  constexpr int kDevices = 20;
#else
  constexpr int kDevices = 100;
#endif
  for (int i = 0; i < kDevices; ++i) {
    const std::string id = "storm-" + std::to_string(i);
    h.Publish(h.Root(), R"({"ID":")" + id + R"("})");
    h.Publish(h.Topic(id), R"({"t":)" + std::to_string(i) + "}");
  }
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return r.value_updates.size() >= size_t(kDevices); },
                            30s));
  auto r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_THING).size(), size_t(kDevices));
  EXPECT_EQ(r.value_updates.size(), size_t(kDevices));
  EXPECT_EQ(h.Logs().Count("Device is still registering"), 0u);
  EXPECT_EQ(h.Logs().Count("Device is not ready"), 0u);
}

// A data message of an unknown device registers it, and with a store its values follow.
TEST(AgentStore, TheDataThatRegistersADeviceIsSentToo) {
  TempDir dir;
  AGENT_HARNESS(h, WithStore(OpenStore(dir.path())));
  h.Publish(h.Topic("fresh"), R"({"t":7})");
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 10s));
  const uint64_t thing = h.WaitThingOf("fresh");
  ASSERT_NE(thing, 0u);
  auto values = Values(h.Records(), thing, "t");
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].first, 7);
  EXPECT_EQ(SyncRequests(h.Records(), CommandRequest::CREATE_THING).size(), 1u);
}

// Data that the memory budget turns away is kept and sent once the budget has room again.
TEST(AgentStore, DataOverTheBudgetIsKeptNotRefused) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto o = WithStore(store);
  o.limits.memoryBudget = 1 << 20;
  o.runner.service.budgetBytes = o.limits.memoryBudget;
  const uint64_t replayed = ops::Get(ops::Counter::kReplayed);
  AGENT_HARNESS(h, o);
  const uint64_t thing = h.RegisterOnline("big", R"({"n":0})");
  ASSERT_NE(thing, 0u);
  // Answers held for a while: the sends hold their bytes meanwhile, until the budget is spent
  // and the device's next message is stored; then answers come at once again.
  gatewaysim::UnaryReply slow;
  slow.delay = 5s;
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, slow);
  const std::string filler(200 * 1000, 'x');
  // A stored message replays at once, one at a time for the device, so the store may be empty
  // again by the time it is looked at: what counts is that it took one.
  auto stored = [&] { return store->Read().messages > 0 || ops::Get(ops::Counter::kReplayed) > replayed; };
  int sent = 0;
  bool spent = false;
  while (!spent && sent < 40) {
    ++sent;
    h.Publish(h.Topic("big"), R"({"n":)" + std::to_string(sent) + R"(,"s":")" + filler + R"("})");
    // Each message taken up before the next, so the broker drops none on a slow machine.
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
      if (stored()) spent = true;
      return spent || Values(r, thing, "n").size() >= 1 + size_t(sent);
    }, 30s));
  }
  ASSERT_TRUE(spent) << "the budget was never spent: the test shows nothing";
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, gatewaysim::UnaryReply());
  // All there, and what was stored answered and out of the store.
  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) {
        return Values(r, thing, "n").size() >= 1 + size_t(sent) && store->Read().messages == 0 &&
               ops::Get(ops::Counter::kReplayed) > replayed;
      },
      60s));
  // Sends on their way side by side may reach the gateway in either order; none is missing.
  std::set<int> seen;
  for (const auto& [n, stamp] : Values(h.Records(), thing, "n")) EXPECT_TRUE(seen.insert(n).second) << n;
  EXPECT_EQ(seen.size(), 1u + sent);
  EXPECT_EQ(h.Agent().Dropped(), 0u);
}

// Ends the gateway's stream; the next one announces `things` (identifier -> thing) and stays in
// INITIALIZE until the test pushes READY. Returns once the agent has seen the stream end, so
// that what devices send from then on is stored. Waits first for the agent to have nothing in
// flight: a value whose acknowledgement the stream's end cuts off is rightly sent again.
void GatewayAway(Harness& h, const std::map<std::string, uint64_t>& things) {
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return h.Agent().Unanswered() == 0; }));
  std::vector<gateway::AgentCommand> greeting{gatewaysim::ComStateCommand(ComState::INITIALIZE)};
  for (const auto& [id, thing] : things) {
    greeting.push_back(gatewaysim::ThingCommand(thing));
    greeting.push_back(
        gatewaysim::ConfigCommand(thing, StructOf(R"({"identifier":")" + id + R"(","format":"json"})")));
  }
  h.Gateway().SetGreeting(std::move(greeting));
  ASSERT_TRUE(h.Gateway().EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return !h.Agent().ready(); }));
}

// Waits until the agent has acknowledged the second stream's `n` announcements.
void WaitAnnounced(Harness& h, size_t n) {
  ASSERT_TRUE(h.WaitRecords([n](const gatewaysim::Records& r) {
    size_t acks = 0;
    for (const auto& a : r.acks) acks += a.stream == 2;
    return acks >= n;
  }, 20s));
}

// The thing of each value update, in arrival order.
std::vector<uint64_t> UpdateThings(const gatewaysim::Records& r) {
  std::vector<uint64_t> out;
  for (const auto& u : r.value_updates) out.push_back(u.update.deltas_size() > 0 ? u.update.deltas(0).id().thingid() : 0);
  return out;
}

// Many devices have backlogs after an outage, more than the send window holds, and the gateway
// answers slowly. A device sending now is not held up behind them: its value goes out at once
// when it has no backlog, and right after its own few stored ones when it has. What may reach
// the gateway meanwhile is what the replay already had in flight, and a few turns' worth.
TEST(AgentStore, ADeviceSendingNowDoesNotWaitBehindOthersBacklogs) {
  struct Case {
    const char* name;
    int ownStored;  // the sending device's own messages stored during the outage
    size_t others;  // at most this many backlog values may reach the gateway before its live one
  };
  // Two turns of 200 ms answers: a few values go out while the live one waits for a turn and
  // its own stored ones; a queue behind the backlogs would let through dozens.
  const Case cases[] = {{"no backlog", 0, 6}, {"own backlog", 2, 12}};
  constexpr int kBacklogDevices = 20;
  constexpr int kStoredEach = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = OpenStore(dir.path());
    auto o = WithStore(store);
    o.runner.service.maxInFlight = 4;  // fewer than the devices with backlogs
    o.agent.replayTurns = 2;
    AGENT_HARNESS(h, o);
    std::map<std::string, uint64_t> things;
    for (int i = 0; i < kBacklogDevices; ++i) {
      const std::string id = "old-" + std::to_string(i);
      things[id] = h.RegisterOnline(id, R"({"n":0})");
      ASSERT_NE(things[id], 0u);
    }
    const uint64_t live = things["now"] = h.RegisterOnline("now", R"({"n":0})");
    ASSERT_NE(live, 0u);
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
      return r.value_updates.size() >= size_t(kBacklogDevices) + 1;
    }));
    GatewayAway(h, things);
    for (int n = 1; n <= kStoredEach; ++n)
      for (int i = 0; i < kBacklogDevices; ++i) h.Publish(h.Topic("old-" + std::to_string(i)), R"({"n":)" + std::to_string(n) + "}");
    for (int n = 1; n <= c.ownStored; ++n) h.Publish(h.Topic("now"), R"({"n":)" + std::to_string(n) + "}");
    const uint64_t stored = uint64_t(kBacklogDevices) * kStoredEach + c.ownStored;
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Read().messages >= stored; }));
    gatewaysim::UnaryReply slow;
    slow.delay = 200ms;
    h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, slow);
    const size_t atReady = h.Records().value_updates.size();
    WaitAnnounced(h, 1 + 2 * things.size());
    (void)h.Push(gatewaysim::ComStateCommand(ComState::READY));
    // The replay under way, then the device sends.
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return r.value_updates.size() > atReady; }, 20s));
    const size_t before = h.Records().value_updates.size();
    h.Publish(h.Topic("now"), R"({"n":99})");
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
      auto v = Values(r, live, "n");
      return !v.empty() && v.back().first == 99;
    }, 30s));
    auto r = h.Records();
    auto order = UpdateThings(r);
    size_t others = 0;
    for (size_t i = before; i < order.size() && order[i] != live; ++i) ++others;
    EXPECT_LE(others, c.others) << "backlog values that reached the gateway before the live one";
    // Its own stored values went first, in order.
    auto mine = Values(r, live, "n");
    ASSERT_EQ(mine.size(), 2u + c.ownStored);
    for (int n = 1; n <= c.ownStored; ++n) EXPECT_EQ(mine[n].first, n);
    // The backlogs drain all the same.
    h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, gatewaysim::UnaryReply());
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Read().messages == 0; }, 60s));
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
      return r.value_updates.size() >= atReady + stored + 1;
    }));
  }
}

// A device with a long backlog keeps sending while it replays, beside another with one: every
// value arrives once and in the order it was sent, across the replay's batches and turns, and
// the new ones wait behind the stored ones.
TEST(AgentStore, ReplayKeepsEachDevicesOrderWhileItSendsOn) {
  TempDir dir;
  auto store = OpenStore(dir.path());
  auto o = WithStore(store);
  o.agent.replayTurns = 1;  // the two devices take turns
  AGENT_HARNESS(h, o);
  std::map<std::string, uint64_t> things;
  for (const char* id : {"a", "b"}) {
    things[id] = h.RegisterOnline(id, R"({"n":0})");
    ASSERT_NE(things[id], 0u);
  }
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return r.value_updates.size() >= 2; }));
  GatewayAway(h, things);
  // More than one batch each.
  constexpr int kStored = 70;
  constexpr int kLive = 40;
  for (int n = 1; n <= kStored; ++n)
    for (const char* id : {"a", "b"}) h.Publish(h.Topic(id), R"({"n":)" + std::to_string(n) + "}");
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Read().messages >= 2u * kStored; }));
  gatewaysim::UnaryReply slow;
  slow.delay = 5ms;
  h.Gateway().SetUnaryReply(gatewaysim::Method::kSendValueUpdate, slow);
  WaitAnnounced(h, 1 + 2 * things.size());
  (void)h.Push(gatewaysim::ComStateCommand(ComState::READY));
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Values(r, things["a"], "n").size() > 1; }));
  // "a" sends on while its backlog drains.
  for (int n = kStored + 1; n <= kStored + kLive; ++n) h.Publish(h.Topic("a"), R"({"n":)" + std::to_string(n) + "}");
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    return Values(r, things["a"], "n").size() >= 1u + kStored + kLive && Values(r, things["b"], "n").size() >= 1u + kStored;
  }, 60s));
  for (const auto& [id, last] : std::map<std::string, int>{{"a", kStored + kLive}, {"b", kStored}}) {
    SCOPED_TRACE(id);
    auto values = Values(h.Records(), things[id], "n");
    // The first value may come twice: when its answer was still on the way as the stream ended,
    // it was sent again on the next connection (at least once).
    if (values.size() > 1 && values[0].first == 0 && values[1].first == 0) values.erase(values.begin());
    ASSERT_EQ(values.size(), 1u + last);
    for (int n = 0; n <= last; ++n) EXPECT_EQ(values[n].first, n) << "out of order or twice";
  }
  EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records&) { return store->Read().messages == 0; }));
}

// Healthy traffic leaves the store untouched.
TEST(AgentStore, HealthyTrafficIsNotStored) {
  TempDir dir;
  auto s = OpenStore(dir.path());
  const uint64_t replayed = ops::Get(ops::Counter::kReplayed);
  AGENT_HARNESS(h, WithStore(s));
  const uint64_t thing = h.RegisterOnline("dev-1");
  ASSERT_NE(thing, 0u);
  for (int n = 2; n <= 10; ++n) h.Publish(h.Topic("dev-1"), R"({"t":)" + std::to_string(n) + "}");
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return Values(r, thing, "t").size() >= 10; }));
  EXPECT_EQ(s->Read().messages, 0u);
  EXPECT_EQ(ops::Get(ops::Counter::kReplayed), replayed);
}

}  // namespace
}  // namespace support
