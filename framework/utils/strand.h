#pragma once
// Serial execution per key over an Executor: tasks posted with the same key run one after
// another in posting order; tasks of different keys run in parallel on the executor's workers.
//
// Memory: a key exists only while it has a task running or waiting; the number of waiting
// tasks (posted, not yet started) is bounded, and Post refuses and counts a task beyond it.
// Each key has at most one task in the executor's queue at a time, so an executor whose
// capacity is at least the strand's bound never refuses for being full.
//
// Suspension: a running task may Suspend its key to wait for something outside (a gateway
// answer) without holding a thread: the key then takes no further turn until the Wake it got is
// called, from any thread, with the task that goes on (usually a coroutine's resumption).
//
// Shutdown: Stop(false) drops every waiting task at once; Stop(true) only refuses new ones.
// Otherwise, what the executor drops at its shutdown (the queued turn of a key) takes the tasks
// waiting behind it along, and a key whose task is running when the executor stops accepting
// runs its waiting tasks on that same worker, so they are not lost. The strand must outlive the
// workers that run its tasks, except that a strand owned by a shared_ptr may lose its last owner
// inside one of its tasks, once that owner has stopped it (Stop(false)) and its executor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/utils/executor.h"

namespace utils {

class KeyedStrand : public std::enable_shared_from_this<KeyedStrand> {
 public:
  using Task = std::function<void()>;

  KeyedStrand(Executor& executor, size_t max_waiting);
  KeyedStrand(const KeyedStrand&) = delete;
  KeyedStrand& operator=(const KeyedStrand&) = delete;

  // False when `max_waiting` tasks are waiting already (counted in Rejected) or the executor
  // refuses (counted by the executor); the task is then dropped.
  [[nodiscard]] bool Post(const std::string& key, Task task);

  // Runs `first` on the calling thread at once when `key` has no task running or waiting, and
  // returns true; tasks posted for the key meanwhile wait behind it. Saves the hand-over to a
  // worker for the common case of an idle key. `first` returns the rest of its work, if any (a
  // Task, empty when done): it runs next for the key, on a worker, before the tasks posted
  // meanwhile. False, with nothing run, when the key is busy or the strand stopped.
  template <typename F>
  bool TryRunHere(const std::string& key, F&& first) {
    if (!Hold(key)) return false;
    Release(key, std::forward<F>(first)());
    return true;
  }

  // Resumes a suspended key, once. Called with a task, the task runs as the key's next turn;
  // called empty, or destroyed without a call, the key just goes on with its waiting tasks.
  // After Stop(false), or once the strand is gone, the task is dropped (destroyed) instead. Any
  // thread.
  class Wake {
   public:
    Wake() = default;
    Wake(std::weak_ptr<KeyedStrand> strand, std::string key) : strand_(std::move(strand)), key_(std::move(key)) {}
    Wake(Wake&& o) noexcept : strand_(std::exchange(o.strand_, {})), key_(std::move(o.key_)) {}
    Wake& operator=(Wake&& o) noexcept {
      if (this != &o) {
        (*this)(nullptr);
        strand_ = std::exchange(o.strand_, {});
        key_ = std::move(o.key_);
      }
      return *this;
    }
    ~Wake() { (*this)(nullptr); }
    void operator()(Task next) {
      if (auto s = std::exchange(strand_, {}).lock()) s->Resume(key_, std::move(next));
    }
    explicit operator bool() const { return !strand_.expired(); }

   private:
    std::weak_ptr<KeyedStrand> strand_;
    std::string key_;
  };

  // Called by the task running for `key` (on a worker or in TryRunHere): once it returns, the key
  // takes no turn until the Wake is called. The strand must be owned by a shared_ptr.
  Wake Suspend(const std::string& key);

  // Refuses every later Post (counted in Rejected); with `run_waiting` false also drops the
  // tasks waiting now. A running task finishes. Idempotent.
  void Stop(bool run_waiting);
  // Waits up to `limit` until no key is suspended; true when none is.
  bool WaitUnsuspended(std::chrono::steady_clock::duration limit);

  // Tasks posted and not yet started.
  size_t Waiting() const;
  // Keys with a task running or waiting, or suspended.
  size_t Keys() const;
  // Keys waiting for their Wake.
  size_t Suspended() const;
  // Tasks refused because the bound was reached.
  uint64_t Rejected() const { return rejected_.load(std::memory_order_relaxed); }

 private:
  // The key's tasks not yet started, from `head` on. While a line exists, exactly one runner of
  // the key is queued in the executor or running. A vector rather than a deque: most keys hold
  // one task, and a deque's first block (over 500 bytes) per waiting key would dominate the
  // memory of a deep queue and stay behind as fragmentation once it drains.
  struct Line {
    std::vector<Task> tasks;
    size_t head = 0;
    bool suspended = false;  // waits for its Wake
    bool active = true;      // a runner is queued or running (false only while suspended)
    bool Empty() const { return head == tasks.size(); }
    Task Pop();
    void PushFront(Task t);
  };
  // Runs the key's first waiting task, then queues the runner again while tasks are left.
  void Run(const std::string& key);
  // TryRunHere's two halves: takes an idle key for the calling thread, then gives it back with
  // the rest of the work at the front of its line.
  bool Hold(const std::string& key);
  void Release(const std::string& key, Task rest);
  void Resume(const std::string& key, Task next);
  // After a turn (under the lock): false when the line is gone or suspended, so the caller's
  // runner stops; the line's `active` is kept right.
  bool Continue(std::unordered_map<std::string, Line>::iterator it);

  Executor& executor_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Line> lines_;
  size_t waiting_ = 0;
  size_t suspended_ = 0;
  std::condition_variable unsuspended_;
  bool stopped_ = false;
  bool dropping_ = false;  // Stop(false): waiting tasks are dropped, not run
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace utils
