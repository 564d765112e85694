#pragma once
// A budget of bytes shared by everything that holds device data while it waits: tasks queued for
// a device, requests waiting for a window, sends in flight. Intake asks before it takes (TryTake,
// refused when the budget is spent); work that must not be lost (state reports, write
// confirmations, action responses) takes unconditionally (Take) and is bounded by its producers.
// A Charge gives its bytes back when it goes.

#include <atomic>
#include <cstdint>
#include <utility>

namespace utils {

class ByteBudget {
 public:
  explicit ByteBudget(int64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  class Charge {
   public:
    Charge() = default;
    Charge(ByteBudget* b, int64_t n) : b_(b), n_(n) {}
    Charge(Charge&& o) noexcept : b_(std::exchange(o.b_, nullptr)), n_(o.n_) {}
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        Reset();
        b_ = std::exchange(o.b_, nullptr);
        n_ = o.n_;
      }
      return *this;
    }
    ~Charge() { Reset(); }
    void Reset() {
      if (auto* b = std::exchange(b_, nullptr)) b->used_.fetch_sub(n_, std::memory_order_relaxed);
    }
    explicit operator bool() const { return b_ != nullptr; }

   private:
    ByteBudget* b_ = nullptr;
    int64_t n_ = 0;
  };

  // Empty (falsy) when `n` more bytes would pass the limit; the refusal is counted.
  Charge TryTake(int64_t n) {
    int64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (used + n > limit_) {
        refused_.fetch_add(1, std::memory_order_relaxed);
        return {};
      }
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return Charge(this, n);
  }
  Charge Take(int64_t n) {
    used_.fetch_add(n, std::memory_order_relaxed);
    return Charge(this, n);
  }

  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit_; }
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<uint64_t> refused_{0};
};

}  // namespace utils
