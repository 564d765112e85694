#include "wrap/zent-mqtt/client.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "framework/utils/threads.h"

namespace zmqtt {
namespace {

// Set while a thread runs one of the library's handlers or the client's worker loop: destroying
// the client there must not join that thread or destroy the library client under its feet.
thread_local bool t_in_callback = false;

class CallbackScope {
 public:
  CallbackScope() : prev_(t_in_callback) { t_in_callback = true; }
  ~CallbackScope() { t_in_callback = prev_; }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

 private:
  bool prev_;
};

// Lets library handlers reach the client only while it is alive: the client closes the gate, and
// waits for handlers already inside, before it destroys what they use. Lock-free on the way in
// because every message passes it.
class Gate {
 public:
  bool Enter() {
    active_.fetch_add(1);
    if (closed_.load()) {
      Exit();
      return false;
    }
    return true;
  }
  void Exit() {
    active_.fetch_sub(1);
    if (closed_.load()) active_.notify_all();
  }
  void Close() {
    closed_.store(true);
    for (int n = active_.load(); n != 0; n = active_.load()) active_.wait(n);
  }

 private:
  std::atomic<int> active_{0};
  std::atomic<bool> closed_{false};
};

class Pass {
 public:
  explicit Pass(Gate& g) : g_(g), in_(g.Enter()) {}
  ~Pass() {
    if (in_) g_.Exit();
  }
  explicit operator bool() const { return in_; }
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;

 private:
  Gate& g_;
  bool in_;
};

const utils::Error& ErrNoLibraryClient() {
  static const utils::Error e = utils::Error::New("mqtt client not created");
  return e;
}

}  // namespace

struct mqttClient::Core : std::enable_shared_from_this<Core> {
  Core(RootTopic r, int q, Timing t, std::shared_ptr<LibraryClient> l)
      : root(std::move(r)),
        connection_filter(root.WillConnectionTopic()),
        value_filter(root.SingleLevelWildCard()),
        qos(q),
        timing(t),
        lib(std::move(l)) {}

  ~Core() {
    gate->Close();
    lib.reset();
  }

  // --- broadcasts: under the read lock, in registration order, on the calling thread

  void BroadcastStatus(const Status& s) const {
    std::shared_lock lock(mtx);
    for (const auto& cb : status_updates) cb(s);
  }

  void BroadcastError(const utils::Error& kind, const utils::Error& cause) const {
    std::shared_lock lock(mtx);
    for (const auto& cb : error_updates) cb(kind, cause);
  }

  // Routes by the shape of the topic rather than by which subscription delivered it: the three
  // filters have different depths, so a topic matches at most one of them.
  void OnMessage(std::string_view topic, std::string_view payload) const {
    if (TopicMatchesFilter(connection_filter, topic)) {
      std::string_view identifier = root.ConnectionIdentifier(topic);
      std::shared_lock lock(mtx);
      for (const auto& cb : connection_updates) cb(topic, identifier, payload);
    } else if (TopicMatchesFilter(value_filter, topic)) {
      std::string_view identifier = root.ValueIdentifier(topic);
      std::shared_lock lock(mtx);
      for (const auto& cb : value_updates) cb(topic, identifier, payload);
    } else if (TopicMatchesFilter(root.String(), topic)) {
      std::shared_lock lock(mtx);
      for (const auto& cb : registration_updates) cb(payload);
    }
  }

  // --- subscription state

  void SetState(SubscriptionState s) {
    {
      std::lock_guard lock(mu);
      state = s;
    }
    cv.notify_all();
  }

