/*
 * Turns the process-wide registry and the attached sources into what an operator sees: status
 * lines and pings for systemd, and the bodies of the health, readiness and metrics pages. The
 * ticker thread compares each loop's two counters once per tick and keeps a stalled flag, which
 * the pings, the status line and the pages then go by. The flags, the sources and `ready_` are
 * shared between the ticker, the endpoint's workers and the callers, under `mu_`. That mutex is
 * not recursive, so attached functions are copied out under it and called after it is released.
 */
#include "framework/ops/monitor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "framework/logger/log.h"
#include "framework/utils/threads.h"

namespace ops {

namespace {

// Indexed by Loop, so the order must follow the enum. A loop added there without a name here still
// compiles and shows up with an empty name.
constexpr std::array<std::string_view, static_cast<size_t>(Loop::kCount)> kLoopNames{"commands", "delivery",
                                                                                      "completions"};

// Takes the raw int of the registry's atomic; a value outside the enum falls through to the last
// return.
std::string_view GatewayText(int s) {
  switch (static_cast<GatewayState>(s)) {
    case GatewayState::kReady:
      return "gateway connected";
    case GatewayState::kOpen:
      return "gateway initializing";
    case GatewayState::kConnecting:
      break;
  }
  return "gateway connecting";
}

std::string_view BrokerText(int s) {
  switch (static_cast<BrokerState>(s)) {
    case BrokerState::kSubscribed:
      return "broker connected";
    case BrokerState::kConnecting:
      return "broker connecting";
    case BrokerState::kDown:
      break;
  }
  return "broker disconnected";
}

// The exposition of one metric family: its help and type lines, then its samples.
class Exposition {
 public:
  // The text format wants a family's header once, followed by its samples, so call this before the
  // Sample calls of the same name and don't mix families.
  void Family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void Sample(std::string_view name, std::string_view labels, uint64_t value) {
    if (labels.empty()) {
      fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
    } else {
      // Doubled braces print as single ones: name `x` with labels `kind="data"` and value 5 gives
      // `x{kind="data"} 5`. The labels go in verbatim, so the caller supplies the quotes.
      fmt::format_to(std::back_inserter(out), "{}{{{}}} {}\n", name, labels, value);
    }
  }
  void One(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
    Family(name, type, help);
    Sample(name, "", value);
  }
  // The snapshot counts each bucket separately while the exposition wants running totals: counts
  // 2, 1, 0 come out as 2, 3, 3. Before `::` the name Histogram still means the class in
  // metrics.h, since that lookup ignores functions such as this one.
  void Histogram(std::string_view name, std::string_view call, const Histogram::Snapshot& s) {
    uint64_t cumulative = 0;
    for (size_t i = 0; i < Histogram::kBuckets; ++i) {
      cumulative += s.counts[i];
      // Bounds are kept in microseconds and printed in seconds: 500 becomes 0.0005. The extra
      // bucket past the last bound becomes +Inf.
      std::string le = i < Histogram::kBoundsMicros.size()
                           ? fmt::format("{}", static_cast<double>(Histogram::kBoundsMicros[i]) / 1e6)
                           : std::string("+Inf");
      fmt::format_to(std::back_inserter(out), "{}_bucket{{call=\"{}\",le=\"{}\"}} {}\n", name, call, le, cumulative);
    }
    fmt::format_to(std::back_inserter(out), "{}_sum{{call=\"{}\"}} {}\n", name, call,
                   static_cast<double>(s.sumNanos) / 1e9);
    // The count is the running total rather than a figure of its own, so it equals the +Inf bucket
    // even when calls are observed while the snapshot is being read.
    fmt::format_to(std::back_inserter(out), "{}_count{{call=\"{}\"}} {}\n", name, call, cumulative);
  }

