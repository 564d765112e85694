/*
 * Checks the action queue at both ends, when empty, and when drained in one call, telling actions
 * apart by their ids.
 */
#include "framework/queues/actions.h"

#include <gtest/gtest.h>

namespace {

queues::ActionPtr Action(const std::string& id) {
  auto a = std::make_shared<gateway::Action>();
  a->mutable_request()->set_action_id(id);
  return a;
}

std::vector<std::string> Ids(const std::vector<queues::ActionPtr>& all) {
  std::vector<std::string> ids;
  for (const auto& a : all) ids.push_back(a->request().action_id());
  return ids;
}

TEST(ActionsQueue, EmptyQueueGivesNothing) {
  auto q = queues::NewActionsQueue();
  EXPECT_TRUE(q->IsEmpty());
  EXPECT_EQ(q->Length(), 0u);
  EXPECT_EQ(q->Shift(), nullptr);
  EXPECT_EQ(q->Pop(), nullptr);
  EXPECT_TRUE(q->All().empty());
}

TEST(ActionsQueue, EndsAndOrder) {
  auto q = queues::NewActionsQueue();
  // Grows as b, then b c, then a b c, then a b c d, so Shift must give a and Pop must give d.
  q->Append(Action("b")).Append(Action("c")).Unshift(Action("a")).Append(Action("d"));
  EXPECT_EQ(q->Length(), 4u);
  EXPECT_EQ(q->Shift()->request().action_id(), "a");
  EXPECT_EQ(q->Pop()->request().action_id(), "d");
  EXPECT_FALSE(q->IsEmpty());
  // All hands over what is left in order and empties the queue, as the next check shows.
  EXPECT_EQ(Ids(q->All()), (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(q->IsEmpty());
  q->Append(Action("e"));  // still usable after All
  EXPECT_EQ(Ids(q->All()), (std::vector<std::string>{"e"}));
}

}  // namespace
