/*
 * Pins down how native C++ values become protobuf Values, how a Value is classified into a data
 * type, and how the result of an action is packed. The conversion and classification tests are
 * tables: each row converts its input while the table is built, and a loop then compares the
 * results. Conversions are mostly compared as JSON text through one helper, while unset and null
 * are told apart by the kind of the Value. The last test unpacks the nested message by hand to
 * reach the result inside.
 */
#include "framework/protoutils/protoutils.h"

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/utils/timer.h"

namespace {

using google::protobuf::Value;

// Compact JSON with sorted keys, so expectations read like the values they describe.
std::string Json(const Value& v) {
  std::string out;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. If the
  // conversion fails and leaves the text empty, the parse below throws, which fails the test as
  // well.
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(v, &out).ok());
  // Parsing and dumping again removes any dependence on protobuf's spacing and map order:
  // nlohmann's default object type keeps its keys sorted and dump() adds no whitespace.
  return nlohmann::json::parse(out).dump();
}

// The mixed-case names matter: the expected JSON has "thingname" and "count", so a conversion that
// kept the case would fail.
struct Reading {
  Reading(std::string name, int count) : ThingName(std::move(name)), Count(count) {}
  std::string ThingName;
  int Count = 0;
  PROTOUTILS_RECORD(ThingName, Count)

 private:
  // Not listed in the macro above, so it must not show up in the expected
  // {"count":2,"thingname":"lamp"}.
  [[maybe_unused]] std::string hidden_ = "secret";
};

// Shares its namespace with ToValueFields below, so a template in an earlier header can find that
// function by argument-dependent lookup.
struct Plain {
  double Level = 0;
};
// A record described from outside its type.
auto ToValueFields(const Plain& p) { return std::make_tuple(protoutils::Field("Level", p.Level)); }

// 3 rather than 1, so that converting the position instead of the number would be noticed.
enum class Mode : int { kOff = 0, kOn = 3 };

