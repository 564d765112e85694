// The bridge agent when the broker goes away, and under many devices at once.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/harness/harness.h"

namespace support {
namespace {

using gateway::CommandRequest;

// A device publishing {"t": n} every few milliseconds on a connection of its own, connecting
// again whenever the broker is gone. Sent() is the last n that left.
class SteadyDevice {
 public:
  SteadyDevice(int port, std::string topic)
      : thread_([this, port, topic = std::move(topic)](std::stop_token st) {
          std::unique_ptr<support::Probe> probe;
          while (!st.stop_requested()) {
            if (!probe) {
              auto p = support::Probe::Connect(port, 500ms);
              if (!p) {
                std::this_thread::sleep_for(20ms);
                continue;
              }
              probe = std::move(*p);
            }
            int n = sent_.load() + 1;
            if (probe->Publish(topic, R"({"t":)" + std::to_string(n) + "}", 0)) {
              probe.reset();
              continue;
            }
            sent_ = n;
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  int Sent() const { return sent_.load(); }

 private:
  std::atomic<int> sent_{1000};
  std::jthread thread_;
};

// The largest value of property "t" the gateway received for the thing, or 0.
int64_t LastT(const gatewaysim::Records& r, uint64_t thing) {
  int64_t most = 0;
  for (const auto& u : Updates(r, thing))
    for (const auto& d : u)
      if (d.property == "t" && d.value.has_number_value()) most = std::max(most, int64_t(d.value.number_value()));
  return most;
}

size_t ConnectedReports(const Harness& h) {
  size_t n = 0;
  for (const auto& l : h.Logs().With("MQTT status")) n += l.Field("status") == "connected";
  return n;
}

// The broker killed while one device sends steadily and another is quiet: every thing reports the
// loss, and nothing reports it "online" again until the broker is back; then the client has
// subscribed again, the steady device's next data go through and both come back "online".
TEST(AgentBrokerLoss, ThingsReportTheLossAndComeBackWithTheirNextData) {
  AGENT_HARNESS(h);
  const std::string ids[] = {"dev-1", "dev-2"};
  const uint64_t things[] = {h.RegisterOnline(ids[0]), h.RegisterOnline(ids[1])};
  const size_t connected = ConnectedReports(h);
  ASSERT_GE(connected, 1u);
  SteadyDevice steady(h.Broker().Port(), h.Topic(ids[0]));
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return LastT(r, things[0]) > 1005; }));

  h.Broker().Kill();
  for (uint64_t t : things) {
    ASSERT_TRUE(h.WaitState(t, "error")) << t;
    auto reason = States(h.Records(), t).back().reason;
    EXPECT_TRUE(reason.starts_with("MQTT connection-lost; ")) << reason;
  }
  auto lost = h.Logs().With("MQTT error");
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost[0].level, "error");
  EXPECT_EQ(lost[0].Field("type"), "connection-lost");
  // The loss is the last word while the broker is away: data handled before it cannot report
  // "online" after it.
  for (uint64_t t : things) {
    auto states = States(h.Records(), t);
    auto last = std::max_element(states.begin(), states.end(),
                                 [](const StateReport& a, const StateReport& b) { return a.timestamp < b.timestamp; });
    EXPECT_EQ(last->status, "error") << t;
  }

  ASSERT_FALSE(h.Broker().Restart());
  ASSERT_TRUE(h.Logs().WaitFor(
      [](const LogLine& l) { return l.message == "MQTT status" && l.Field("status") == "connected"; }, connected + 1,
      30s));
  ASSERT_EQ(h.ReconnectDevice(), "");

  // Data sent after the restart reach the gateway.
  const int after = steady.Sent();
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) { return LastT(r, things[0]) > after; }, 20s))
      << h.Logs().Text();
  EXPECT_TRUE(h.WaitState(things[0], "online", 2));
  h.Publish(h.Topic(ids[1]), R"({"t":2})");
  EXPECT_TRUE(h.WaitState(things[1], "online", 2));
  // Reconnection failures, if any, were only logged.
  auto r = h.Records();
  for (uint64_t t : things) EXPECT_EQ(CountStates(r, t, "warning"), 0u);
  EXPECT_EQ(h.Agent().Dropped(), 0u);
}

