#pragma once
// The wait token an asynchronous send returns. It completes once, from the call's completion or
// from a Wait that ran out of time, whichever comes first; later completions change nothing.
// Completing never blocks, whether or not anyone waits.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>
#include <optional>

#include "common.pb.h"
#include "framework/token/token.h"
#include "framework/utils/context.h"
#include "framework/utils/error.h"

namespace token {

class Token final : public WaitToken {
 public:
  explicit Token(utils::Context grpcContext) : ctx(std::move(grpcContext)) {}

  // First call wins. With an error the Ack carries its text and FAILURE (or the given Ack's
  // status when that is neither UNKNOWN nor SUCCESS); without one a given Ack replaces the
  // empty one.
  void Done(const std::optional<api::Ack>& ack, const utils::Error& err);
  // The gateway's Ack, or FAILURE "took too long" once `timeout` passed first (the call's later
  // result is then dropped). Returns at once when already complete.
  api::Ack Wait(utils::Duration timeout) override;
  void Then(std::function<void(const api::Ack&)> then) override;
  bool Completed() const;
  // The connection token current when the send was made.
  const utils::Context& Context() const { return ctx; }

 private:
  mutable std::mutex mu;
  std::condition_variable complete;
  bool done = false;
  api::Ack ack;
  std::vector<std::function<void(const api::Ack&)>> thens;
  utils::Context ctx;
};

using TokenPtr = std::shared_ptr<Token>;

TokenPtr NewToken(const utils::Context& grpcContext);

}  // namespace token
