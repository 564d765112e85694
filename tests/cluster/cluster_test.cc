// Two agents, one per root topic (/site-a, /site-b), each with its own scripted gateway, on a
// three-node RabbitMQ cluster, each agent given all three nodes. Devices use any node. The cluster
// is started once for the whole binary (it takes half a minute), not per test.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/harness/harness.h"
#include "tests/support/broker/probe.h"
#include "tests/support/broker/rabbit_cluster.h"

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

support::RabbitCluster* g_cluster = nullptr;

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto start = Clock::now();
    auto c = support::RabbitCluster::Start(3);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    g_cluster = cluster_.get();
    std::cout << "cluster of 3 nodes up in " << MillisSince(start) << " ms\n";
  }
  void TearDown() override {
    auto start = Clock::now();
    g_cluster = nullptr;
    cluster_.reset();
    std::cout << "cluster down in " << MillisSince(start) << " ms\n";
  }

 private:
  std::unique_ptr<support::RabbitCluster> cluster_;
};

[[maybe_unused]] ::testing::Environment* const kCluster = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

HarnessOptions SiteOptions(const std::string& site) {
  HarnessOptions o;
  o.root = "/" + site;
  o.clientId = "agent-" + site;
  // Every node, whatever broker the harness made for itself.
  o.brokerVia = [](const std::string&) { return g_cluster->Addresses(); };
  return o;
}

// The node an agent is subscribed on. (Not from the logs: two harnesses in one process share the
// logger, whose lines do not say which agent wrote them.)
int AgentNode(Harness& h) {
  std::string server = h.Agent().BrokerServer();
  auto colon = server.rfind(':');
  return colon == std::string::npos ? -1 : g_cluster->NodeOfPort(std::stoi(server.substr(colon + 1)));
}

// A device connected to one node, with a last will on its connection topic.
struct Device {
  Device(std::string i, std::string r) : id(std::move(i)), root(std::move(r)) {}
  std::string id;
  std::string root;
  int node = -1;
  std::unique_ptr<support::Probe> probe;

