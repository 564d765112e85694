// Bad input through the mqtt-agent program, a real broker and the scripted gateway: device
// payloads on the root topic, a data topic and a connection topic, gateway commands that name
// nothing the agent knows, and configuration files broken in each format. One agent process
// serves each table; after every bad input a valid one must still be processed, a rejected one
// is logged exactly once and an accepted one not at all, and no payload is echoed into the log.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "tests/support/process/agent_process.h"
#include "tests/support/broker/mosquitto.h"
#include "tests/support/broker/probe.h"
#include "tests/support/gateway/gateway_fixture.h"
#include "tests/support/gateway/records.h"

namespace {

using namespace std::chrono_literals;
using support::AgentProcess;
using support::CountLines;
using support::StructOf;
using google::protobuf::Struct;
using google::protobuf::Value;

// Upper limit of one wait for the agent, the gateway or the broker; generous, because a wait that
// succeeds ends early.
constexpr auto kWait = 30s;
constexpr uint64_t kDevice = 1;  // the thing id the gateway gives the first device

// Nested(2, "[", "]") gives "[[1]]". The brackets are balanced, so depth is the one thing unusual
// about the result; 100000 levels of "[" make 200001 bytes.
std::string Nested(int depth, const std::string& open, const std::string& close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += "1";
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

std::string Garbage(size_t n) {
  // Bytes that are neither JSON nor a protobuf Struct: 0xff starts no valid field.
  std::string s(n, '\xff');
  // Every seventh byte takes the low eight bits of i * 31, so the content varies: index 7 gets
  // 217, index 14 gets 434 - 256 = 178.
  for (size_t i = 0; i < n; i += 7) s[i] = static_cast<char>(i * 31);
  // The loop wrote a zero at index 0, so the leading 0xff has to be put back after it. This also
  // means n must be at least 1.
  s[0] = '\xff';
  return s;
}

std::string Truncated(const std::string& json) {
  // Cut inside the last entry, whatever order the entries were written in.
  std::string bytes = StructOf(json).SerializeAsString();
  // An entry states its length before its content, so without its last three bytes it promises
  // more than follows and cannot be parsed. The encoding must have at least three bytes, or the
  // subtraction wraps round and nothing is cut.
  return bytes.substr(0, bytes.size() - 3);
}

// Counts the reports of the first device alone; states of things registered later by the table or
// the proofs do not disturb the comparisons.
int States(const gatewaysim::Records& r, const std::string& state) {
  return static_cast<int>(support::CountStates(r, kDevice, state));
}

// The values of one value update as a Struct.
Struct ValuesOf(const gatewaysim::ValueUpdateRecord& u) {
  Struct s;
  // Names and values sit in two parallel lists: delta i carries the name and values[i] the value
  // that belongs to it. Should a name occur twice, the later value stays.
  for (int i = 0; i < u.update.deltas_size(); ++i) {
    (*s.mutable_fields())[u.update.deltas(i).id().name()] = u.values[i].value();
  }
  return s;
}

// Looks through everything recorded since the gateway started, not just the newest request. A
// caller therefore needs an identifier that no earlier message has registered.
bool HasCreateThing(const gatewaysim::Records& r, const std::string& identifier) {
  for (const auto& q : r.sync_requests) {
    if (q.request.type() != gateway::CommandRequest::CREATE_THING) continue;
    const auto& f = q.payload.fields();
    auto c = f.find("configuration");
    if (c == f.end()) continue;
    // If "configuration" is not a struct, struct_value() yields an empty default message, so the
    // lookup misses instead of failing.
    auto id = c->second.struct_value().fields().find("identifier");
    if (id != c->second.struct_value().fields().end() && id->second.string_value() == identifier) return true;
  }
  return false;
}

// Both tests share one broker, gateway, probe and agent, and their records and logs keep growing.
// Checks therefore compare with counts taken just before a message is sent, not with absolute
// numbers, and the Prove functions send a valid message to show that the agent still works.
class AgentOnBadInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = support::Mosquitto::Start();
    ASSERT_TRUE(b) << b.error().Message();
    broker_ = std::move(*b);
    gw_ = std::make_unique<gatewaysim::ScriptedGateway>();
    // Set before Start(), so that the first stream the agent opens already receives it.
    gw_->SetGreeting(support::ReadyGreeting());
    ASSERT_FALSE(gw_->Start());
    auto p = support::Probe::Connect(broker_->Port());
    ASSERT_TRUE(p) << p.error().Message();
    probe_ = std::move(*p);
    // Subscribed before the agent starts, so no write can be missed. The "+" stands for one topic
    // level and takes in the writes to every device.
    ASSERT_FALSE(probe_->Subscribe("/device/+/write"));
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{
        "--id", "agent-bad-input", "--token", "token-bad-input", "--gateway", gw_->Address(), "--broker",
        "tcp://" + broker_->Address(), "--debug"});
    ASSERT_TRUE(agent_->Started());
    // Its opening acknowledgement, then INITIALIZE and READY.
    ASSERT_TRUE(gw_->WaitAcks(3, kWait)) << agent_->Output();

