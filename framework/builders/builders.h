#pragma once
// Builders for the messages the agent sends. Each adding call returns the builder; Get() hands
// the message out (the builder is not used afterwards).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "framework/protoutils/protoutils.h"
#include "framework/utils/error.h"
#include "gateway/gateway.pb.h"

namespace builders {

class SingleCommand {
 public:
  // A new request of `type`; id (with `name`) only when `id` != 0; payload encoded when given.
  SingleCommand& CreateCommand(uint64_t id, const std::string& name, gateway::CommandRequest::CommandType type,
                               const google::protobuf::Struct* payload);
  SingleCommand& CreateCommand(uint64_t id, const std::string& name, gateway::CommandRequest::CommandType type,
                               const google::protobuf::Struct& payload) {
    return CreateCommand(id, name, type, &payload);
  }
  // None before CreateCommand.
  std::optional<gateway::CommandRequest> Get() const { return command_; }

 private:
  std::optional<gateway::CommandRequest> command_;
};
inline SingleCommand SingleCommandBuilder() { return {}; }

class StructBuilder {
 public:
  StructBuilder() : s_(protoutils::NewStruct()) {}
  template <typename T>
  StructBuilder& AddKeyValue(const std::string& key, const T& value) {
    (*s_.mutable_fields())[key] = protoutils::ToValue(value);
    return *this;
  }
  template <typename... Ts>
  StructBuilder& AddKeyMultiValue(const std::string& key, const Ts&... values) {
    google::protobuf::ListValue list;
    (( *list.add_values() = protoutils::ToValue(values)), ...);
    google::protobuf::Value v;
    *v.mutable_list_value() = std::move(list);
    (*s_.mutable_fields())[key] = std::move(v);
    return *this;
  }
  template <typename T>
  StructBuilder& AddMap(const std::map<std::string, T>& m) {
    for (const auto& [k, v] : m) (*s_.mutable_fields())[k] = protoutils::ToValue(v);
    return *this;
  }
  const google::protobuf::Struct& Get() const { return s_; }
  google::protobuf::Struct Take() { return std::move(s_); }
  utils::Result<std::string> MarshalProto() const;
  utils::Result<std::string> MarshalJson() const;

 private:
  google::protobuf::Struct s_;
};

class SingleUpdate {
 public:
  // Appends a delta whose value bytes encode a ValueUpdated stamped now.
  SingleUpdate& AddDelta(const api::ID& id, gateway::Delta::DeltaType type, const google::protobuf::Value* value);
  SingleUpdate& AddTimedDelta(const api::ID& id, int64_t timestamp, gateway::Delta::DeltaType type,
                              const google::protobuf::Value* value);
  SingleUpdate& AppendSingleDelta(gateway::Delta delta);
  SingleUpdate& AppendMultiDelta(std::vector<gateway::Delta> deltas);
  int Count() const { return update_.deltas_size(); }
  gateway::Update Get() { return std::move(update_); }

 private:
  gateway::Update update_;
};
inline SingleUpdate UpdateBuilder() { return {}; }

}  // namespace builders