  std::string Topic() const { return root + "/" + id; }
  ::testing::AssertionResult Connect(int to) {
    node = to;
    support::ProbeWill will{Topic() + "/connection", "", 1};
    auto p = support::Probe::Connect(g_cluster->MqttPort(to), std::chrono::seconds(10), &will);
    if (!p) return ::testing::AssertionFailure() << id << " on node " << to << ": " << p.error().Message();
    probe = std::move(*p);
    if (auto e = probe->Subscribe(Topic() + "/#", 1)) return ::testing::AssertionFailure() << e.Message();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult Send(const std::string& topic, std::string_view payload) {
    if (auto e = probe->Publish(topic, payload, 1)) return ::testing::AssertionFailure() << id << ": " << e.Message();
    return ::testing::AssertionSuccess();
  }
};

// Registers the device and waits for its "offline", then sends data and waits for "online".
uint64_t BringOnline(Harness& h, Device& d) {
  EXPECT_TRUE(d.Send(d.root, R"({"ID":")" + d.id + R"("})"));
  uint64_t thing = h.WaitThingOf(d.id, std::chrono::seconds(20));
  if (thing == 0 || !h.WaitDeviceReady(thing)) {
    ADD_FAILURE() << d.id << " did not register\n" << h.Logs().Text();
    return 0;
  }
  EXPECT_TRUE(d.Send(d.Topic(), R"({"t":1})"));
  EXPECT_TRUE(h.WaitState(thing, "online", 1, std::chrono::seconds(20))) << d.id;
  return thing;
}

TEST(Cluster, DevicesOnAnyNodeReachTheirOwnSiteOnly) {
  ASSERT_NE(g_cluster, nullptr);
  AGENT_HARNESS(a, SiteOptions("site-a"));
  AGENT_HARNESS(b, SiteOptions("site-b"));
  Harness* sites[] = {&a, &b};
  const char* names[] = {"a", "b"};

  // One device per site on every node.
  std::vector<Device> devices[2];
  std::vector<uint64_t> things[2];
  for (int s = 0; s < 2; ++s) {
    for (int k = 0; k < g_cluster->Size(); ++k) {
      devices[s].emplace_back(std::string(names[s]) + "-dev-" + std::to_string(k), sites[s]->Root());
      ASSERT_TRUE(devices[s].back().Connect(k));
    }
    for (auto& d : devices[s]) things[s].push_back(BringOnline(*sites[s], d));
  }

  for (int s = 0; s < 2; ++s) {
    SCOPED_TRACE(names[s]);
    Harness& h = *sites[s];
    // Nothing crossed: each gateway knows its own three devices and no other.
    EXPECT_EQ(h.Agent().CurrentCache()->All().size(), 3u);
    for (const auto& d : devices[1 - s]) EXPECT_EQ(h.ThingOf(d.id), 0u) << d.id;
    // Connection signals and last wills, whatever node the device is on.
    for (size_t i = 0; i < devices[s].size(); ++i) {
      ASSERT_TRUE(devices[s][i].Send(devices[s][i].Topic() + "/connection", std::string(1, '\x00')));
      EXPECT_TRUE(h.WaitState(things[s][i], "offline", 2, std::chrono::seconds(20))) << devices[s][i].id;
      ASSERT_TRUE(devices[s][i].Send(devices[s][i].Topic() + "/connection", std::string(1, '\x01')));
      EXPECT_TRUE(h.WaitState(things[s][i], "online", 2, std::chrono::seconds(20))) << devices[s][i].id;
      devices[s][i].probe->Drop();
      EXPECT_TRUE(h.WaitState(things[s][i], "offline", 3, std::chrono::seconds(20))) << devices[s][i].id << " will";
    }
  }

  // A write reaches a device on another node than its agent's.
  const int agent_node = AgentNode(a);
  ASSERT_GE(agent_node, 0) << a.Logs().Text();
  Device& far = devices[0][(agent_node + 1) % g_cluster->Size()];
  ASSERT_TRUE(far.Connect(far.node));
  ASSERT_TRUE(far.Send(far.Topic(), R"({"t":2})"));
  uint64_t thing = a.ThingOf(far.id);
  ASSERT_TRUE(a.WaitState(thing, "online", 3, std::chrono::seconds(20)));
  auto ack = a.Command(gatewaysim::WriteCommand(thing, "t", ValueOf("9")));
  EXPECT_EQ(ack.status(), api::SUCCESS) << ack.msg();
  EXPECT_TRUE(far.probe->WaitForTopic(far.Topic() + "/write", std::chrono::seconds(20)).has_value());
}

TEST(Cluster, StoppingAnAgentsNodeFailsItOverAndTheNodeRejoins) {
  ASSERT_NE(g_cluster, nullptr);
  AGENT_HARNESS(a, SiteOptions("site-a"));
  AGENT_HARNESS(b, SiteOptions("site-b"));
  const int node = AgentNode(a);
  ASSERT_GE(node, 0) << a.Logs().Text();
  const int other = (node + 1) % g_cluster->Size();

  // One device of each site on the node that stops, one on a node that stays.
  Device a_here{"a-here", a.Root()}, a_there{"a-there", a.Root()}, b_here{"b-here", b.Root()};
  ASSERT_TRUE(a_here.Connect(node));
  ASSERT_TRUE(a_there.Connect(other));
  ASSERT_TRUE(b_here.Connect(node));
  const uint64_t t_here = BringOnline(a, a_here), t_there = BringOnline(a, a_there), t_b = BringOnline(b, b_here);
  ASSERT_TRUE(t_here && t_there && t_b);

  auto start = Clock::now();
  g_cluster->StopNode(node);
  std::cout << "node " << node << " stopped in " << MillisSince(start) << " ms\n";
  // The agent moves to another node and subscribes there, within a bounded time.
  while (AgentNode(a) == node && MillisSince(start) < 30000) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(AgentNode(a), node) << "still on the stopped node";
  ASSERT_GE(AgentNode(a), 0);
  std::cout << "agent of site-a failed over to node " << AgentNode(a) << " in " << MillisSince(start) << " ms\n";
  EXPECT_LT(MillisSince(start), 15000);
  // Its things reported the loss, and come back with their next data.
  EXPECT_TRUE(a.WaitState(t_there, "error", 1, std::chrono::seconds(20)));
  ASSERT_TRUE(a_there.Send(a_there.Topic(), R"({"t":2})"));
  EXPECT_TRUE(a.WaitState(t_there, "online", 2, std::chrono::seconds(20))) << a.Logs().Text();
  // Devices that were on the stopped node reconnect elsewhere and go on, for both sites.
  ASSERT_TRUE(a_here.Connect(other));
  ASSERT_TRUE(a_here.Send(a_here.Topic(), R"({"t":3})"));
  EXPECT_TRUE(a.WaitState(t_here, "online", 2, std::chrono::seconds(20))) << a.Logs().Text();
  ASSERT_TRUE(b_here.Connect(other));
  const size_t b_updates = Updates(b.Records(), t_b).size();
  ASSERT_TRUE(b_here.Send(b_here.Topic(), R"({"t":4})"));
  EXPECT_TRUE(b.WaitRecords([&](const gatewaysim::Records& r) { return Updates(r, t_b).size() > b_updates; },
                            std::chrono::seconds(30)))
      << b.Logs().Text();

  // The node comes back and rejoins: a device on it reaches the agent on another node.
  start = Clock::now();
  ASSERT_FALSE(g_cluster->StartNode(node));
  std::cout << "node " << node << " restarted in " << MillisSince(start) << " ms\n";
  ASSERT_TRUE(a_here.Connect(node));
  const size_t updates = Updates(a.Records(), t_here).size();
  ASSERT_TRUE(a_here.Send(a_here.Topic(), R"({"t":5})"));
  EXPECT_TRUE(a.WaitRecords([&](const gatewaysim::Records& r) { return Updates(r, t_here).size() > updates; },
                            std::chrono::seconds(30)))
      << a.Logs().Text();
}

}  // namespace
}  // namespace support
