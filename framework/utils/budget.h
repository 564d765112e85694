#pragma once
// A budget of bytes shared by everything that holds device data while it waits: tasks queued for
// a device, requests waiting for a window, sends in flight. Intake asks before it takes (TryTake,
// refused when the device's share or the budget is spent); work that must not be lost (state
// reports, write confirmations, action responses) takes unconditionally (Take) and is bounded by
// its producers. A Charge gives its bytes back when it goes.
//
// Shared fairly between devices. Every byte is held by a holder: a thing id, a registering
// device's identifier (Named), or nobody (kNobody: counted in the total only). A holder's share
// is the limit divided by the number of holders holding bytes (the asker included), never less
// than the floor. TryTake(holder, n):
//  1. n above the whole limit: refused (kBudget); nothing else happens.
//  2. the holder would hold more than its share: refused (kFairShare; kBudget when no other
//     holder holds bytes, as the share is then the whole limit). So a flooding device is the one
//     refused. What it already holds stays: those bytes are sends on their way and tasks that
//     will run, and they go as they complete.
//  3. the total stays within the limit less the reserve: taken.
//  4. otherwise the reserve (the floor, at most a quarter of the limit) is kept for holders under
//     their share while another holder is over its own: taken if one is, else refused (kBudget).
//     A device alone thus fills the budget only up to the reserve; when others come, they take
//     from the reserve and from what the flooder gives back, while its new data is refused. They
//     are refused only once the reserve itself is spent.
// What TryTake admits stays within the limit; unconditional takes come on top. A floor as large
// as the limit leaves no reserve: every share is then the whole budget, first come first served.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace utils {

class ByteBudget {
 public:
  using Holder = uint64_t;
  static constexpr Holder kNobody = 0;
  // No share is smaller than this, unless the whole budget is.
  static constexpr int64_t kFloor = 1 << 20;

  enum class Refusal { kBudget, kFairShare };

  explicit ByteBudget(int64_t limit, int64_t floor = kFloor)
      : limit_(limit),
        floor_(std::min(floor, limit)),
        reserve_(floor_ < limit_ ? std::min(floor_, limit_ / 4) : 0) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // A holder for a device known by its identifier only (while it registers). The top bit keeps
  // it apart from thing ids; two identifiers that meet on one hash share one share.
  static Holder Named(std::string_view identifier) {
    return std::hash<std::string_view>{}(identifier) | (Holder{1} << 63);
  }

  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& o) noexcept : b_(std::exchange(o.b_, nullptr)), h_(o.h_), n_(o.n_) {}
    Charge& operator=(Charge&& o) noexcept {
      if (this != &o) {
        Reset();
        b_ = std::exchange(o.b_, nullptr);
        h_ = o.h_;
        n_ = o.n_;
      }
      return *this;
    }
    ~Charge() { Reset(); }
    void Reset() {
      if (auto* b = std::exchange(b_, nullptr)) b->give(h_, n_);
    }
    explicit operator bool() const { return b_ != nullptr; }

   private:
    friend class ByteBudget;
    Charge(ByteBudget* b, Holder h, int64_t n) : b_(b), h_(h), n_(n) {}
    ByteBudget* b_ = nullptr;
    Holder h_ = kNobody;
    int64_t n_ = 0;
  };

  // `n` bytes for `holder` by the rule above, or why not.
  std::expected<Charge, Refusal> TryTake(Holder holder, int64_t n) {
    if (n > limit_) return std::unexpected(Refusal::kBudget);
    std::lock_guard lock(mu_);
    const int64_t used = used_.load(std::memory_order_relaxed);
    if (holder != kNobody) {
      auto it = held_.find(holder);
      const int64_t held = it == held_.end() ? 0 : it->second;
      const size_t holders = held_.size() + (held == 0 ? 1 : 0);
      const int64_t share = shareOf(holders);
      if (held + n > share) return std::unexpected(holders > 1 ? Refusal::kFairShare : Refusal::kBudget);
      if (used + n > limit_ - reserve_ && !(used + n <= limit_ && !sizes_.empty() && *sizes_.rbegin() > share)) {
        return std::unexpected(Refusal::kBudget);
      }
    } else if (used + n > limit_ - reserve_) {
      return std::unexpected(Refusal::kBudget);
    }
    takeLocked(holder, n);
    return Charge(this, holder, n);
  }
  // Never refused.
  Charge Take(Holder holder, int64_t n) {
    std::lock_guard lock(mu_);
    takeLocked(holder, n);
    return Charge(this, holder, n);
  }

  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  int64_t Limit() const { return limit_; }
  // What `holder` holds now, and the share each holder has now.
  int64_t Held(Holder holder) const {
    std::lock_guard lock(mu_);
    auto it = held_.find(holder);
    return it == held_.end() ? 0 : it->second;
  }
  int64_t Share() const {
    std::lock_guard lock(mu_);
    return shareOf(std::max<size_t>(1, held_.size()));
  }

 private:
  int64_t shareOf(size_t holders) const { return std::max(floor_, limit_ / static_cast<int64_t>(holders)); }
  // The holding of one holder goes from `from` to `to` in the set of large holdings. Only the
  // largest is ever asked for, and only against a share, which is never below the floor: holdings
  // within the floor (nearly all) stay out of the set, and cost no node on every message.
  void resize(int64_t from, int64_t to) {
    if (from > floor_) {
      auto node = sizes_.extract(sizes_.find(from));
      if (to > floor_) {
        node.value() = to;
        sizes_.insert(std::move(node));
      }
    } else if (to > floor_) {
      sizes_.insert(to);
    }
  }
  void takeLocked(Holder holder, int64_t n) {
    used_.fetch_add(n, std::memory_order_relaxed);
    if (holder == kNobody || n == 0) return;
    int64_t& held = held_[holder];
    resize(held, held + n);
    held += n;
  }
  void give(Holder holder, int64_t n) {
    std::lock_guard lock(mu_);
    used_.fetch_sub(n, std::memory_order_relaxed);
    if (holder == kNobody || n == 0) return;
    auto it = held_.find(holder);
    resize(it->second, it->second - n);
    it->second -= n;
    if (it->second == 0) held_.erase(it);
  }

  const int64_t limit_;
  const int64_t floor_;
  const int64_t reserve_;
  mutable std::mutex mu_;
  // Read without the lock by the metrics.
  std::atomic<int64_t> used_{0};
  // Holders holding bytes, and the holdings above the floor again in order, for the largest.
  std::unordered_map<Holder, int64_t> held_;
  std::multiset<int64_t> sizes_;
};

}  // namespace utils
