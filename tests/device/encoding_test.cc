/*
 * Checks the free functions that turn payload bytes into a registration and structured values back
 * into JSON, without needing a device. Registration rests on the smaller pieces tested first: the
 * detected format ends up in the configuration, and metadata keys are recognised in any case and
 * stored under one canonical name. Most tests are tables of an input and its exact result or
 * error. Error texts and JSON output are compared literally, so a change in wording, key order or
 * number format shows up here.
 */
#include "device/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/defaults.h"
#include "framework/constants/errors.h"
#include "tests/device/helpers.h"

namespace device {
namespace {

using google::protobuf::Struct;
using google::protobuf::Value;
using support::JsonOf;
using support::ProtoJson;

// The whole key has to match, ignoring case: "ids" and "titl" fall through although they are
// close. Both "id" and "imei" lead to "identifier", and a key that is not metadata gets an empty
// canonical name.
TEST(IsMetadata, KeysInAnyCase) {
  struct Case {
    const char* key;
    bool meta;
    const char* canonical;
  };
  const std::vector<Case> cases = {
      {"ID", true, "identifier"},          {"id", true, "identifier"},     {"iD", true, "identifier"},
      {"IMEI", true, "identifier"},        {"Imei", true, "identifier"},   {"identifier", true, "identifier"},
      {"IDENTIFIER", true, "identifier"},  {"title", true, "title"},       {"TiTlE", true, "title"},
      {"Description", true, "description"}, {"temperature", false, ""},    {"ids", false, ""},
      {"", false, ""},                     {"titl", false, ""},
  };
  for (const auto& c : cases) {
    auto [meta, canonical] = IsMetadata(c.key);
    EXPECT_EQ(meta, c.meta) << c.key;
    EXPECT_EQ(canonical, c.canonical) << c.key;
  }
}

TEST(ExtractFormat, DetectsJsonAndProto) {
  Struct s;
  (*s.mutable_fields())["a"].set_number_value(1);
  struct Case {
    std::string data;
    const char* want;  // null: ErrInvalidFormat
  };
  // An empty payload counts as proto because a protobuf message with no fields serializes to zero
  // bytes. On the JSON side only an object or null is accepted; other valid JSON, such as 123 or
  // true, is refused, as is an object cut short.
  const std::vector<Case> cases = {
      {R"({"a":1})", "json"},
      {" \n\t{}", "json"},
      {"null", "json"},
      {"", "proto"},
      {s.SerializeAsString(), "proto"},
      {"[1,2]", nullptr},
      {R"("ab")", nullptr},
      {"true", nullptr},
      {"123", nullptr},
      {"nul", nullptr},
      {R"({"a":)", nullptr},
      {"\xff\xff\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ExtractFormat(c.data);
    if (c.want) {
      ASSERT_TRUE(got) << c.data;
      EXPECT_EQ(*got, c.want) << c.data;
    } else {
      ASSERT_FALSE(got) << c.data;
      EXPECT_EQ(got.error(), ErrInvalidFormat);
      EXPECT_EQ(got.error().Message(), "invalid format (valid: json, proto)");
    }
  }
}

// Needs a successfully built thing, since at() does not tolerate a missing key. The result is a
// copy and does not depend on the argument staying alive.
Struct Config(const Struct& thing) { return thing.fields().at("configuration").struct_value(); }

TEST(UnmarshalRegistration, Cases) {
  Struct proto_reg;
  (*proto_reg.mutable_fields())["identifier"].set_string_value("p-1");
  (*proto_reg.mutable_fields())["title"].set_number_value(5);
  // A protobuf number is not turned into text, so this ID of 7 counts as no identifier. The JSON
  // cases below differ: there 250000 becomes "250000".
  Struct proto_numeric_id;
  (*proto_numeric_id.mutable_fields())["ID"].set_number_value(7);

  struct Case {
    std::string name;
    std::string data;
    // Identifier already known from the topic; empty when there is none.
    std::string runtime;
    std::string id;     // expected identifier when no error
    std::string title;  // expected title text ("" when not a string)
    utils::Error err;   // catalog error expected, if any
  };
  // The payload and the topic can both supply the identifier. If both do, they must agree; if the
  // payload's is absent or empty, the topic's is used; with neither, the registration fails. A
  // member that is not metadata cannot spoil the result, even when its number is out of range.
  const std::vector<Case> cases = {
      {"id and title", R"({"Id":"dev-1","Title":"Boiler"})", "", "dev-1", "Boiler", {}},
      {"no title", R"({"Id":"dev-1","temp":3})", "", "dev-1", "Mqtt: Generic (dev-1)", {}},
      {"no identifier", R"({"temp":3})", "", "", "", ErrNoIdentifier},
      {"identifier from topic", R"({"temp":3})", "dev-9", "dev-9", "Mqtt: Generic (dev-9)", {}},
      {"same identifier as topic", R"({"identifier":"dev-9"})", "dev-9", "dev-9", "Mqtt: Generic (dev-9)", {}},
      {"mismatch", R"({"identifier":"dev-8"})", "dev-9", "", "", ErrNoMatchIdentifiers},
      {"numeric IMEI", R"({"IMEI":250000})", "", "250000", "Mqtt: Generic (250000)", {}},
      // Rendered as 2.5e+07: a '+' cannot stand in a topic the device publishes to.
      {"long numeric IMEI", R"({"IMEI":25000000})", "", "", "", ErrIllegalIdentifier},
      {"IMEI as text", R"({"imei":"25000000"})", "", "25000000", "Mqtt: Generic (25000000)", {}},
      {"empty identifier", R"({"id":""})", "", "", "", ErrNoIdentifier},
      {"empty identifier, topic", R"({"id":""})", "dev-3", "dev-3", "Mqtt: Generic (dev-3)", {}},
      {"bad non-metadata member", R"({"id":"a","temp":1e400})", "", "a", "Mqtt: Generic (a)", {}},
      {"null message", "null", "", "", "", ErrNoIdentifier},
      {"empty payload, topic", "", "dev-5", "dev-5", "Mqtt: Generic (dev-5)", {}},
      {"proto keeps kinds", proto_reg.SerializeAsString(), "", "p-1", "", {}},
      {"proto numeric id", proto_numeric_id.SerializeAsString(), "", "", "", ErrNoIdentifier},
      {"array", "[1,2]", "", "", "", ErrInvalidFormat},
      // The identifier is one topic level.
      {"separator inside", R"({"id":"a/b"})", "", "", "", ErrIllegalIdentifier},
      {"leading separator", R"({"id":"/a"})", "", "", "", ErrIllegalIdentifier},
      {"trailing separator", R"({"id":"a/"})", "", "", "", ErrIllegalIdentifier},
      {"single-level wildcard", R"({"id":"a+"})", "", "", "", ErrIllegalIdentifier},
      {"multi-level wildcard", R"({"id":"#"})", "", "", "", ErrIllegalIdentifier},
      {"NUL", R"({"id":"nul\u0000x"})", "", "", "", ErrIllegalIdentifier},
      {"numeric path", R"({"id":"1/2"})", "", "", "", ErrIllegalIdentifier},
      {"dots and dashes pass", R"({"id":"a.b-c_d"})", "", "a.b-c_d", "Mqtt: Generic (a.b-c_d)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = UnmarshalRegistration(c.data, c.runtime);
    if (c.err) {
      ASSERT_FALSE(got);
      // Uses Is() and not equality because the returned error can carry more than the catalog one,
      // such as the offending identifier in quotes.
      EXPECT_TRUE(utils::Is(got.error(), c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->identifier, c.id);
    const auto& f = got->thing.fields();
    EXPECT_EQ(f.at("@type").string_value(), "mqtt.generic");
    // The identifier is delivered twice, as a field of the result and inside the configuration,
    // and the two have to agree.
    EXPECT_EQ(Config(got->thing).fields().at("identifier").string_value(), c.id);
    // An empty title in the table skips this check. It is used where the payload's title is a
    // number, which reads as an empty string here.
    if (!c.title.empty()) {
      EXPECT_EQ(f.at("title").string_value(), c.title);
    }
  }
}

TEST(UnmarshalRegistration, BuildsTheWholeDescription) {
  auto got = UnmarshalRegistration(R"({"ID":"x","description":{"b":[1,2],"a":true},"temp":20})", "");
  ASSERT_TRUE(got);
  // A JSON description that is not a string is rendered as text with sorted keys, `temp` is
  // dropped, and the missing title is generated from the identifier. The last piece of the
  // expected text needs the delimiter j because it contains a parenthesis followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(ProtoJson(got->thing),
            R"({"@type":"mqtt.generic","configuration":{"format":"json","identifier":"x"},)"
            R"j("description":"map[a:true b:[1 2]]","title":"Mqtt: Generic (x)"})j");

  Struct s;
  (*s.mutable_fields())["identifier"].set_string_value("p-1");
  (*s.mutable_fields())["title"].set_number_value(5);
  auto proto = UnmarshalRegistration(s.SerializeAsString(), "");
  ASSERT_TRUE(proto);
  // In protobuf the title keeps its kind, so the number 5 stays a number and no title is generated
  // in its place.
  EXPECT_EQ(ProtoJson(proto->thing),
            R"({"@type":"mqtt.generic","configuration":{"format":"proto","identifier":"p-1"},"title":5})");
}

// An out-of-range number is fatal in a metadata field, unlike in an ordinary member. The message
// shows the key as the sender spelled it, "Id", not its canonical name.
TEST(UnmarshalRegistration, UndecodableMetadataNamesTheField) {
  auto got = UnmarshalRegistration(R"({"Id":1e400})", "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "field Id; number overflow parsing '1e400'");
}

// The length 5 keeps the NUL and the x after it in the string. The error prints the NUL as \x00,
// so the message itself holds no raw control byte.
TEST(UnmarshalRegistration, AnIllegalIdentifierIsShownEscaped) {
  Struct s;
  (*s.mutable_fields())["identifier"].set_string_value(std::string("nul\0x", 5));
  auto got = UnmarshalRegistration(s.SerializeAsString(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), R"(identifier must be a single topic level (no /, +, # or NUL): "nul\x00x")");
}

TEST(CreateGenericTitle, Format) { EXPECT_EQ(CreateGenericTitle("sensor-7"), "Mqtt: Generic (sensor-7)"); }

TEST(ValidateConfiguration, PresenceOnly) {
  // Gives every listed key the number 1, a value of the wrong kind for both fields.
  auto config = [](std::vector<std::string> keys) {
    gateway::Config c;
    for (const auto& k : keys) (*c.mutable_value()->mutable_fields())[k].set_number_value(1);
    return c;
  };
  gateway::Config no_value;
  // A null pointer is allowed and answers like a configuration without a value. The identifier is
  // checked before the format, so when both are missing the identifier is the one reported.
  EXPECT_EQ(ValidateConfiguration(nullptr), constants::ErrIdNotFound);
  EXPECT_EQ(ValidateConfiguration(&no_value), constants::ErrIdNotFound);
  auto only_format = config({"format"});
  EXPECT_EQ(ValidateConfiguration(&only_format), constants::ErrIdNotFound);
  auto only_id = config({"identifier"});
  EXPECT_EQ(ValidateConfiguration(&only_id), ErrFormatNotFound);
  auto both = config({"identifier", "format"});
  EXPECT_FALSE(ValidateConfiguration(&both)) << "numbers count: only presence is checked";
}

TEST(MarshalValueToJson, Encoding) {
  // Wraps a single value as {"v": ...}, since the function under test takes a Struct.
  auto one = [](Value v) {
    Struct s;
    (*s.mutable_fields())["v"] = std::move(v);
    return s;
  };
  auto num = [](double d) {
    Value v;
    v.set_number_value(d);
    return v;
  };
  auto str = [](std::string t) {
    Value v;
    v.set_string_value(std::move(t));
    return v;
  };
  struct Case {
    Struct in;
    std::string want;
  };
  // Plain notation is used from 1e-6 up to below 1e21 and an exponent outside that, without a
  // leading zero: 1e-7, not 1e-07. JSON has no NaN or infinity, so these become strings. Keys are
  // sorted at every depth. The angle brackets, the ampersand, U+2028 and U+2029 are escaped, while
  // 0x7f and é pass through; the expected text is spliced there because a raw string does not
  // interpret \x7f.
  const std::vector<Case> cases = {
      {one(num(21.5)), R"({"v":21.5})"},
      {one(num(0)), R"({"v":0})"},
      {one(num(-0.0)), R"({"v":-0})"},
      {one(num(1e-6)), R"({"v":0.000001})"},
      {one(num(1e-7)), R"({"v":1e-7})"},
      {one(num(1.5e-10)), R"({"v":1.5e-10})"},
      {one(num(1e20)), R"({"v":100000000000000000000})"},
      {one(num(1e21)), R"({"v":1e+21})"},
      {one(num(-123.456)), R"({"v":-123.456})"},
      {one(num(std::nan(""))), R"({"v":"NaN"})"},
      {one(num(std::numeric_limits<double>::infinity())), R"({"v":"Infinity"})"},
      {one(num(-std::numeric_limits<double>::infinity())), R"({"v":"-Infinity"})"},
      {one(str("<a&b>")), R"({"v":"\u003ca\u0026b\u003e"})"},
      {one(str("q\"\\\n\t\r\b\f\x01\x7f")), R"({"v":"q\"\\\n\t\r\b\f\u0001)" "\x7f" R"("})"},
      {one(str("\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9")), R"({"v":"\u2028\u2029)" "\xc3\xa9" R"("})"},
      {JsonOf(R"({"b":{"d":1,"c":[true,null,{"z":1,"y":2}]},"a":"x"})"),
       R"({"a":"x","b":{"c":[true,null,{"y":2,"z":1}],"d":1}})"},
      {Struct(), "{}"},
  };
  for (const auto& c : cases) {
    auto got = MarshalValueToJson(c.in);
    ASSERT_TRUE(got) << c.want << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(MarshalValueToJson, TemperatureIsTwentyCharacters) {
  Struct s;
  (*s.mutable_fields())["temperature"].set_number_value(21.5);
  auto got = MarshalValueToJson(s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"temperature":21.5})");
  // One brace, 13 characters for the quoted name, a colon, four for 21.5 and a closing brace make
  // 20.
  EXPECT_EQ(got->size(), 20u);
}

TEST(MarshalValueToJson, Errors) {
  // Indexing the map creates the entry, but its Value has no kind set. That is an error and is not
  // written as null.
  Struct unset;
  (*unset.mutable_fields())["v"];
  // The same unset Value one level down, inside a list, must give the same error, so the check has
  // to apply during the descent and not just to top-level members.
  Struct nested;
  (*nested.mutable_fields())["v"].mutable_list_value()->add_values();
  for (const auto* s : {&unset, &nested}) {
    auto got = MarshalValueToJson(*s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "nil Value");
  }
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but "(" cannot continue it. The call has to
  // fail instead of passing the bad bytes on.
  Struct bad_utf8;
  (*bad_utf8.mutable_fields())["v"].set_string_value("\xc3(");
  EXPECT_FALSE(MarshalValueToJson(bad_utf8));
}

// The texts are compared character for character, so rewording an error means changing it here as
// well.
TEST(DeviceErrors, Messages) {
  EXPECT_EQ(ErrEmptySyncResponse.Message(), "empty sync response");
  EXPECT_EQ(ErrFormatNotFound.Message(), "format not found");
  EXPECT_EQ(ErrNoIdentifier.Message(), "identifier not found");
  EXPECT_EQ(ErrNoMatchIdentifiers.Message(), "identifiers do not match");
  EXPECT_EQ(ErrIllegalProperty.Message(), "illegal property name (prefix _ is not allowed");
}

}  // namespace
}  // namespace device
