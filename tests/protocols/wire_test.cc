// Facts of the wire contract that peers depend on byte for byte.
#include <string>

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace {

// Field numbers present in an encoding made only of length-delimited and varint fields.
std::vector<int> FieldNumbers(const std::string& bytes) {
  std::vector<int> out;
  size_t i = 0;
  // Reads one varint at i and moves i past it: seven bits a byte, lowest group first, until a byte
  // with its top bit clear. The bytes 0x81 0x01 give 1 + (1 << 7) = 129.
  auto varint = [&] {
    uint64_t v = 0;
    for (int shift = 0; i < bytes.size(); shift += 7) {
      auto b = static_cast<uint8_t>(bytes[i++]);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) break;
    }
    return v;
  };
  while (i < bytes.size()) {
    auto key = varint();
    // The key 0x12 splits into field number 2 and wire type 2.
    out.push_back(static_cast<int>(key >> 3));
    // Wire type 2 is followed by a length and that many bytes. The right side of += is evaluated
    // first, so i already stands past the length when the length is added to it.
    if ((key & 7) == 2)
      i += varint();
    else
      varint();
  }
  return out;
}

TEST(Wire, CreateThingWithoutIdEncodesOnlyTypeAndPayload) {
  google::protobuf::Struct payload;
  (*payload.mutable_fields())["title"].set_string_value("Lamp");
  gateway::CommandRequest req;
  req.set_type(gateway::CommandRequest::CREATE_THING);
  ASSERT_TRUE(payload.SerializeToString(req.mutable_payload()));
  // An unset field leaves no key in the bytes, so an id encoded even as empty would show up here
  // as another number.
  EXPECT_EQ(FieldNumbers(req.SerializeAsString()), (std::vector<int>{2, 3}));
}

TEST(Wire, EmptyMessagesAndBytes) {
  api::Ack ack;
  ack.set_status(api::UNKNOWN);
  // A field without presence that holds its default value is not written, so the explicit status
  // adds no bytes.
  EXPECT_EQ(ack.ByteSizeLong(), 0u);

  gateway::Delta delta;  // value bytes empty
  api::ValueUpdated vu;
  ASSERT_TRUE(vu.ParseFromString(delta.value()));
  EXPECT_EQ(vu.timestamp(), 0);
  EXPECT_FALSE(vu.has_value());

  // A command with no member is still a valid message.
  gateway::AgentCommand none;
  gateway::AgentCommand parsed;
  ASSERT_TRUE(parsed.ParseFromString(none.SerializeAsString()));
  EXPECT_EQ(parsed.data_case(), gateway::AgentCommand::DATA_NOT_SET);
}

TEST(Wire, ActionIdKeepsSchemaNameAndCamelJsonName) {
  api::ActionExecuted ex;
  ex.set_action_id("a-1");
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(ex, &json).ok());
  EXPECT_EQ(json, R"({"actionId":"a-1"})");
  EXPECT_EQ(api::ActionRequested::descriptor()->FindFieldByNumber(1)->name(), "action_id");
  EXPECT_EQ(api::ActionRequested::descriptor()->FindFieldByNumber(1)->json_name(), "actionId");
}

}  // namespace
