#pragma once
// Serial execution per key over an Executor: tasks posted with the same key run one after
// another in posting order; tasks of different keys run in parallel on the executor's workers.
//
// Memory: a key exists only while it has a task running or waiting; the number of waiting
// tasks (posted, not yet started) is bounded, and Post refuses and counts a task beyond it.
// Each key has at most one task in the executor's queue at a time, so an executor whose
// capacity is at least the strand's bound never refuses for being full.
//
// Shutdown: Stop(false) drops every waiting task at once; Stop(true) only refuses new ones.
// Otherwise, what the executor drops at its shutdown (the queued turn of a key) takes the tasks
// waiting behind it along, and a key whose task is running when the executor stops accepting
// runs its waiting tasks on that same worker, so they are not lost. The strand must outlive the
// workers that run its tasks.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/utils/executor.h"

namespace utils {

class KeyedStrand {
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

  // Refuses every later Post (counted in Rejected); with `run_waiting` false also drops the
  // tasks waiting now. A running task finishes. Idempotent.
  void Stop(bool run_waiting);

  // Tasks posted and not yet started.
  size_t Waiting() const;
  // Keys with a task running or waiting.
  size_t Keys() const;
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
    bool Empty() const { return head == tasks.size(); }
    Task Pop();
  };
  // Runs the key's first waiting task, then queues the runner again while tasks are left.
  void Run(const std::string& key);
  // TryRunHere's two halves: takes an idle key for the calling thread, then gives it back with
  // the rest of the work at the front of its line.
  bool Hold(const std::string& key);
  void Release(const std::string& key, Task rest);

  Executor& executor_;
  const size_t max_waiting_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Line> lines_;
  size_t waiting_ = 0;
  bool stopped_ = false;
  bool dropping_ = false;  // Stop(false): waiting tasks are dropped, not run
  std::atomic<uint64_t> rejected_{0};
};

}  // namespace utils
