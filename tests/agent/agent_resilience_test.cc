// The bridge agent when the broker goes away, and under many devices at once.

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "tests/agent/harness.h"

namespace agenttest {
namespace {

using gateway::CommandRequest;

size_t Threads() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

size_t CountAllStates(const gatewaysim::Records& r, const std::string& status) {
  size_t n = 0;
  for (const auto& t : r.triggers)
    n += t.trigger.id().name() == "state" && t.decoded &&
         t.value.value().struct_value().fields().at("status").string_value() == status;
  return n;
}

uint64_t RegisterWithData(Harness& h, const std::string& id) {
  uint64_t thing = h.Register(id);
  h.Publish(h.Topic(id), R"({"t":1})");
  EXPECT_TRUE(h.WaitState(thing, "online"));
  return thing;
}

size_t ConnectedReports(const Harness& h) {
  size_t n = 0;
  for (const auto& l : h.Logs().With("MQTT status")) n += l.Field("status") == "connected";
  return n;
}

TEST(AgentBrokerLoss, ThingsReportTheLossAndComeBackWithTheirNextData) {
  AGENT_HARNESS(h);
  const std::string ids[] = {"dev-1", "dev-2"};
  const uint64_t things[] = {RegisterWithData(h, ids[0]), RegisterWithData(h, ids[1])};
  const size_t connected = ConnectedReports(h);
  ASSERT_GE(connected, 1u);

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

  ASSERT_FALSE(h.Broker().Restart());
  ASSERT_TRUE(h.Logs().WaitFor(
      [](const LogLine& l) { return l.message == "MQTT status" && l.Field("status") == "connected"; }, connected + 1,
      30s));
  ASSERT_EQ(h.ReconnectDevice(), "");

  for (int i = 0; i < 2; ++i) {
    h.Publish(h.Topic(ids[i]), R"({"t":2})");
    EXPECT_TRUE(h.WaitState(things[i], "online", 2)) << ids[i];
  }
  // Reconnection failures, if any, were only logged.
  auto r = h.Records();
  for (uint64_t t : things) EXPECT_EQ(CountStates(r, t, "warning"), 0u);
}

TEST(AgentLoad, ThreadsStayFlatWhileManyDevicesSend) {
  AGENT_HARNESS(h);
  RegisterWithData(h, "warm-up");
  const size_t baseline = Threads();
  std::atomic<size_t> peak{baseline};
  std::jthread sampler([&](std::stop_token st) {
    while (!st.stop_requested()) {
      size_t n = Threads();
      size_t p = peak.load();
      while (n > p && !peak.compare_exchange_weak(p, n)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });

  constexpr int kDevices = 200, kMessages = 5;
  for (int i = 0; i < kDevices; ++i) h.Publish(h.Root(), R"({"ID":"load-)" + std::to_string(i) + R"("})");
  ASSERT_TRUE(h.WaitRecords(
      [&](const gatewaysim::Records& r) { return CountAllStates(r, "offline") >= kDevices + 1; }, 60s));
  for (int i = 0; i < kDevices; ++i) ASSERT_TRUE(h.WaitDeviceReady(h.ThingOf("load-" + std::to_string(i)))) << i;

  // The first message creates the property; the others only carry values.
  for (int m = 0; m < kMessages; ++m) {
    for (int i = 0; i < kDevices; ++i)
      h.Publish(h.Topic("load-" + std::to_string(i)), R"({"t":)" + std::to_string(m) + "}");
    ASSERT_TRUE(h.WaitRecords(
        [&](const gatewaysim::Records& r) { return r.value_updates.size() >= 1 + size_t(kDevices) * (m + 1); }, 60s))
        << "round " << m;
  }
  sampler.request_stop();
  sampler.join();

  auto r = h.Records();
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_THING).size(), kDevices + 1u);
  EXPECT_EQ(SyncRequests(r, CommandRequest::CREATE_PROPERTY).size(), kDevices + 1u);
  EXPECT_EQ(r.value_updates.size(), 1u + kDevices * kMessages);
  EXPECT_EQ(h.Agent().Dropped(), 0u);
  EXPECT_EQ(h.Logs().Count("Device is not ready"), 0u);
  // A thread per message or per request would add hundreds.
  EXPECT_LE(peak.load(), baseline + 16) << "baseline " << baseline;
  std::printf("threads: baseline %zu, peak %zu\n", baseline, peak.load());
}

}  // namespace
}  // namespace agenttest
