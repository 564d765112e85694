#pragma once
// Actions held back for one thing while the gateway is still initialising. Not thread-safe: one
// task touches a queue at a time (the command stream while queueing, one replay task after).

#include <deque>
#include <memory>
#include <vector>

#include "gateway/gateway.pb.h"

namespace queues {

using ActionPtr = std::shared_ptr<const gateway::Action>;

class ActionsQueue {
 public:
  virtual ~ActionsQueue() = default;
  virtual ActionsQueue& Append(ActionPtr action) = 0;
  virtual ActionsQueue& Unshift(ActionPtr action) = 0;
  // Remove and return the front (Shift) or back (Pop) element; null when empty.
  virtual ActionPtr Shift() = 0;
  virtual ActionPtr Pop() = 0;
  // Every element in order; the queue is empty afterwards.
  virtual std::vector<ActionPtr> All() = 0;
  virtual bool IsEmpty() const = 0;
  virtual size_t Length() const = 0;
};

std::shared_ptr<ActionsQueue> NewActionsQueue();

}  // namespace queues