  // Waits while the state reads subscribing, at most `limit`, ending early when `ctx` ends.
  SubscriptionState WaitWhileSubscribing(const utils::Context& ctx, utils::Duration limit) {
    auto until = utils::Clock::now() + limit;
    if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
    // The callback may run on the cancelling thread after this wait returned.
    auto reg = ctx.OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu);
        self->cv.notify_all();
      }
    });
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return state != SubscriptionState::Subscribing || ctx.Cancelled(); });
    return state;
  }

  // --- library handlers (library threads): record and post, never wait

  void OnConnected(const std::string& uri) {
    reconnecting.store(false);
    {
      std::lock_guard lock(mu);
      ++generation;
      events.push_back({Event::Connected, generation, {}, uri});
    }
    cv.notify_all();
  }

  void OnConnectionLost(utils::Error cause) {
    utils::CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      ++generation;
      // The library reconnects on its own unless we closed it.
      if (!closed.load()) reconnecting.store(true);
      state = SubscriptionState::Failed;
      cancel = std::exchange(connection_cancel, nullptr);
      events.push_back({Event::Lost, generation, std::move(cause), {}});
    }
    cv.notify_all();
    if (cancel) cancel();  // ends a subscription sequence waiting on the dead connection
  }

  // --- worker thread

  void Run() {
    CallbackScope scope;
    for (;;) {
      Event ev;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stopping || !events.empty(); });
        if (stopping) return;
        ev = std::move(events.front());
        events.pop_front();
      }
      if (ev.kind == Event::Connected) {
        Subscribe(ev.generation, ev.server);
      } else {
        BroadcastStatus(StatusDisconnected);
        BroadcastError(ErrConnectionLost(), ev.cause);
      }
    }
  }

  // Subscribes the three filters of one connection, one call each, each waited on in turn.
  void Subscribe(uint64_t gen, const std::string& uri) {
    auto [ctx, cancel] = utils::Context::WithCancel(utils::Context::Background());
    bool drop = false;
    {
      std::lock_guard lock(mu);
      if (stopping || gen != generation) return;  // lost again already, or shutting down
      drop = closed.load();
      if (!drop) connection_cancel = cancel;
    }
    if (drop) {
      // An attempt that was still under way when the client was closed has connected since.
      lib->Disconnect(0ms);
      return;
    }
    for (const std::string* filter : {&connection_filter, &value_filter, &root.String()}) {
      auto op = lib->Subscribe(*filter, qos);
      bool done = op->Wait(ctx, timing.subscribe_wait);
      if (ctx.Cancelled()) return;  // connection lost or client closed: reported elsewhere
      utils::Error cause = done ? op->Err() : ErrTimeout();
      if (!cause) continue;
      if (!lib->IsConnected()) {
        // The connection broke under the subscription; its loss is reported on its own.
        ClearConnectionCancel(gen);
        SetState(SubscriptionState::Failed);
        return;
      }
      // A client without its subscriptions would look healthy while hearing nothing. The library
      // disconnects in the background: wait, so that the client reads as disconnected once the
      // failure is known.
      lib->Disconnect(0ms)->Wait(ctx, timing.subscribe_wait);
      ClearConnectionCancel(gen);
      reconnecting.store(false);
      BroadcastError(ErrSubscribing(), cause);
      SetState(SubscriptionState::Failed);
      return;
    }
    ClearConnectionCancel(gen);
    {
      std::lock_guard lock(mu);
      server = uri;
    }
    SetState(SubscriptionState::Subscribed);
    BroadcastStatus(StatusConnected);
  }

  void ClearConnectionCancel(uint64_t gen) {
    std::lock_guard lock(mu);
    if (gen == generation) connection_cancel = nullptr;
  }

  // Ends the worker after its current event and aborts a subscription sequence in progress.
  void Stop() {
    utils::CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      stopping = true;
      cancel = std::exchange(connection_cancel, nullptr);
    }
    cv.notify_all();
    if (cancel) cancel();
  }

  // Connected, or between a loss and the library's reconnection.
  bool LibraryUp() const { return lib && (lib->IsConnected() || reconnecting.load()); }
  bool IsConnected() const { return !closed.load() && LibraryUp(); }

  const RootTopic root;
  const std::string connection_filter;
  const std::string value_filter;
  const int qos;
  const Timing timing;
  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<LibraryClient> lib;

  // The callback lists.
  mutable std::shared_mutex mtx;
  std::vector<ValueCallback> connection_updates;
  std::vector<ValueCallback> value_updates;
  std::vector<RegistrationCallback> registration_updates;
  std::vector<ErrorCallback> error_updates;
  std::vector<StatusCallback> status_updates;

  struct Event {
    enum Kind { Connected, Lost } kind = Connected;
    uint64_t generation = 0;
    utils::Error cause;
    std::string server;  // Connected: the server URI
  };

  // Guards everything below; `cv` signals new events and state changes.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Event> events;
  bool stopping = false;
  std::atomic<bool> closed{false};  // written under `mu`
  uint64_t generation = 0;  // counts connections and losses
  utils::CancelFunc connection_cancel;
  SubscriptionState state = SubscriptionState::Unset;
  std::string server;  // of the last connection that got its subscriptions
  // Between a lost connection and the library's reconnection.
  std::atomic<bool> reconnecting{false};
};

