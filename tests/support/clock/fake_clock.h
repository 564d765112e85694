#pragma once
// Replaces utils::Now for the life of the object with a clock that moves only when told.
// Create it before starting threads that read the clock.

#include <atomic>
#include <chrono>
#include <functional>

#include "framework/utils/timer.h"

namespace support {

class FakeClock {
 public:
  FakeClock() : saved(utils::Now) {
    utils::Now = [t = &ticks] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(t->load())); };
  }
  ~FakeClock() { utils::Now = saved; }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void Advance(std::chrono::nanoseconds d) { ticks.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> ticks{1'700'000'000'000'000'000};
  std::function<std::chrono::system_clock::time_point()> saved;
};

}  // namespace support
