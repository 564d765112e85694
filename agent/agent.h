#pragma once
// The bridge agent: joins the gateway's command stream with the devices' MQTT traffic.
//
// Threads: Initialize/Close on the runner's thread; the gateway handlers on the gateway
// connection's completion thread (queued actions may replay on other threads, READY's broker dial
// runs on a thread of its own), writes and actions finishing where the
// broker's answer (or its time limit) comes; the MQTT handlers on the MQTT library's
// delivery thread, where they classify a message and either handle it right there (a data
// message of an idle device that needs no gateway request) or post it to the device's turn on
// the agent's executor; the status and error subscribers on the MQTT client's threads.
//
// Order: the work of one device runs one task after another, in the order its MQTT messages
// arrived (keyed by thing id once the device is known, by identifier while it registers), so its
// reports leave in that order; different devices run in parallel.
//
// No thread waits on the gateway: a flow that needs a gateway answer (registration, property
// creation, a format change) is a coroutine that suspends its device's turn until the answer
// comes, and the worker goes on with other devices. Sends never wait either: beyond the
// service's windows they queue there, each device's in its own turn. Memory is bounded by the
// service's byte budget, which devices share: device data that would pass it, or the device's
// share of it, is refused at intake (counted, logged at most once a second); state reports are
// never refused. Each thing's state reports carry strictly increasing timestamps.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/cache.h"
#include "agent/mqtt_config.h"
#include "device/device.h"
#include "device/factory.h"
#include "framework/baseagent/agent.h"
#include "framework/logger/log.h"
#include "framework/utils/context.h"
#include "framework/utils/budget.h"
#include "framework/utils/executor.h"
#include "framework/utils/flow.h"
#include "framework/utils/gauge.h"
#include "framework/utils/strand.h"
#include "framework/utils/threads.h"
#include "framework/utils/timer.h"
#include "framework/utils/window.h"
#include "store/store.h"
#include "wrap/zent-mqtt/api.h"
#include "wrap/zent-mqtt/client.h"
#include "wrap/zent-mqtt/library.h"

namespace agent {

using ComStatus = gateway::ComState::ComStatus;

struct AgentOptions {
  // Workers for the per-message tasks. No task waits on a peer, so a few suffice; more cores get
  // more, so that device work can spread once the delivery thread falls behind.
  size_t workers = std::clamp<size_t>(utils::UsableCores() / 2, 2, 8);
  // Data messages are decoded on the delivery thread while it keeps up, and handed to the
  // device's turn on a worker once their work would take more than `spreadAbove` of its time,
  // until it would take less than `spreadBelow` again (not below four cores: on two, measured,
  // the hand-over made 5,000 msg/s slower).
  bool spreadData = utils::UsableCores() > 3;
  double spreadAbove = 0.8;
  double spreadBelow = 0.5;
  // Largest device payload taken. A larger one is refused whole: the values it carries would
  // exceed the gateway's message size, and that one failed call would end the gateway
  // connection for every device.
  size_t maxPayload = 2 << 20;
  utils::Duration syncTimeout = std::chrono::seconds(60);
  utils::Duration publishTimeout = std::chrono::seconds(30);
  // How long Close waits for a persistent broker session's connection to close.
  utils::Duration closeWait = std::chrono::seconds(5);
  // MQTT client timings (tests shorten them).
  zmqtt::Timing mqttTiming;
  // Optional maker of MQTT library clients; empty keeps the library's.
  zmqtt::Factory factory;
  // While the broker stays unreachable, its identical lines are written at most once per this.
  utils::Duration repeatInterval = std::chrono::minutes(1);
  // Keeps the device messages that the gateway cannot take at once (it is away, it initialises,
  // a device's share of the budget is spent) and replays them after READY; none: they are
  // dropped. With a store the broker session also outlives the gateway connection.
  std::shared_ptr<store::Store> store;
  // Devices whose backlog (no live message added to it) replays at a time, each with one message
  // in flight: well inside the gateway's send window, so that live sends always find room there.
  size_t replayTurns = 64;
};

// Where a message comes from: live from the broker (`at` 0, no `done`), or replayed from the
// store, stamped with the time the agent received it; `done` learns once whether the gateway
// took what the message produced (true; also when it produced nothing) or the message must
// stay stored (false).
struct Origin {
  int64_t at = 0;
  std::function<void(bool)> done;
  bool bulk = false;  // a replayed message: its sends go as bulk (baseagent::BulkSends)
  void Finish(bool taken) {
    if (auto d = std::exchange(done, nullptr)) d(taken);
  }
  // Finishes when `token`'s Ack comes: taken when it is SUCCESS.
  void FinishWith(const token::WaitTokenPtr& token);
};

class genericAgent final : public baseagent::BaseAgent, public std::enable_shared_from_this<genericAgent> {
 public:
  genericAgent(std::shared_ptr<MQTTConfig> config, AgentOptions opts);
  ~genericAgent() override;

