#pragma once
// Lets at most `maxCount` pieces of work (and `maxBytes` of them, though always one) run at a
// time; the others wait in arrival order with what they carry and are started by whichever thread
// ends a running one. One thread at a time starts waiting work (the pump), so a queue of work
// failing at once never recurses.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace utils {

class Window {
 public:
  // Called once: with true to start the work, with false when the window was closed.
  using Start = std::move_only_function<void(bool)>;

  Window(int64_t count, int64_t bytes) : maxCount(count), maxBytes(bytes) {}

  void Submit(int64_t n, Start start) {
    std::unique_lock l(mu);
    waiting.push_back({n, std::move(start)});
    pump(l);
  }
  // Ends one running piece of `n` bytes.
  void Done(int64_t n) {
    std::unique_lock l(mu);
    --running;
    bytes -= n;
    pump(l);
  }
  // Later and waiting work is called with false rather than started.
  void Close() {
    std::unique_lock l(mu);
    closed = true;
    pump(l);
  }
  int64_t Running() const {
    std::lock_guard l(mu);
    return running;
  }
  size_t Waiting() const {
    std::lock_guard l(mu);
    return waiting.size();
  }

  // Holds one running piece of work and ends it when it goes (Done), whoever holds it last.
  class Slot {
   public:
    Slot() = default;
    Slot(std::shared_ptr<Window> w, int64_t n) : window_(std::move(w)), n_(n) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        window_ = std::move(o.window_);
        n_ = o.n_;
      }
      return *this;
    }
    ~Slot() { Release(); }
    void Release() {
      if (auto w = std::move(window_)) w->Done(n_);
    }
    explicit operator bool() const { return window_ != nullptr; }

   private:
    std::shared_ptr<Window> window_;
    int64_t n_ = 0;
  };

 private:
  struct Entry {
    int64_t n;
    Start start;
  };
  bool fits(int64_t n) const { return closed || running == 0 || (running < maxCount && bytes + n <= maxBytes); }
  void pump(std::unique_lock<std::mutex>& l) {
    if (pumping) return;  // that thread starts what fits now
    pumping = true;
    while (!waiting.empty() && fits(waiting.front().n)) {
      Entry e = std::move(waiting.front());
      waiting.pop_front();
      ++running;
      bytes += e.n;
      const bool open = !closed;
      l.unlock();
      e.start(open);
      e.start = nullptr;  // its captures go outside the lock
      l.lock();
    }
    pumping = false;
  }

  const int64_t maxCount;
  const int64_t maxBytes;
  mutable std::mutex mu;
  std::deque<Entry> waiting;
  int64_t running = 0;
  int64_t bytes = 0;
  bool pumping = false;
  bool closed = false;
};

}  // namespace utils
