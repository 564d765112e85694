/*
 * Keeps callbacks in a map ordered by deadline and id, with a second map from id to deadline
 * through which Cancel finds its entry; both change together under one mutex. Run takes a due
 * entry out of both maps before calling it with the lock released, so a callback may itself call
 * After or Cancel, and cancelling it from then on returns false.
 */
#include "framework/utils/timer.h"

#include "framework/utils/threads.h"

namespace utils {

std::function<std::chrono::system_clock::time_point()> Now = [] {
  return std::chrono::system_clock::now();
};

int64_t UnixMilli() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Timers::Timers() : thread_([this](std::stop_token stop) { Run(stop); }) {}

Timers::~Timers() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

Timers::Id Timers::After(Clock::duration after, std::function<void()> fn) {
  const auto at = Clock::now() + after;
  bool earliest = false;
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    id = next_++;
    // An equal deadline does not count as earlier: the thread already wakes at that time, and the
    // lower id runs first.
    earliest = due_.empty() || at < due_.begin()->first.first;
    due_.emplace(std::pair(at, id), std::move(fn));
    when_.emplace(id, at);
  }
  if (earliest) cv_.notify_one();
  return id;
}

bool Timers::Cancel(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return false;
  auto node = due_.extract(std::pair(it->second, id));
  dropped = std::move(node.mapped());
  when_.erase(it);
  return true;
}

size_t Timers::Pending() const {
  std::lock_guard lock(mu_);
  return due_.size();
}

void Timers::Run(std::stop_token stop) {
  NameThisThread("timers");
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      cv_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first.first > Clock::now()) {
      const auto at = first->first.first;
      // Ends at the deadline, or earlier for an earlier timer or the stop.
      cv_.wait_until(lock, stop, at, [&] { return due_.empty() || due_.begin()->first.first < at; });
      continue;
    }
    auto fn = std::move(first->second);
    when_.erase(first->first.second);
    due_.erase(first);
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
  // Destroyed on return, after the unlock, so captures whose destructors call Cancel or Pending do
  // not deadlock.
  auto dropped = std::move(due_);
  when_.clear();
  lock.unlock();
}

}  // namespace utils
