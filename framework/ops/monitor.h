#pragma once
// The operator's view of the running agent, built on the figures of metrics.h:
// - systemd: READY=1 once the runner has started, a STATUS= line that follows the state
//   ("gateway connected, broker connected, 1,234 things"), and watchdog pings sent only while
//   every loop of the agent is idle or moving on; a loop busy with one item for longer than
//   `stallLimit` stops the pings, and the service manager restarts the agent.
// - HTTP on `metricsAddress` (when set): /healthz, /readyz and /metrics (Prometheus text).
// Without NOTIFY_SOCKET and without an address it starts no thread and does nothing.
//
// Threads: one of its own (the ticker) samples the loops and talks to systemd; the HTTP server's
// workers answer requests. Both only read atomics and call the attached sources.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/ops/endpoint.h"
#include "framework/ops/metrics.h"
#include "framework/ops/notifier.h"
#include "framework/utils/context.h"
#include "framework/utils/error.h"

namespace ops {

struct MonitorOptions {
  // host:port of the HTTP endpoint; empty: none.
  std::string metricsAddress;
  // Longer than anything a loop legitimately spends on one item: the longest wait of a command
  // handler is a synchronous gateway request (60 s).
  utils::Duration stallLimit = std::chrono::seconds(90);
  // How often the loops are sampled (at least four times per watchdog interval).
  utils::Duration tick = std::chrono::seconds(1);
};

// Figures the monitor asks for when it reports; each may be called from any of its threads.
enum class Source { kThingsCached, kSendsInFlight, kSendsQueued, kRequestsWaiting, kQueuedBytes, kDataShed, kCount };

// The store of device messages kept through outages, when there is one.
struct StoreFigures {
  uint64_t messages = 0;
  int64_t bytes = 0;
  int64_t maxBytes = 0;
  int64_t oldestSeconds = 0;  // age of the oldest stored message; 0 when empty
  uint64_t droppedFull = 0, droppedExpired = 0, droppedDisk = 0;
};

class Monitor {
 public:
  // Fails when the endpoint cannot listen ("cannot listen on ADDRESS: reason").
  static utils::Result<std::unique_ptr<Monitor>> Start(MonitorOptions opts);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Replaces the function that reports `what`.
  void Attach(Source what, std::function<int64_t()> fn);
  // The store's figures; without, the store's metrics are left out.
  void AttachStore(std::function<StoreFigures()> fn);

  // The runner has started: READY=1 with the status, and the endpoint's address in the log.
  void Ready();
  // The run is over: STOPPING=1.
  void Stopping();

  // Port of the HTTP endpoint; 0 without one.
  int Port() const { return endpoint_ ? endpoint_->Port() : 0; }

  // What the endpoint answers.
  Response Health() const;
  Response Readiness() const;
  std::string Metrics() const;
  // The STATUS= line.
  std::string StatusText() const;

 private:
  explicit Monitor(MonitorOptions opts);
  void Run(std::stop_token stop);
  // Samples the loops; true when every loop is alive.
  bool Sample(utils::Clock::time_point now);
  int64_t Read(Source what) const;

  const MonitorOptions opts_;
  const Notifier notifier_;

  mutable std::mutex mu_;
  std::function<int64_t()> sources_[static_cast<size_t>(Source::kCount)];
  std::function<StoreFigures()> store_;
  // Per loop: items finished at the last sample, and since when it has been busy without
  // finishing one (none: alive).
  struct LoopSample {
    uint64_t left = 0;
    std::optional<utils::Clock::time_point> busySince;
    bool stalled = false;
  };
  LoopSample loops_[static_cast<size_t>(Loop::kCount)];
  bool ready_ = false;
  std::condition_variable_any wake_;

  std::unique_ptr<Endpoint> endpoint_;
  std::jthread ticker_;  // last: stopped before the rest goes
};

// "1,234"
std::string Thousands(uint64_t n);

}  // namespace ops
