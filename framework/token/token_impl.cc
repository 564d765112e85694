/*
 * Completes a token once and hands its Ack to waiters and callbacks. Done alone sets the result,
 * and a Wait that runs out of time goes through it too, so both outcomes compete under one mutex.
 */
#include "framework/token/token_impl.h"

#include <algorithm>

#include "framework/constants/errors.h"

namespace token {

TokenPtr NewToken(const utils::Context& grpcContext) { return std::make_shared<Token>(grpcContext); }

void Token::Done(const std::optional<api::Ack>& given, const utils::Error& err) {
  std::vector<std::function<void(const api::Ack&)>> run;
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    if (err) {
      auto status = api::FAILURE;
      if (given && given->status() != api::UNKNOWN && given->status() != api::SUCCESS) status = given->status();
      ack.set_status(status);
      ack.set_msg(err.Message());
    } else if (given) {
      ack = *given;
    }
    // Taken under the lock but run after its release, so a callback may use this token again; a
    // later Then sees done and runs its callback itself.
    run.swap(thens);
  }
  complete.notify_all();
  for (auto& f : run) f(ack);  // `ack` no longer changes
}

void Token::Then(std::function<void(const api::Ack&)> then) {
  {
    std::lock_guard lock(mu);
    if (!done) {
      thens.push_back(std::move(then));
      return;
    }
  }
  then(ack);
}

api::Ack Token::Wait(utils::Duration timeout) {
  // Keeps now + timeout clear of overflow for "wait for ever" callers.
  timeout = std::min<utils::Duration>(timeout, std::chrono::hours(24 * 365 * 50));
  {
    std::unique_lock lock(mu);
    if (complete.wait_for(lock, timeout, [&] { return done; })) return ack;
  }
  // If the real completion got in just before this call, Done changes nothing and the real Ack is
  // returned below.
  Done(std::nullopt, constants::ErrTimedOut);
  std::lock_guard lock(mu);
  return ack;
}

bool Token::Completed() const {
  std::lock_guard lock(mu);
  return done;
}

}  // namespace token
