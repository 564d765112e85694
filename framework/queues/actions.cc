/*
 * Implements the queue on a deque of shared pointers, so actions are moved in and out at both ends
 * without being copied.
 */
#include "framework/queues/actions.h"

namespace queues {
namespace {

class actionsQueue final : public ActionsQueue {
 public:
  ActionsQueue& Append(ActionPtr action) override {
    queue.push_back(std::move(action));
    return *this;
  }
  ActionsQueue& Unshift(ActionPtr action) override {
    queue.push_front(std::move(action));
    return *this;
  }
  ActionPtr Shift() override {
    // front() on an empty deque is undefined, so null means empty; a null action queued by a
    // caller would look the same.
    if (queue.empty()) return nullptr;
    ActionPtr a = std::move(queue.front());
    queue.pop_front();
    return a;
  }
  ActionPtr Pop() override {
    if (queue.empty()) return nullptr;
    ActionPtr a = std::move(queue.back());
    queue.pop_back();
    return a;
  }
  std::vector<ActionPtr> All() override {
    std::vector<ActionPtr> all(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    // Moving out leaves null pointers in place; without this, Length would not drop and Shift
    // would return them.
    queue.clear();
    return all;
  }
  bool IsEmpty() const override { return queue.empty(); }
  size_t Length() const override { return queue.size(); }

 private:
  std::deque<ActionPtr> queue;
};

}  // namespace

std::shared_ptr<ActionsQueue> NewActionsQueue() { return std::make_shared<actionsQueue>(); }

}  // namespace queues