// A broker that cannot be reached is dialled again and again: of its identical lines the first is
// written, then one per interval with the count; once it answers, the connection is written at
// once.
TEST(AgentBrokerLoss, AnUnreachableBrokerIsSummarisedUntilItAnswers) {
  HarnessOptions s;
  s.greeting = {gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)};
  s.agent.repeatInterval = 1s;
  AGENT_HARNESS(h, s);
  h.Broker().Stop();
  h.Push(gatewaysim::ComStateCommand(gateway::ComState::READY));
  // Attempts every 100 ms or so here.
  ASSERT_TRUE(h.Logs().WaitFor(
      [](const LogLine& l) { return l.message == "MQTT error" && l.fields.contains("repeats"); }, 1, 10s))
      << h.Logs().Text();
  auto errors = h.Logs().With("MQTT error");
  ASSERT_EQ(errors.size(), 2u) << h.Logs().Text();
  EXPECT_EQ(errors[0].Field("type"), "reconnection-failed");
  EXPECT_FALSE(errors[0].fields.contains("repeats"));
  EXPECT_GE(errors[1].fields["repeats"].get<int>(), 3) << h.Logs().Text();
  EXPECT_EQ(errors[1].Field("err"), errors[0].Field("err"));
  EXPECT_LE(h.Logs().Count("MQTT status"), 2u) << h.Logs().Text();

  ASSERT_FALSE(h.Broker().Restart());
  ASSERT_TRUE(h.Logs().WaitFor(
      [](const LogLine& l) { return l.message == "MQTT status" && l.Field("status") == "connected"; }, 1, 30s))
      << h.Logs().Text();
  EXPECT_LE(h.Logs().Count("MQTT error"), 4u) << h.Logs().Text();
}

// Two brokers in `broker`: the agent is on the first; when that one stops it moves to the other,
// subscribes there, and the log names the node each time. A device that reconnects to the other
// node goes on, and writes reach it there.
TEST(AgentBrokerLoss, AListOfBrokersFailsOverToTheNextAndTheLogNamesTheNode) {
  auto other = support::Mosquitto::Start();
  ASSERT_TRUE(other) << other.error().Message();
  HarnessOptions opts;
  opts.brokerVia = [&](const std::string& real) { return real + "," + (*other)->Address(); };
  AGENT_HARNESS(h, opts);
  const std::string first = "tcp://" + h.Broker().Address(), second = "tcp://" + (*other)->Address();
  auto connected = h.Logs().With("Connected to MQTT broker");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].Field("server"), first);
  const uint64_t thing = h.RegisterOnline("dev-1");

  auto start = std::chrono::steady_clock::now();
  h.Broker().Stop();
  ASSERT_TRUE(h.WaitState(thing, "error"));
  ASSERT_TRUE(h.Logs().WaitFor(
      [&](const LogLine& l) {
        return l.message == "MQTT status" && l.Field("status") == "connected" && l.Field("server") == second;
      },
      1, 30s))
      << h.Logs().Text();
  std::cout << "failed over and subscribed in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";

  auto device = support::Probe::Connect((*other)->Port());
  ASSERT_TRUE(device) << device.error().Message();
  ASSERT_FALSE((*device)->Subscribe(h.Topic("dev-1") + "/write"));
  ASSERT_FALSE((*device)->Publish(h.Topic("dev-1"), R"({"t":2})", 1));
  ASSERT_TRUE(h.WaitState(thing, "online", 2)) << h.Logs().Text();
  auto ack = h.Command(gatewaysim::WriteCommand(thing, "t", ValueOf("7")));
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  EXPECT_TRUE((*device)->WaitForTopic(h.Topic("dev-1") + "/write").has_value());
}

// The writes wait for the broker side by side, without holding the command stream: each fails
// after one limit, not one after the other, and the acknowledgements keep command order.
TEST(AgentBrokerLoss, AWriteTheBrokerDoesNotAcknowledgeFails) {
  HarnessOptions s;
  s.agent.publishTimeout = 2s;
  AGENT_HARNESS(h, s);
  uint64_t thing = h.RegisterOnline("dev-1");

  h.Broker().Pause();  // keeps the connection, answers nothing
  auto start = std::chrono::steady_clock::now();
  size_t first = h.Push(gatewaysim::WriteCommand(thing, "t", ValueOf("5")));
  size_t second = h.Push(gatewaysim::WriteCommand(thing, "t", ValueOf("6")));
  size_t deletion = h.Push(gatewaysim::DeleteCommand(thing, "no-such-property"));
  auto ack = h.WaitAck(first);
  auto ack2 = h.WaitAck(second);
  auto took = std::chrono::steady_clock::now() - start;
  auto ack3 = h.WaitAck(deletion);
  h.Broker().Resume();
  EXPECT_LT(took, 3500ms) << "the writes waited one after the other";
  EXPECT_EQ(ack2.status(), api::FAILURE);
  EXPECT_EQ(ack3.status(), api::FAILURE);
  EXPECT_EQ(ack3.msg(), "property does not exist") << "acknowledgements out of command order";
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "publish-failed");
  ASSERT_TRUE(h.WaitState(thing, "warning"));
  EXPECT_EQ(States(h.Records(), thing).back().reason, "write request error: publish-failed");
  for (const auto& u : Updates(h.Records(), thing)) EXPECT_NE(u[0].type, gateway::Delta::WROTE);
}

