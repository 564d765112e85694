#pragma once
// What an asynchronous send returns: a way to wait, with a limit, for the gateway's Ack.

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
};

using WaitTokenPtr = std::shared_ptr<WaitToken>;

}  // namespace token
