#pragma once
// Lets at most `maxCount` pieces of work (and `maxBytes` of them, though always one) run at a
// time; the others wait with what they carry and are started by whichever thread ends a running
// one. One thread at a time starts waiting work (the pump), so a queue of work failing at once
// never recurses.
//
// Waiting work is queued by key (a thing id): one key's work starts in submission order, and the
// keys with waiting work take turns, so that one key's backlog does not hold up another's work.
// A key whose next piece does not fit the room left keeps its turn while the pieces of later
// keys that fit go; it is the first to be tried when room frees. With one key (Submit without
// one) this is one queue in arrival order.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace utils {

class Window {
 public:
  // Called once: with true to start the work, with false when the window was closed.
  using Start = std::move_only_function<void(bool)>;

  using Key = uint64_t;

  Window(int64_t count, int64_t bytes) : maxCount(count), maxBytes(bytes) {}

  void Submit(int64_t n, Start start) { Submit(0, n, std::move(start)); }
  void Submit(Key key, int64_t n, Start start) {
    std::unique_lock l(mu);
    if (!pumping && turns.empty() && fits(n)) {
      // Nothing waits and it fits: it starts here without being queued, the common case.
      pumping = true;
      run(l, {n, std::move(start)});
      drain(l);
      pumping = false;
      return;
    }
    auto [it, fresh] = queues.try_emplace(key);
    it->second.push_back({n, std::move(start)});
    if (fresh) turns.push_back(key);
    ++waitingCount;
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
    return waitingCount;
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
  // The first key in turn whose next piece fits, taken off its queue; the key goes to the back.
  std::optional<Entry> next() {
    if (!closed && running != 0 && (running >= maxCount || bytes > maxBytes)) return std::nullopt;
    for (auto turn = turns.begin(); turn != turns.end(); ++turn) {
      auto q = queues.find(*turn);
      if (!fits(q->second.front().n)) continue;  // keeps its turn
      Entry e = std::move(q->second.front());
      q->second.pop_front();
      --waitingCount;
      if (q->second.empty()) {
        queues.erase(q);
        turns.erase(turn);
      } else {
        turns.splice(turns.end(), turns, turn);
      }
      return e;
    }
    return std::nullopt;
  }
  void run(std::unique_lock<std::mutex>& l, Entry e) {
    ++running;
    bytes += e.n;
    const bool open = !closed;
    l.unlock();
    e.start(open);
    e.start = nullptr;  // its captures go outside the lock
    l.lock();
  }
  void drain(std::unique_lock<std::mutex>& l) {
    while (auto e = next()) run(l, std::move(*e));
  }
  void pump(std::unique_lock<std::mutex>& l) {
    if (pumping) return;  // that thread starts what fits now
    pumping = true;
    drain(l);
    pumping = false;
  }

  const int64_t maxCount;
  const int64_t maxBytes;
  mutable std::mutex mu;
  // Waiting work by key, and the keys with waiting work in turn order.
  std::unordered_map<Key, std::list<Entry>> queues;
  std::list<Key> turns;
  size_t waitingCount = 0;
  int64_t running = 0;
  int64_t bytes = 0;
  bool pumping = false;
  bool closed = false;
};

}  // namespace utils
