#include "framework/token/token_impl.h"

#include <algorithm>

#include "framework/constants/errors.h"

namespace token {

TokenPtr NewToken(const utils::Context& grpcContext) { return std::make_shared<Token>(grpcContext); }

void Token::Done(const std::optional<api::Ack>& given, const utils::Error& err) {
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
  }
  complete.notify_all();
}

api::Ack Token::Wait(utils::Duration timeout) {
  // Keeps now + timeout clear of overflow for "wait for ever" callers.
  timeout = std::min<utils::Duration>(timeout, std::chrono::hours(24 * 365 * 50));
  {
    std::unique_lock lock(mu);
    if (complete.wait_for(lock, timeout, [&] { return done; })) return ack;
  }
  Done(std::nullopt, constants::ErrTimedOut);
  std::lock_guard lock(mu);
  return ack;
}

bool Token::Completed() const {
  std::lock_guard lock(mu);
  return done;
}

}  // namespace token
