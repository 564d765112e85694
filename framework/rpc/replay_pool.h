#pragma once
// Runs the replay of held actions, one task per thing, on a small pool of its own. It counts the
// tasks still running so that its owner can tell whether letting it go would wait on agent code.

#include <atomic>
#include <functional>
#include <memory>

#include "framework/utils/executor.h"

namespace rpc {

class ReplayPool {
 public:
  explicit ReplayPool(size_t threads, size_t capacity = 4096)
      : executor(std::make_unique<utils::Executor>(threads, capacity)) {}
  // False when the pool refuses the task (full or stopping); the task is then not run.
  [[nodiscard]] bool Post(std::function<void()> task) {
    running->fetch_add(1);
    bool ok = executor->Post([task = std::move(task), r = running] {
      task();
      r->fetch_sub(1);
    });
    if (!ok) running->fetch_sub(1);
    return ok;
  }
  bool Idle() const { return running->load() == 0; }

 private:
  std::shared_ptr<std::atomic<int64_t>> running = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<utils::Executor> executor;
};

// Stops `pool` without waiting on tasks still inside agent code: a busy pool is joined on a
// thread of its own.
void ReleasePool(std::shared_ptr<ReplayPool> pool);

}  // namespace rpc