  std::string out;
};

}  // namespace

// A comma goes before a digit when the number of digits left, itself included, is a multiple of
// three. For 1234 that is at i = 1, where 3 are left; `i > 0` keeps 123456 from starting with a
// comma.
std::string Thousands(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

Monitor::Monitor(MonitorOptions opts) : opts_(std::move(opts)) {}

utils::Result<std::unique_ptr<Monitor>> Monitor::Start(MonitorOptions opts) {
  std::unique_ptr<Monitor> m(new Monitor(std::move(opts)));
  if (!m->opts_.metricsAddress.empty()) {
    // The handlers and the ticker hold this raw pointer. It stays valid when the unique_ptr is
    // handed to the caller, because the object itself does not move.
    Monitor* self = m.get();
    auto e = Endpoint::Start(m->opts_.metricsAddress,
                             {{"/healthz", [self] { return self->Health(); }},
                              {"/readyz", [self] { return self->Readiness(); }},
                              {"/metrics", [self] {
                                 return Response{200, "text/plain; version=0.0.4; charset=utf-8", self->Metrics()};
                               }}});
    if (!e) return utils::Fail(e.error());
    m->endpoint_ = std::move(*e);
  }
  // The ticker is needed for the endpoint alone too: /healthz reports flags that only Sample sets.
  // It starts last, once `endpoint_` is in place, as Run and the members it uses take no lock for
  // that pointer.
  if (m->endpoint_ || m->notifier_.Active()) {
    m->ticker_ = std::jthread([self = m.get()](std::stop_token stop) { self->Run(stop); });
  }
  return m;
}

Monitor::~Monitor() {
  // The ticker first: it may still be talking to systemd; then the endpoint's workers.
  if (ticker_.joinable()) {
    ticker_.request_stop();
    wake_.notify_all();
    ticker_.join();
  }
  // Done here rather than left to the members' destructors, so that the workers are finished while
  // everything their handlers reach through `self` still exists.
  endpoint_.reset();
}

// A Read that copied the previous function just before the swap may still be calling it after this
// returns, so whatever that function captures has to outlive such a call.
void Monitor::Attach(Source what, std::function<int64_t()> fn) {
  std::lock_guard lock(mu_);
  sources_[static_cast<size_t>(what)] = std::move(fn);
}

void Monitor::AttachStore(std::function<StoreFigures()> fn) {
  std::lock_guard lock(mu_);
  store_ = std::move(fn);
}

// Calls the source without holding `mu_`, so a slow one does not block the others. A source not
// attached yet reads as 0, and so does a negative figure: callers cast to unsigned, where -1 would
// become 18446744073709551615.
int64_t Monitor::Read(Source what) const {
  std::function<int64_t()> fn;
  {
    std::lock_guard lock(mu_);
    fn = sources_[static_cast<size_t>(what)];
  }
  return fn ? std::max<int64_t>(fn(), 0) : 0;
}

void Monitor::Ready() {
  {
    // The lock ends with this block because StatusText below takes `mu_` itself.
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  if (endpoint_) {
    // The port is logged beside the address because an address with port 0 does not tell which one
    // was picked.
    logger::Logger().Info("Metrics endpoint listening",
                          {{"address", opts_.metricsAddress}, {"port", static_cast<int64_t>(endpoint_->Port())}});
  }
  notifier_.Ready(StatusText());
}

void Monitor::Stopping() { notifier_.Stopping(); }

// Keeps its state between calls in `loops_`. With a limit of 90 s, a loop first seen at entered 5,
// left 4 is stalled if left is still 4 at a sample 90 s later; once left reads 5 with entered at
// 6, the clock starts again and the loop has recovered.
bool Monitor::Sample(utils::Clock::time_point now) {
  bool alive = true;
  for (size_t i = 0; i < static_cast<size_t>(Loop::kCount); ++i) {
    const auto& beat = registry.loops[i];
    // Finished before taken up: a loop seen idle was idle at the second read.
    const uint64_t left = beat.left.load(std::memory_order_relaxed);
    const uint64_t entered = beat.entered.load(std::memory_order_relaxed);
    bool stalledNow = false, wasStalled = false;
    utils::Duration busyFor{};
    {
      std::lock_guard lock(mu_);
      auto& s = loops_[i];
      if (entered == left) {
        // Equal counts also occur inside a Waiting guard, so a loop waiting for its peer drops its
        // busy time here.
        s.busySince.reset();
      } else if (left != s.left || !s.busySince) {
        s.busySince = now;  // moved on to another item, or just took one up
      }
      s.left = left;
      // The previous flag is kept so that the log gets one line per change, not one per tick, and
      // gets it after the lock is released.
      wasStalled = s.stalled;
      if (s.busySince) busyFor = now - *s.busySince;
      s.stalled = s.busySince && busyFor >= opts_.stallLimit;
      stalledNow = s.stalled;
    }
    if (stalledNow) alive = false;
    if (stalledNow && !wasStalled) {
      logger::Logger().Error("Loop stalled", {{"loop", std::string(kLoopNames[i])}, {"busy", busyFor}});
    } else if (!stalledNow && wasStalled) {
      logger::Logger().Info("Loop recovered", {{"loop", std::string(kLoopNames[i])}});
    }
  }
  return alive;
}

void Monitor::Run(std::stop_token stop) {
  utils::NameThisThread("ops-monitor");
  auto tick = opts_.tick;
  // At least four samples per watchdog interval: with 2 s the tick drops from 1 s to 500 ms, with
  // 30 s it stays at 1 s.
  if (auto w = notifier_.Watchdog()) tick = std::min(tick, *w / 4);
  std::string last;
  // Guards no data; the condition variable needs some lock to wait on, and using `mu_` would tie
  // the sleep to the shared state.
  std::mutex sleep;
  while (!stop.stop_requested()) {
    // Sampled before the status is built, so the text carries this tick's flags, and also without
    // systemd, for the endpoint's sake.
    const bool alive = Sample(utils::Clock::now());
    bool ready;
    {
      std::lock_guard lock(mu_);
      ready = ready_;
    }
    if (notifier_.Active()) {
      // A stuck loop goes unpinged: the service manager then restarts the agent.
      if (alive && notifier_.Watchdog()) notifier_.Ping();
      // Status lines wait for Ready, pings do not, so the watchdog is fed during a long start as
      // well. `last` starts empty, so the first status goes out, and later ones when the text
      // changes.
      if (ready) {
        auto status = StatusText();
        if (status != last) notifier_.Status(status);
        last = std::move(status);
      }
    }
    std::unique_lock lock(sleep);
    // The predicate is never true, so a notification or a spurious wake-up does not shorten the
    // tick; a stop request ends the wait at once.
    wake_.wait_for(lock, stop, tick, [] { return false; });
  }
}

// Gives for example "gateway connected, broker connecting, 1,234 things, delivery loop stalled".
std::string Monitor::StatusText() const {
  auto text = fmt::format("{}, {}, {} things", GatewayText(registry.gateway.load(std::memory_order_relaxed)),
                          BrokerText(registry.broker.load(std::memory_order_relaxed)),
                          Thousands(static_cast<uint64_t>(Read(Source::kThingsCached))));
  // Taken only now: Read above locks `mu_` itself and would deadlock under it.
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < static_cast<size_t>(Loop::kCount); ++i) {
    if (loops_[i].stalled) text += fmt::format(", {} loop stalled", kLoopNames[i]);
  }
  return text;
}

// Reports the flags of the last sample and takes none itself, so it can lag by about a tick. A
// lost gateway or broker does not fail it; Readiness covers those.
Response Monitor::Health() const {
  std::string stalled;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < static_cast<size_t>(Loop::kCount); ++i) {
      if (!loops_[i].stalled) continue;
      if (!stalled.empty()) stalled += ", ";
      stalled += kLoopNames[i];
    }
  }
  if (stalled.empty()) return {200, "text/plain; charset=utf-8", "ok\n"};
  return {503, "text/plain; charset=utf-8", fmt::format("loop stalled: {}\n", stalled)};
}

