#include "framework/utils/strand.h"

#include <utility>

namespace utils {

KeyedStrand::KeyedStrand(Executor& executor, size_t max_waiting) : executor_(executor), max_waiting_(max_waiting) {}

bool KeyedStrand::Post(const std::string& key, Task task) {
  std::lock_guard lock(mu_);
  if (stopped_ || waiting_ >= max_waiting_) {
    rejected_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto [it, fresh] = lines_.try_emplace(key);
  if (fresh) {
    // The executor's lock is taken inside ours, never the other way round: its workers run
    // tasks without holding it.
    if (!executor_.Post([this, key] { Run(key); })) {
      lines_.erase(it);
      return false;
    }
  }
  it->second.push_back(std::move(task));
  ++waiting_;
  return true;
}

void KeyedStrand::Run(const std::string& key) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mu_);
      auto it = lines_.find(key);
      if (it == lines_.end()) return;
      if (it->second.empty()) {  // its tasks were dropped by Stop
        lines_.erase(it);
        return;
      }
      task = std::move(it->second.front());
      it->second.pop_front();
      --waiting_;
    }
    task();
    task = nullptr;  // its captures go before the key's next task starts
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it->second.empty()) {
      lines_.erase(it);
      return;
    }
    // Back to the end of the executor's queue, so that a busy key takes turns with the others.
    // An executor that no longer accepts is stopping: the key's tasks then run here rather than
    // being lost.
    if (executor_.Post([this, key] { Run(key); })) return;
  }
}

void KeyedStrand::Stop(bool run_waiting) {
  std::vector<Task> dropped;  // released outside the lock: their captures may do anything
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (run_waiting) return;
  for (auto& [key, line] : lines_) {
    for (auto& t : line) dropped.push_back(std::move(t));
    line.clear();
  }
  waiting_ = 0;
}

size_t KeyedStrand::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

size_t KeyedStrand::Keys() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace utils
