// The agent while its gateway misbehaves: command streams that end again and again, synchronous
// requests that get no answer, and a gateway too slow for the traffic. The agent must follow the
// back-off, start afresh on every connection, give up on requests in time, never let one device's
// pending requests hold up another, lose no report to a slow gateway, and keep its memory within
// its byte budget, refusing and counting device data beyond it, and keep one flooding device from
// crowding out the others.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/ops/metrics.h"
#include "tests/support/harness/harness.h"
#include "tests/support/clock/fake_clock.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;
using gateway::CommandRequest;

// The identifier in a CREATE_THING request's description, or "".
std::string CreatedIdentifier(const gatewaysim::CommandRequestRecord& req) {
  auto it = req.payload.fields().find("configuration");
  if (it == req.payload.fields().end() || !it->second.has_struct_value()) return "";
  const auto& conf = it->second.struct_value().fields();
  auto id = conf.find("identifier");
  return id == conf.end() ? "" : id->second.string_value();
}

// Opened by the test; handlers wait at it, bounded by their call.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool IsOpen() {
    std::lock_guard lock(mu);
    return open;
  }
};

// Twenty command streams ended by the gateway, alternately with UNAVAILABLE and with a plain
// end, each after the agent was greeted and connected to the broker. The back-off doubles from
// its first interval to its limit, every stream gets a freshly initialised agent, and the
// eleventh end stops the run.
TEST(GatewayFaults, StreamsEndedAgainAndAgainFollowTheBackOffUntilTheLimit) {
  support::FakeClock clock;  // frozen: no stream outlasts its wait, so nothing resets the back-off
  HarnessOptions opts;
  opts.runner.initialInterval = 1ms;
  opts.runner.maxInterval = 60ms;
  opts.runner.stopGrace = 100ms;
  AGENT_HARNESS(h, opts);
  std::vector<agent::CachePtr> caches;
  int ended = 0;
  for (int i = 1; i <= 20; ++i) {
    if (!h.Gateway().WaitStreamOpenings(i, i <= 11 ? 10s : 300ms)) break;
    // The greeting acknowledged: the agent is initialised and READY on this stream.
    ASSERT_TRUE(h.WaitRecords([i](const gatewaysim::Records& r) {
      size_t k = 0;
      for (const auto& a : r.acks) k += a.stream == i;
      return k >= 3;
    })) << "stream " << i;
    ASSERT_TRUE(h.Logs().WaitCount("Connected to MQTT broker", size_t(i)));
    caches.push_back(h.Agent().CurrentCache());
    h.Gateway().EndStream(i % 2 ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting") : grpc::Status::OK);
    ++ended;
  }
  ASSERT_TRUE(h.WaitRunEnded(10s));
  EXPECT_EQ(ended, 11);
  EXPECT_EQ(h.Records().stream_openings, 11);

  std::vector<double> backoffs;
  std::vector<uint64_t> retries;
  for (const auto& l : h.Logs().With("Restart")) {
    backoffs.push_back(std::round(l.fields["backoff"].get<double>() * 1000));
    retries.push_back(l.fields["retry"].get<uint64_t>());
  }
  EXPECT_EQ(backoffs, (std::vector<double>{2, 4, 8, 16, 32, 60, 60, 60, 60, 60}));
  EXPECT_EQ(retries, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(h.Logs().Count("Gateway communication error"), 11u);
  EXPECT_EQ(h.Logs().Count("Initializing"), 11u);
  EXPECT_EQ(h.Logs().Count("Closing agent"), 11u);
  // A new cache for every connection.
  for (size_t i = 1; i < caches.size(); ++i) EXPECT_NE(caches[i], caches[i - 1]) << i;
  auto agentError = h.Logs().With("Agent error");
  ASSERT_EQ(agentError.size(), 1u);
  EXPECT_EQ(agentError[0].Field("error"), "max retries reached");
  EXPECT_EQ(h.Logs().Lines().back().message, "Exiting");
  EXPECT_FALSE(h.Agent().ready());
}

// A gateway that takes requests but never answers some: the registration gives up after its
// time limit and the device can register later; other devices are not held up meanwhile; a
// command that waits on such a request is answered in bounded time and the stream goes on.
TEST(GatewayFaults, UnansweredRequestsTimeOutWithoutHoldingUpOthers) {
  HarnessOptions opts;
#ifdef MQTT_AGENT_SANITIZED
  constexpr auto kLimit = 8s;  // instrumented gRPC is much slower
#else
  constexpr auto kLimit = 3s;
#endif
  opts.agent.syncTimeout = kLimit;
  AGENT_HARNESS(h, opts);
  auto gate = std::make_shared<Gate>();
  h.Gateway().SetSyncHandler([&h, gate](const gatewaysim::CommandRequestRecord& req, const utils::Context& ctx) {
    bool silent = (req.request.type() == CommandRequest::CREATE_THING && CreatedIdentifier(req) == "slow") ||
                  req.request.type() == CommandRequest::UPDATE_THING;
    if (silent && !gate->IsOpen()) {
      ctx.WaitFor(30s);  // ends when the agent gives up on the call
      return gatewaysim::SyncReply{};
    }
    return h.Gateway().DefaultSyncReply(req);
  });

  auto start = Clock::now();
  h.Publish(h.Root(), R"({"ID":"slow"})");
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) { return !r.sync_requests.empty(); }));
  // Another device registers and reports while that request hangs.
  uint64_t a = h.Register("fast-1");
  ASSERT_NE(a, 0u);
  h.Publish(h.Topic("fast-1"), R"({"t":1})");
  ASSERT_TRUE(h.WaitState(a, "online"));
  EXPECT_EQ(h.Logs().Count("Error during registration"), 0u) << "the other device waited for the hanging request";

  ASSERT_TRUE(h.Logs().WaitCount("Error during registration", 1, 20s));
  EXPECT_GE(Clock::now() - start, kLimit);
  uint64_t b = h.Register("fast-2");
  ASSERT_NE(b, 0u);
  EXPECT_EQ(h.ThingOf("slow"), 0u);

  // A command that waits on an unanswered request: moving fast-2 onto fast-1's identifier makes
  // the agent restore it at the gateway, and that request hangs.
  gateway::AgentCommand take = gatewaysim::ConfigCommand(b, StructOf(R"({"identifier":"fast-1","format":"JSON"})"));
  start = Clock::now();
  auto ack = h.Command(take, 15s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_LT(Clock::now() - start, kLimit + 5s);
  // The stream goes on.
  EXPECT_EQ(h.Command(gatewaysim::ComStateCommand(gateway::ComState::READY)).status(), api::SUCCESS);

  // Once the gateway answers again, the device registers.
  gate->Open();
  EXPECT_NE(h.Register("slow"), 0u);
  EXPECT_EQ(SyncRequests(h.Records(), CommandRequest::CREATE_THING).size(), 4u);
}

