#pragma once
// What the scripted gateway recorded, decoded into the reports a test asserts on, and protobuf
// values written as JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "tools/gateway-sim/scripted_gateway.h"

namespace support {

// ---------- what the gateway received, decoded

// A "state" event of a thing.
struct StateReport {
  uint64_t thing = 0;
  std::string status;
  std::string reason;
  int64_t timestamp = 0;  // of the report, milliseconds
};
std::vector<StateReport> States(const gatewaysim::Records& r, uint64_t thing);
size_t CountStates(const gatewaysim::Records& r, uint64_t thing, const std::string& status);
// The status a "state" event reports; empty for other events.
std::string StateOf(const gatewaysim::TriggerRecord& t);
// "state" events `status` of any thing.
size_t CountAllStates(const gatewaysim::Records& r, const std::string& status);

// One delta of a value update.
struct DeltaReport {
  uint64_t thing = 0;
  std::string property;
  gateway::Delta::DeltaType type = gateway::Delta::UNCHANGED;
  google::protobuf::Value value;
  int64_t timestamp = 0;
};
// The value updates that concern `thing`, each as its list of deltas (all of them).
std::vector<std::vector<DeltaReport>> Updates(const gatewaysim::Records& r, uint64_t thing);

// Events other than "state" of a thing: name and value.
struct EventReport {
  std::string name;
  google::protobuf::Value value;
};
std::vector<EventReport> Events(const gatewaysim::Records& r, uint64_t thing);

std::vector<gatewaysim::CommandRequestRecord> SyncRequests(const gatewaysim::Records& r,
                                                           gateway::CommandRequest::CommandType type);
std::vector<gatewaysim::CommandRequestRecord> AsyncRequests(const gatewaysim::Records& r,
                                                            gateway::CommandRequest::CommandType type);

// ---------- values

google::protobuf::Struct StructOf(std::string_view json);
google::protobuf::Value ValueOf(std::string_view json);
google::protobuf::Value Num(double d);
std::string JsonOf(const google::protobuf::Struct& s);
std::string JsonOf(const google::protobuf::Value& v);
// Protobuf equality (map order does not count), showing both sides as JSON on failure.
::testing::AssertionResult Same(const google::protobuf::Struct& got, std::string_view want_json);
::testing::AssertionResult Same(const google::protobuf::Value& got, std::string_view want_json);

}  // namespace support