  utils::Error Close() override;
  void HandleAction(const gateway::Action& action, baseagent::Reply reply) override;
  utils::Error HandleComState(const gateway::ComState& state) override;
  // READY dials the broker on a thread of its own ("broker-dial") and answers when the dial
  // ends; the other states answer at once.
  void HandleComState(const gateway::ComState& state, baseagent::Reply reply) override;
  utils::Error HandleConfiguration(const gateway::Config& config) override;
  utils::Error HandleDelete(const gateway::Delete& del) override;
  utils::Error HandleProperty(const gateway::Property& property) override;
  utils::Error HandleThing(const gateway::Thing& thing) override;
  void HandleWrite(const gateway::Write& write, baseagent::Reply reply) override;
  utils::Error Initialize(const utils::Context& ctx, baseagent::ServicePtr service) override;
  // With a persistent broker session: closes the broker connection, then waits until the device
  // data taken is answered by the gateway (nothing waits in the agent or on its way).
  void Drain(utils::Duration limit) override;

  void HandleMQTTStatus(const zmqtt::Status& status);
  void HandleMQTTErrors(const utils::Error& errType, const utils::Error& errDesc);
  void HandleRegistrations(std::string_view payload);
  // `identifier`: the device's level of `topic`, as the MQTT client's routing found it.
  void HandleValueUpdates(std::string_view topic, std::string_view identifier, std::string_view payload);
  void HandleConnections(std::string_view topic, std::string_view identifier, std::string_view payload);

  bool ready() const;
  bool initializing() const;

  // Device messages refused at intake because the byte budget, or the device's share of it, was
  // spent.
  uint64_t Dropped() const { return shed_.load(std::memory_order_relaxed); }
  // Bytes of device data taken in and not yet answered by the gateway.
  int64_t Unanswered() const {
    auto sp = snapshot();
    return sp->service ? sp->service->Budget().Used() : 0;
  }
  // Tasks waiting for their turn, and devices waiting for a gateway answer (tests).
  size_t Waiting() const { return strand_->Waiting(); }
  size_t Suspended() const { return strand_->Suspended(); }
  // True while data messages go to the workers rather than being decoded on the delivery thread.
  bool Spreading() const { return intake_.Behind(); }
  // Registrations and data messages waiting for a place in the request window.
  size_t WaitingForWindow() const { return flows_->Waiting(); }
  // The broker node (server URI) the agent is subscribed on, or last was; empty before the first.
  std::string BrokerServer() const {
    auto sp = snapshot();
    return sp->client ? sp->client->Server() : std::string();
  }
  // The current cache: read by tests and by the operator's device page (ListDevices).
  CachePtr CurrentCache() const { return snapshot()->cache; }
  // Ends once this agent is destroyed, on whichever thread its last reference goes (a task of
  // its own may hold one for a moment): what must outlive the agent, the process first, waits
  // here.
  utils::Context Gone() const { return life_.gone; }