// Each state is loaded once, so the check and the text agree. With both connections missing the
// body has two lines, one per reason.
Response Monitor::Readiness() const {
  const int gw = registry.gateway.load(std::memory_order_relaxed);
  const int br = registry.broker.load(std::memory_order_relaxed);
  std::string why;
  if (gw != static_cast<int>(GatewayState::kReady)) why += fmt::format("gateway stream is not READY ({})\n", GatewayText(gw));
  if (br != static_cast<int>(BrokerState::kSubscribed)) why += fmt::format("broker is not subscribed ({})\n", BrokerText(br));
  if (why.empty()) return {200, "text/plain; charset=utf-8", "ready\n"};
  return {503, "text/plain; charset=utf-8", why};
}

// Figures are read one after another while the agent runs, so they need not all belong to the same
// moment.
std::string Monitor::Metrics() const {
  Exposition e;
  e.Family("mqtt_agent_messages_received_total", "counter", "MQTT messages received from devices, by kind.");
  e.Sample("mqtt_agent_messages_received_total", "kind=\"registration\"", Get(Counter::kRegistrationMessages));
  e.Sample("mqtt_agent_messages_received_total", "kind=\"data\"", Get(Counter::kDataMessages));
  e.Sample("mqtt_agent_messages_received_total", "kind=\"connection\"", Get(Counter::kConnectionMessages));
  e.One("mqtt_agent_values_sent_total", "counter", "Property values handed to the gateway.", Get(Counter::kValuesSent));
  e.One("mqtt_agent_sends_failed_total", "counter", "Sends to the gateway that failed.", Get(Counter::kSendsFailed));
  e.One("mqtt_agent_data_shed_total", "counter", "Device messages refused because the memory budget was spent.",
        static_cast<uint64_t>(Read(Source::kDataShed)));
  // The sum of two counters: 3 things created and 2 known devices registered again give 5.
  e.One("mqtt_agent_registrations_total", "counter", "Device registrations completed (new and known devices).",
        Get(Counter::kThingsCreated) + Get(Counter::kReRegistrations));
  e.One("mqtt_agent_things_created_total", "counter", "Things created at the gateway for new devices.",
        Get(Counter::kThingsCreated));
  e.Family("mqtt_agent_command_acks_total", "counter", "Gateway commands acknowledged, by status.");
  e.Sample("mqtt_agent_command_acks_total", "status=\"SUCCESS\"", Get(Counter::kAcksSuccess));
  e.Sample("mqtt_agent_command_acks_total", "status=\"FAILURE\"", Get(Counter::kAcksFailure));
  e.One("mqtt_agent_gateway_connections_total", "counter", "Connections made to the gateway.",
        Get(Counter::kGatewayConnections));
  e.One("mqtt_agent_gateway_restarts_total", "counter", "Gateway connections restarted after the stream ended.",
        Get(Counter::kGatewayRestarts));
  e.One("mqtt_agent_broker_reconnects_total", "counter", "Broker connections made again after the first.",
        Get(Counter::kBrokerReconnects));
  e.One("mqtt_agent_replayed_total", "counter", "Stored device messages replayed to the gateway.",
        Get(Counter::kReplayed));

  e.One("mqtt_agent_things_cached", "gauge", "Devices known for the current gateway connection.",
        static_cast<uint64_t>(Read(Source::kThingsCached)));
  e.One("mqtt_agent_sends_in_flight", "gauge", "Sends and requests on the gateway connection now.",
        static_cast<uint64_t>(Read(Source::kSendsInFlight)));
  e.One("mqtt_agent_sends_queued", "gauge", "Sends and requests waiting in the agent for a slot.",
        static_cast<uint64_t>(Read(Source::kSendsQueued)));
  e.One("mqtt_agent_requests_waiting", "gauge",
        "Registrations and data messages that need gateway requests, waiting for the request window.",
        static_cast<uint64_t>(Read(Source::kRequestsWaiting)));
  e.One("mqtt_agent_queued_bytes", "gauge", "Bytes of device data and sends held against the memory budget.",
        static_cast<uint64_t>(Read(Source::kQueuedBytes)));
  // The enum's numbers are published as they are, so renumbering GatewayState changes what
  // scrapers read and must go with the help text; the same holds for BrokerState below.
  e.One("mqtt_agent_gateway_state", "gauge", "Gateway connection: 0 connecting, 1 stream open, 2 READY.",
        static_cast<uint64_t>(registry.gateway.load(std::memory_order_relaxed)));
  e.One("mqtt_agent_broker_state", "gauge", "Broker connection: 0 down, 1 connecting, 2 connected and subscribed.",
        static_cast<uint64_t>(registry.broker.load(std::memory_order_relaxed)));
  // Copied under the lock and called outside it, as in Read.
  std::function<StoreFigures()> store;
  {
    std::lock_guard lock(mu_);
    store = store_;
  }
  if (store) {
    const StoreFigures f = store();
    e.One("mqtt_agent_store_messages", "gauge", "Device messages kept in the store.", f.messages);
    e.One("mqtt_agent_store_bytes", "gauge", "Bytes of device messages kept in the store.",
          static_cast<uint64_t>(std::max<int64_t>(f.bytes, 0)));
    e.One("mqtt_agent_store_max_bytes", "gauge", "Bytes the store keeps at most (store-max-bytes).",
          static_cast<uint64_t>(std::max<int64_t>(f.maxBytes, 0)));
    e.One("mqtt_agent_store_oldest_seconds", "gauge", "Age of the oldest message in the store; 0 when it is empty.",
          static_cast<uint64_t>(std::max<int64_t>(f.oldestSeconds, 0)));
    // The drops come from the store's own figures, not from the registry's counters, so they
    // disappear with the rest when no store is attached.
    e.Family("mqtt_agent_store_dropped_total", "counter", "Stored device messages dropped, by reason.");
    e.Sample("mqtt_agent_store_dropped_total", "reason=\"full\"", f.droppedFull);
    e.Sample("mqtt_agent_store_dropped_total", "reason=\"expired\"", f.droppedExpired);
    e.Sample("mqtt_agent_store_dropped_total", "reason=\"disk\"", f.droppedDisk);
  }
  e.Family("mqtt_agent_loop_stalled", "gauge", "1 while a loop of the agent has been busy with one item too long.");
  {
    // Held across the formatting, which is fine here because no attached function is called
    // inside.
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < static_cast<size_t>(Loop::kCount); ++i) {
      e.Sample("mqtt_agent_loop_stalled", fmt::format("loop=\"{}\"", kLoopNames[i]), loops_[i].stalled ? 1 : 0);
    }
  }

  // One header for both series, told apart by their `call` label.
  e.Family("mqtt_agent_gateway_call_seconds", "histogram",
           "Round trip of gateway calls: sends (values, states, answers) and synchronous requests.");
  e.Histogram("mqtt_agent_gateway_call_seconds", "send", registry.sendRtt.Read());
  e.Histogram("mqtt_agent_gateway_call_seconds", "request", registry.requestRtt.Read());
  // A member of a local is not moved implicitly on return; without the move the whole text would
  // be copied.
  return std::move(e.out);
}

}  // namespace ops
