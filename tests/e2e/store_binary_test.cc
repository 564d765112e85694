// The mqtt-agent program with a store: a store-dir it cannot use stops the start, and what
// devices sent while the gateway was away survives the agent being killed, with a persistent
// broker session also what it had just taken.

#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/broker/probe.h"
#include "tests/support/env/test_env.h"
#include "tests/support/gateway/records.h"
#include "tests/support/process/agent_process.h"
#include "tests/support/process/peers.h"

namespace {

using namespace std::chrono_literals;

class AgentProcess : public support::AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> args)
      : support::AgentProcess(std::move(args), {.env = {}, .ownGroup = false, .mergeErrors = true, .journal = false}) {}
};

std::vector<std::string> Args(const support::ProgramPeers& peers, const std::string& storeDir) {
  return {"--id",        "agent-store",          "--token",     "secret",  "--gateway", peers.gw.Address(),
          "--broker",    "127.0.0.1:" + std::to_string(peers.broker->Port()), "--store-dir", storeDir,
          "--client-id", "agent-store-e2e"};
}

// Messages committed to the store's database, read as an operator would (read-only); -1 when
// it cannot be read yet.
int StoredRows(const std::string& storeDir) {
  sqlite3* db = nullptr;
  const std::string file = storeDir + "/messages.db";
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  int n = -1;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages", -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    n = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

// Starts the agent, registers dev-1 (thing 1) through it, then ends the gateway's stream and holds
// the next ones in INITIALIZE: from then on nothing can be delivered.
void StartThenHoldTheGateway(support::ProgramPeers& peers, const std::vector<std::string>& args,
                             support::Probe& device, std::unique_ptr<AgentProcess>& agent) {
  agent = std::make_unique<AgentProcess>(args);
  ASSERT_TRUE(agent->WaitOutput("Connected to MQTT broker", 20s)) << agent->Output();
  ASSERT_FALSE(device.Publish("/device", R"({"identifier":"dev-1"})", 1));
  ASSERT_TRUE(peers.gw.WaitFor([](const gatewaysim::Records& r) { return support::CountAllStates(r, "offline") >= 1; },
                               20s));
  peers.gw.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE)});
  ASSERT_TRUE(peers.gw.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "restarting")));
  ASSERT_TRUE(agent->WaitOutput("Closing agent", 20s)) << agent->Output();
}

TEST(StoreProgram, AStoreDirItCannotUseStopsTheStart) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  support::TempDir dir;
  const std::string file = dir.Write("a-file", "not a folder");
  struct Case {
    const char* name;
    std::string storeDir;
  };
  for (const Case& c : {Case{"a file", file}, Case{"cannot be made", "/proc/mqtt-agent-store"}}) {
    SCOPED_TRACE(c.name);
    AgentProcess agent(Args(peers, c.storeDir));
    EXPECT_EQ(agent.ExitCode(20s), 1) << agent.Output();
    EXPECT_NE(agent.Output().find("store-dir"), std::string::npos) << agent.Output();
  }

  // A second agent on a store that another one holds.
  const std::string shared = dir.path() + "/store";
  AgentProcess first(Args(peers, shared));
  ASSERT_TRUE(first.WaitOutput("Connected to MQTT broker", 20s)) << first.Output();
  AgentProcess second(Args(peers, shared));
  EXPECT_EQ(second.ExitCode(20s), 1) << second.Output();
  EXPECT_NE(second.Output().find("store-dir"), std::string::npos) << second.Output();
  first.Signal(SIGTERM);
  EXPECT_EQ(first.ExitCode(20s), 0) << first.Output();
}