TEST(ToValue, ConvertsNativeKinds) {
  using protoutils::Any;
  const int seven = 7;
  const std::vector<int> empty_list;
  const std::map<std::string, int> empty_map;
  const std::map<int, std::string> int_keys{{1, "a"}, {2, "b"}};
  const std::map<bool, int> bool_keys{{false, 0}, {true, 1}};
  const std::unordered_map<std::string, double> text_keys{{"k", 1.5}};
  const std::vector<Any> mixed{1, "x", nullptr};
  // uint8_t is a character type in C++, yet the elements are expected as the numbers 0 and 255,
  // not as text.
  const std::array<uint8_t, 2> bytes{0, 255};
  const std::list<bool> flags{true, false};
  // Elements of vector<bool> are proxy objects, not bool references; they must still come out as
  // true or false.
  const std::vector<bool> packed{true};
  const int carray[] = {4, 5};
  const std::span<const int> span(carray);
  const std::optional<int> none;
  const std::optional<std::string> some = "s";
  const std::variant<int, std::string> var = std::string("v");
  const std::shared_ptr<int> shared = std::make_shared<int>(2);
  // A null pointer with a text type: expected as null, not as an empty string.
  const std::string* null_text = nullptr;
  // 2^53 + 1 is 9007199254740993, which a double cannot hold. Value stores numbers as doubles, so
  // the tie rounds to the even neighbour, 9007199254740992.
  const uint64_t big = (uint64_t{1} << 53) + 1;
  const Any::Map nested{{"a", Any::List{true, 2.5}}, {"b", Any::Map{}}};

  struct Case {
    const char* name;
    Value got;
    std::string want;
  };
  const Case cases[] = {
      {"null", protoutils::ToValue(nullptr), "null"},
      {"nullopt", protoutils::ToValue(std::nullopt), "null"},
      {"empty text", protoutils::ToValue(std::string()), R"("")"},
      {"literal", protoutils::ToValue("hi"), R"("hi")"},
      {"string_view", protoutils::ToValue(std::string_view("sv")), R"("sv")"},
      {"bool", protoutils::ToValue(true), "true"},
      {"int8", protoutils::ToValue(int8_t{-8}), "-8"},
      {"uint16", protoutils::ToValue(uint16_t{65535}), "65535"},
      {"float widened exactly", protoutils::ToValue(0.5f), "0.5"},
      {"uint64 above 2^53 rounds", protoutils::ToValue(big), "9007199254740992"},
      {"reference to 7", protoutils::ToValue(&seven), "7"},
      {"shared pointer", protoutils::ToValue(shared), "2"},
      {"null pointer to text", protoutils::ToValue(null_text), "null"},
      {"enum by its number", protoutils::ToValue(Mode::kOn), "3"},
      {"data type by its number", protoutils::ToValue(kinds::DataType(kinds::DataType::kFloat64)), "12"},
      {"empty list", protoutils::ToValue(empty_list), "[]"},
      {"empty map", protoutils::ToValue(empty_map), "{}"},
      {"mixed list", protoutils::ToValue(mixed), R"([1,"x",null])"},
      {"integer keys", protoutils::ToValue(int_keys), R"({"1":"a","2":"b"})"},
      {"bool keys", protoutils::ToValue(bool_keys), R"({"false":0,"true":1})"},
      {"text keys", protoutils::ToValue(text_keys), R"({"k":1.5})"},
      {"byte array", protoutils::ToValue(bytes), "[0,255]"},
      {"list of bools", protoutils::ToValue(flags), "[true,false]"},
      {"packed bools", protoutils::ToValue(packed), "[true]"},
      {"span", protoutils::ToValue(span), "[4,5]"},
      {"empty optional", protoutils::ToValue(none), "null"},
      {"optional", protoutils::ToValue(some), R"("s")"},
      {"variant", protoutils::ToValue(var), R"("v")"},
      {"nested any", protoutils::ToValue(nested), R"({"a":[true,2.5],"b":{}})"},
      {"record, lower-cased public fields", protoutils::ToValue(Reading("lamp", 2)),
       R"({"count":2,"thingname":"lamp"})"},
      {"record described by a free function", protoutils::ToValue(Plain{0.25}), R"({"level":0.25})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(c.got), c.want) << c.name;
}

TEST(ToValue, ProtobufValuesPassThrough) {
  Value text;
  text.set_string_value("ready");
  google::protobuf::Struct s;
  (*s.mutable_fields())["k"] = text;
  google::protobuf::ListValue l;
  *l.add_values() = text;

  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(protoutils::ToValue(text), text));
  EXPECT_EQ(Json(protoutils::ToValue(s)), R"({"k":"ready"})");
  EXPECT_EQ(Json(protoutils::ToValue(l)), R"(["ready"])");

  // A missing Value leaves the field it is put into unset, unlike a null value.
  const Value* missing = nullptr;
  EXPECT_EQ(protoutils::ToValue(missing).kind_case(), Value::KIND_NOT_SET);
  EXPECT_EQ(protoutils::ToValue(nullptr).kind_case(), Value::kNullValue);
}

// A Value holds numbers only as doubles, so int 3 and uint64 3 both give 12, the number the
// float64 type has in the table above. Null and unset share 0.
TEST(TypeOf, ClassifiesByKindNeverAsInteger) {
  Value unset;
  struct Case {
    Value v;
    int32_t want;
  };
  const Case cases[] = {
      {protoutils::ToValue(3), 12},
      {protoutils::ToValue(uint64_t{3}), 12},
      {protoutils::ToValue("x"), 9},
      {protoutils::ToValue(std::vector<int>{1}), 13},
      {protoutils::ToValue(std::map<std::string, int>{}), 14},
      {protoutils::ToValue(false), 10},
      {protoutils::ToValue(nullptr), 0},
      {unset, 0},
  };
  // The streamed JSON is produced only when a row fails.
  for (const auto& c : cases) EXPECT_EQ(protoutils::TypeOf(c.v).Int32(), c.want) << Json(c.v);
}

TEST(ActionResponse, EncodesExecutedResult) {
  // Brackets the timestamp between two clock readings; equality is allowed because the calls can
  // fall in the same millisecond.
  const int64_t before = utils::UnixMilli();
  auto resp = protoutils::ActionResponse(42, "req-1", "reboot", api::FAILURE, protoutils::ToValue("boom"));
  EXPECT_EQ(resp.id().thingid(), 42u);
  EXPECT_EQ(resp.id().name(), "reboot");

  api::ActionExecuted ex;
  // The result travels as serialized bytes inside the response, so it is parsed first; the checks
  // below mean nothing if that fails.
  ASSERT_TRUE(ex.ParseFromString(resp.actionexecuted()));
  EXPECT_EQ(ex.action_id(), "req-1");
  EXPECT_EQ(ex.status(), api::FAILURE);
  EXPECT_EQ(ex.output().string_value(), "boom");
  EXPECT_GE(ex.timestamp(), before);
  EXPECT_LE(ex.timestamp(), utils::UnixMilli());
}

}  // namespace