// Registrations of many new devices while the gateway holds its answers: they go out together,
// as many as the request window holds (no thread waits for an answer), and meanwhile a known device's signals and data reach
// the gateway at once. When the answers come, every device is registered exactly once.
TEST(GatewayFaults, PendingRegistrationsHoldUpNoOtherDevice) {
  constexpr size_t kDevices = 48;
  // With the default window all of them wait at the gateway together; with a small one, as many
  // as the window holds, and the others wait in the agent until answers free their slots.
  for (size_t window : {size_t{256}, size_t{16}}) {
    SCOPED_TRACE("request window " + std::to_string(window));
    const size_t together = std::min(window, kDevices);
    HarnessOptions opts;
    opts.agent.syncTimeout = 60s;
    opts.limits.requestWindow = static_cast<int64_t>(window);
    AGENT_HARNESS(h, opts);
    uint64_t known = h.RegisterOnline("known");
    ASSERT_NE(known, 0u);
    auto gate = std::make_shared<Gate>();
    h.Gateway().SetSyncHandler([&h, gate](const gatewaysim::CommandRequestRecord& req, const utils::Context& ctx) {
      while (!gate->IsOpen() && !ctx.Cancelled()) ctx.WaitFor(20ms);
      return h.Gateway().DefaultSyncReply(req);
    });

    const size_t before = h.Records().sync_requests.size();
    for (size_t i = 0; i < kDevices; ++i) h.Publish(h.Root(), R"({"ID":"many-)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return r.sync_requests.size() == before + together; }))
        << "the registrations wait for their answers together, not in rounds";

    auto start = Clock::now();
    h.Publish(h.Topic("known") + "/connection", std::string(1, '\0'));
    h.Publish(h.Topic("known"), R"({"t":42})");
    ASSERT_TRUE(h.WaitState(known, "offline"));
    ASSERT_TRUE(h.WaitState(known, "online", 2));
    EXPECT_LT(Clock::now() - start, 5s) << "a known device does not wait behind the pending registrations";
    EXPECT_FALSE(gate->IsOpen());
    EXPECT_EQ(h.Records().sync_requests.size(), before + together) << "no more than the window at the gateway";

    gate->Open();
    for (size_t i = 0; i < kDevices; ++i) EXPECT_NE(h.WaitThingOf("many-" + std::to_string(i)), 0u) << i;
    EXPECT_EQ(SyncRequests(h.Records(), CommandRequest::CREATE_THING).size(), kDevices + 1);
    EXPECT_EQ(h.Agent().Dropped(), 0u);
  }
}

