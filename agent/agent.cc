#include "agent/agent.h"

#include <limits>
#include <thread>

#include "device/device.h"
#include "framework/logger/log.h"
#include "framework/ops/metrics.h"
#include "framework/utils/security.h"
#include "framework/utils/threads.h"
#include "framework/utils/timer.h"
#include "wrap/zent-mqtt/dialer.h"

namespace agent {

namespace {
logger::ProcessLogger& Log() { return logger::Logger(); }

// The states the agent reports, as literals the device page can keep.
const char* StateLiteral(const thingstate::ThingStatus& status) {
  for (const char* known : {"online", "offline", "error", "warning"}) {
    if (status.String() == known) return known;
  }
  return "other";
}
}  // namespace


utils::Result<std::shared_ptr<const utils::TLSConfig>> LoadBrokerTLS(const MQTTConfig& config) {
  if (config.ServerCA.empty()) return std::shared_ptr<const utils::TLSConfig>();
  auto tls = utils::LoadTLSFiles(config.ServerCA, config.ClientCert, config.ClientKey);
  if (!tls) return utils::Fail(utils::WrapErrorf(tls.error(), "error loading broker TLS files: {}"));
  return *tls;
}

utils::Result<std::shared_ptr<genericAgent>> NewGenericAgent(std::shared_ptr<MQTTConfig> config,
                                                             AgentOptions opts) {
  auto tls = LoadBrokerTLS(*config);
  if (!tls) return utils::Fail(tls.error());
  if (*tls) config->tlsCfg = *tls;
  return std::make_shared<genericAgent>(std::move(config), std::move(opts));
}

// Members are built in the order the class declares them: config_ before flows_, which reads it
// because the parameter has been moved from, and executor_ before strand_, which runs on it. A
// requestWindow of 0 or -5 becomes 1, so that a flow can still get a place.
genericAgent::genericAgent(std::shared_ptr<MQTTConfig> config, AgentOptions opts)
    : config_(std::move(config)),
      opts_(std::move(opts)),
      flows_(std::make_shared<utils::Window>(std::max<int64_t>(1, config_->Limits.requestWindow),
                                                     std::numeric_limits<int64_t>::max())),
      // What waits is bounded by the byte budget at intake, not by a count here; the strand keeps
      // at most one turn per device in the executor's queue.
      executor_(std::make_unique<utils::Executor>(opts_.workers, std::numeric_limits<size_t>::max())),
      strand_(std::make_shared<utils::KeyedStrand>(*executor_, std::numeric_limits<size_t>::max())) {
  // HandleWrite and HandleAction dereference PostTopics without a check.
  if (!config_->PostTopics) config_->PostTopics = std::make_shared<PostTopics>();
}

genericAgent::~genericAgent() {
  std::shared_ptr<zmqtt::ThingClient> client;
  utils::CancelFunc cancel;
  {
    std::lock_guard lock(refs_mu_);
    client = session_.client;
    cancel = cancel_;
  }
  if (cancel) cancel();
  if (client) client->Close();
  // Queued work would only fail against a closed connection: drop it instead of draining it.
  strand_->Stop(/*run_waiting=*/false);
  // Flows waiting for a place in the window get none; the stopped strand drops their frames.
  flows_->Close();
  // Flows waiting for an answer hold the strand: their calls end with the cancelled connection,
  // and the answers then end the flows.
  (void)strand_->WaitUnsuspended(std::chrono::seconds(5));
  executor_->Shutdown(/*run_pending=*/false);
  joinDial();
}

void genericAgent::joinDial() {
  std::jthread dial;
  {
    std::lock_guard lock(dialMu_);
    dial = std::move(dial_);
  }
  if (dial.joinable()) dial.join();
}

// The result is never null, as shared_ starts with an empty Session, but its members can be: the
// cache before Initialize and after Close, the client until a dial succeeds. A holder keeps seeing
// the same five references when session_ changes later.
genericAgent::SessionPtr genericAgent::snapshot() const {
  std::lock_guard lock(refs_mu_);
  return shared_;
}

void genericAgent::post(const std::string& key, std::function<void()> task) {
  // Refused only after Stop, when the agent is going away.
  (void)strand_->Post(key, std::move(task));
}

void genericAgent::refuse(const Session& s, utils::ByteBudget::Holder holder, const std::string& identifier,
                          utils::ByteBudget::Refusal why) {
  auto& budget = s.service->Budget();
  uint64_t n = shed_.fetch_add(1, std::memory_order_relaxed) + 1;
  const bool fair = why == utils::ByteBudget::Refusal::kFairShare;
  ops::Add(fair ? ops::Counter::kRefusedFairShare : ops::Counter::kRefusedBudget);
  // At most one line a second per reason, whatever the rate.
  auto& lastLog = fair ? lastShareLog_ : lastDropLog_;
  int64_t now = utils::UnixMilli(), last = lastLog.load(std::memory_order_relaxed);
  if (now - last < 1000 || !lastLog.compare_exchange_strong(last, now)) return;
  if (fair) {
    Log().Warn("Device data refused: share of the memory budget spent",
               {{"identifier", identifier},
                {"share-bytes", budget.Share()},
                {"held-bytes", budget.Held(holder)},
                {"refused", n}});
  } else {
    Log().Warn("Device data refused: memory budget spent",
               {{"budget-bytes", budget.Limit()}, {"used-bytes", budget.Used()}, {"refused", n}});
  }
}

utils::Await<baseagent::Answer> genericAgent::request(const Session& s, const std::string& key,
                                                      gateway::CommandRequest req) {
  // The callback holds its own reference to the service, so the request does not depend on the
  // caller's Session staying alive.
  return utils::Await<baseagent::Answer>(
      *strand_, key, [service = s.service, req = std::move(req), timeout = opts_.syncTimeout](auto done) mutable {
        // Started once: the request moves on.
        service->RequestCommand(std::move(req), timeout, std::move(done));
      });
}

utils::Error genericAgent::checkSize(std::string_view payload) const {
  // The limit itself still passes: with the default, 2097152 bytes are taken and 2097153 are
  // refused.
  if (payload.size() <= opts_.maxPayload) return {};
  return utils::Errorf("payload of {} bytes is over the limit of {} bytes", payload.size(), opts_.maxPayload);
}

// The prefixes keep the two kinds of key apart: thing 42 and a device that calls itself "42" get
// separate turns.
std::string genericAgent::thingKey(uint64_t thingId) { return "thing/" + std::to_string(thingId); }
std::string genericAgent::identifierKey(const std::string& identifier) { return "identifier/" + identifier; }

void Origin::FinishWith(const token::WaitTokenPtr& token) {
  if (!done) return;
  token->Then([done = std::exchange(done, nullptr)](const api::Ack& ack) { done(ack.status() == api::SUCCESS); });
}

token::WaitTokenPtr genericAgent::sendState(const Session& s, uint64_t thingId, thingstate::ThingStatus status,
                                            std::vector<thingstate::StateOption> options, int64_t at) {
  if (s.stamps) {
    options.push_back([stamp = s.stamps->Next(thingId, at)](thingstate::StateUpdate& u) { u.Timestamp = stamp; });
  }
  if (s.cache) {
    if (auto dev = s.cache->Get(thingId)) (*dev)->Seen().Reported(StateLiteral(status), utils::UnixMilli());
  }
  return s.service->UpdateThingState(thingId, std::move(status), std::move(options));
}

void genericAgent::sendOnlineOnce(const Session& s, const device::DevicePtr& dev, int64_t at) {
  if (!dev->EnableStatusUpdate()) return;
  sendState(s, dev->ThingId(), "online", {}, at)->Then([dev](const api::Ack& ack) {
    if (ack.status() != api::SUCCESS) dev->ResetDoOnce();
  });
}

// Starts a session with an empty cache and a fresh clock. A client from an earlier session stays
// in place until the next READY replaces it, and status_ changes last, so whoever sees INITIALIZE
// can already take the new cache.
utils::Error genericAgent::Initialize(const utils::Context& ctx, baseagent::ServicePtr service) {
  Log().Debug("Initializing");
  auto [child, cancel] = utils::Context::WithCancel(ctx);
  CachePtr cache = NewCache(device::GenericModel());
  utils::CancelFunc old_cancel;
  {
    std::lock_guard lock(refs_mu_);
    old_cancel = std::exchange(cancel_, cancel);
    session_.ctx = child;
    session_.service = std::move(service);
    session_.cache = std::move(cache);
    session_.stamps = std::make_shared<stateClock>();
    publishLocked();
  }
  // Called after the new session is published and outside refs_mu_, so that work woken by the
  // cancellation can take a snapshot without blocking on this thread.
  if (old_cancel) old_cancel();
  {
    std::unique_lock lock(mu_);
    status_ = gateway::ComState::INITIALIZE;
  }
  return {};
}

utils::Error genericAgent::Close() {
  Log().Warn("Closing agent");
  std::shared_ptr<zmqtt::ThingClient> client;
  utils::CancelFunc cancel;
  {
    std::lock_guard lock(refs_mu_);
    // With a store the broker session stays: what devices send meanwhile is kept for the next
    // connection. Without, the reference stays until the next READY replaces it.
    if (!store_) client = session_.client;
    session_.cache.reset();
    publishLocked();
    cancel = cancel_;
  }
  if (client) {
    if (config_->Session == zmqtt::BrokerSession::kPersistent) {
      // Until the library has let the connection go, a message it delivers would be acknowledged
      // and then dropped here; once it has, the broker keeps them for the next connection.
      if (!client->CloseAndWait(opts_.closeWait)) Log().Warn("The broker connection did not close in time");
    } else {
      client->Close();
    }
  }
  if (!store_) ops::SetBroker(ops::BrokerState::kDown);
  {
    std::unique_lock lock(mu_);
    status_ = gateway::ComState::TERMINATED;
  }
  if (cancel) cancel();
  joinDial();
  return {};
}

void genericAgent::HandleComState(const gateway::ComState& state, baseagent::Reply reply) {
  if (state.status() != gateway::ComState::READY) return reply(HandleComState(state));
  // The dial waits for the broker as long as it stays away, on a thread of its own: the command
  // stream's thread goes on with every connection's completions meanwhile. The previous READY
  // was answered before this one was read, so its thread is ending.
  joinDial();
  std::lock_guard lock(dialMu_);
  dial_ = std::jthread([this, state, reply = std::move(reply)] {
    utils::NameThisThread("broker-dial");
    reply(HandleComState(state));
  });
}

void genericAgent::Drain(utils::Duration limit) {
  if (config_->Session != zmqtt::BrokerSession::kPersistent) return;
  const auto until = utils::Clock::now() + limit;
  SessionPtr sp = snapshot();
  // Whatever the broker delivers from now on stays with it for the next start.
  if (sp->client) (void)sp->client->CloseAndWait(limit);
  if (!sp->service) return;
  auto idle = [&] { return sp->service->Budget().Used() == 0 && strand_->Waiting() == 0 && strand_->Suspended() == 0; };
  // Once, at the end of the program: a short poll keeps the budget and the strand free of hooks.
  while (!idle() && utils::Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!idle()) Log().Warn("Device data still on its way to the gateway at exit", {{"used-bytes", sp->service->Budget().Used()}});
}

utils::Error genericAgent::HandleComState(const gateway::ComState& state) {
  Log().Debug("Command state", {{"state", state.ShortDebugString()}});
  if (state.status() == gateway::ComState::READY) {
    std::shared_ptr<zmqtt::ThingClient> previous;
    utils::Context ctx;
    bool kept = false;
    {
      std::lock_guard lock(refs_mu_);
      // The broker session that the store kept across gateway connections goes on.
      kept = store_ && session_.client;
      if (!kept) previous = std::exchange(session_.client, nullptr);
      publishLocked();
      ctx = session_.ctx;
    }
    if (kept) {
      {
        std::unique_lock lock(mu_);
        status_ = state.status();
      }
      replayAll();
      return {};
    }
    Log().Debug("Connecting to broker");
    ops::Waiting waiting(ops::Loop::kCommands);
    ops::SetBroker(ops::BrokerState::kConnecting);
    // A repeated READY replaces the connection: closing the earlier client first keeps every
    // message from being delivered twice.
    if (previous) previous->Close();

    const bool persistent = config_->Session == zmqtt::BrokerSession::kPersistent;
    ComStatus before = gateway::ComState::INITIALIZE;
    if (persistent) {
      // The broker delivers what it kept as soon as the connection is up, and each message it
      // delivers is acknowledged: the agent takes them from then on rather than drop them.
      std::unique_lock lock(mu_);
      before = std::exchange(status_, gateway::ComState::READY);
    }
    std::weak_ptr<genericAgent> weak = weak_from_this();
    auto dialer = zmqtt::NewMQTTDialer(config_->BrokerURL, config_->RootTopic);
    dialer.ClientID(config_->ClientID)
        .TLS(config_->tlsCfg)
        .Login(config_->Username, config_->Password)
        .Session(config_->Session)
        .OnError([weak](const utils::Error& kind, const utils::Error& cause) {
          if (auto self = weak.lock()) self->HandleMQTTErrors(kind, cause);
        })
        .OnStatus([weak](const zmqtt::Status& status) {
          if (auto self = weak.lock()) self->HandleMQTTStatus(status);
        })
        .OnRegistrations([weak](std::string_view payload) {
          ops::Delivered delivered(ops::Counter::kRegistrationMessages);
          if (auto self = weak.lock()) self->HandleRegistrations(payload);
        })
        .OnValueUpdates([weak](std::string_view topic, std::string_view identifier, std::string_view payload) {
          ops::Delivered delivered(ops::Counter::kDataMessages);
          if (auto self = weak.lock()) self->HandleValueUpdates(topic, identifier, payload);
        })
        .OnConnectionUpdates([weak](std::string_view topic, std::string_view identifier, std::string_view payload) {
          ops::Delivered delivered(ops::Counter::kConnectionMessages);
          if (auto self = weak.lock()) self->HandleConnections(topic, identifier, payload);
        })
        .Logging(config_->Logging)
        .Timings(opts_.mqttTiming);
    dialer.Factory(config_->factory ? config_->factory : opts_.factory);
    auto [client, err] = dialer.DialContext(ctx);
    if (err) {
      if (client) client->Close();
      if (persistent) {
        std::unique_lock lock(mu_);
        if (status_ == gateway::ComState::READY) status_ = before;  // unless Close came meanwhile
      }
      ops::SetBroker(ops::BrokerState::kDown);
      Log().Error("Error during connection to broker", {{"error", err}});
      return err;
    }
    {
      std::lock_guard lock(refs_mu_);
      session_.client = client;
      publishLocked();
    }
    // With several brokers the server names the one that answered.
    Log().Info("Connected to MQTT broker", {{"address", config_->BrokerURL}, {"server", client->Server()}});
  }
  {
    std::unique_lock lock(mu_);
    status_ = state.status();
  }
  if (store_ && state.status() == gateway::ComState::READY) replayAll();
  return {};
}

bool genericAgent::ready() const {
  std::shared_lock lock(mu_);
  return status_ == gateway::ComState::READY;
}

bool genericAgent::initializing() const {
  std::shared_lock lock(mu_);
  return status_ == gateway::ComState::INITIALIZE;
}

void genericAgent::HandleMQTTStatus(const zmqtt::Status& status) {
  // A status other than connected or connecting counts as down.
  ops::SetBroker(status == zmqtt::StatusConnected    ? ops::BrokerState::kSubscribed
                 : status == zmqtt::StatusConnecting ? ops::BrokerState::kConnecting
                                                     : ops::BrokerState::kDown);
  if (status == zmqtt::StatusConnected) brokerLog_.Reset();
  // The session has no client yet during the first dial; "Connected to MQTT broker" follows it.
  std::string server;
  if (status == zmqtt::StatusConnected) {
    if (auto sp = snapshot(); sp->client) server = sp->client->Server();
  }
  if (server.empty()) {
    brokerLog_.Log(logger::Level::Info, "MQTT status", {{"status", status}});
  } else {
    brokerLog_.Log(logger::Level::Info, "MQTT status", {{"status", status}, {"server", server}});
  }
}

// Logs the error and, while READY, queues one state report for each cached device. With things 1,
// 2 and 3 cached, a lost connection posts three tasks, under "thing/1", "thing/2" and "thing/3",
// each sending "error"; other error kinds send "warning".
void genericAgent::HandleMQTTErrors(const utils::Error& errType, const utils::Error& errDesc) {
  brokerLog_.Log(logger::Level::Error, "MQTT error", {{"type", errType.Message()}, {"err", errDesc.Message()}});
  if (utils::Is(errType, zmqtt::ErrSubscribing())) ops::SetBroker(ops::BrokerState::kDown);
  // A reconnect attempt is logged but not reported per device.
  if (utils::Is(errType, zmqtt::ErrReconnecting())) return;
  if (!ready()) return;
  thingstate::ThingStatus state = utils::Is(errType, zmqtt::ErrConnectionLost()) ? "error" : "warning";
  SessionPtr sp = snapshot();
  const Session& s = *sp;
  if (!s.cache || !s.service) return;
  // Copied to strings because the tasks run after the caller's error objects may be gone.
  std::string type_text = errType.Message(), desc_text = errDesc.Message();
  for (const auto& dev : s.cache->All()) {
    // After the device's earlier messages, so the loss is its last report.
    post(thingKey(dev->ThingId()), [this, sp, dev, state, type_text, desc_text] {
      const Session& s = *sp;
      sendState(s, dev->ThingId(), state, {thingstate::WithReason("MQTT {}; {}", type_text, desc_text)});
      // Re-arms the once-flag after the report, so the device can be reported "online" again once
      // it is back.
      dev->ResetDoOnce();
    });
  }
}

void genericAgent::publish(const Session& s, const std::string& postTopic,
                           const utils::Result<device::Outgoing>& message, std::function<void(utils::Error)> done) {
  if (!message) return done(message.error());
  if (!s.client) return done(zmqtt::ErrPublishing());
  auto topic = config_->RootTopic.DeviceTopic(message->identifier, postTopic);
  if (!topic) return done(topic.error());
  zmqtt::Token token = s.client->Publish(*topic, message->payload);
  token.OnDone(s.ctx, opts_.publishTimeout, timers_, [done = std::move(done)](bool completed, const utils::Error& err) {
    done(completed && !err ? utils::Error() : zmqtt::ErrPublishing());
  });
}

}  // namespace agent
