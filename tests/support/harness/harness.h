#pragma once
// The bridge agent with its real peers: a mosquitto broker on a free port, the scripted gateway,
// the gateway runner serving a genericAgent on a thread of its own, a probe that plays the
// devices and watches what the agent publishes, and the process logger's lines.
//
// Thing ids: the scripted gateway numbers the things it creates 1, 2, ... in the order of the
// CREATE_THING requests; things announced with thing commands use ids the test picks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "framework/baseagent/agent.h"
#include "framework/rpc/runner.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/records.h"
#include "tests/support/logs/log_capture.h"
#include "tools/gateway-sim/scripted_gateway.h"

namespace support {

using namespace std::chrono_literals;

// ---------- the fixture

struct HarnessOptions {
  // Commands sent first on every command stream; READY among them makes Start wait until the
  // agent is connected to the broker.
  std::vector<gateway::AgentCommand> greeting;
  agent::AgentOptions agent;
  // The agent's bounds (request window, byte budget, ...).
  agent::Limits limits;
  std::string root = "/device";
  // The agent's MQTT client id; agents sharing a broker need one each.
  std::string clientId = "agent-under-test";
  zmqtt::BrokerSession session = zmqtt::BrokerSession::kClean;
  // Handles synchronous requests from the start (empty: the gateway's default answers).
  gatewaysim::SyncHandler sync;
  // The runner's options: short back-off, no signal handling.
  rpc::RunnerOptions runner;
  // The addresses the agent dials, given the real ones ("127.0.0.1:port"); a test puts a
  // proxy in between here. Empty: dial the real ones.
  std::function<std::string(const std::string&)> brokerVia, gatewayVia;

  HarnessOptions();  // INITIALIZE then READY; short timeouts
};

class Harness {
 public:
  // Starts everything; check Ok() (the fixture macros below do).
  explicit Harness(HarnessOptions setup = {});
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Empty when everything started.
  const std::string& StartError() const { return start_error_; }
  // Stops the runner (bounded), then the agent's tasks.
  void Stop();
  // Waits until the runner returned on its own; true when it did.
  bool WaitRunEnded(std::chrono::milliseconds timeout) const;

  gatewaysim::ScriptedGateway& Gateway() { return gw_; }
  support::Mosquitto& Broker() { return *broker_; }
  support::Probe& Device() { return *probe_; }
  agent::genericAgent& Agent() { return *agent_; }
  const LogCapture& Logs() const { return logs_; }
  const std::string& Root() const { return root_; }

  // --- gateway side
  // Pushes a command on the open stream and returns its acknowledgement; a status of UNKNOWN
  // when none came in time.
  api::Ack Command(const gateway::AgentCommand& cmd, std::chrono::milliseconds timeout = 15s);
  // Pushes without waiting; the result is the index of its acknowledgement on the stream.
  size_t Push(const gateway::AgentCommand& cmd);
  api::Ack WaitAck(size_t index, std::chrono::milliseconds timeout = 15s);

  // Also re-checked every 20 ms: a predicate may read the agent's own state too, which changes
  // without a gateway event (a new device is cached just after its "offline" went out).
  bool WaitRecords(const std::function<bool(const gatewaysim::Records&)>& pred,
                   std::chrono::milliseconds timeout = 10s) const {
    for (auto until = std::chrono::steady_clock::now() + timeout;;) {
      if (gw_.WaitFor(pred, std::chrono::milliseconds(20))) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
    }
  }
  gatewaysim::Records Records() const { return gw_.Snapshot(); }
  // Waits for the `n`-th "state" event `status` of `thing`.
  bool WaitState(uint64_t thing, const std::string& status, size_t n = 1, std::chrono::milliseconds timeout = 10s) const;
  // Waits for a value update of `thing` holding `property`; returns that update's deltas for
  // the thing (empty on time-out). `skip` updates holding it are passed over first.
  std::vector<DeltaReport> WaitValues(uint64_t thing, const std::string& property, size_t skip = 0,
                                      std::chrono::milliseconds timeout = 10s) const;

  // --- device side
  std::string Topic(const std::string& identifier) const { return root_ + "/" + identifier; }
  // Publishes as a device would (QoS 1, waited for).
  void Publish(const std::string& topic, std::string_view payload);
  // Registers a JSON device with this identifier on the root topic and waits until it is cached
  // and reported "offline"; its thing id, or 0.
  uint64_t Register(const std::string& identifier);
  // Register, then one data message, waited for until the thing is reported "online".
  uint64_t RegisterOnline(const std::string& identifier, std::string_view data = R"({"t":1})");
  // A new probe connection (after the broker restarted); empty on success.
  std::string ReconnectDevice();
  // Waits until the cached device of `thing` is READY: a registration reports "offline" just
  // before, and data arriving in between is dropped.
  bool WaitDeviceReady(uint64_t thing, std::chrono::milliseconds timeout = 5s) const;
  // The thing id cached for the identifier, or 0.
  uint64_t ThingOf(const std::string& identifier) const;
  // Waits until the identifier is cached (a moment after its "offline" went out); its thing id, or 0.
  uint64_t WaitThingOf(const std::string& identifier, std::chrono::milliseconds timeout = 10s) const;

 private:
  std::string Start(HarnessOptions setup);

  std::string start_error_;
  std::string root_;
  LogCapture logs_;
  std::unique_ptr<support::Mosquitto> broker_;
  gatewaysim::ScriptedGateway gw_;
  std::unique_ptr<support::Probe> probe_;
  std::shared_ptr<agent::genericAgent> agent_;
  std::unique_ptr<baseagent::Runnable> runner_;
  utils::Context root_ctx_;
  utils::CancelFunc cancel_root_;
  std::thread runner_thread_;
  struct RunEnd {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
  };
  std::shared_ptr<RunEnd> run_end_ = std::make_shared<RunEnd>();
  std::mutex push_mu_;
  size_t pushed_ = 0;  // acknowledgements due on the current stream so far
  int stream_ = 1;
};

}  // namespace support

// A harness made and checked in one step.
#define AGENT_HARNESS(name, ...)           \
  ::support::Harness name{__VA_ARGS__}; \
  ASSERT_EQ(name.StartError(), "")
