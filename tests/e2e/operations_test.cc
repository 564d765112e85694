// The operator's view of the mqtt-agent program, against the scripted gateway and a real broker:
// READY, STATUS and watchdog pings on a notification socket, the figures of /metrics after a
// scripted session, /readyz flipping when the broker dies and when the gateway ends the stream,
// and a start-up refusal when the endpoint cannot listen.

#include <civetweb.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/net/loopback.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/notify/notify_socket.h"

namespace {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string body;
};

// One GET on loopback through the embedded server library's client.
Reply Get(int port, const std::string& path) {
  char error[256] = {};
  mg_connection* c = mg_download("127.0.0.1", port, 0, error, sizeof error,
                                 "GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", path.c_str());
  if (!c) return {0, error};
  Reply r;
  r.status = mg_get_response_info(c)->status_code;
  char buf[4096];
  for (int n; (n = mg_read(c, buf, sizeof buf)) > 0;) r.body.append(buf, static_cast<size_t>(n));
  mg_close_connection(c);
  return r;
}

// Samples of the Prometheus text: "name{labels}" -> value.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> m;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.rfind(' ');
    m[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return m;
}

bool WaitStatus(int port, const std::string& path, int status, std::chrono::milliseconds limit, Reply* last = nullptr) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = Get(port, path);
    if (last) *last = r;
    if (r.status == status) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// The endpoint's port, from the "Metrics endpoint listening" line.
int EndpointPort(const support::AgentProcess& agent) {
  if (!agent.WaitOutput("Metrics endpoint listening", 20s)) return 0;
  auto out = agent.Output();
  const std::string marker = "Metrics endpoint listening\t";
  auto at = out.find(marker);
  auto end = out.find('\n', at);
  if (at == std::string::npos || end == std::string::npos) return 0;
  at += marker.size();
  return nlohmann::json::parse(out.substr(at, end - at))["port"].get<int>();
}

size_t Values(const gatewaysim::Records& r, gateway::Delta::DeltaType kind) {
  size_t n = 0;
  for (const auto& u : r.value_updates)
    for (const auto& d : u.update.deltas()) n += d.type() == kind;
  return n;
}

