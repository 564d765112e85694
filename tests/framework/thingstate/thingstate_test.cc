/*
 * Checks how a state update becomes a protobuf Value and how options edit its reason. The options
 * are callables that change the update in place, so their position in the list decides which text
 * survives.
 */
#include "framework/thingstate/thingstate.h"

#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "framework/protoutils/protoutils.h"

namespace {

// Works on its own copy of the update: each option mutates u by reference, and the result is
// returned for the test to inspect.
thingstate::StateUpdate Apply(thingstate::StateUpdate u, const std::vector<thingstate::StateOption>& opts) {
  for (const auto& o : opts) o(u);
  return u;
}

TEST(StateUpdate, ValueHoldsExactlyStatusAndReason) {
  thingstate::StateUpdate u{"online", "", 1234};
  auto v = u.ToValue();
  ASSERT_TRUE(v.has_struct_value());
  const auto& f = v.struct_value().fields();
  // The update also carries 1234, which must stay out of the struct; a size of two rules out such
  // an extra field.
  EXPECT_EQ(f.size(), 2u);
  EXPECT_EQ(f.at("status").string_value(), "online");
  // An empty reason is still written as a string value, which differs from a null value or a
  // missing key.
  ASSERT_TRUE(f.at("reason").has_string_value());
  EXPECT_EQ(f.at("reason").string_value(), "");

  // Through the generic conversion the record gives the same value.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(protoutils::ToValue(u), v));
  EXPECT_EQ(protoutils::ToValue(u.Status).string_value(), "online");
}

TEST(StateOption, AppliedInOrder) {
  auto err = utils::Error::New("broker unreachable");
  struct Case {
    const char* name;
    std::vector<thingstate::StateOption> opts;
    std::string want;
  };
  const Case cases[] = {
      {"formatted reason", {thingstate::WithReason("write {} failed: {}", "level", 3)}, "write level failed: 3"},
      {"error text", {thingstate::WithError(err)}, "broker unreachable"},
      {"no error keeps the earlier reason", {thingstate::WithReason("first"), thingstate::WithError(nullptr)}, "first"},
      {"later option wins", {thingstate::WithError(err), thingstate::WithReason("second")}, "second"},
  };
  for (const auto& c : cases) EXPECT_EQ(Apply({"warning", "", 0}, c.opts).Reason, c.want) << c.name;
}

}  // namespace
