// The mqtt-agent program itself against the scripted gateway (in this process) and a real
// broker: a device registers through it, and it ends with status 0 on SIGTERM and when the
// gateway refuses it.

#include <signal.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/agent_process.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Standard error with standard output, as a console shows them.
class AgentProcess : public agenttest::AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args)
      : agenttest::AgentProcess(std::move(args), {.env = {}, .ownGroup = false, .mergeErrors = true}) {}
};

std::vector<std::string> Args(const gatewaysim::ScriptedGateway& gw, const std::string& broker) {
  return {"--id", "agent-e2e", "--token", "secret", "--gateway", gw.Address(), "--broker", broker};
}

TEST(MqttAgentProgram, BridgesADeviceAndEndsOnSigterm) {
  auto broker = support::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Message();
  gatewaysim::ScriptedGateway gw;
  gw.SetGreeting(testsupport::ReadyGreeting());
  ASSERT_FALSE(gw.Start());

  AgentProcess agent(Args(gw, "tcp://" + (*broker)->Address()));
  ASSERT_TRUE(agent.Started());
  // Its own opening acknowledgement, then INITIALIZE and READY: connected to the broker.
  ASSERT_TRUE(gw.WaitAcks(3, 20s)) << agent.Output();
  for (const auto& a : gw.Snapshot().acks) EXPECT_EQ(a.ack.status(), api::SUCCESS) << a.ack.msg();

  auto probe = support::Probe::Connect((*broker)->Port());
  ASSERT_TRUE(probe) << probe.error().Message();
  ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"e2e-1"})", 1));
  EXPECT_TRUE(gw.WaitFor(
      [](const gatewaysim::Records& r) {
        for (const auto& t : r.triggers)
          if (t.trigger.id().thingid() == 1 && t.trigger.id().name() == "state") return true;
        return false;
      },
      10s))
      << agent.Output();
  auto r = gw.Snapshot();
  ASSERT_EQ(r.sync_requests.size(), 1u);
  EXPECT_EQ(r.sync_requests[0].request.type(), gateway::CommandRequest::CREATE_THING);

  auto start = Clock::now();
  agent.Signal(SIGTERM);
  auto code = agent.ExitCode(2s);
  ASSERT_TRUE(code.has_value()) << "not ended 2 s after SIGTERM\n" << agent.Output();
  EXPECT_EQ(*code, 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(agent.Output().find("\tinfo\tExiting"), std::string::npos) << agent.Output();
}

TEST(MqttAgentProgram, EndsWhenTheGatewayDoesNotKnowIt) {
  gatewaysim::ScriptedGateway gw;
  ASSERT_FALSE(gw.Start());
  std::thread refuse([&] {
    if (gw.WaitStreamOpen(20s)) gw.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  });
  AgentProcess agent(Args(gw, "tcp://127.0.0.1:1"));
  ASSERT_TRUE(agent.Started());
  auto code = agent.ExitCode(20s);
  refuse.join();
  ASSERT_TRUE(code.has_value()) << agent.Output();
  EXPECT_EQ(*code, 0);
  const std::string out = agent.Output();
  EXPECT_NE(out.find("\terror\tAgent error\t"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown agent"), std::string::npos) << out;
  EXPECT_EQ(gw.Snapshot().stream_openings, 1);
}

}  // namespace
