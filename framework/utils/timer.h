#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace utils {
// The replaceable wall clock. Set it before other threads start; only read afterwards.
extern std::function<std::chrono::system_clock::time_point()> Now;
// Milliseconds since the Unix epoch from the system clock directly, truncated.
int64_t UnixMilli();

// Runs callbacks at their deadlines on one thread of its own: the limits of waits that no thread
// sits out (a publication waiting for the broker). Callbacks must be short and must not block.
// The thread wakes only for the earliest deadline; cancelling wakes nothing. Callbacks that
// have not run when the timers are destroyed are dropped; the thread is joined.
class Timers {
 public:
  using Id = uint64_t;
  using Clock = std::chrono::steady_clock;

  Timers();
  ~Timers();
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;

  // Runs `fn` once `after` has passed, unless cancelled first. Never 0.
  Id After(Clock::duration after, std::function<void()> fn);
  // True when `id` was taken off before it ran; false once it ran or started.
  bool Cancel(Id id);
  size_t Pending() const;

 private:
  void Run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> due_;
  std::unordered_map<Id, Clock::time_point> when_;
  Id next_ = 1;
  std::jthread thread_;  // last: started once the rest is made
};
}  // namespace utils