// A gateway that holds every acknowledgement for a while, under values and disconnect signals of
// many devices: beyond the send window the reports wait in the agent, and every one of them
// arrives once the acknowledgements come.
TEST(GatewayFaults, HeldAcknowledgementsLoseNoReport) {
  HarnessOptions opts;
  opts.runner.service.maxInFlight = 8;
  AGENT_HARNESS(h, opts);
  constexpr int kDevices = 12;
  std::vector<uint64_t> things;
  for (int i = 0; i < kDevices; ++i) things.push_back(h.RegisterOnline("held-" + std::to_string(i)));

  gatewaysim::UnaryReply late;
  late.delay = 1500ms;
  h.Gateway().SetUnaryReply(late);
  for (int i = 0; i < kDevices; ++i) {
    h.Publish(h.Topic("held-" + std::to_string(i)), R"({"t":7})");
    h.Publish(h.Topic("held-" + std::to_string(i)) + "/connection", "");
  }
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(h.WaitState(things[i], "offline", 2, 30s));
    EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
      for (const auto& u : Updates(r, things[i]))
        for (const auto& d : u)
          if (JsonOf(d.value) == "7") return true;
      return false;
    }, 30s));
  }
  EXPECT_EQ(h.Agent().Dropped(), 0u);
  EXPECT_EQ(h.Logs().Count("Gateway communication error"), 0u) << "no send expired";
}

// Large payloads at a gateway that holds its acknowledgements: once the byte budget is spent,
// device data is refused at intake, counted and logged at most once a second; what was taken in
// is delivered, and data flows again once the gateway catches up.
TEST(GatewayFaults, DataBeyondTheByteBudgetIsRefusedAtIntake) {
  HarnessOptions opts;
  opts.runner.service.budgetBytes = 1 << 20;
  AGENT_HARNESS(h, opts);
  const std::string blob(150 * 1024, 'x');
  auto message = [&](int n) { return R"({"blob":")" + blob + R"(","n":)" + std::to_string(n) + "}"; };
  // Both properties made first: a message creating one keeps the device's others out meanwhile.
  uint64_t thing = h.RegisterOnline("big", message(-1));
  gatewaysim::UnaryReply late;
  late.delay = 2s;
  h.Gateway().SetUnaryReply(late);

  constexpr int kMessages = 20;
  for (int i = 0; i < kMessages; ++i) h.Publish(h.Topic("big"), message(i));
  ASSERT_TRUE(h.Logs().WaitCount("Device data refused: memory budget spent", 1, 10s));
  auto logged = h.Logs().With("Device data refused: memory budget spent");
  EXPECT_EQ(logged[0].level, "warn");
  EXPECT_EQ(logged[0].Field("budget-bytes"), std::to_string(1 << 20));
  // Admitted data stays within the budget; state reports and encoding overhead are taken on top.
  EXPECT_LE(std::stoll(logged[0].Field("used-bytes")), (1 << 20) + (64 << 10));

  // Everything taken in arrives: each message is either delivered or refused.
  size_t delivered = 0;
  EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    delivered = Updates(r, thing).size() - 1;
    return delivered + h.Agent().Dropped() == kMessages;
  }, 60s)) << delivered << " delivered, " << h.Agent().Dropped() << " refused";
  EXPECT_GT(h.Agent().Dropped(), 0u);
  EXPECT_GT(delivered, 0u);
  h.Gateway().SetUnaryReply(gatewaysim::UnaryReply{});
  h.Publish(h.Topic("big"), R"({"n":1000})");
  EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    for (const auto& u : Updates(r, thing))
      for (const auto& d : u)
        if (JsonOf(d.value) == "1000") return true;
    return false;
  }, 30s));
}