mqttClient::mqttClient(RootTopic root, int qos, Timing timing, std::shared_ptr<LibraryClient> lib)
    : core_(std::make_shared<Core>(std::move(root), qos, timing, std::move(lib))) {
  Core* core = core_.get();
  if (core->lib) {
    auto gate = core->gate;
    LibraryClient::Handlers h;
    h.connected = [gate, core](const std::string& server) {
      Pass pass(*gate);
      if (!pass) return;
      CallbackScope scope;
      core->OnConnected(server);
    };
    h.connection_lost = [gate, core](utils::Error cause) {
      Pass pass(*gate);
      if (!pass) return;
      CallbackScope scope;
      core->OnConnectionLost(std::move(cause));
    };
    h.message = [gate, core](std::string_view topic, std::string_view payload) {
      Pass pass(*gate);
      if (!pass) return;
      CallbackScope scope;
      core->OnMessage(topic, payload);
    };
    core->lib->SetHandlers(std::move(h));
  }
  worker_ = std::thread([core] { core->Run(); });
}

mqttClient::~mqttClient() {
  Close();
  core_->Stop();
  if (t_in_callback) {
    // Joining the worker or destroying the library client from inside one of their own callbacks
    // would deadlock: finish on a thread of its own (it only waits for the client's worker and
    // library threads, which end once the client is stopped).
    utils::FinishElsewhere([core = std::move(core_), worker = std::make_shared<std::thread>(std::move(worker_))]() mutable {
      if (worker->joinable()) worker->join();
      core.reset();
    });
    return;
  }
  if (worker_.joinable()) worker_.join();
  core_.reset();
}

void mqttClient::Close() { (void)close(); }

std::shared_ptr<Completion> mqttClient::close() {
  utils::CancelFunc cancel;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed.load()) return nullptr;
    core_->closed.store(true);
    cancel = std::exchange(core_->connection_cancel, nullptr);
  }
  if (cancel) cancel();
  // Disconnecting also ends the library's reconnection loop.
  bool connected = core_->LibraryUp();
  core_->reconnecting.store(false);
  if (connected) return core_->lib->Disconnect(0ms);
  return nullptr;
}

bool mqttClient::CloseAndWait(utils::Duration limit) {
  auto disconnected = close();
  return !disconnected || disconnected->Wait(utils::Context::Background(), limit);
}

bool mqttClient::IsConnected() const { return core_->IsConnected(); }

std::string mqttClient::Server() const {
  std::lock_guard lock(core_->mu);
  return core_->server;
}

Token mqttClient::Publish(const std::string& topic, std::string_view payload) {
  if (!core_->lib) return Token(Completion::Done(ErrNoLibraryClient()));
  return Token(core_->lib->Publish(topic, payload, 1, false));
}

void mqttClient::SubscribeToConnectionUpdates(ValueCallback cb) {
  std::unique_lock lock(core_->mtx);
  core_->connection_updates.push_back(std::move(cb));
}

void mqttClient::SubscribeToErrorUpdates(ErrorCallback cb) {
  std::unique_lock lock(core_->mtx);
  core_->error_updates.push_back(std::move(cb));
}

void mqttClient::SubscribeToRegistrations(RegistrationCallback cb) {
  std::unique_lock lock(core_->mtx);
  core_->registration_updates.push_back(std::move(cb));
}

void mqttClient::SubscribeToStatusUpdates(StatusCallback cb) {
  std::unique_lock lock(core_->mtx);
  core_->status_updates.push_back(std::move(cb));
}

void mqttClient::SubscribeToValueUpdates(ValueCallback cb) {
  std::unique_lock lock(core_->mtx);
  core_->value_updates.push_back(std::move(cb));
}

utils::Error mqttClient::WaitForConnection(const utils::Context& ctx) {
  Core& c = *core_;
  if (!c.lib) return ErrNoLibraryClient();
  utils::Error result;
  while (!c.IsConnected() && !ctx.Cancelled()) {
    c.BroadcastStatus(StatusConnecting);
    // Makes the watch below wait for this connection's subscriptions.
    c.SetState(SubscriptionState::Subscribing);
    auto attempt = c.lib->Connect();
    bool done = attempt->Wait(ctx, c.timing.connect_wait);
    if (!done && ctx.Cancelled()) break;
    if (done) {
      result = attempt->Err();
      if (result) c.BroadcastError(ErrReconnecting(), result);
    } else {
      c.BroadcastError(ErrReconnecting(), ErrTimeout());
    }
    // After a successful attempt the subscriptions decide, even when they failed (and disconnected
    // the client) before we got here.
    bool succeeded = done && !result;
    if (succeeded || c.IsConnected()) {
      auto state = c.WaitWhileSubscribing(ctx, c.timing.subscription_watch);
      if (ctx.Cancelled()) break;
      if (state == SubscriptionState::Failed) result = ErrSubscribing();
    }
    // Also after failed subscriptions, rather than reconnecting at once.
    if (!c.IsConnected() && ctx.WaitFor(c.timing.retry_pause)) break;
  }
  if (result) return result;
  return ctx.Err();
}

}  // namespace zmqtt
