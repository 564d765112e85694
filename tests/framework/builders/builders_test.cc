/*
 * Tests the chained builders that assemble gateway messages: a command, a Struct used as its
 * payload, and an update made of deltas. Steps return the builder so that calls can be strung
 * together, and Get or a Marshal call yields the result. Binary payloads are parsed back into
 * their message type, so the tests compare content and not raw bytes.
 */
#include "framework/builders/builders.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/utils/timer.h"

namespace {

api::ID Id(uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

TEST(SingleCommand, IdOnlyForNonZeroThingAndPayloadOnlyWhenGiven) {
  // Without a CreateCommand step there is no command, and Get returns an empty optional instead of
  // a blank message.
  EXPECT_FALSE(builders::SingleCommandBuilder().Get().has_value());

  // Thing id 0 means no id at all: the field stays unset and the name "lamp" is dropped with it. A
  // null payload leaves the payload bytes empty.
  auto noid = builders::SingleCommandBuilder().CreateCommand(0, "lamp", gateway::CommandRequest::CREATE_THING, nullptr).Get();
  ASSERT_TRUE(noid.has_value());
  EXPECT_FALSE(noid->has_id());
  EXPECT_TRUE(noid->payload().empty());
  EXPECT_EQ(noid->type(), gateway::CommandRequest::CREATE_THING);

  auto payload = builders::StructBuilder().AddKeyValue("name", "temp").AddKeyValue("type", "float64").Get();
  // A later CreateCommand replaces the earlier one, so nothing of thing 9 is left in the result.
  auto prop = builders::SingleCommandBuilder()
                  .CreateCommand(9, "ignored", gateway::CommandRequest::UPDATE_THING, nullptr)
                  .CreateCommand(5, "temp", gateway::CommandRequest::CREATE_PROPERTY, payload)
                  .Get();
  ASSERT_TRUE(prop.has_value());
  EXPECT_EQ(prop->id().thingid(), 5u);
  EXPECT_EQ(prop->id().name(), "temp");
  EXPECT_EQ(prop->type(), gateway::CommandRequest::CREATE_PROPERTY);
  google::protobuf::Struct decoded;
  // The payload travels as the serialized Struct inside a bytes field and has to be parsed before
  // its fields can be read.
  ASSERT_TRUE(decoded.ParseFromString(prop->payload()));
  EXPECT_EQ(decoded.fields().at("type").string_value(), "float64");
}

TEST(StructBuilder, FieldsReplaceAndMarshal) {
  builders::StructBuilder b;
  // The second "level" overwrites the first even though the kind changes from number to string.
  // With "mixed" and the "on" taken from the map, that leaves three fields.
  b.AddKeyValue("level", 1)
      .AddKeyValue("level", "high")
      .AddKeyMultiValue("mixed", 1, "x", nullptr)
      .AddMap(std::map<std::string, bool>{{"on", true}});
  const auto& f = b.Get().fields();
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f.at("level").string_value(), "high");
  ASSERT_EQ(f.at("mixed").list_value().values_size(), 3);
  // A nullptr argument becomes a null element and is not skipped, so the list keeps its length of
  // three.
  EXPECT_EQ(f.at("mixed").list_value().values(2).kind_case(), google::protobuf::Value::kNullValue);

  auto bytes = builders::StructBuilder().AddKeyValue("on", true).MarshalProto();
  ASSERT_TRUE(bytes.has_value());
  google::protobuf::Struct back;
  ASSERT_TRUE(back.ParseFromString(*bytes));
  EXPECT_TRUE(back.fields().at("on").bool_value());

  auto json = builders::StructBuilder().AddKeyValue("a", std::vector<int>{1, 2}).MarshalJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"a":[1,2]})");
  EXPECT_EQ(builders::StructBuilder().MarshalJson().value_or("?"), "{}");
}

TEST(SingleUpdate, DeltasCarryEncodedValueUpdated) {
  const auto v = protoutils::ToValue(21.5);
  // AddDelta takes no time, so its stamp can only be bounded: this reading is the lower limit, and
  // one taken after the build is the upper.
  const int64_t before = utils::UnixMilli();
  gateway::Delta ready;
  ready.mutable_id()->set_name("ready");
  // Deltas keep the order of the calls: two encoded ones, one appended, then two more. That makes
  // 1 + 1 + 1 + 2 = 5, with index 4 the last of the pair.
  auto update = builders::UpdateBuilder()
                    .AddTimedDelta(Id(3, "temp"), 1234, gateway::Delta::READ, &v)
                    .AddDelta(Id(3, "level"), gateway::Delta::WROTE, nullptr)
                    .AppendSingleDelta(ready)
                    .AppendMultiDelta({ready, ready});
  EXPECT_EQ(update.Count(), 5);
  auto u = update.Get();

  api::ValueUpdated first;
  ASSERT_TRUE(first.ParseFromString(u.deltas(0).value()));
  EXPECT_EQ(u.deltas(0).id().name(), "temp");
  EXPECT_EQ(u.deltas(0).type(), gateway::Delta::READ);
  EXPECT_EQ(first.timestamp(), 1234);
  EXPECT_EQ(first.value().number_value(), 21.5);

  api::ValueUpdated second;
  ASSERT_TRUE(second.ParseFromString(u.deltas(1).value()));
  EXPECT_EQ(u.deltas(1).type(), gateway::Delta::WROTE);
  EXPECT_FALSE(second.has_value()) << "no value stays no value";
  EXPECT_GE(second.timestamp(), before);
  EXPECT_LE(second.timestamp(), utils::UnixMilli());
  EXPECT_EQ(u.deltas(4).id().name(), "ready");
}

}  // namespace