TEST(Operations, NotifiesAndReportsTheFiguresOfASession) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  auto& broker = peers.broker;
  auto& gw = peers.gw;
  support::NotifySocket notify;
  ASSERT_TRUE(notify.Bound());

  support::AgentProcess agent(
      {"--id", "ops", "--token", "secret", "--gateway", gw.Address(), "--broker", broker->Address(),
       "--metrics-address", "127.0.0.1:0"},
      {.env = {{"NOTIFY_SOCKET", notify.Path()}, {"WATCHDOG_USEC", "2000000"}}, .ownGroup = false,
       .mergeErrors = true});
  ASSERT_TRUE(agent.Started());
  const int port = EndpointPort(agent);
  ASSERT_GT(port, 0) << agent.Output();

  EXPECT_TRUE(notify.WaitFor("READY=1", 20s)) << agent.Output();
  EXPECT_TRUE(notify.WaitFor("STATUS=gateway connected, broker connected, 0 things", 20s)) << agent.Output();
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
  ASSERT_TRUE(WaitStatus(port, "/readyz", 200, 20s)) << agent.Output();

  // Two devices register; one sends three values and its connect signal.
  auto probe = support::Probe::Connect(broker->Port());
  ASSERT_TRUE(probe) << probe.error().Message();
  // One after the other, so that ops-1 is thing 1.
  ASSERT_FALSE((*probe)->Publish("/device", R"({"identifier":"ops-1"})", 1));
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return r.triggers.size() >= 1; }, 10s)) << agent.Output();
  ASSERT_FALSE((*probe)->Publish("/device", R"({"identifier":"ops-2"})", 1));
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return r.triggers.size() >= 2; }, 10s)) << agent.Output();
  ASSERT_FALSE((*probe)->Publish("/device/ops-1", R"({"temperature":21.5,"humidity":40,"setpoint":20})", 1));
  ASSERT_FALSE((*probe)->Publish("/device/ops-1/connection", std::string(1, '\x01'), 1));
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return Values(r, gateway::Delta::READ) >= 3; }, 10s)) << agent.Output();
  // A write the broker takes is confirmed; a configuration without value is refused.
  google::protobuf::Value v;
  v.set_number_value(22.5);
  ASSERT_TRUE(gw.Push(gatewaysim::WriteCommand(1, "setpoint", v)));
  ASSERT_TRUE(gw.WaitFor([](const gatewaysim::Records& r) { return Values(r, gateway::Delta::WROTE) >= 1; }, 10s)) << agent.Output();
  ASSERT_TRUE(gw.Push(gatewaysim::ConfigCommand(2, {})));
  ASSERT_TRUE(gw.WaitAcks(5, 10s)) << gw.Snapshot().acks.size();  // the stream's own, INITIALIZE, READY, write, config
  EXPECT_TRUE(notify.WaitFor("STATUS=gateway connected, broker connected, 2 things", 5s));

  auto metrics = Get(port, "/metrics");
  ASSERT_EQ(metrics.status, 200) << metrics.body;
  auto m = Samples(metrics.body);
  auto records = gw.Snapshot();
  const std::vector<std::pair<std::string, double>> expected{
      {"mqtt_agent_messages_received_total{kind=\"registration\"}", 2},
      {"mqtt_agent_messages_received_total{kind=\"data\"}", 1},
      {"mqtt_agent_messages_received_total{kind=\"connection\"}", 1},
      {"mqtt_agent_values_sent_total", 4},
      {"mqtt_agent_sends_failed_total", 0},
      {"mqtt_agent_data_shed_total", 0},
      {"mqtt_agent_data_refused_total{reason=\"budget\"}", 0},
      {"mqtt_agent_data_refused_total{reason=\"fair-share\"}", 0},
      {"mqtt_agent_registrations_total", 2},
      {"mqtt_agent_things_created_total", 2},
      {"mqtt_agent_command_acks_total{status=\"SUCCESS\"}", 3},
      {"mqtt_agent_command_acks_total{status=\"FAILURE\"}", 1},
      {"mqtt_agent_gateway_connections_total", 1},
      {"mqtt_agent_gateway_restarts_total", 0},
      {"mqtt_agent_broker_reconnects_total", 0},
      {"mqtt_agent_things_cached", 2},
      {"mqtt_agent_sends_in_flight", 0},
      {"mqtt_agent_requests_waiting", 0},
      {"mqtt_agent_gateway_state", 2},
      {"mqtt_agent_broker_state", 2},
      {"mqtt_agent_loop_stalled{loop=\"commands\"}", 0},
      // Every synchronous request the gateway saw, and every send it answered.
      {"mqtt_agent_gateway_call_seconds_count{call=\"request\"}", static_cast<double>(records.sync_requests.size())},
      {"mqtt_agent_gateway_call_seconds_count{call=\"send\"}",
       static_cast<double>(records.value_updates.size() + records.triggers.size())},
  };
  for (const auto& [name, value] : expected) {
    ASSERT_TRUE(m.contains(name)) << name << "\n" << metrics.body;
    EXPECT_EQ(m[name], value) << name;
  }
  EXPECT_EQ(m["mqtt_agent_gateway_call_seconds_bucket{call=\"send\",le=\"+Inf\"}"],
            m["mqtt_agent_gateway_call_seconds_count{call=\"send\"}"]);
  auto health = Get(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");

  // The broker dies: not ready, and why; back once it is up again.
  broker->Kill();
  Reply r;
  ASSERT_TRUE(WaitStatus(port, "/readyz", 503, 10s, &r)) << r.body;
  EXPECT_EQ(r.body, "broker is not subscribed (broker disconnected)\n");
  ASSERT_FALSE(broker->Restart());
  ASSERT_TRUE(WaitStatus(port, "/readyz", 200, 20s, &r)) << r.body << agent.Output();
  EXPECT_EQ(r.body, "ready\n");
  EXPECT_EQ(Samples(Get(port, "/metrics").body)["mqtt_agent_broker_reconnects_total"], 1);

  // The gateway ends the stream: not ready until the agent is served again.
  const int openings = records.stream_openings;
  gw.SetGreeting({});  // the next stream stays short of READY for a while
  ASSERT_TRUE(gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away")));
  ASSERT_TRUE(gw.WaitStreamOpenings(openings + 1, 20s)) << agent.Output();
  ASSERT_TRUE(WaitStatus(port, "/readyz", 503, 10s, &r)) << r.body;
  EXPECT_NE(r.body.find("gateway stream is not READY"), std::string::npos) << r.body;
  EXPECT_TRUE(notify.WaitFor("STATUS=gateway initializing", 5s));
  for (const auto& c : support::ReadyGreeting()) ASSERT_TRUE(gw.Push(c));
  ASSERT_TRUE(WaitStatus(port, "/readyz", 200, 20s, &r)) << r.body << agent.Output();
  auto after = Samples(Get(port, "/metrics").body);
  EXPECT_EQ(after["mqtt_agent_gateway_connections_total"], 2);
  EXPECT_EQ(after["mqtt_agent_gateway_restarts_total"], 1);
  // A new connection starts with no devices.
  EXPECT_EQ(after["mqtt_agent_things_cached"], 0);

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.ExitCode(5s), 0) << agent.Output();
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", 2s));
}

TEST(Operations, AnEndpointThatCannotListenStopsTheStart) {
  // A port taken by another listener.
  support::SilentListener listener;
  ASSERT_TRUE(listener.Listening());
  const std::string taken = listener.Address();

  support::AgentProcess agent({"--id", "ops", "--token", "secret", "--metrics-address", taken},
                                {.env = {}, .ownGroup = false, .mergeErrors = false});
  EXPECT_EQ(agent.ExitCode(20s), 1);
  EXPECT_NE(agent.Errors().find("error starting metrics endpoint: cannot listen on " + taken), std::string::npos)
      << agent.Errors();
}

}  // namespace
