// Every decoder must answer any bytes with a result or an error: no crash, no unbounded
// recursion, no exception.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "device/defaults.h"
#include "device/encoding.h"
#include "device/factory.h"
#include "tests/device/helpers.h"

namespace device {
namespace {

using google::protobuf::Struct;

// Repeats `open` and `close` around `inner`, so a depth of 2 with brackets gives [[1]]. An empty
// `close` leaves the nesting unclosed.
std::string Nested(int depth, const std::string& open, const std::string& close, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// A fixed seed gives the same bytes on every run, which matters because the cases built from it
// expect a definite refusal. The cast keeps the low eight bits of each draw.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Moves `s` one level down per round, and mutable_struct_value() creates the child, so depth 2
// yields {"a":{"a":{}}}. On the wire each level costs a Struct, a map entry and a Value: 20 levels
// are about 60 nested messages, under protobuf's default limit of 100, while 200 levels go far
// beyond it.
Struct DeepStruct(int depth) {
  Struct root;
  Struct* s = &root;
  for (int i = 0; i < depth; ++i) s = (*s->mutable_fields())["a"].mutable_struct_value();
  return root;
}

struct Case {
  std::string name;
  std::string data;
  const char* format;  // expected ExtractFormat result; null for ErrInvalidFormat
};

std::vector<Case> Cases() {
  std::string proto = support::ProtoOf(R"({"temperature":21.5,"id":"dev-1","list":[1,"a",{"b":true}]})");
  std::string ten_mb_string = R"({"id":"d","blob":")" + std::string(10 << 20, 'x') + "\"}";
  // Half a million numbers: each becomes a protobuf value, so this one is sized for test time.
  std::string big_array = R"({"id":"d","arr":[)";
  while (big_array.size() < (2u << 20)) big_array += "1.5,";
  // The loop leaves a trailing comma, which JSON forbids, so a last 0 has to follow it before the
  // array closes.
  big_array += "0]}";

  // Every member out of range: each is set aside, which must stay cheap per member.
  std::string many_overflows = "{";
  // The index keeps the names distinct, so no member can collapse into another as a duplicate key.
  for (int i = 0; i < 100000; ++i) many_overflows += "\"m" + std::to_string(i) + "\":1e400,";
  many_overflows += "\"id\":\"d\"}";

  // Payloads with a raw NUL pass their length to std::string, since the constructor from a plain
  // literal would stop at the NUL. The 100 and 101 deep objects sit on either side of the accepted
  // JSON depth.
  std::vector<Case> cases = {
      {"100000 members out of range", many_overflows, "json"},
      {"random bytes 1", Random(64, 1), nullptr},
      {"random bytes 2", Random(1000, 2), nullptr},
      {"random 10 MB", Random(10 << 20, 3), nullptr},
      {"10 MB string member", ten_mb_string, "json"},
      {"2 MB array member", big_array, "json"},
      {"array nested 100000 deep", "{\"a\":" + Nested(100000, "[", "]") + "}", nullptr},
      {"object nested 100000 deep", Nested(100000, "{\"a\":", "}"), nullptr},
      {"unclosed nesting 100000 deep", Nested(100000, "[", ""), nullptr},
      {"nested 100 deep", Nested(100, "{\"a\":", "}"), "json"},
      {"nested 101 deep", Nested(101, "{\"a\":", "}"), nullptr},
      {"proto nested 200 deep", DeepStruct(200).SerializeAsString(), nullptr},
      {"proto nested 20 deep", DeepStruct(20).SerializeAsString(), "proto"},
      {"invalid UTF-8 in string", "{\"id\":\"d\xff\xfe\"}", nullptr},
      {"invalid UTF-8 in key", "{\"\xc0\xaf\":1}", nullptr},
      {"overlong UTF-8", "{\"a\":\"\xe0\x80\xaf\"}", nullptr},
      {"NUL inside string", std::string("{\"a\":\"x\0y\"}", 11), nullptr},
      {"NUL after object", std::string("{}\0", 3), nullptr},
      {"escaped NUL", R"({"a":"x\u0000y"})", "json"},
      {"lone surrogate escape", R"({"a":"\ud800"})", nullptr},
      {"number beyond double", R"({"a":1e400,"b":-1e400,"id":"d"})", "json"},
      {"huge integer", R"({"a":123456789012345678901234567890})", "json"},
      {"top-level array", "[1,2]", nullptr},
      {"top-level string", R"("ab")", nullptr},
      {"top-level number", "1", nullptr},
      {"top-level true", "true", nullptr},
      {"trailing comma", R"({"a":1,})", nullptr},
      {"comment", R"({"a":1 /* c */})", nullptr},
      {"whitespace only", " \n ", nullptr},
  };
  // Starts at 1 because zero bytes are a valid empty protobuf message, and stops one short of the
  // full size, which would not be truncated.
  for (size_t n = 1; n < proto.size(); ++n) {
    cases.push_back({"truncated proto " + std::to_string(n), proto.substr(0, n), ""});
  }
  return cases;
}

TEST(BadInput, DecodersNeverCrash) {
  auto dev = NewAsyncGeneric(api::ID());
  ASSERT_TRUE(dev->SaveConfiguration(support::ConfigOf(R"({"identifier":"d","format":"json"})")));
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto format = ExtractFormat(c.data);
    // Null must be ruled out before the dereference. A failed ASSERT also leaves the whole test,
    // so the cases after it do not run.
    if (c.format && *c.format) {
      ASSERT_TRUE(format) << format.error().Message();
      EXPECT_EQ(*format, c.format);
    } else if (!c.format) {
      ASSERT_FALSE(format);
      EXPECT_EQ(format.error(), ErrInvalidFormat);
    }
    // "" leaves the format open (a truncated proto may or may not still parse); the other
    // decoders only have to answer.
    (void)UnmarshalRegistration(c.data, "");
    (void)UnmarshalRegistration(c.data, "dev-9");
    (void)UnmarshalState(c.data, *dev);
  }
}

// Calls the value and object decoders directly, without format detection in front, so the depth
// limit must hold in each of them.
TEST(BadInput, DeepValuesAreRefusedOneByOne) {
  EXPECT_FALSE(internal::DecodeJsonValue(Nested(100000, "[", "]")));
  EXPECT_TRUE(internal::DecodeJsonValue(Nested(100, "[", "]")));
  EXPECT_FALSE(internal::DecodeJsonObject("{\"a\":" + Nested(100000, "[", "]") + "}"));
}

TEST(BadInput, NumbersBeyondDoubleRange) {
  auto dev = NewAsyncGeneric(api::ID());
  ASSERT_TRUE(dev->SaveConfiguration(support::ConfigOf(R"({"identifier":"d","format":"json"})")));
  // The largest double is about 1.8e308, so `a` and `b` are left out of the updates while the
  // state as a whole still decodes.
  auto state = UnmarshalState(R"({"a":1e400,"b":-1e400,"c":2})", *dev);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->updates.size(), 1u) << "only c can be represented";
  auto reg = UnmarshalRegistration(R"({"a":1e400,"id":"d"})", "");
  ASSERT_TRUE(reg) << "a bad property member does not spoil a registration";
  EXPECT_EQ(reg->identifier, "d");
}

}  // namespace
}  // namespace device
