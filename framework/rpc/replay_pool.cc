/*
 * Drops an idle pool on the calling thread and a busy one on a detached thread.
 */
#include "framework/rpc/replay_pool.h"

#include <thread>

namespace rpc {

void ReleasePool(std::shared_ptr<ReplayPool> pool) {
  if (!pool) return;
  if (pool->Idle()) {
    pool.reset();
    return;
  }
  std::thread([p = std::move(pool)]() mutable { p.reset(); }).detach();
}

}  // namespace rpc