    // dev-1 registers and creates its property "temperature" (float64).
    ASSERT_FALSE(probe_->Publish("/device", R"({"ID":"dev-1"})", 1));
    // Registration is finished once the thing has been reported "offline". No other device has
    // been announced before, which is why dev-1 has the id in kDevice.
    ASSERT_TRUE(gw_->WaitFor([](const auto& r) { return States(r, "offline") >= 1; }, kWait)) << agent_->Output();
    // Sends a number, which settles the type of "temperature"; the later row that sends the text
    // "hot" is rejected because of it.
    ASSERT_TRUE(ProveData()) << agent_->Output();
  }
  static void TearDownTestSuite() {
    // Setup may have stopped half way, so each member that is called here is tested for null
    // first.
    if (agent_) {
      // The agent is asked to end while broker and gateway still run, and must leave by itself
      // with code 0 rather than die of the signal.
      agent_->Signal(SIGTERM);
      auto code = agent_->WaitExit(10s);
      EXPECT_TRUE(code && code->exited && code->code == 0) << agent_->Output();
    }
    agent_.reset();
    probe_.reset();
    if (gw_) gw_->Stop();
    gw_.reset();
    broker_.reset();
  }
  // Skips a test when setup ended before the agent was created, as the test bodies use the shared
  // members without testing them.
  void SetUp() override {
    if (!agent_) GTEST_SKIP() << "no agent";
  }

  // A value update of dev-1 that only the agent's processing of a fresh message can explain.
  // Resent while dev-1 may still be busy with the message before (then it drops data).
  static testing::AssertionResult ProveData() {
    // The counter makes each value new: the first proof sends 1001, the next 1002 or higher. An
    // update left over from an earlier message cannot match.
    double value = 1000 + ++proofs_;
    // to_string writes 1001 as "1001.000000", which reads back as exactly the same double, so the
    // comparison below may use ==.
    const std::string payload = R"({"temperature":)" + std::to_string(value) + "}";
    // Publishes, waits up to three seconds for the value and publishes the same value again until
    // kWait is over. A repeat does no harm, since any one update with the value is proof enough.
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      if (auto e = probe_->Publish("/device/dev-1", payload, 1)) return testing::AssertionFailure() << e.Message();
      bool seen = gw_->WaitFor(
          [&](const auto& r) {
            for (const auto& u : r.value_updates) {
              for (int i = 0; i < u.update.deltas_size(); ++i) {
                if (u.update.deltas(i).id().name() == "temperature" && u.values[i].value().number_value() == value) {
                  return true;
                }
              }
            }
            return false;
          },
          3s);
      if (seen) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no value update with temperature " << value;
  }
  static testing::AssertionResult ProveRegistration() {
    // Takes its number from the same counter as ProveData, so an identifier such as "alive-7"
    // occurs once in a run and its CREATE_THING can come from this message alone.
    const std::string id = "alive-" + std::to_string(++proofs_);
    if (auto e = probe_->Publish("/device", R"({"ID":")" + id + "\"}", 1)) {
      return testing::AssertionFailure() << e.Message();
    }
    if (gw_->WaitFor([&](const auto& r) { return HasCreateThing(r, id); }, kWait)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no CREATE_THING for " << id;
  }
  static testing::AssertionResult ProveConnection() {
    // Counted before the signal goes out; "online" reports from earlier rows are already in the
    // record and would otherwise pass for the answer.
    int before = States(gw_->Snapshot(), "online");
    if (auto e = probe_->Publish("/device/dev-1/connection", std::string("\x01", 1), 1)) {
      return testing::AssertionFailure() << e.Message();
    }
    if (gw_->WaitFor([&](const auto& r) { return States(r, "online") > before; }, kWait)) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no \"online\" after a connect signal";
  }

  // Waits for a message on `topic` among those the probe received after the first `seen`.
  static bool WaitPublished(size_t seen, const std::string& topic) {
    for (auto until = std::chrono::steady_clock::now() + kWait; std::chrono::steady_clock::now() < until;) {
      auto all = probe_->Messages();
      // Starts at the index `seen`, so older messages on the same topic are passed over; the
      // caller must take that number before it triggers the publish.
      for (size_t i = seen; i < all.size(); ++i)
        if (all[i].topic == topic) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static inline std::unique_ptr<support::Mosquitto> broker_;
  static inline std::unique_ptr<gatewaysim::ScriptedGateway> gw_;
  static inline std::unique_ptr<support::Probe> probe_;
  static inline std::unique_ptr<AgentProcess> agent_;
  // Shared by ProveData and ProveRegistration and not set back between tests, which keeps their
  // values and names unique for the whole suite.
  static inline int proofs_ = 0;
};

// Where a payload is sent. The data topic of a device the agent does not know goes with the root
// topic: its rejections are logged as registration errors, and the proof after it is a new
// registration.
enum class Topic { kRoot, kData, kUnknownDevice, kConnection };

enum class Outcome {
  kRejected,  // logged once at error level; on a data topic also the thing state "error"
  kAccepted,  // processed: see `expect`
  kIgnored,   // connection topic: neither signal, nothing sent
};

// One row of the payload table. The rows are filled in by position, so a member added here must
// keep this order.
struct PayloadCase {
  std::string name;
  Topic topic;
  std::string payload;
  Outcome outcome;
  // kAccepted on the root topic: the identifier registered. On a data topic: the JSON of the
  // value update that follows ("" when none: the format switch alone is expected). On a
  // connection topic: the thing state sent.
  std::string expect;
};

std::vector<PayloadCase> PayloadCases() {
  // 1 << 20 is 1,048,576 characters.
  const std::string mb(1 << 20, 'm');
  // Valid, but beyond the payload limit: its values would not fit in one gateway message.
  const std::string big(3 << 20, 'b');
  const std::string long_name(64 * 1024, 'n');
  // Small as JSON, large once encoded: a zero takes two bytes here with its comma, but eleven as a
  // list element in protobuf. About 524,000 of them turn 1 MB into some 5.8 MB.
  std::string zeros = R"({"zeros":[0)";
  while (zeros.size() < (1 << 20)) zeros += ",0";
  zeros += "]}";
  // The length is given because a plain C string would end at the NUL and leave just the eight
  // characters before it. The twelve bytes are the whole object, closing brace included.
  const std::string nul_json("{\"ID\":\"a\0b\"}", 12);
  const std::string deep = Nested(100000, "[", "]");
  const std::string proto = R"({"ID":"proto-1","title":"a title long enough to cut"})";
  std::string many = "{";
  // Gives "p0":1,"p1":1 and so on up to "p1000":1, with a comma before each member but the first.
  for (int i = 0; i < 1001; ++i) many += (i ? ",\"p" : "\"p") + std::to_string(i) + "\":1";
  many += "}";
  using enum Topic;
  using enum Outcome;
  // The rows run in this order against one agent, and the data and connection rows share dev-1, so
  // what an accepted row leaves behind is there for the rows after it. An accepted root row needs
  // an identifier used nowhere else in the table: HasCreateThing searches the whole record and
  // would be satisfied by an earlier row.
  return {
      // Root topic: registrations.
      {"root: empty", kRoot, "", kRejected, ""},
      {"root: 1 MB description", kRoot, R"({"ID":"big-1","description":")" + mb + "\"}", kAccepted, "big-1"},
      {"root: 10 MB of bytes", kRoot, Garbage(10 << 20), kRejected, ""},
      {"root: valid 3 MB description", kRoot, R"({"ID":"big-2","description":")" + big + "\"}", kRejected, ""},
      {"root: invalid UTF-8", kRoot, "{\"ID\":\"bad\xff\xfe\"}", kRejected, ""},
      {"root: NUL in a string", kRoot, nul_json, kRejected, ""},
      {"root: truncated protobuf", kRoot, Truncated(proto), kRejected, ""},
      {"root: JSON nested 100000 deep", kRoot, R"({"ID":"deep","a":)" + deep + "}", kRejected, ""},
      {"root: top-level array", kRoot, R"([{"ID":"arr"}])", kRejected, ""},
      {"root: top-level string", kRoot, R"("dev")", kRejected, ""},
      {"root: top-level number", kRoot, "42", kRejected, ""},
      {"root: identifier beyond double range", kRoot, R"({"ID":1e400})", kRejected, ""},
      {"root: other member beyond range", kRoot, R"({"ID":"num-1","x":1e400})", kAccepted, "num-1"},
      {"root: duplicate identifier, last wins", kRoot, R"({"ID":"dup-a","ID":"dup-b"})", kAccepted, "dup-b"},
      {"root: 64 KB member name", kRoot, R"({"ID":"long-1",")" + long_name + R"(":1})", kAccepted, "long-1"},
      {"root: 64 KB member name, no identifier", kRoot, R"({")" + long_name + R"(":1})", kRejected, ""},
      // An identifier is one level of the device's topics.
      {"root: identifier with a topic separator", kRoot, R"({"ID":"a/b"})", kRejected, ""},
      {"root: identifier with a wildcard", kRoot, R"({"ID":"dev+"})", kRejected, ""},
      {"root: identifier with an escaped NUL", kRoot, R"({"ID":"nul\u0000x"})", kRejected, ""},

      // Data topic of the cached device dev-1 (JSON, property temperature as float64).
      {"data: empty (an empty proto message)", kData, "", kAccepted, ""},
      {"data: 1 MB value", kData, R"({"big":")" + mb + "\"}", kAccepted, R"({"big":")" + mb + "\"}"},
      {"data: 10 MB of bytes", kData, Garbage(10 << 20), kRejected, ""},
      {"data: valid 3 MB value", kData, R"({"big":")" + big + "\"}", kRejected, ""},
      {"data: invalid UTF-8", kData, "{\"temperature\":1,\"s\":\"\xc0\xaf\"}", kRejected, ""},
      {"data: NUL in a string", kData, std::string("{\"s\":\"x\0y\"}", 11), kRejected, ""},
      {"data: a single NUL byte", kData, std::string(1, '\0'), kRejected, ""},
      {"data: truncated protobuf", kData, Truncated(R"({"temperature":5,"s":"some text to cut"})"), kRejected, ""},
      {"data: JSON nested 100000 deep", kData, R"({"a":)" + deep + "}", kRejected, ""},
      {"data: top-level array", kData, "[1,2]", kRejected, ""},
      {"data: top-level string", kData, R"("ab")", kRejected, ""},
      {"data: top-level true", kData, "true", kRejected, ""},
      {"data: number beyond double range is left out", kData, R"({"temperature":1e400,"level":7})", kAccepted,
       R"({"level":7})"},
      {"data: integer beyond 64 bits", kData, R"({"temperature":123456789012345678901234567890})", kAccepted,
       R"({"temperature":1.2345678901234568e+29})"},
      {"data: duplicate member, last wins", kData, R"({"temperature":1,"temperature":2})", kAccepted,
       R"({"temperature":2})"},
      {"data: 64 KB property name", kData, R"({")" + long_name + R"(":1})", kAccepted,
       R"({")" + long_name + R"(":1})"},
      {"data: type differs from the registered one", kData, R"({"temperature":"hot"})", kRejected, ""},
      {"data: 1,001 new properties", kData, many, kRejected, ""},
      {"data: 1 MB array of zeros, over the gateway's message size once encoded", kData, zeros, kRejected, ""},
      {"data of an unknown device: top-level array", kUnknownDevice, "[1,2]", kRejected, ""},
      {"data of an unknown device: 10 MB of bytes", kUnknownDevice, Garbage(10 << 20), kRejected, ""},
      {"data of an unknown device: valid 3 MB", kUnknownDevice, R"({"ID":"big-3","d":")" + big + "\"}", kRejected, ""},

      // Connection topic of dev-1: only 0x01, 0x00 and the empty payload are signals.
      {"connection: empty is a disconnect", kConnection, "", kAccepted, "offline"},
      {"connection: a single NUL byte is a disconnect", kConnection, std::string(1, '\0'), kAccepted, "offline"},
      {"connection: 1 MB", kConnection, mb, kIgnored, ""},
      {"connection: 10 MB", kConnection, Garbage(10 << 20), kIgnored, ""},
      {"connection: invalid UTF-8", kConnection, "\xff", kIgnored, ""},
      {"connection: two NUL bytes", kConnection, std::string(2, '\0'), kIgnored, ""},
      {"connection: 0x01 then NUL", kConnection, std::string("\x01\x00", 2), kIgnored, ""},
      {"connection: truncated protobuf", kConnection, Truncated(proto), kIgnored, ""},
      {"connection: JSON nested 100000 deep", kConnection, deep, kIgnored, ""},
      {"connection: text \"1\"", kConnection, "1", kIgnored, ""},
      {"connection: text \"true\"", kConnection, "true", kIgnored, ""},
  };
}

