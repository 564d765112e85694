/*
 * Turns the records of a simulated gateway into small reports for tests, and builds, prints and
 * compares protobuf JSON values. The extraction functions walk a list in its stored order and
 * return copies, leaving the records as they were. A trigger named "state" belongs to States and
 * one with another name to Events, so together they split a thing's triggers. Same parses the
 * expected JSON into the protobuf type of the actual value, so messages are compared, not text.
 */
#include "tests/support/gateway/records.h"

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

namespace support {
namespace {

// The pointer refers into the struct's own map, so it is good only while `s` lives and is not
// changed. Using find rather than indexing keeps a missing key apart from an empty value.
const google::protobuf::Value* FieldOf(const google::protobuf::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? nullptr : &it->second;
}

std::vector<gatewaysim::CommandRequestRecord> OfType(const std::vector<gatewaysim::CommandRequestRecord>& requests,
                                                     gateway::CommandRequest::CommandType type) {
  std::vector<gatewaysim::CommandRequestRecord> out;
  for (const auto& s : requests)
    if (s.request.type() == type) out.push_back(s);
  return out;
}

}  // namespace

std::vector<StateReport> States(const gatewaysim::Records& r, uint64_t thing) {
  std::vector<StateReport> out;
  for (const auto& t : r.triggers) {
    if (t.trigger.id().thingid() != thing || t.trigger.id().name() != "state" || !t.decoded) continue;
    StateReport s;
    s.thing = thing;
    // For a value that is not a struct, protobuf returns an empty one. The report is then still
    // added, with its status and reason left at their defaults. A field that is not a string
    // likewise reads as "".
    const auto& st = t.value.value().struct_value();
    if (const auto* v = FieldOf(st, "status")) s.status = v->string_value();
    if (const auto* v = FieldOf(st, "reason")) s.reason = v->string_value();
    s.timestamp = t.value.timestamp();
    out.push_back(std::move(s));
  }
  return out;
}

size_t CountStates(const gatewaysim::Records& r, uint64_t thing, const std::string& status) {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& s : States(r, thing)) n += s.status == status;
  return n;
}

// An empty result covers several cases: another kind of trigger, a value that was not decoded, or
// a status that is missing or not a string.
std::string StateOf(const gatewaysim::TriggerRecord& t) {
  if (t.trigger.id().name() != "state" || !t.decoded) return "";
  const auto* v = FieldOf(t.value.value().struct_value(), "status");
  return v ? v->string_value() : "";
}

size_t CountAllStates(const gatewaysim::Records& r, const std::string& status) {
  size_t n = 0;
  // Counts over all things together, where CountStates looks at one.
  for (const auto& t : r.triggers) n += StateOf(t) == status;
  return n;
}

std::vector<std::vector<DeltaReport>> Updates(const gatewaysim::Records& r, uint64_t thing) {
  std::vector<std::vector<DeltaReport>> out;
  for (const auto& u : r.value_updates) {
    std::vector<DeltaReport> deltas;
    bool mine = false;
    for (int i = 0; i < u.update.deltas_size(); ++i) {
      const auto& d = u.update.deltas(i);
      DeltaReport dr;
      dr.thing = d.id().thingid();
      dr.property = d.id().name();
      dr.type = d.type();
      // `values` and `decoded` run parallel to the deltas by index. A delta without a decoded
      // value is still reported, with its value and timestamp left at their defaults.
      if (static_cast<size_t>(i) < u.values.size() && u.decoded[i]) {
        dr.value = u.values[i].value();
        dr.timestamp = u.values[i].timestamp();
      }
      mine = mine || dr.thing == thing;
      deltas.push_back(std::move(dr));
    }
    // An update is kept whole or not at all. One with deltas for things 7 and 9 is returned for
    // either thing, with both deltas in it, so tests can see what was sent together.
    if (mine) out.push_back(std::move(deltas));
  }
  return out;
}

std::vector<EventReport> Events(const gatewaysim::Records& r, uint64_t thing) {
  std::vector<EventReport> out;
  for (const auto& t : r.triggers) {
    // Unlike States, this does not look at `decoded`; an event is listed with whatever value its
    // record holds.
    if (t.trigger.id().thingid() != thing || t.trigger.id().name() == "state") continue;
    out.push_back({t.trigger.id().name(), t.value.value()});
  }
  return out;
}

std::vector<gatewaysim::CommandRequestRecord> SyncRequests(const gatewaysim::Records& r,
                                                           gateway::CommandRequest::CommandType type) {
  return OfType(r.sync_requests, type);
}

std::vector<gatewaysim::CommandRequestRecord> AsyncRequests(const gatewaysim::Records& r,
                                                            gateway::CommandRequest::CommandType type) {
  return OfType(r.async_requests, type);
}

// ---------- values

google::protobuf::Struct StructOf(std::string_view json) {
  google::protobuf::Struct s;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(json), &s);
  // ADD_FAILURE marks the test as failed but lets it run on, so the caller still gets a struct
  // back.
  if (!st.ok()) ADD_FAILURE() << "bad JSON in test: " << json;
  return s;
}

google::protobuf::Value ValueOf(std::string_view json) {
  // A Value takes any kind of JSON, such as a bare number, a string, an array or null, where
  // StructOf needs an object.
  google::protobuf::Value v;
  auto st = google::protobuf::util::JsonStringToMessage(std::string(json), &v);
  if (!st.ok()) ADD_FAILURE() << "bad JSON in test: " << json;
  return v;
}

google::protobuf::Value Num(double d) {
  google::protobuf::Value v;
  v.set_number_value(d);
  return v;
}

std::string JsonOf(const google::protobuf::Struct& s) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(s, &out);
  return out;
}

std::string JsonOf(const google::protobuf::Value& v) {
  std::string out;
  (void)google::protobuf::util::MessageToJsonString(v, &out);
  return out;
}

::testing::AssertionResult Same(const google::protobuf::Struct& got, std::string_view want_json) {
  // Equals ignores the order of map keys but compares numbers exactly, without a tolerance.
  // Malformed `want_json` also fails the test through StructOf.
  if (google::protobuf::util::MessageDifferencer::Equals(got, StructOf(want_json))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << JsonOf(got) << ", want " << want_json;
}

::testing::AssertionResult Same(const google::protobuf::Value& got, std::string_view want_json) {
  // Numbers are held as doubles, so Num(1) matches both "1" and "1.0", while the string "\"1\"" is
  // a different kind and does not match.
  if (google::protobuf::util::MessageDifferencer::Equals(got, ValueOf(want_json))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << JsonOf(got) << ", want " << want_json;
}

}  // namespace support