TEST(AgentLifecycle, ANewGatewayConnectionStartsWithoutDevices) {
  AGENT_HARNESS(h);
  h.Register("dev-1");
  auto before = h.Agent().CurrentCache();

  ASSERT_TRUE(h.Gateway().EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  // The runner dials again; the new stream gets the greeting again.
  ASSERT_TRUE(h.WaitRecords([](const gatewaysim::Records& r) {
    size_t acks = 0;
    for (const auto& a : r.acks) acks += a.stream == 2;
    return acks >= 3;
  }));
  ASSERT_TRUE(h.Agent().ready());
  EXPECT_EQ(h.Logs().Count("Closing agent"), 1u);
  EXPECT_EQ(h.Logs().Count("Initializing"), 2u);
  auto after = h.Agent().CurrentCache();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_TRUE(after->All().empty());

  // The device is learnt again; the closed broker connection delivers nothing any more.
  h.Publish(h.Topic("dev-1"), R"({"t":1})");
  uint64_t thing = 0;
  ASSERT_TRUE(h.WaitRecords([&](const gatewaysim::Records& r) {
    thing = h.ThingOf("dev-1");
    return thing != 0 && CountStates(r, thing, "offline") == 1;
  }));
  EXPECT_EQ(thing, 2u);
  EXPECT_EQ(SyncRequests(h.Records(), CommandRequest::CREATE_THING).size(), 2u);
  EXPECT_EQ(h.Logs().Count("Received data message"), 1u);
}

TEST(AgentLifecycle, UnreadableBrokerTLSFilesPreventTheAgent) {
  auto mqtt = std::make_shared<agent::MQTTConfig>(agent::DefaultMQTTConfiguration());
  mqtt->BrokerURL = "127.0.0.1:8883";
  mqtt->ServerCA = "/nonexistent/ca.pem";
  auto made = agent::NewGenericAgent(mqtt);
  ASSERT_FALSE(made.has_value());
  EXPECT_TRUE(made.error().Message().starts_with("error loading broker TLS files: ")) << made.error().Message();
}

// The threads of this process by name.
std::map<std::string, size_t> ThreadsByName() {
  std::map<std::string, size_t> names;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) ++names[name];
    }
    closedir(d);
  }
  return names;
}

// gRPC sizes its pools by the machine's cores and grows them with load on its own; every other
// thread of the process (the agent's, named, and the test's) is fixed.
bool IsLibraryPool(const std::string& name) {
  return name.starts_with("event_engine") || name.starts_with("grpc") || name.starts_with("default-exec") ||
         name.starts_with("resolver-exec") || name.starts_with("timer_manager") || name.starts_with("nexting_thread");
}

size_t Fixed(const std::map<std::string, size_t>& names);

// The fixed threads at a quiet moment: the fewest over a few samples, so that a thread that gRPC
// has just started from one of the agent's threads, and that still carries its name, is not
// taken for one of them.
size_t QuietFixed() {
  size_t fewest = SIZE_MAX;
  for (int i = 0; i < 10; ++i) {
    fewest = std::min(fewest, Fixed(ThreadsByName()));
    std::this_thread::sleep_for(5ms);
  }
  return fewest;
}

size_t Fixed(const std::map<std::string, size_t>& names) {
  size_t n = 0;
  for (const auto& [name, count] : names)
    if (!IsLibraryPool(name) || name == "grpc-poller") n += count;
  return n;
}

std::string Describe(const std::map<std::string, size_t>& names) {
  std::string out;
  for (const auto& [name, count] : names) out += name + "=" + std::to_string(count) + " ";
  return out;
}

