#pragma once
// Tells a thread that takes in work (the MQTT delivery thread) whether it keeps up doing that
// work itself, or should hand it to workers. It compares, over short periods, the time the work
// of the messages that came would take there with the time that passed: the count times the
// average cost of the work done on that thread, which stands while the work goes elsewhere
// (workers pay more for the same work, and their cost would keep the work away). Handing over
// costs a wake-up per message at low rates, so it starts only once that work would fill a good
// part of the thread (which also receives each message, and that part is not counted), and stops
// once it would be well under that again (the gap keeps it from flapping).
//
// Arrive and Spent are called by the intake thread (several may call them; the figures are then
// shared). Both are lock-free.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace utils {

class LoadGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // `high`, `low`: the share of the intake thread's time the work would take, above which it
  // hands over and below which it takes the work back. `period`: how often the share is looked
  // at. `spread` false: never hands over (one core: workers would only add wake-ups).
  explicit LoadGauge(bool spread = true, double high = 0.8, double low = 0.5,
                     std::chrono::microseconds period = std::chrono::milliseconds(20))
      : spread_(spread), high_(high), low_(low), periodNs_(std::chrono::nanoseconds(period).count()) {}

  // One message came at `now`; true when its work should go to a worker.
  bool Arrive(Clock::time_point now) {
    if (!spread_) return false;
    const int64_t t = now.time_since_epoch().count();
    const uint64_t n = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    int64_t start = start_.load(std::memory_order_relaxed);
    if (start == 0) {
      start_.compare_exchange_strong(start, t, std::memory_order_relaxed);
      return behind_.load(std::memory_order_relaxed);
    }
    if (t - start >= periodNs_ && start_.compare_exchange_strong(start, t, std::memory_order_relaxed)) {
      count_.fetch_sub(n, std::memory_order_relaxed);
      const double load = static_cast<double>(n) * static_cast<double>(costNs_.load(std::memory_order_relaxed)) /
                          static_cast<double>(t - start);
      const bool behind = behind_.load(std::memory_order_relaxed);
      if (!behind && load > high_) behind_.store(true, std::memory_order_relaxed);
      if (behind && load < low_) behind_.store(false, std::memory_order_relaxed);
    }
    return behind_.load(std::memory_order_relaxed);
  }

  // A message's work took `took` on the intake thread: folded into the average cost (an eighth
  // each time). Beyond 10 ms the thread was descheduled, which says nothing of the cost.
  void Spent(Clock::duration took) {
    const int64_t ns = std::clamp<int64_t>(std::chrono::nanoseconds(took).count(), 0, 10'000'000);
    int64_t avg = costNs_.load(std::memory_order_relaxed);
    costNs_.store(avg + (ns - avg) / 8, std::memory_order_relaxed);
  }

  bool Behind() const { return behind_.load(std::memory_order_relaxed); }
  int64_t CostNs() const { return costNs_.load(std::memory_order_relaxed); }

 private:
  const bool spread_;
  const double high_;
  const double low_;
  const int64_t periodNs_;
  std::atomic<int64_t> start_{0};
  std::atomic<uint64_t> count_{0};
  std::atomic<int64_t> costNs_{0};
  std::atomic<bool> behind_{false};
};

}  // namespace utils