// One device floods messages of 1.5 MB (and smaller ones) while the gateway holds every answer,
// and ten quiet devices each send a value every half second. Alone, the flooder fills the budget
// (less its reserve) to the last kilobyte and is refused; once the quiet devices hold bytes too,
// it is over its share and is the one refused, while every quiet value is taken in and reaches
// the gateway: none waits for a slot behind the flooder's sends, which are still waiting when the
// last quiet value arrives.
TEST(GatewayFaults, AFloodingDeviceCrowdsOutNoOther) {
  HarnessOptions opts;
  // Room for about seven flood messages, two of them on their way at a time.
  opts.runner.service.budgetBytes = 12 << 20;
  opts.runner.service.maxInFlightBytes = 4 << 20;
  opts.runner.service.sendTimeout = 10min;  // the held sends outlast the test
  AGENT_HARNESS(h, opts);
  constexpr int kQuiet = 10, kRounds = 4;
  const uint64_t flooder = h.RegisterOnline("flood", R"({"blob":"","n":-1})");
  std::vector<uint64_t> quiet;
  for (int d = 0; d < kQuiet; ++d) quiet.push_back(h.RegisterOnline("quiet-" + std::to_string(d), R"({"v":-1})"));
  // Its own connection, which records nothing of what it receives.
  auto floodProbe = support::Probe::Connect(h.Broker().Port());
  ASSERT_TRUE(floodProbe) << floodProbe.error().Message();
  // Each message is published once the agent has taken up the one before: a flood faster than
  // the agent reads would be the broker's to drop, not the agent's to refuse.
  const uint64_t dataBefore = ops::Get(ops::Counter::kDataMessages);
  size_t published = 0, flooded = 0;
  bool stuck = false;
  auto takenUp = [&] {
    for (auto until = Clock::now() + 30s; !stuck && ops::Get(ops::Counter::kDataMessages) - dataBefore < published;) {
      stuck = Clock::now() > until;
      std::this_thread::sleep_for(1ms);
    }
    return !stuck;
  };
  auto flood = [&](size_t size) {
    if (!takenUp()) return;
    auto err = (*floodProbe)->Publish(
        h.Topic("flood"), R"({"blob":")" + std::string(size, 'x') + R"(","n":)" + std::to_string(flooded++) + "}", 1);
    EXPECT_FALSE(err) << err.Message();
    ++published;
  };
  auto send = [&](int d, int v) {
    if (!takenUp()) return;
    h.Publish(h.Topic("quiet-" + std::to_string(d)), R"({"v":)" + std::to_string(v) + "}");
    ++published;
  };

  gatewaysim::UnaryReply held;
  held.never = true;
  h.Gateway().SetUnaryReply(held);
  const uint64_t fairBefore = ops::Get(ops::Counter::kRefusedFairShare);
  // Alone, the flooder fills what it may take to the last kilobyte: large messages until one is
  // refused, then smaller ones.
  for (size_t size : {1500 * 1000, 64 * 1000, 1000}) {
    for (const auto refused = h.Agent().Dropped(); h.Agent().Dropped() == refused && !stuck && flooded < 300;) {
      flood(size);
    }
  }
  ASSERT_FALSE(stuck) << "the agent took up " << ops::Get(ops::Counter::kDataMessages) - dataBefore << " of "
                      << published << " messages";
  ASSERT_GT(h.Agent().Dropped(), 0u) << "the flooder alone was never refused";
  for (int r = 0; r < kRounds; ++r) {
    for (int d = 0; d < kQuiet; ++d) send(d, r);
    // Messages of every size, so that no room the flooder could take stays free.
    for (auto until = Clock::now() + 500ms; Clock::now() < until && flooded < 600;) {
      for (size_t size : {1500 * 1000, 1000, 10}) flood(size);
    }
  }
  ASSERT_FALSE(stuck) << "the agent took up " << ops::Get(ops::Counter::kDataMessages) - dataBefore << " of "
                      << published << " messages";

  std::set<std::pair<int, int>> delivered;  // (device, value)
  size_t floodDelivered = 0;
  EXPECT_TRUE(h.WaitRecords([&](const gatewaysim::Records& rec) {
    delivered.clear();
    floodDelivered = Updates(rec, flooder).size() - 1;
    for (int d = 0; d < kQuiet; ++d) {
      for (const auto& u : Updates(rec, quiet[d]))
        for (const auto& delta : u)
          if (delta.property == "v" && delta.value.number_value() >= 0)
            delivered.emplace(d, delta.value.number_value());
    }
    return delivered.size() == static_cast<size_t>(kQuiet * kRounds);
  }, 60s)) << delivered.size() << " of " << kQuiet * kRounds << " quiet values delivered";
  // Every refusal was the flooder's: what it had taken in beyond the two sends on their way waits.
  EXPECT_LT(floodDelivered, flooded - h.Agent().Dropped()) << "the flooder had no sends waiting";
  EXPECT_GT(ops::Get(ops::Counter::kRefusedFairShare), fairBefore) << "the flooder was refused for its share";
  const auto lines = h.Logs().With("Device data refused: share of the memory budget spent");
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.Field("identifier"), "flood");
}

}  // namespace
}  // namespace support
