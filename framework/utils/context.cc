/*
 * Implements cancellation as a tree of shared states: a child holds its parent strongly and
 * registers a callback there, through which a cancel travels down. Cancel records the reason once,
 * wakes waiters, then runs the callbacks on the cancelling thread. Deadlines have no timer: they
 * are noticed when Err walks up the chain or WaitFor reaches them, and passing one runs no
 * callbacks.
 */
#include "framework/utils/context.h"

#include <optional>
#include <thread>
#include <vector>

namespace utils {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}
const Error& ErrDeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct CancelRegistration::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once
  std::optional<Clock::time_point> deadline;
  // Ids start at 1 because 0 means "none" in both running and a registration's id_.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<State> parent;  // keeps the chain alive for deadline checks
  CancelRegistration parent_reg;  // removed from the parent when this state dies

  // The callback running now (0: none) and its thread: a registration being reset waits for it,
  // as std::stop_callback does, so a callback never outlives what it points to.
  uint64_t running = 0;
  std::thread::id running_thread;

  void Cancel(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
    }
    cv.notify_all();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) {
          running = 0;
          break;
        }
        // Lowest id first, so callbacks run in registration order. Each is removed under the lock
        // and called without it, so it may use this context; once err is set OnCancel adds no
        // more, so the loop ends.
        auto it = callbacks.begin();
        running = it->first;
        running_thread = std::this_thread::get_id();
        fn = std::move(it->second);
        callbacks.erase(it);
      }
      fn();
      // Destroys the captures before running is cleared, so a Reset waiting on this callback
      // returns only after they are gone too.
      fn = nullptr;
      {
        std::lock_guard lock(mu);
        running = 0;
      }
      cv.notify_all();
    }
  }

  Error Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
      if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded();
    }
    return parent ? parent->Err() : Error();
  }

  // The earliest deadline in the chain wins: a child set to 30 s under a parent with 10 s left
  // gets the parent's.
  std::optional<Clock::time_point> EffectiveDeadline() {
    std::optional<Clock::time_point> d;
    for (State* s = this; s; s = s->parent.get()) {
      std::lock_guard lock(s->mu);
      if (s->deadline && (!d || *s->deadline < *d)) d = s->deadline;
    }
    return d;
  }
};

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancelRegistration::Reset() {
  if (auto s = state_.lock(); s && id_) {
    // Outlives the lock below, so the callback's captures are destroyed with the mutex free.
    std::function<void()> dropped;
    {
      std::unique_lock lock(s->mu);
      auto it = s->callbacks.find(id_);
      if (it != s->callbacks.end()) {
        dropped = std::move(it->second);
        s->callbacks.erase(it);
      } else if (s->running_thread != std::this_thread::get_id()) {
        s->cv.wait(lock, [&] { return s->running != id_; });
      }
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  return WithDeadlineImpl(parent, std::nullopt);
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithDeadlineImpl(parent, deadline);
}

std::pair<Context, CancelFunc> Context::WithDeadlineImpl(const Context& parent,
                                                         std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<State>();
  child->deadline = deadline;
  child->parent = parent.state_;
  // Weak, since the parent's callback list would otherwise own the child that owns the parent, a
  // cycle. The parent field is set before registering because OnCancel runs the callback at once
  // when the parent is already cancelled.
  std::weak_ptr<State> weak = child;
  child->parent_reg = Context(parent.state_).OnCancel([weak] {
    if (auto c = weak.lock()) {
      // Propagate the parent's reason.
      c->Cancel(c->parent ? c->parent->Err() : ErrCanceled());
    }
  });
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrCanceled());
  };
  return {Context(child), cancel};
}

Error Context::Err() const { return state_->Err(); }

std::optional<Clock::time_point> Context::Deadline() const { return state_->EffectiveDeadline(); }

bool Context::WaitFor(Duration d) const {
  auto until = Clock::now() + d;
  // Nothing notifies cv when a deadline passes, so the wait is cut to it: WaitFor(60 s) with 5 s
  // left wakes after 5 s.
  if (auto dl = Deadline(); dl && *dl < until) until = *dl;
  // Parent cancellation propagates into this state's err via the callback chain.
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  lock.unlock();
  return Cancelled();
}

void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

CancelRegistration Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  // Already cancelled: fn, not moved from on this path, runs on the calling thread with the lock
  // released, and the empty registration has nothing to remove.
  fn();
  return {};
}

}  // namespace utils
