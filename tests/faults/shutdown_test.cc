// The mqtt-agent program stopped with SIGTERM from each of its states: while it dials the
// gateway, while it dials the broker, in the middle of an INITIALIZE, while it serves, inside a
// synchronous request, and while it waits to restart. Each time it must end with status 0 within 2 s and leave no process
// behind.

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process/agent_process.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/gateway/records.h"
#include "tests/support/proxy/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program in a process group of its own, so that anything it started can be found.
class AgentProcess : public support::AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args)
      : support::AgentProcess(std::move(args), {.env = {}, .ownGroup = true, .mergeErrors = true}) {}
};

// What one case runs against; each case brings the program into its state.
struct World {
  std::unique_ptr<support::Mosquitto> broker;
  std::unique_ptr<support::TcpProxy> brokerProxy, gatewayProxy;
  gatewaysim::ScriptedGateway gw;
  std::string brokerAddress, gatewayAddress;
};

struct Case {
  const char* name;
  std::function<void(World&)> setUp;                   // before the program starts
  std::function<void(World&, AgentProcess&)> reach;  // until it is in the state
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }


const Case kCases[] = {
    {"DiallingTheGateway",
     [](World& w) { w.gatewayProxy->BlackHole(); },
     [](World&, AgentProcess& p) { ASSERT_TRUE(p.WaitOutput("Connecting to the gateway", 20s)) << p.Output(); }},
    {"DiallingTheBroker",
     [](World& w) {
       w.brokerProxy->BlackHole();
       w.gw.SetGreeting(support::ReadyGreeting());
     },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(p.WaitOutput("Connecting to broker", 20s)) << p.Output();
       // The connection is taken, the broker's answer never comes.
       ASSERT_TRUE(w.gw.WaitFor([&](const gatewaysim::Records&) { return w.brokerProxy->Accepted() >= 1; }, 10s));
     }},
    {"InTheMiddleOfAnInitialize",
     [](World& w) {
       std::vector<gateway::AgentCommand> fleet = {gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)};
       for (uint64_t id = 1; id <= 50000; ++id) {
         gateway::AgentCommand thing;
         thing.mutable_thing()->mutable_id()->set_thingid(id);
         fleet.push_back(std::move(thing));
       }
       w.gw.SetGreeting(std::move(fleet));
     },
     // The agent's own lines: the gateway may still be writing the fleet, and read its
     // acknowledgements only later, on a slow machine.
     [](World&, AgentProcess& p) {
       ASSERT_TRUE(p.WaitOutput([](const std::string& out) { return support::CountLines(out, "Device registered") >= 100; },
                                20s))
           << p.Output();
     }},
    {"Serving",
     [](World& w) { w.gw.SetGreeting(support::ReadyGreeting()); },
     [](World& w, AgentProcess& p) { ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output(); }},
    {"InASynchronousRequest",
     [](World& w) {
       w.gw.SetGreeting(support::ReadyGreeting());
       w.gw.SetSyncHandler([](const gatewaysim::CommandRequestRecord&, const utils::Context& ctx) {
         ctx.WaitFor(30s);
         return gatewaysim::SyncReply{};
       });
     },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       auto probe = support::Probe::Connect(w.broker->Port());
       ASSERT_TRUE(probe) << probe.error().Message();
       ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"held"})", 1));
       ASSERT_TRUE(w.gw.WaitFor([](const gatewaysim::Records& r) { return !r.sync_requests.empty(); }, 10s))
           << p.Output();
     }},
    {"WithSendsHeld",
     [](World& w) {
       w.gw.SetGreeting(support::ReadyGreeting());
       gatewaysim::UnaryReply hold;
       hold.never = true;
       w.gw.SetUnaryReply(gatewaysim::Method::kSendValueUpdate, hold);
       w.gw.SetUnaryReply(gatewaysim::Method::kSendEventTrigger, hold);
     },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       auto probe = support::Probe::Connect(w.broker->Port());
       ASSERT_TRUE(probe) << probe.error().Message();
       ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"held"})", 1));
       ASSERT_TRUE(w.gw.WaitFor([](const gatewaysim::Records& r) { return !r.triggers.empty(); }, 10s)) << p.Output();
       // Values and signals pile up behind the held "offline".
       for (int i = 0; i < 50; ++i) {
         ASSERT_FALSE((*probe)->Publish("/device/held", R"({"t":)" + std::to_string(i) + "}", 1));
         ASSERT_FALSE((*probe)->Publish("/device/held/connection", std::string(1, '\x01'), 1));
       }
       ASSERT_TRUE(w.gw.WaitFor([](const gatewaysim::Records& r) { return !r.value_updates.empty(); }, 10s))
           << p.Output();
     }},
    {"WithAWriteWaitingForTheBroker",
     [](World& w) { w.gw.SetGreeting(support::ReadyGreeting()); },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       auto probe = support::Probe::Connect(w.broker->Port());
       ASSERT_TRUE(probe) << probe.error().Message();
       ASSERT_FALSE((*probe)->Publish("/device", R"({"ID":"held"})", 1));
       // Data sent while the registration is still being saved is dropped: sent again until a
       // value arrives.
       uint64_t thing = 0;
       auto valued = [&](const gatewaysim::Records& r) {
         if (r.value_updates.empty()) return false;
         thing = r.value_updates[0].update.deltas(0).id().thingid();
         return true;
       };
       for (int i = 0; i < 20; ++i) {
         ASSERT_FALSE((*probe)->Publish("/device/held", R"({"t":1})", 1));
         if (w.gw.WaitFor(valued, 1s)) break;
       }
       ASSERT_NE(thing, 0u) << p.Output();
       // The publication to the device gets no answer from the broker.
       w.brokerProxy->BlackHole();
       ASSERT_TRUE(w.gw.Push(gatewaysim::WriteCommand(thing, "t", support::ValueOf("5"))));
       ASSERT_TRUE(p.WaitOutput("Write property", 10s)) << p.Output();
       ASSERT_FALSE(w.gw.WaitAcks(4, 300ms)) << "the write did not wait\n" << p.Output();
     }},
    {"WaitingToRestart",
     [](World& w) { w.gw.SetGreeting(support::ReadyGreeting()); },
     [](World& w, AgentProcess& p) {
       ASSERT_TRUE(w.gw.WaitAcks(3, 20s)) << p.Output();
       w.gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting"));
       ASSERT_TRUE(p.WaitOutput("\tRestart\t", 10s)) << p.Output();
     }},
};