// The gateway goes away, the device goes on sending, the agent is killed and started again: the
// values it had stored reach the gateway once it is back.
TEST(StoreProgram, StoredValuesSurviveAKilledAgent) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  support::TempDir dir;
  const std::string storeDir = dir.path() + "/store";
  auto device = support::Probe::Connect(peers.broker->Port());
  ASSERT_TRUE(device.has_value()) << device.error().Message();

  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(StartThenHoldTheGateway(peers, Args(peers, storeDir), **device, agent));
  const uint64_t thing = 1;
  constexpr int kValues = 10;
  for (int n = 1; n <= kValues; ++n) {
    ASSERT_FALSE((*device)->Publish("/device/dev-1", R"({"n":)" + std::to_string(n) + "}", 1));
  }
  // Committed, as the store's own file shows.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (StoredRows(storeDir) < kValues && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_GE(StoredRows(storeDir), kValues);
  agent->Signal(SIGKILL);
  (void)agent->WaitExit(10s);

  peers.gw.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE), gatewaysim::ThingCommand(thing),
                        gatewaysim::ConfigCommand(thing, support::StructOf(R"({"identifier":"dev-1","format":"json"})")),
                        gatewaysim::ComStateCommand(gateway::ComState::READY)});
  agent = std::make_unique<AgentProcess>(Args(peers, storeDir));
  ASSERT_TRUE(peers.gw.WaitFor(
      [&](const gatewaysim::Records& r) {
        std::set<int> seen;
        for (const auto& u : support::Updates(r, thing))
          for (const auto& d : u)
            if (d.property == "n") seen.insert(static_cast<int>(d.value.number_value()));
        return seen.size() == size_t(kValues);
      },
      30s))
      << agent->Output();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(20s), 0) << agent->Output();
}

// The values of dev-1 the gateway got for `thing`.
std::set<int> Values(const gatewaysim::Records& r, uint64_t thing) {
  std::set<int> seen;
  for (const auto& u : support::Updates(r, thing))
    for (const auto& d : u)
      if (d.property == "n") seen.insert(static_cast<int>(d.value.number_value()));
  return seen;
}

// With a persistent session the broker forgets a message once the agent has taken it: killed
// in the middle of a device's stream while the gateway is away, the agent started again with the
// same command line still delivers every value the broker acknowledged to the device (some
// perhaps twice).
TEST(StoreProgram, WithAPersistentSessionAKilledAgentLosesNothingTheBrokerAcknowledged) {
  support::ProgramPeers peers;
  ASSERT_EQ(peers.Start(), "");
  support::TempDir dir;
  const std::string storeDir = dir.path() + "/store";
  auto args = Args(peers, storeDir);
  args.insert(args.end(), {"--broker-session", "persistent"});
  auto device = support::Probe::Connect(peers.broker->Port());
  ASSERT_TRUE(device.has_value()) << device.error().Message();

  std::unique_ptr<AgentProcess> agent;
  ASSERT_NO_FATAL_FAILURE(StartThenHoldTheGateway(peers, args, **device, agent));
  const uint64_t thing = 1;

  // The device publishes as fast as the broker acknowledges, before, during and after the kill.
  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0};
  std::string failure;
  std::jthread publisher([&] {
    for (int n = 1; !stop.load(); ++n) {
      if (auto e = (*device)->Publish("/device/dev-1", R"({"n":)" + std::to_string(n) + "}", 1)) {
        failure = e.Message();
        return;
      }
      acknowledged.store(n);
    }
  });
  constexpr int kStoredBeforeKill = 100, kAfterKill = 50;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (StoredRows(storeDir) < kStoredBeforeKill && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  agent->Signal(SIGKILL);
  (void)agent->WaitExit(10s);
  const int atKill = acknowledged.load();
  while (acknowledged.load() < atKill + kAfterKill && std::chrono::steady_clock::now() < until && failure.empty()) {
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  publisher.join();
  ASSERT_EQ(failure, "");
  const int sent = acknowledged.load();
  ASSERT_GE(sent, atKill + kAfterKill) << "the device could not publish";
  ASSERT_GE(atKill, kStoredBeforeKill) << "the agent was killed before it stored a value";

  peers.gw.SetGreeting({gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE), gatewaysim::ThingCommand(thing),
                        gatewaysim::ConfigCommand(thing, support::StructOf(R"({"identifier":"dev-1","format":"json"})")),
                        gatewaysim::ComStateCommand(gateway::ComState::READY)});
  agent = std::make_unique<AgentProcess>(args);
  const bool all = peers.gw.WaitFor(
      [&](const gatewaysim::Records& r) { return Values(r, thing).size() == static_cast<size_t>(sent); }, 60s);
  if (!all) {
    std::set<int> seen;
    peers.gw.WaitFor([&](const gatewaysim::Records& r) {
      seen = Values(r, thing);
      return true;
    }, 1s);
    std::string missing;
    for (int n = 1; n <= sent; ++n) {
      if (!seen.contains(n)) missing += " " + std::to_string(n);
    }
    ADD_FAILURE() << "of " << sent << " values (" << atKill << " before the kill) these never arrived:" << missing;
  }
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->ExitCode(20s), 0) << agent->Output();
}

}  // namespace