std::string TopicOf(Topic t) {
  switch (t) {
    case Topic::kRoot: return "/device";
    case Topic::kData: return "/device/dev-1";
    // No row registers ghost-1, as all the payloads sent to this topic are rejected; so it stays
    // unknown from row to row.
    case Topic::kUnknownDevice: return "/device/ghost-1";
    case Topic::kConnection: return "/device/dev-1/connection";
  }
  // Reached for no enumerator; it gives the function a value on every path.
  return "";
}

// The message each rejected payload is logged with.
std::string RejectionLine(Topic t) {
  // The tabs enclose the level and the message, so the text matches these two fields as a whole
  // and not a part of some longer message. Connection rows get the registration text as well; none
  // of them is rejected, so for them its count must simply stay the same.
  return t == Topic::kData ? "\terror\tError receiving data\t" : "\terror\tError during registration\t";
}

TEST_F(AgentOnBadInput, DevicePayloads) {
  // Lines of a connection message that is neither signal: an empty debug message.
  const std::string kEmptyDebug = "\tdebug\t\t{";
  for (const auto& c : PayloadCases()) {
    SCOPED_TRACE(c.name);
    // All the counts are taken before the publish. Taken later, they could already include the
    // reaction to the payload, and the waits for one more would then run to their limit.
    const std::string before_out = agent_->Output();
    const auto before = gw_->Snapshot();
    const int errors = CountLines(before_out, "\terror\t");
    const int rejections = CountLines(before_out, RejectionLine(c.topic));
    const int empty_debug = CountLines(before_out, kEmptyDebug);
    const int error_states = States(before, "error");
    const size_t updates = before.value_updates.size();
    const size_t syncs = before.sync_requests.size();

    ASSERT_FALSE(probe_->Publish(TopicOf(c.topic), c.payload, 1));

    switch (c.outcome) {
      case Outcome::kRejected:
        // Waits for the first new line only. That no second one follows is checked at the end of
        // the row.
        EXPECT_TRUE(agent_->WaitLines(RejectionLine(c.topic), rejections + 1, kWait));
        if (c.topic == Topic::kData) {
          EXPECT_TRUE(gw_->WaitFor([&](const auto& r) { return States(r, "error") > error_states; }, kWait));
        }
        break;
      case Outcome::kAccepted:
        if (c.topic == Topic::kRoot) {
          // For the row with two ID members this looks for "dup-b", the later of the two.
          EXPECT_TRUE(gw_->WaitFor([&](const auto& r) { return HasCreateThing(r, c.expect); }, kWait));
        } else if (c.topic == Topic::kConnection) {
          int n = States(before, c.expect);
          EXPECT_TRUE(gw_->WaitFor([&](const auto& r) { return States(r, c.expect) > n; }, kWait));
        } else if (c.expect.empty()) {
          // The empty payload is an empty proto message: the device's format becomes "proto".
          EXPECT_TRUE(gw_->WaitFor(
              [&](const auto& r) {
                // The size test comes first: it makes sure that back() exists and was added after
                // this payload, not by an earlier row.
                return r.sync_requests.size() > syncs &&
                       r.sync_requests.back().request.type() == gateway::CommandRequest::UPDATE_THING;
              },
              kWait));
        } else {
          const Struct want = StructOf(c.expect);
          EXPECT_TRUE(gw_->WaitFor(
              [&](const auto& r) {
                // Begins at the first update recorded after the publish, so equal values from
                // earlier rows do not count.
                for (size_t i = updates; i < r.value_updates.size(); ++i) {
                  // The whole update must be equal, not just contain the values. In the row with
                  // 1e400 the wanted struct is {"level":7}, so an update that also carried
                  // "temperature" would not match.
                  if (google::protobuf::util::MessageDifferencer::Equals(ValuesOf(r.value_updates[i]), want)) {
                    return true;
                  }
                }
                return false;
              },
              kWait));
        }
        break;
      case Outcome::kIgnored:
        // An ignored message leads to no report at the gateway, so this debug line is the one sign
        // to wait for that the agent has dealt with it.
        EXPECT_TRUE(agent_->WaitLines(kEmptyDebug, empty_debug + 1, kWait));
        break;
    }

    // The next valid message is processed.
    switch (c.topic) {
      // The proof takes the same path as the bad payload; for an unknown device that is the
      // registration, not the data path of dev-1.
      case Topic::kRoot:
      case Topic::kUnknownDevice: EXPECT_TRUE(ProveRegistration()); break;
      case Topic::kData: EXPECT_TRUE(ProveData()); break;
      case Topic::kConnection: EXPECT_TRUE(ProveConnection()); break;
    }

    // Read after the proof, so that a late second line for the bad payload, or an error caused by
    // the valid message, is counted too.
    const std::string out = agent_->Output();
    const int expected = c.outcome == Outcome::kRejected ? 1 : 0;
    EXPECT_EQ(CountLines(out, RejectionLine(c.topic)) - rejections, expected) << out.substr(before_out.size(), 4096);
    // The line above counts the expected text, this one every line at error level. An additional
    // error with another text makes the two differ and fails the row.
    EXPECT_EQ(CountLines(out, "\terror\t") - errors, expected) << out.substr(before_out.size(), 4096);
    if (c.topic != Topic::kData) {
      EXPECT_EQ(States(gw_->Snapshot(), "error"), error_states) << "no thing state \"error\" off the data topic";
    }
    // The payload is never echoed into the log.
    EXPECT_LT(out.size() - before_out.size(), 256u * 1024) << out.substr(before_out.size(), 4096);
  }
}

