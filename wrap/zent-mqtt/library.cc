#include "wrap/zent-mqtt/library.h"

#include <algorithm>

namespace zmqtt {

std::shared_ptr<Completion> Completion::Done(utils::Error err) {
  auto c = std::make_shared<Completion>();
  c->Complete(std::move(err));
  return c;
}

void Completion::Complete(utils::Error err) {
  std::vector<std::function<void(const utils::Error&)>> thens;
  {
    // Notifies under the lock: a waiter that sees the result may free the completion at once.
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    thens.swap(thens_);
    cv_.notify_all();
  }
  for (auto& then : thens) then(err);
}

namespace {
// The first of a completion, a cancellation and a limit: the winner calls `then`, and takes the
// others off so that they hold nothing until they would have come.
class race {
 public:
  race(Completion::Then t, std::weak_ptr<utils::Timers> timers) : then_(std::move(t)), timers_(std::move(timers)) {}

  void Finish(bool completed, const utils::Error& err) {
    Completion::Then then;
    utils::CancelRegistration reg;
    utils::Timers::Id timer = 0;
    {
      std::lock_guard lock(mu_);
      if (over_) return;
      over_ = true;
      then = std::move(then_);
      reg = std::move(reg_);
      timer = timer_;
    }
    if (auto timers = timers_.lock(); timers && timer) timers->Cancel(timer);
    reg.Reset();
    then(completed, err);
  }
  // Armed after the race may already be over: then taken off at once.
  void Arm(utils::CancelRegistration reg) {
    std::unique_lock lock(mu_);
    if (!over_) reg_ = std::move(reg);
  }
  void Arm(utils::Timers::Id timer) {
    std::unique_lock lock(mu_);
    if (!over_) {
      timer_ = timer;
      return;
    }
    lock.unlock();
    if (auto timers = timers_.lock()) timers->Cancel(timer);
  }

 private:
  std::mutex mu_;
  bool over_ = false;
  Completion::Then then_;
  utils::CancelRegistration reg_;
  utils::Timers::Id timer_ = 0;
  const std::weak_ptr<utils::Timers> timers_;
};
}  // namespace

void Completion::OnDone(const utils::Context& ctx, utils::Duration limit,
                        const std::shared_ptr<utils::Timers>& timers, Then then) const {
  auto r = std::make_shared<race>(std::move(then), timers);
  {
    std::unique_lock lock(mu_);
    if (!done_) {
      thens_.push_back([r](const utils::Error& err) { r->Finish(true, err); });
    } else {
      auto err = err_;
      lock.unlock();
      r->Finish(true, err);
      return;
    }
  }
  r->Arm(ctx.OnCancel([r] { r->Finish(false, {}); }));
  // A deadline fires no cancel callback, so it bounds the limit directly.
  if (auto dl = ctx.Deadline()) {
    limit = std::min(limit, std::chrono::duration_cast<utils::Duration>(*dl - utils::Clock::now()));
  }
  if (timers) r->Arm(timers->After(std::max(limit, utils::Duration::zero()), [r] { r->Finish(false, {}); }));
}

bool Completion::IsDone() const {
  std::lock_guard lock(mu_);
  return done_;
}

utils::Error Completion::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Completion::Wait(const utils::Context& ctx, utils::Duration limit) const {
  auto until = utils::Clock::now() + limit;
  // A deadline fires no cancel callback, so it bounds the wait directly.
  if (auto dl = ctx.Deadline(); dl && *dl < until) until = *dl;
  // The callback may still run on the cancelling thread after this wait returned: it holds the
  // completion weakly.
  auto reg = ctx.OnCancel([weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->cv_.notify_all();
    }
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return done_ || ctx.Cancelled(); });
  return done_;
}

}  // namespace zmqtt
