#pragma once
// A fixed pool of worker threads running posted tasks in FIFO order. The queue is bounded:
// Post refuses (and counts) a task when it is full instead of growing without limit.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

class Executor {
 public:
  using Task = std::function<void()>;

  Executor(size_t threads, size_t queue_capacity);
  ~Executor();  // stops accepting, runs what is queued, joins the workers
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False when the queue is full or the executor is shutting down; the task is then dropped.
  [[nodiscard]] bool Post(Task task);
  // Stops accepting tasks, runs the queued ones (or drops them when `run_pending` is false) and
  // joins the workers. Idempotent.
  void Shutdown(bool run_pending = true);

  size_t Threads() const { return workers_.size(); }
  // True on one of the workers (before Shutdown; not concurrently with it).
  bool OnWorkerThread() const;
  size_t Pending() const;
  uint64_t Rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  void Work();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::atomic<uint64_t> rejected_{0};
  std::vector<std::thread> workers_;
};

}  // namespace utils