 private:
  // Timestamps of state reports: the clock, or one past the thing's previous report when the
  // clock has not moved on, so that the gateway can tell which of two quick reports is newer.
  class stateClock {
   public:
    // `at`: the time to report, when not now (a replayed message's).
    int64_t Next(uint64_t thingId, int64_t at = 0) {
      int64_t now = at > 0 ? at : utils::UnixMilli();
      std::lock_guard lock(mu_);
      int64_t& last = last_[thingId];
      last = std::max(now, last + 1);
      return last;
    }
    void Forget(uint64_t thingId) {
      std::lock_guard lock(mu_);
      last_.erase(thingId);
    }

   private:
    std::mutex mu_;
    std::unordered_map<uint64_t, int64_t> last_;
  };
  // What a task works on, taken when it starts and kept alive until it ends, so that a task
  // still running after Close or a new Initialize never sees a null.
  struct Session {
    CachePtr cache;
    baseagent::ServicePtr service;
    utils::Context ctx;
    std::shared_ptr<zmqtt::ThingClient> client;
    std::shared_ptr<stateClock> stamps;  // per connection, like the cache
  };
  // Shared, not copied: a task keeps one reference instead of five.
  using SessionPtr = std::shared_ptr<const Session>;
  SessionPtr snapshot() const;
  // Waits for the dial thread of the last READY, if any.
  void joinDial();
  // Publishes session_ to the tasks taken from now on; under refs_mu_.
  void publishLocked() { shared_ = std::make_shared<const Session>(session_); }
  // Runs `task` after the earlier tasks of `key`.
  void post(const std::string& key, std::function<void()> task);
  static std::string thingKey(uint64_t thingId);
  // Nothing when `payload` is within opts_.maxPayload.
  utils::Error checkSize(std::string_view payload) const;
  static std::string identifierKey(const std::string& identifier);
  // Takes `bytes` of device data out of the budget, as `holder`'s (the thing id, or the
  // identifier's while it registers), for as long as the charge lives; an empty charge when the
  // budget or the device's share of it is spent. The message is then offered to `keep` (the
  // store): when that does not take it, it is refused, counted by reason and logged at most once
  // a second per reason.
  template <typename Keep>
  utils::ByteBudget::Charge admit(const Session& s, utils::ByteBudget::Holder holder, const std::string& identifier,
                                  size_t bytes, Keep&& keep) {
    // A waiting task costs about this much besides its payload.
    constexpr size_t kTaskBytes = 256;
    auto charge = s.service->Budget().TryTake(holder, static_cast<int64_t>(bytes + kTaskBytes));
    if (charge) return std::move(*charge);
    if (!keep()) refuse(s, holder, identifier, charge.error());
    return {};
  }
  void refuse(const Session& s, utils::ByteBudget::Holder holder, const std::string& identifier,
              utils::ByteBudget::Refusal why);
  // Holds an identifier's registration mark; the mark goes with the last copy.
  using Mark = std::shared_ptr<void>;
  // Marks `identifier` as registering and posts `work` under its key with the mark, which the
  // work keeps until it ends. False when the identifier was marked already.
  // `ended`, when given, runs once the mark goes, whatever became of the registration.
  bool postRegistration(const Session& s, const std::string& identifier, std::function<void(Mark)> work,
                        std::function<void()> ended = {});
  // UpdateThingState with the thing's next timestamp.
  token::WaitTokenPtr sendState(const Session& s, uint64_t thingId, thingstate::ThingStatus status,
                                std::vector<thingstate::StateOption> options = {}, int64_t at = 0);
  // "online" once, when the once-flag allows it; a report that fails re-arms the flag.
  void sendOnlineOnce(const Session& s, const device::DevicePtr& dev, int64_t at = 0);
  // A gateway request from a flow running in `key`'s turn: the flow resumes with the answer.
  utils::Await<baseagent::Answer> request(const Session& s, const std::string& key, gateway::CommandRequest req);

