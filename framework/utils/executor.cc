/*
 * Tasks pass from Post through one bounded queue under mu_ to worker threads that run them with
 * the lock released, so a task may itself post. Shutdown sets stopping_, wakes every worker and
 * joins them. A task may also shut down the executor it runs on, in which case its own thread is
 * joined elsewhere.
 */
#include "framework/utils/executor.h"

#include "framework/utils/threads.h"

namespace utils {

namespace {
// Set on a worker that shut its own executor down: it leaves after its task, touching nothing.
thread_local bool t_leaving = false;
}  // namespace

Executor::Executor(size_t threads, size_t queue_capacity) : capacity_(queue_capacity) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) workers_.emplace_back([this] {
    NameThisThread("agent-worker");
    Work();
  });
}

Executor::~Executor() { Shutdown(); }

bool Executor::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || tasks_.size() >= capacity_) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void Executor::Shutdown(bool run_pending) {
  // Declared outside the lock so that dropped tasks die after mu_ is released; a capture's
  // destructor may then call Post or Pending without deadlock.
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
    if (!run_pending) dropped.swap(tasks_);
  }
  cv_.notify_all();
  for (auto& w : workers_) {
    if (!w.joinable()) continue;
    if (w.get_id() != std::this_thread::get_id()) {
      w.join();
      continue;
    }
    // A thread cannot join itself: another joins it once its task has returned.
    t_leaving = true;
    // The shared_ptr keeps the closure copyable, which a captured std::thread would prevent.
    FinishElsewhere([self = std::make_shared<std::thread>(std::move(w))] { self->join(); });
  }
  workers_.clear();
}

bool Executor::OnWorkerThread() const {
  for (const auto& w : workers_)
    if (w.get_id() == std::this_thread::get_id()) return true;
  return false;
}

size_t Executor::Pending() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void Executor::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ is set, so queued tasks run before a worker leaves.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    // Checked before the next lock, because the task may have destroyed this executor.
    if (t_leaving) return;
  }
}

}  // namespace utils