// Commands naming no known thing answer FAILURE with the handler's text; the stream goes on.
TEST_F(AgentOnBadInput, GatewayCommands) {
  auto write = [](uint64_t thing, const std::string& property, const Value& v) {
    return gatewaysim::WriteCommand(thing, property, v);
  };
  Value number;
  number.set_number_value(1);
  Value huge;
  // 262,144 characters. "temperature" is a number at the gateway, yet the row with this text
  // expects SUCCESS and a publish to the device.
  huge.set_string_value(std::string(256 << 10, 'w'));
  Value wide;
  for (int i = 0; i < 5000; ++i) wide.mutable_list_value()->add_values()->set_number_value(i);

  // No id is set in this and the next two commands. An unset number reads as 0, which is why the
  // expected texts speak of the device with id 0.
  gateway::AgentCommand write_without_id;
  *write_without_id.mutable_write()->mutable_value() = number;
  gateway::AgentCommand config_without_id;
  (*config_without_id.mutable_config()->mutable_value()->mutable_fields())["identifier"].set_string_value("x");
  gateway::AgentCommand property_without_id;
  // The call alone selects the property command and leaves its fields empty; without it the
  // message would be the same as `nothing`.
  property_without_id.mutable_property();
  gateway::AgentCommand nothing;  // no command at all
  gateway::AgentCommand writes_unknown;
  // Takes the inner write out of three complete commands and puts them into one batch, which is
  // answered with a single acknowledgement.
  for (int i = 0; i < 3; ++i) *writes_unknown.mutable_writes()->add_writes() = write(4242, "p", number).write();

  struct Case {
    const char* name;
    gateway::AgentCommand command;
    api::ResponseStatus status;
    std::string msg;  // expected text of the acknowledgement; ignored when empty
    std::string published;  // a publish to this topic is expected, when not empty
  };
  // The action without an action id names the unknown thing 4242 just like the action before it,
  // but expects SUCCESS: an empty action id is answered without the failure for a missing device.
  // Rows with an empty `msg` check the status and the length of the text, not its wording.
  const Case cases[] = {
      {"write without id", write_without_id, api::FAILURE,
       "error handling write: device with id 0 does not exist in this agent", ""},
      {"write to an unknown thing", write(4242, "temperature", number), api::FAILURE,
       "error handling write: device with id 4242 does not exist in this agent", ""},
      {"writes to an unknown thing", writes_unknown, api::FAILURE, "", ""},
      {"write of an unknown property", write(kDevice, "nope", number), api::FAILURE, "", ""},
      {"configuration without id", config_without_id, api::FAILURE,
       "error handling config: device with id 0 does not exist in this agent", ""},
      {"property without id", property_without_id, api::FAILURE,
       "error handling property: device with id 0 does not exist in this agent", ""},
      {"action for an unknown thing", gatewaysim::ActionCommand(4242, "manual_configuration", "a-1", number),
       api::FAILURE, "error handling action: device with id 4242 does not exist in this agent", ""},
      {"action without action id", gatewaysim::ActionCommand(4242, "manual_configuration", "", number), api::SUCCESS,
       "", ""},
      {"deletion of an unknown thing", gatewaysim::DeleteCommand(4242), api::FAILURE,
       "error handling delete: device with id 4242 does not exist in this agent", ""},
      {"no command", nothing, api::FAILURE, "", ""},
      {"write of a 256 KB value", write(kDevice, "temperature", huge), api::SUCCESS, "", "/device/dev-1/write"},
      {"write of a list of 5000 numbers", write(kDevice, "temperature", wide), api::SUCCESS, "",
       "/device/dev-1/write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Commands go out one at a time, so the number of acknowledgements so far is the index of the
    // next: after three, the answer to this command is acks[3].
    const size_t acks = gw_->Snapshot().acks.size();
    // The count is settled at this point, because the round before ended by waiting for its own
    // write to arrive. The check for an unchanged count relies on that.
    const size_t published = probe_->Messages().size();
    ASSERT_TRUE(gw_->Push(c.command));
    ASSERT_TRUE(gw_->WaitAcks(acks + 1, kWait)) << agent_->Output();
    const auto ack = gw_->Snapshot().acks[acks].ack;
    EXPECT_EQ(ack.status(), c.status) << ack.msg();
    if (!c.msg.empty()) {
      EXPECT_EQ(ack.msg(), c.msg);
    }
    // Keeps a large value, such as the text of 256 KB, from being repeated in the answer.
    EXPECT_LT(ack.msg().size(), 4096u);
    if (!c.published.empty()) {
      EXPECT_TRUE(WaitPublished(published, c.published));
    } else {
      EXPECT_EQ(probe_->Messages().size(), published) << "nothing reaches a device";
    }

    // A valid write still goes through on the same stream.
    const size_t after = gw_->Snapshot().acks.size();
    // Counted again, since the command under test may itself have published to the same topic and
    // must not pass for the valid write.
    const size_t seen = probe_->Messages().size();
    ASSERT_TRUE(gw_->Push(write(kDevice, "temperature", number)));
    ASSERT_TRUE(gw_->WaitAcks(after + 1, kWait));
    EXPECT_EQ(gw_->Snapshot().acks[after].ack.status(), api::SUCCESS) << gw_->Snapshot().acks[after].ack.msg();
    EXPECT_TRUE(WaitPublished(seen, "/device/dev-1/write"));
  }
  // Counts from the start of the shared gateway, so it also covers the payload test when that has
  // run before in the same process.
  EXPECT_EQ(gw_->Snapshot().stream_openings, 1) << "the command stream never restarted";
}

// A configuration file that cannot be read ends the program with status 1 and one line on
// standard error, whatever the format and however it is broken.
TEST(ConfigurationFiles, BrokenInEachFormat) {
  // Opening brackets without any closing ones: a parser that goes one call deeper per bracket
  // meets the depth long before it finds the missing end.
  const std::string deep_brackets(200000, '[');
  struct Case {
    const char* name;
    // The extension is all that tells the program the format, as the command line below names
    // none.
    const char* ext;
    std::string content;
  };
  // Contents with a NUL are built with their length, 11 and 9 bytes, because a plain C string
  // would stop at it. The last row is well-formed JSON of a little over 2 MB, so its size is the
  // one reason to refuse it.
  const Case cases[] = {
      {"json: unterminated string", "json", R"({"id": "a)"},
      {"json: top-level array", "json", R"([{"id":"a"}])"},
      {"json: trailing comma", "json", R"({"id":"a",})"},
      {"json: nested 200000 deep", "json", R"({"a":)" + deep_brackets},
      {"json: NUL byte", "json", std::string("{\"id\":\"a\0\"}", 11)},
      {"json: invalid UTF-8", "json", "{\"id\":\"\xff\"}"},
      {"json: empty", "json", ""},
      {"toml: missing value", "toml", "id =\n"},
      {"toml: duplicate key", "toml", "id = \"a\"\nid = \"b\"\n"},
      {"toml: nested 200000 deep", "toml", "a = " + deep_brackets},
      {"toml: invalid UTF-8", "toml", "id = \"\xff\"\n"},
      {"yaml: bad indentation", "yaml", "id: a\n  token: b\n c: d\n"},
      {"yaml: top-level list", "yml", "- id\n- token\n"},
      {"yaml: nested 200000 deep", "yaml", "a: " + deep_brackets},
      {"yaml: undefined alias", "yaml", "id: *nothing\n"},
      {"ini: unclosed section", "ini", "[section\nid = a\n"},
      {"ini: NUL byte", "ini", std::string("id = a\0b\n", 9)},
      {"ini: line of 100000 characters", "ini", "id = " + std::string(100000, 'x') + "\n"},
      {"properties: bad unicode escape", "properties", "id = \\u12zz\n"},
      {"hcl: unclosed block", "hcl", "block {\n id = \"a\"\n"},
      {"hcl: unterminated string", "hcl", "id = \"a\n"},
      {"hcl: nested 200000 deep", "hcl", "a = " + deep_brackets},
      {"dotenv: unterminated quote", "env", "ID=\"a\n"},
      {"dotenv: line without =", "dotenv", "ID\n"},
      {"file beyond 1 MB", "json", "{\"id\":\"" + std::string(2 << 20, 'x') + "\"}"},
  };
  // All at once, each in a directory of its own: each program ends on its own within moments.
  const auto base = std::filesystem::temp_directory_path() / ("mqtt-agent-conf-" + std::to_string(getpid()));
  std::vector<std::unique_ptr<AgentProcess>> agents;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto dir = base / std::to_string(i);
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "agent.").string() + cases[i].ext;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the program below opens it. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << cases[i].content;
    // Id, token and gateway are given as options, so the file is left as the reason for the
    // program to end.
    agents.push_back(std::make_unique<AgentProcess>(
        std::vector<std::string>{"--config-file", path, "--id", "a", "--token", "t", "--gateway", "127.0.0.1:1"}));
  }
  // A second loop, so that all the programs are already running while the first is awaited;
  // agents[i] belongs to cases[i].
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    AgentProcess& agent = *agents[i];
    auto end = agent.WaitExit(60s);
    ASSERT_TRUE(end.has_value()) << "still running: the file was accepted\n" << agent.Output();
    // Tells an orderly end from a crash: a parser that used up its stack on the deeply nested
    // files would be ended by a signal and have no exit code to compare.
    ASSERT_TRUE(end->exited) << "ended by signal " << end->signal << "\n" << agent.Errors();
    EXPECT_EQ(end->code, 1);
    const std::string err = agent.Errors();
    // With no text to select by, this counts all the lines on standard error, so a second message
    // of whatever kind fails the case.
    EXPECT_EQ(CountLines(err, ""), 1) << err;
    EXPECT_NE(err.find(" error loading config file: "), std::string::npos) << err;
    // The message must not quote the file: the line of 100000 characters or the 2 MB string would
    // go far beyond this limit.
    EXPECT_LT(err.size(), 1024u) << err.substr(0, 1024);
  }
  // Removed after the loop, when every program has ended and none can still be reading its file.
  std::filesystem::remove_all(base);
}

}  // namespace
