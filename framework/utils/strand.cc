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

void KeyedStrand::Line::PushFront(Task t) {
  if (head > 0) {
    tasks[--head] = std::move(t);
  } else {
    tasks.insert(tasks.begin(), std::move(t));
  }
}

bool KeyedStrand::Continue(std::unordered_map<std::string, Line>::iterator it) {
  Line& line = it->second;
  if (line.suspended) {
    line.active = false;  // its Wake starts the next runner
    return false;
  }
  if (line.Empty()) {
    lines_.erase(it);
    return false;
  }
  return true;
}

void KeyedStrand::Run(const std::string& key) {
  // A task may let go of the last owner of the strand (what its captures held for a moment): the
  // strand then stays until this runner is done with it. That owner stops it first, so the
  // runner finds its key emptied and leaves without touching the executor.
  const auto self = weak_from_this().lock();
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
    if (it == lines_.end() || !Continue(it)) return;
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
  Task dropped;  // released outside the lock: its captures may do anything
  std::unique_lock lock(mu_);
  auto it = lines_.find(key);
  if (rest) {
    if (dropping_) {
      dropped = std::move(rest);
    } else {
      it->second.PushFront(std::move(rest));
      ++waiting_;
    }
  }
  if (!Continue(it)) return;
  if (executor_.Post([this, key] { Run(key); })) return;
  // The executor is stopping: the key's tasks run here rather than being lost.
  lock.unlock();
  Run(key);
}

KeyedStrand::Wake KeyedStrand::Suspend(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = lines_.find(key);
  if (it == lines_.end() || it->second.suspended) return {};  // not the key's running task
  it->second.suspended = true;
  ++suspended_;
  return Wake(weak_from_this(), key);
}

void KeyedStrand::Resume(const std::string& key, Task next) {
  Task dropped;  // released outside the lock
  std::unique_lock lock(mu_);
  auto it = lines_.find(key);
  if (it == lines_.end() || !it->second.suspended) return;
  Line& line = it->second;
  line.suspended = false;
  if (--suspended_ == 0) unsuspended_.notify_all();
  if (next) {
    if (dropping_) {
      dropped = std::move(next);
    } else {
      line.PushFront(std::move(next));
      ++waiting_;
    }
  }
  // Woken before its task returned: that runner goes on with the line.
  if (line.active) return;
  if (line.Empty()) {
    lines_.erase(it);
    return;
  }
  line.active = true;
  if (executor_.Post([this, key] { Run(key); })) return;
  lock.unlock();
  Run(key);
}

bool KeyedStrand::WaitUnsuspended(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  return unsuspended_.wait_for(lock, limit, [&] { return suspended_ == 0; });
}

size_t KeyedStrand::Suspended() const {
  std::lock_guard lock(mu_);
  return suspended_;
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