  // Flows take their arguments by value: they outlive the caller's frame.
  utils::Flow registerDevice(SessionPtr sp, std::string payload, std::string topicIdentifier, Mark mark);
  utils::Flow reRegistration(SessionPtr sp, device::DevicePtr dev, google::protobuf::Struct thing);
  // A data message in the device's turn: decodes it and, when it needs no gateway request, sends
  // its values; otherwise suspends the device's turn until the request window has room for its
  // flow. `charge` holds the message's bytes until its sends hold their own.
  void dataTask(const SessionPtr& sp, const device::DevicePtr& dev, const std::string& identifier,
                std::string_view payload, utils::ByteBudget::Charge& charge, Origin origin = {});
  // The device's message decoded, or nothing when the device is not ready or the message does
  // not decode (reported to the gateway as "error").
  // `at`: the time of the "error" it may report, when not now.
  std::optional<device::State> decode(const Session& s, const device::DevicePtr& dev, const std::string& identifier,
                                      std::string_view payload, int64_t at = 0);
  // The requests a message needs (new properties, a changed format), in the place `slot` holds in
  // the request window, then its values and state.
  utils::Flow dataFlow(SessionPtr sp, device::DevicePtr dev, std::string identifier, std::string payload,
                       utils::ByteBudget::Charge charge, utils::Window::Slot slot, Origin origin);
  // The values and, once, "online"; values the gateway could not take in one message are refused
  // with an "error" state instead.
  void sendValues(const Session& s, const device::DevicePtr& dev, const std::string& identifier, device::State& state,
                  Origin origin = {});
  void connectionTask(const Session& s, const device::DevicePtr& dev, const std::string& payload, Origin origin = {});

  // The store (replay.cc). Keeps a message the gateway cannot take now behind the device's
  // stored ones, and starts the device's replay when the agent is READY; false when there is no
  // store or it could not take the message (a failing disk): the caller goes on without it.
  // `at`: the time the agent received it, when not now.
  bool keep(store::Kind kind, std::string_view topic, std::string_view key, std::string_view payload, int64_t at = 0);
  // With a store, the origin of a live message: should the gateway not take what it produced (the
  // connection ended under its sends), the message goes into the store instead of being lost.
  // Without, an empty one.
  Origin liveOrigin(store::Kind kind, std::string_view topic, std::string_view key, std::string_view payload);
  // True when the device `key` has stored messages: its new ones go behind them.
  bool backlog(std::string_view key) const { return store_ && store_->HasBacklog(key); }
  // Replays the stored messages of every device (after READY).
  void replayAll();
  // Gives `key`'s stored messages a turn, unless they have one already (it then looks again
  // before it ends). `live`: a message came from the device just now, so its turn starts at once
  // rather than in line with the backlogs the gateway's absence left. Any thread.
  void kickReplay(const std::string& key, bool live = true);
  // Starts the turns that the replay's share of the send window has room for.
  void pumpReplay();
  // One turn of `key`, on a worker: a batch of its oldest stored messages, one after another.
  void replayTurn(SessionPtr sp, std::string key);
  void replayNext(SessionPtr sp, std::string key, std::shared_ptr<std::deque<store::Message>> batch);
  // Ends `key`'s turn: it goes back in line while it has stored messages (`more`) or was kicked
  // meanwhile.
  void endTurn(const std::string& key, bool more);
  // What became of a stored message handed to the live paths.
  enum class Replayed {
    kTaken,    // the gateway took what it produced, or it produced nothing: it leaves the store
    kLater,    // its device is still registering, or the connection is ending: it stays
    kRefused,  // the gateway answered what it produced with a failure
  };
  // Hands one stored message to the path a live one takes; `finish` learns what became of it.
  void replayOne(const SessionPtr& sp, store::Message m, std::function<void(Replayed)> finish);
  // What became of the batch's message `seq`: the next one, or the end of the turn.
  void replayed(const SessionPtr& sp, const std::string& key, uint64_t seq,
                const std::shared_ptr<std::deque<store::Message>>& batch, Replayed outcome);
  // Publishes `message` on the device's `postTopic` and calls `done` once the broker answered,
  // at most opts_.publishTimeout later and no later than the end of the session: none when it
  // took the message, ErrPublishing when it failed or did not answer in time, `message`'s own
  // error at once. No thread waits meanwhile.
  void publish(const Session& s, const std::string& postTopic, const utils::Result<device::Outgoing>& message,
               std::function<void(utils::Error)> done);

