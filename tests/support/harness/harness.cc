/*
 * Brings up a broker, the scripted gateway, a probe and the agent on its runner thread, then lets
 * a test drive both ends and wait for results. Start builds them in dependency order and returns
 * the first failure as text, an empty string meaning success. Commands go in through Push, which
 * hands out the index that WaitAck later looks up among the recorded acknowledgements. Device
 * traffic goes through the probe, and its effects are read back from the gateway's records or,
 * where no record marks the change, by polling the agent's cache.
 */
#include "tests/support/harness/harness.h"

#include <csignal>

#include <gtest/gtest.h>

#include "framework/agentconfig/config.h"
#include "framework/rpc/runner.h"

namespace support {

namespace {

// Paho and the probe may write to a socket the broker has just closed.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
  // Runs during static initialization, before any test. With the signal ignored, such a write
  // fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace

// ---------- the fixture

HarnessOptions::HarnessOptions() {
  greeting = {gatewaysim::ComStateCommand(gateway::ComState::INITIALIZE),
              gatewaysim::ComStateCommand(gateway::ComState::READY)};
  agent.syncTimeout = 5s;
  agent.publishTimeout = 3s;
  agent.mqttTiming.connect_wait = 5s;
  agent.mqttTiming.retry_pause = 100ms;
  agent.mqttTiming.subscribe_wait = 5s;
  agent.mqttTiming.subscription_watch = 10s;
  runner.handleSignals = false;
  runner.initialInterval = 10ms;
  runner.maxInterval = 100ms;
  runner.dialPause = 20ms;
}

// Start runs in the body, once every member is constructed, and its result is kept because a
// constructor cannot return one.
Harness::Harness(HarnessOptions setup) : root_(setup.root) { start_error_ = Start(std::move(setup)); }

Harness::~Harness() { Stop(); }

std::string Harness::Start(HarnessOptions setup) {
  auto broker = support::Mosquitto::Start();
  if (!broker) return "broker: " + broker.error().Message();
  broker_ = std::move(*broker);

  gw_.SetGreeting(setup.greeting);
  // The agent opens the stream with an acknowledgement of its own, then acknowledges each
  // command in order.
  pushed_ = setup.greeting.size() + 1;
  if (setup.sync) gw_.SetSyncHandler(setup.sync);
  if (auto err = gw_.Start()) return "gateway: " + err.Message();

  // The probe subscribes to everything below the root before the agent exists, so the agent's
  // first publications are recorded too.
  auto probe = support::Probe::Connect(broker_->Port());
  if (!probe) return "probe: " + probe.error().Message();
  probe_ = std::move(*probe);
  if (auto err = probe_->Subscribe(root_ + "/#", 1)) return "probe subscribe: " + err.Message();

  auto mqtt = std::make_shared<agent::MQTTConfig>(agent::DefaultMQTTConfiguration());
  mqtt->BrokerURL = "tcp://" + (setup.brokerVia ? setup.brokerVia(broker_->Address()) : broker_->Address());
  mqtt->RootTopic = root_;
  mqtt->ClientID = setup.clientId;
  mqtt->Session = setup.session;
  mqtt->Limits = setup.limits;
  auto made = agent::NewGenericAgent(mqtt, setup.agent);
  if (!made) return "agent: " + made.error().Message();
  agent_ = *made;

  agentconfig::Config cfg;
  cfg.Id = "agent-1";
  cfg.Type = "mqtt.generic";
  cfg.Token = "secret";
  cfg.Gateway = setup.gatewayVia ? setup.gatewayVia(gw_.Address()) : gw_.Address();
  cfg.Debug = true;
  runner_ = rpc::NewClient(cfg, setup.runner);
  std::tie(root_ctx_, cancel_root_) = utils::Context::WithCancel(utils::Context::Background());
  // The thread holds its own references to the agent and to the end flag, but only a raw pointer
  // to the runner. It must therefore be joined before runner_ is destroyed, which Stop does.
  runner_thread_ = std::thread([runner = runner_.get(), a = agent_, ctx = root_ctx_, end = run_end_] {
    runner->Run(a, ctx);
    std::lock_guard lock(end->mu);
    end->ended = true;
    end->cv.notify_all();
  });

  bool ready_expected = false;
  for (const auto& c : setup.greeting)
    ready_expected = ready_expected || (c.has_communicationstatus() && c.communicationstatus().status() == gateway::ComState::READY);
  // Counts acknowledgements of stream 1 only. The default greeting has two commands, so three are
  // needed: the opening one and one per command.
  if (!gw_.WaitFor([n = pushed_](const gatewaysim::Records& r) {
        size_t k = 0;
        for (const auto& a : r.acks) k += a.stream == 1;
        return r.stream_openings >= 1 && k >= n;
      }, 20s)) {
    return "the greeting was not acknowledged";
  }
  // An acknowledgement can also carry a failure, so the agent's own state is checked. A greeting
  // without READY skips this.
  if (ready_expected && !agent_->ready()) {
    std::string why = "the agent is not READY after the greeting:";
    for (const auto& a : gw_.Snapshot().acks) why += " [" + api::ResponseStatus_Name(a.ack.status()) + " " + a.ack.msg() + "]";
    why += "\n" + logs_.Text();
    return why;
  }
  return "";
}

bool Harness::WaitRunEnded(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(run_end_->mu);
  return run_end_->cv.wait_for(lock, timeout, [&] { return run_end_->ended; });
}

// Also works after a partial start, since each step checks that its part exists. The runner is
// joined first, then the agent is let go, and only afterwards do the probe and the gateway it
// talks to go away.
void Harness::Stop() {
  if (cancel_root_) cancel_root_();
  if (runner_thread_.joinable()) runner_thread_.join();
  // The agent's own tasks end with it. Nothing else holds it once the runner returned, but a task
  // holding it for a moment may be the last to let it go, on a worker: the test waits for that.
  if (agent_) {
    // Taken before the reset, because agent_ can no longer be asked afterwards.
    const utils::Context gone = agent_->Gone();
    agent_.reset();
    EXPECT_TRUE(gone.WaitFor(std::chrono::seconds(10))) << "the agent was not destroyed";
  }
  probe_.reset();
  gw_.Stop();
}

size_t Harness::Push(const gateway::AgentCommand& cmd) {
  // Held over both the send and the count, so that with several pushing threads the indices follow
  // the sending order.
  std::lock_guard lock(push_mu_);
  if (!gw_.Push(cmd)) ADD_FAILURE() << "no command stream open";
  // Returns the count before the increment: after the default greeting it is 3, as indices 0 to 2
  // belong to the greeting.
  return pushed_++;
}

api::Ack Harness::WaitAck(size_t index, std::chrono::milliseconds timeout) {
  api::Ack ack;
  int stream = stream_;
  gw_.WaitFor([&](const gatewaysim::Records& r) {
    size_t k = 0;
    for (const auto& a : r.acks) {
      if (a.stream != stream) continue;
      // The index is zero-based within the stream: index 3 takes its fourth acknowledgement.
      if (k++ == index) {
        ack = a.ack;
        return true;
      }
    }
    return false;
  }, timeout);
  if (ack.status() == api::UNKNOWN) ADD_FAILURE() << "no acknowledgement for command " << index;
  return ack;
}

api::Ack Harness::Command(const gateway::AgentCommand& cmd, std::chrono::milliseconds timeout) {
  return WaitAck(Push(cmd), timeout);
}

bool Harness::WaitState(uint64_t thing, const std::string& status, size_t n, std::chrono::milliseconds timeout) const {
  // Counts from the start of the records, so waiting for a second "online" needs n = 2, not
  // another call with n = 1.
  return gw_.WaitFor([&](const gatewaysim::Records& r) { return CountStates(r, thing, status) >= n; }, timeout);
}

std::vector<DeltaReport> Harness::WaitValues(uint64_t thing, const std::string& property, size_t skip,
                                             std::chrono::milliseconds timeout) const {
  std::vector<DeltaReport> found;
  gw_.WaitFor([&](const gatewaysim::Records& r) {
    size_t seen = 0;
    for (auto& deltas : Updates(r, thing)) {
      for (const auto& d : deltas) {
        if (d.thing != thing || d.property != property) continue;
        if (seen++ == skip) {
          found = deltas;
          return true;
        }
        // One update counts once, even if it holds the property twice. With skip = 1 the first
        // matching update only raises seen to 1, and the second is returned whole, other
        // properties included.
        break;
      }
    }
    return false;
  }, timeout);
  return found;
}

void Harness::Publish(const std::string& topic, std::string_view payload) {
  // QoS 1 makes this return after the broker's acknowledgement, which does not mean the agent has
  // handled the message.
  if (auto err = probe_->Publish(topic, payload, 1)) ADD_FAILURE() << "publish on " << topic << ": " << err.Message();
}

std::string Harness::ReconnectDevice() {
  // The new probe starts with no recorded messages and a clean session, hence the fresh
  // subscription. References obtained from Device() earlier are invalid from here on.
  probe_.reset();
  auto probe = support::Probe::Connect(broker_->Port());
  if (!probe) return "probe: " + probe.error().Message();
  probe_ = std::move(*probe);
  if (auto err = probe_->Subscribe(root_ + "/#", 1)) return "probe subscribe: " + err.Message();
  return "";
}

uint64_t Harness::ThingOf(const std::string& identifier) const {
  auto cache = agent_ ? agent_->CurrentCache() : nullptr;
  if (!cache) return 0;
  auto dev = cache->Find(identifier);
  return dev ? (*dev)->ThingId() : 0;
}

uint64_t Harness::WaitThingOf(const std::string& identifier, std::chrono::milliseconds timeout) const {
  for (auto until = std::chrono::steady_clock::now() + timeout;; std::this_thread::sleep_for(1ms)) {
    // Looked up before the deadline is tested, so even a zero timeout gets one look.
    if (uint64_t thing = ThingOf(identifier)) return thing;
    if (std::chrono::steady_clock::now() >= until) return 0;
  }
}

uint64_t Harness::RegisterOnline(const std::string& identifier, std::string_view data) {
  uint64_t thing = Register(identifier);
  Publish(Topic(identifier), data);
  EXPECT_TRUE(WaitState(thing, "online"));
  return thing;
}

uint64_t Harness::Register(const std::string& identifier) {
  Publish(root_, nlohmann::json{{"ID", identifier}}.dump());
  uint64_t thing = 0;
  // The device is cached right after its "offline" went out. No gateway event marks the moment
  // it is saved, so the cache is looked at again in short slices rather than on events only.
  auto pred = [&](const gatewaysim::Records& r) {
    // Written to the outer variable, so the id found is still there after the loop.
    thing = ThingOf(identifier);
    return thing != 0 && CountStates(r, thing, "offline") >= 1;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !gw_.WaitFor(pred, 20ms) && std::chrono::steady_clock::now() < until;) {
  }
  if (thing == 0) {
    ADD_FAILURE() << "device " << identifier << " did not register";
    return 0;
  }
  if (!WaitDeviceReady(thing)) ADD_FAILURE() << "device " << identifier << " did not become READY";
  return thing;
}

bool Harness::WaitDeviceReady(uint64_t thing, std::chrono::milliseconds timeout) const {
  // The device's mode is not observable from outside: look at it until it turns.
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Fetched anew on each pass, as there may be no cache yet or the device may not be in it.
    if (auto cache = agent_ ? agent_->CurrentCache() : nullptr) {
      auto dev = cache->Get(thing);
      if (dev && (*dev)->Mode() == gateway::ComState::READY) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

}  // namespace support
