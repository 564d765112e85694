#include "wrap/zent-mqtt/library.h"

namespace zmqtt {

std::shared_ptr<Completion> Completion::Done(utils::Error err) {
  auto c = std::make_shared<Completion>();
  c->Complete(std::move(err));
  return c;
}

void Completion::Complete(utils::Error err) {
  // Notifies under the lock: a waiter that sees the result may free the completion at once.
  std::lock_guard lock(mu_);
  if (done_) return;
  done_ = true;
  err_ = std::move(err);
  cv_.notify_all();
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