  // The first member, so destroyed last: ends `gone` once everything else of the agent is.
  struct Life {
    Life() { std::tie(gone, end) = utils::Context::WithCancel(utils::Context::Background()); }
    ~Life() { end(); }
    Life(const Life&) = delete;
    Life& operator=(const Life&) = delete;
    utils::Context gone;
    utils::CancelFunc end;
  } life_;
  const std::shared_ptr<MQTTConfig> config_;
  const AgentOptions opts_;

  // Guards status only, as the command dispatch and the MQTT threads read it on every message.
  mutable std::shared_mutex mu_;
  ComStatus status_ = gateway::ComState::ERROR;

  // Guards the references replaced by Initialize, HandleComState and Close.
  mutable std::mutex refs_mu_;
  Session session_;
  SessionPtr shared_ = std::make_shared<const Session>();
  utils::CancelFunc cancel_;

  std::atomic<int64_t> lastDropLog_{0};
  std::atomic<int64_t> lastShareLog_{0};
  std::atomic<uint64_t> shed_{0};
  // The broker's status and failure lines while it stays unreachable; reset once connected.
  logger::Repeats brokerLog_{opts_.repeatInterval};

  const std::shared_ptr<store::Store> store_ = opts_.store;
  // Devices whose stored messages wait for a turn or have one; the turns in line, those of devices
  // that sent live meanwhile first, and how many turns run.
  struct ReplayState {
    bool running = false;
    bool kicked = false;  // while running: it looks again before it ends
    bool live = false;    // the device sent while it had stored messages: the first line, until they are out
    bool fromBacklog = false;  // running on the backlogs' share of the turns
  };
  std::mutex replayMu_;
  std::unordered_map<std::string, ReplayState> replaying_;
  std::deque<std::string> replayLive_, replayBacklog_;
  size_t replayRunningBacklog_ = 0;
  size_t replayRunningLive_ = 0;
  // Stored data messages that have asked for their device's registration once, and the failed
  // attempts of stored messages: a message the gateway keeps refusing must not hold up its
  // device's backlog for ever.
  std::unordered_set<uint64_t> registeredFor_;
  std::unordered_map<uint64_t, int> failures_;

  // Flows that ask the gateway (registrations, property creations, format changes) in flight at a
  // time: the request window. The rest wait with their payload only.
  const std::shared_ptr<utils::Window> flows_;

  // Whether the delivery thread keeps up with decoding data messages itself.
  utils::LoadGauge intake_{opts_.spreadData, opts_.spreadAbove, opts_.spreadBelow};

  // The time limits of publications waiting for the broker.
  const std::shared_ptr<utils::Timers> timers_ = std::make_shared<utils::Timers>();

  // Last members: the destructor stops the executor before anything else goes, so its workers
  // finish while everything above is alive.
  std::unique_ptr<utils::Executor> executor_;
  // Shared: an answer that comes after the agent went finds it gone instead of resuming into it.
  std::shared_ptr<utils::KeyedStrand> strand_;

  // The broker dial of the last READY; joined by the next READY, by Close and on destruction
  // (the cancelled connection token ends it).
  std::mutex dialMu_;
  std::jthread dial_;
};

// The broker TLS files, read and checked, when a CA is configured; null without one. Fails with
// "error loading broker TLS files: %v".
utils::Result<std::shared_ptr<const utils::TLSConfig>> LoadBrokerTLS(const MQTTConfig& config);

// Loads the broker TLS files when a CA is configured (LoadBrokerTLS).
utils::Result<std::shared_ptr<genericAgent>> NewGenericAgent(std::shared_ptr<MQTTConfig> config,
                                                             AgentOptions opts = {});

}  // namespace agent
