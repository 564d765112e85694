#pragma once
// A bounded FIFO between tasks. TryPush never blocks (a full queue refuses, and the refusal is
// counted); Push and Pop wait, but always end when their context is cancelled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "framework/utils/context.h"

namespace utils {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the item unless the queue is full or closed; never blocks.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room; false when `ctx` ended or the queue was closed first.
  bool Push(T item, const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Cancelled(); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    lock.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for an item; none when `ctx` ended, or the queue is closed and drained.
  std::optional<T> Pop(const Context& ctx) {
    auto reg = ctx.OnCancel([this] { Wake(); });
    std::unique_lock lock(mu_);
    for (;;) {
      if (!items_.empty()) break;
      if (closed_ || ctx.Cancelled()) return std::nullopt;
      // Bounded wait so that a deadline (which fires no callback) is noticed too.
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    cv_.notify_all();
    return item;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Wake() {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace utils
