#pragma once
// What an asynchronous send returns: a way to wait, with a limit, for the gateway's Ack.

#include <functional>
#include <memory>

#include "common.pb.h"
#include "framework/utils/context.h"

namespace token {

class WaitToken {
 public:
  virtual ~WaitToken() = default;
  // Blocks at most `timeout`; then the Ack (FAILURE "took too long" when the time ran out).
  // Any thread, any number of times; once complete it returns at once.
  virtual api::Ack Wait(utils::Duration timeout) = 0;
  // Calls `then` with the Ack once the token completes: at once, on the calling thread, when it
  // has; otherwise on the completing thread, which must not be blocked by it.
  virtual void Then(std::function<void(const api::Ack&)> then) = 0;
};

using WaitTokenPtr = std::shared_ptr<WaitToken>;

}  // namespace token
