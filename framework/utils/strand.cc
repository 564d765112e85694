#include "framework/utils/strand.h"

#include <utility>

namespace utils {

KeyedStrand::Task KeyedStrand::Line::Pop() {
  Task t = std::move(tasks[head++]);
  if (head == tasks.size()) {
    tasks.clear();
    head = 0;
  } else if (head >= 32 && head * 2 >= tasks.size()) {
    // A key that never drains must not keep its spent slots: drop them, amortised O(1).
    tasks.erase(tasks.begin(), tasks.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
  return t;
}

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
  it->second.tasks.push_back(std::move(task));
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
      if (it->second.Empty()) {  // its tasks were dropped by Stop
        lines_.erase(it);
        return;
      }
      task = it->second.Pop();
      --waiting_;
    }
    task();
    task = nullptr;  // its captures go before the key's next task starts
    std::lock_guard lock(mu_);
    auto it = lines_.find(key);
    if (it->second.Empty()) {
      lines_.erase(it);
      return;
    }
    // Back to the end of the executor's queue, so that a busy key takes turns with the others.
    // An executor that no longer accepts is stopping: the key's tasks then run here rather than
    // being lost.
    if (executor_.Post([this, key] { Run(key); })) return;
  }
}

bool KeyedStrand::Hold(const std::string& key) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  // An empty line with no runner queued: the caller is the key's runner until Release.
  return lines_.try_emplace(key).second;
}

void KeyedStrand::Release(const std::string& key, Task rest) {
  std::unique_lock lock(mu_);
  auto it = lines_.find(key);
  Line& line = it->second;
  if (rest && !dropping_) {
    if (line.head > 0) {
      line.tasks[--line.head] = std::move(rest);
    } else {
      line.tasks.insert(line.tasks.begin(), std::move(rest));
    }
    ++waiting_;
  }
  if (line.Empty()) {
    lines_.erase(it);
    lock.unlock();
    return;  // a dropped `rest` goes here, outside the lock
  }
  if (executor_.Post([this, key] { Run(key); })) return;
  // The executor is stopping: the key's tasks run here rather than being lost.
  lock.unlock();
  Run(key);
}

void KeyedStrand::Stop(bool run_waiting) {
  std::vector<Task> dropped;  // released outside the lock: their captures may do anything
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (run_waiting) return;
  dropping_ = true;
  for (auto& [key, line] : lines_) {
    while (!line.Empty()) dropped.push_back(line.Pop());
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