class StopFrom : public ::testing::TestWithParam<Case> {};

TEST_P(StopFrom, SigtermEndsTheProgramAtOnceAndCleanly) {
  World w;
  auto broker = support::Mosquitto::Start();
  ASSERT_TRUE(broker) << broker.error().Message();
  w.broker = std::move(*broker);
  auto bp = support::TcpProxy::Start(w.broker->Port());
  ASSERT_TRUE(bp) << bp.error().Message();
  w.brokerProxy = std::move(*bp);
  ASSERT_FALSE(w.gw.Start());
  auto gp = support::TcpProxy::Start(w.gw.Port());
  ASSERT_TRUE(gp) << gp.error().Message();
  w.gatewayProxy = std::move(*gp);
  GetParam().setUp(w);

  AgentProcess agent({"--id", "agent-faults", "--token", "secret", "--debug", "--gateway", w.gatewayProxy->Address(),
                      "--broker", "tcp://" + w.brokerProxy->Address()});
  ASSERT_TRUE(agent.Started());
  GetParam().reach(w, agent);
  if (HasFatalFailure()) return;

  auto start = Clock::now();
  agent.Signal(SIGTERM);
  auto code = agent.ExitCode(2s);
  ASSERT_TRUE(code.has_value()) << "not ended 2 s after SIGTERM\n" << agent.Output();
  EXPECT_EQ(*code, 0) << agent.Output();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_NE(agent.Output().find("\tinfo\tExiting"), std::string::npos) << agent.Output();
  EXPECT_FALSE(agent.GroupAlive()) << "a process of the program is still running";
}

INSTANTIATE_TEST_SUITE_P(States, StopFrom, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
