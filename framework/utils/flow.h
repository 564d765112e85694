#pragma once
// Flows: coroutines that run in the turn of one key of a KeyedStrand and wait for an outside
// answer (a gateway reply) with `co_await`, holding the key but no thread. The flow reads as the
// sequence it is (create the thing, then report it, then cache it); while it waits, the key takes
// no other turn, other keys run on, and the worker goes back to the executor.
//
// A flow is started by calling it from a task running for its key, and frees itself when it
// ends. An answer that comes after the strand stopped (Stop(false)) destroys the suspended frame
// instead of resuming it, so a flow dropped at shutdown leaks nothing.

#include <cassert>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/utils/strand.h"

namespace utils {

// Started at once, never awaited.
struct Flow {
  struct promise_type {
    Flow get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    // Flows catch what they call; an escaping exception is a programming error.
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Suspends the running flow on `key` until `start`'s completion is called (once, from any thread
// or from within `start`), then resumes it in the key's next turn with the completion's value.
// A completion destroyed uncalled (the operation was dropped) ends the flow there.
template <typename T>
class Await {
 public:
  using Done = std::function<void(T)>;
  using Start = std::function<void(Done)>;

  Await(KeyedStrand& strand, std::string key, Start start)
      : strand_(strand), key_(std::move(key)), start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }

  void await_suspend(std::coroutine_handle<> h) {
    auto wake = strand_.Suspend(key_);
    assert(wake && "a flow awaits only in its key's turn");
    auto pending = std::make_shared<Pending>(std::move(wake), h);
    start_([this, pending](T value) {
      result_.emplace(std::move(value));
      pending->Resume();
    });
  }

  T await_resume() { return std::move(*result_); }

 private:
  // The suspended frame: resumed in the key's turn, or destroyed when nobody will resume it.
  class Frame {
   public:
    explicit Frame(std::coroutine_handle<> h) : h_(h) {}
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() {
      if (h_) h_.destroy();
    }
    void Resume() { std::exchange(h_, {}).resume(); }

   private:
    std::coroutine_handle<> h_;
  };
  struct Pending {
    Pending(KeyedStrand::Wake w, std::coroutine_handle<> h) : wake(std::move(w)), frame(std::make_shared<Frame>(h)) {}
    // The strand's task must be copyable; the frame goes with its last copy.
    void Resume() { wake([f = std::move(frame)] { f->Resume(); }); }
    // Never completed: the frame goes first (members in reverse order), then the key goes on.
    KeyedStrand::Wake wake;
    std::shared_ptr<Frame> frame;
  };

  KeyedStrand& strand_;
  std::string key_;
  Start start_;
  std::optional<T> result_;
};

}  // namespace utils