// Samples the threads while it lives: the highest total and the highest count of fixed threads,
// with the names at that moment.
class ThreadSampler {
 public:
  ThreadSampler()
      : thread_([this](std::stop_token st) {
          while (!st.stop_requested()) {
            auto names = ThreadsByName();
            size_t total = 0;
            for (const auto& [_, count] : names) total += count;
            {
              std::lock_guard lock(mu_);
              total_ = std::max(total_, total);
              if (size_t fixed = Fixed(names); fixed >= fixed_) {
                fixed_ = fixed;
                names_ = std::move(names);
              }
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  // Stops sampling; the figures stay.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  size_t Total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  size_t FixedPeak() const {
    std::lock_guard lock(mu_);
    return fixed_;
  }
  std::string Names() const {
    std::lock_guard lock(mu_);
    return Describe(names_);
  }

 private:
  mutable std::mutex mu_;
  size_t total_ = 0, fixed_ = 0;
  std::map<std::string, size_t> names_;
  std::jthread thread_;
};

// Registers `devices` devices named `prefix`-i, then sends `messages` rounds of one value each.
// `values` counts the value updates the gateway had before.
void Load(Harness& h, const std::string& prefix, int devices, int messages, size_t values) {
  const size_t offline = CountAllStates(h.Records(), "offline");
  for (int i = 0; i < devices; ++i) h.Publish(h.Root(), R"({"ID":")" + prefix + std::to_string(i) + R"("})");
  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) { return CountAllStates(r, "offline") >= offline + devices; }, 60s));
  for (int i = 0; i < devices; ++i) {
    // Cached just after its "offline" went out, so not necessarily yet.
    const uint64_t thing = h.WaitThingOf(prefix + std::to_string(i));
    ASSERT_NE(thing, 0u) << i;
    ASSERT_TRUE(h.WaitDeviceReady(thing)) << i;
  }
  // The first message creates the property; the others only carry values.
  for (int m = 0; m < messages; ++m) {
    for (int i = 0; i < devices; ++i)
      h.Publish(h.Topic(prefix + std::to_string(i)), R"({"t":)" + std::to_string(m) + "}");
    ASSERT_TRUE(h.WaitRecords(
        [&](const gatewaysim::Records& r) { return r.value_updates.size() >= values + size_t(devices) * (m + 1); },
        60s))
        << prefix << " round " << m;
  }
}

// "Flat" is measured against the same process after a warm-up at the same load, never against a
// constant: gRPC's pools depend on the machine's cores.
TEST(AgentLoad, ThreadsStayFlatWhileManyDevicesSend) {
  HarnessOptions opts;
  opts.agent.syncTimeout = 30s;  // a slow machine must not turn into failed creations
  AGENT_HARNESS(h, opts);
  h.RegisterOnline("warm-up");

#ifdef MQTT_AGENT_SANITIZED
  // Instrumented gRPC is two orders of magnitude slower; a thread per message would still show.
  constexpr int kDevices = 50, kMessages = 5;
#else
  constexpr int kDevices = 200, kMessages = 5;
#endif
  ThreadSampler warm;
  ASSERT_NO_FATAL_FAILURE(Load(h, "warm-", kDevices, kMessages, 1));
  warm.Stop();
  const size_t fixedWarm = QuietFixed();

  // Twice more the same load with new devices: a thread per device, message or request would
  // show in both figures, a thread that stays behind in the second.
  ThreadSampler sampler;
  ASSERT_NO_FATAL_FAILURE(Load(h, "load-", kDevices, kMessages, 1 + kDevices * kMessages));
  ASSERT_NO_FATAL_FAILURE(Load(h, "more-", kDevices, kMessages, 1 + 2 * kDevices * kMessages));
  sampler.Stop();

  auto r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_THING).size(), 3u * kDevices + 1);
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_PROPERTY).size(), 3u * kDevices + 1);
  EXPECT_EQ(r.value_updates.size(), 1u + 3u * kDevices * kMessages);
  EXPECT_EQ(h.Agent().Dropped(), 0u);
  EXPECT_EQ(h.Logs().Count("Device is not ready"), 0u);
  // The agent's own threads and the test's do not change with the load: the same between the
  // loads as after the warm-up. At a peak a thread gRPC starts from one of them carries its name
  // for a moment, until it names itself.
  const size_t fixedAfter = QuietFixed();
  EXPECT_EQ(fixedAfter, fixedWarm) << "warm-up: " << warm.Names() << "\nnow: " << Describe(ThreadsByName());
  EXPECT_LE(sampler.FixedPeak(), fixedWarm + 4) << "warm-up: " << warm.Names() << "\nload: " << sampler.Names();
  // gRPC's pools grow with the load on their own, up to sizes set by the machine's cores (its
  // executor up to twice the cores); a thread per message would add thousands.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  EXPECT_LE(sampler.Total(), fixedWarm + 4 * cores + 16) << Describe(ThreadsByName());
  RecordProperty("threads_warm_up", std::to_string(warm.Total()));
  RecordProperty("threads_peak", std::to_string(sampler.Total()));
  RecordProperty("fixed_threads", std::to_string(fixedAfter));
}

}  // namespace
}  // namespace support
