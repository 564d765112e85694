#pragma once
// Process-wide figures for the operator's view: counters, the gateway call round-trip histogram,
// the liveness of the agent's own loops and the state of both connections. Everything written on
// the data path is a relaxed atomic on a cache line of its own: no lock, no allocation, no call.
// The monitor (monitor.h) reads them when it reports.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ops {

enum class Counter : size_t {
  kRegistrationMessages,  // MQTT messages received, by kind
  kDataMessages,
  kConnectionMessages,
  kValuesSent,            // property values handed to the gateway (read and wrote)
  kSendsFailed,           // sends the gateway did not take
  kThingsCreated,         // devices registered by creating their thing
  kReRegistrations,       // known devices registered again
  kAcksSuccess,           // gateway commands acknowledged, by status
  kAcksFailure,
  kGatewayConnections,
  kGatewayRestarts,
  kBrokerReconnects,      // broker connections after the first
  kStoreDroppedFull,      // stored device messages dropped: the store was over its bytes
  kStoreDroppedExpired,   // older than the store keeps them
  kStoreDroppedDisk,      // the disk failed or filled
  kReplayed,              // stored device messages handed to the gateway again
  kCount
};

// The agent's own loops: a loop is alive while it is idle or moves on from item to item.
enum class Loop : size_t {
  kCommands,     // the gateway's command stream: one command at a time
  kDelivery,     // the MQTT library's delivery of device messages
  kCompletions,  // the outbound calls' completion queue
  kCount
};

enum class GatewayState : int {
  kConnecting = 0,  // dialling, or waiting to dial again
  kOpen = 1,        // command stream open, not READY
  kReady = 2,       // READY: devices are served
};

enum class BrokerState : int {
  kDown = 0,
  kConnecting = 1,
  kSubscribed = 2,  // connected with the three subscriptions in place
};

// Round trips of gateway calls: counts per bucket (not cumulative), the sum in nanoseconds.
class Histogram {
 public:
  // Upper bounds of the buckets, in microseconds; one more bucket takes the rest.
  static constexpr std::array<uint64_t, 14> kBoundsMicros{500,    1000,   2500,    5000,    10000,   25000,   50000,
                                                          100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};
  static constexpr size_t kBuckets = kBoundsMicros.size() + 1;

  void Observe(std::chrono::nanoseconds d) noexcept {
    const auto ns = d.count() < 0 ? uint64_t{0} : static_cast<uint64_t>(d.count());
    size_t i = 0;
    while (i < kBoundsMicros.size() && ns > kBoundsMicros[i] * 1000) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sumNanos_.fetch_add(ns, std::memory_order_relaxed);
  }

  struct Snapshot {
    std::array<uint64_t, kBuckets> counts{};
    uint64_t sumNanos = 0;
  };
  Snapshot Read() const noexcept {
    Snapshot s;
    for (size_t i = 0; i < kBuckets; ++i) s.counts[i] = buckets_[i].load(std::memory_order_relaxed);
    s.sumNanos = sumNanos_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::array<std::atomic<uint64_t>, kBuckets> buckets_{};
  std::atomic<uint64_t> sumNanos_{0};
};

struct alignas(64) Cell {
  std::atomic<uint64_t> value{0};
};

// Items a loop took up and items it finished: equal while it is idle.
struct alignas(64) Beat {
  std::atomic<uint64_t> entered{0};
  std::atomic<uint64_t> left{0};
};

struct Registry {
  std::array<Cell, static_cast<size_t>(Counter::kCount)> counters{};
  std::array<Beat, static_cast<size_t>(Loop::kCount)> loops{};
  alignas(64) Histogram sendRtt;
  alignas(64) Histogram requestRtt;
  alignas(64) std::atomic<int> gateway{static_cast<int>(GatewayState::kConnecting)};
  std::atomic<int> broker{static_cast<int>(BrokerState::kDown)};
  std::atomic<uint64_t> brokerConnections{0};
};

// The one registry of the process.
extern Registry registry;

inline void Add(Counter c, uint64_t n = 1) noexcept {
  registry.counters[static_cast<size_t>(c)].value.fetch_add(n, std::memory_order_relaxed);
}
inline uint64_t Get(Counter c) noexcept {
  return registry.counters[static_cast<size_t>(c)].value.load(std::memory_order_relaxed);
}

// Marks `loop` busy with one item for the guard's life.
class Busy {
 public:
  explicit Busy(Loop loop) noexcept : beat_(registry.loops[static_cast<size_t>(loop)]) {
    beat_.entered.fetch_add(1, std::memory_order_relaxed);
  }
  ~Busy() { beat_.left.fetch_add(1, std::memory_order_relaxed); }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

 private:
  Beat& beat_;
};

// Inside a Busy item: the loop waits for a peer (a broker that may stay away for good) and counts
// as idle meanwhile, so that waiting for the peer is not taken for a stuck loop.
class Waiting {
 public:
  explicit Waiting(Loop loop) noexcept : beat_(registry.loops[static_cast<size_t>(loop)]) {
    beat_.left.fetch_add(1, std::memory_order_relaxed);
  }
  ~Waiting() { beat_.entered.fetch_add(1, std::memory_order_relaxed); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  Beat& beat_;
};

// One MQTT message of `kind` delivered: counted, and the delivery loop busy while it is handled.
class Delivered : public Busy {
 public:
  explicit Delivered(Counter kind) noexcept : Busy(Loop::kDelivery) { Add(kind); }
};

inline void ObserveSend(std::chrono::steady_clock::time_point started) noexcept {
  registry.sendRtt.Observe(std::chrono::steady_clock::now() - started);
}
inline void ObserveRequest(std::chrono::steady_clock::time_point started) noexcept {
  registry.requestRtt.Observe(std::chrono::steady_clock::now() - started);
}

inline void SetGateway(GatewayState s) noexcept { registry.gateway.store(static_cast<int>(s), std::memory_order_relaxed); }
// Counts a reconnection whenever the broker is subscribed again after the first time.
void SetBroker(BrokerState s) noexcept;

}  // namespace ops
