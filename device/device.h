#pragma once
// The bridged device: the agent's local image of a thing at the gateway (its id, configuration,
// properties with their last values, attributes, mode and the once-flag behind the "online"
// report). There is one kind, `generic`; the agent reaches it through `Device`.
//
// Every operation takes the device's own lock inside, never across a call out of the device.
// Lookups hand out copies: a caller never holds a reference into the device's state, so a
// concurrent update can never leave it dangling.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "common.pb.h"
#include "framework/kinds/type.h"
#include "framework/utils/error.h"
#include "gateway/gateway.pb.h"

namespace device {

using ComStatus = gateway::ComState::ComStatus;

// A message for the device: the payload in the device's format, and the identifier whose topic
// it goes to.
struct Outgoing {
  std::string identifier;
  std::string payload;
};

class Device {
 public:
  virtual ~Device() = default;

  // An independent copy of the configuration; none when the device has none.
  virtual std::optional<gateway::Config> CloneConfiguration() const = 0;
  // ErrConfigNotFound without configuration, ErrConfigEmpty when its value is absent or has no
  // fields; else a copy of the value.
  virtual utils::Result<google::protobuf::Struct> ConfigurationValue() const = 0;
  virtual bool ContainsProperty(std::string_view name) const = 0;
  // ErrPropDoesNotExist when there is no such property.
  virtual utils::Error DeleteProperty(std::string_view name) = 0;
  // True on the first call after creation and after each ResetDoOnce, false otherwise.
  virtual bool EnableStatusUpdate() = 0;
  // A copy of the property, or ErrPropDoesNotExist.
  virtual utils::Result<gateway::Property> FindProperty(std::string_view name) const = 0;
  // The configuration's "format" when it is a non-empty string, else ErrFormatNotFound; the
  // errors of ConfigurationValue come first.
  virtual utils::Result<std::string> Format() const = 0;
  // The configuration's "identifier" when it passes ValidateIdentifier, else ErrIdNotFound; the
  // errors of ConfigurationValue come first.
  virtual utils::Result<std::string> MainIdentifier() const = 0;
  // The configuration value encoded in the device's format, with the identifier; another format
  // gives an empty payload and no error. The errors of ConfigurationValue come first, then those
  // of Format, of the encoding and of MainIdentifier. The entries are read under one lock.
  virtual utils::Result<Outgoing> MarshalConfiguration() const = 0;
  // A Struct with the one entry {write's property name: written value} encoded in the device's
  // format, with the identifier; ErrPropDoesNotExist when the device lacks the property, then the
  // errors of Format, of the encoding and of MainIdentifier; another format gives an empty payload
  // and no error. The entries are read under one lock.
  virtual utils::Result<Outgoing> MarshalWrite(const gateway::Write& write) const = 0;
  virtual ComStatus Mode() const = 0;
  // Re-arms the once-flag.
  virtual void ResetDoOnce() = 0;
  // Stores the configuration when the device has none or its value differs (the ids are not
  // compared); true when it stored.
  virtual bool SaveConfiguration(const gateway::Config& config) = 0;
  // Stores the property under its id's name when absent or different; true when it stored.
  virtual bool SaveProperty(const gateway::Property& property) = 0;
  virtual uint64_t ThingId() const = 0;
  // Stores the attributes when the device has none or they differ; true when it stored.
  virtual bool UpdateAttributes(const google::protobuf::Struct& attrs) = 0;
  virtual void UpdateMode(ComStatus mode) = 0;
  // ErrPropDoesNotExist when there is no such property.
  virtual utils::Error UpdatePropertyValue(std::string_view name, google::protobuf::Value value) = 0;

  // The registered data type of a property, or none: what the state decoder needs, without
  // copying the property.
  virtual std::optional<kinds::DataType> PropertyType(std::string_view name) const = 0;
};

using DevicePtr = std::shared_ptr<Device>;

// A device for a thing the gateway announced by itself: no configuration, no properties, no
// attributes, mode READY.
DevicePtr NewAsyncGeneric(const api::ID& id);

struct SyncGeneric {
  DevicePtr device;   // set when the answer created a thing, even with an error
  utils::Error error;
};

// A device built from the gateway's answer to a create-thing request, in mode INITIALIZE.
// ErrEmptySyncResponse for an empty answer; ErrDeviceNotCreated when a property or
// configuration comes before any thing, or there is no thing; the device together with
// ErrIdNotFound or ErrFormatNotFound when its configuration lacks those entries, or with the
// error of ConfigurationIdentifier when its identifier is refused.
[[nodiscard]] SyncGeneric NewSyncGeneric(const std::vector<gateway::AgentCommand>& response);

// A blank device in mode ERROR: the model whose type the device cache accepts.
DevicePtr GenericModel();

class generic final : public Device {
 public:
  generic(uint64_t id, ComStatus mode);

  std::optional<gateway::Config> CloneConfiguration() const override;
  utils::Result<google::protobuf::Struct> ConfigurationValue() const override;
  bool ContainsProperty(std::string_view name) const override;
  utils::Error DeleteProperty(std::string_view name) override;
  bool EnableStatusUpdate() override;
  utils::Result<gateway::Property> FindProperty(std::string_view name) const override;
  utils::Result<std::string> Format() const override;
  utils::Result<std::string> MainIdentifier() const override;
  utils::Result<Outgoing> MarshalConfiguration() const override;
  utils::Result<Outgoing> MarshalWrite(const gateway::Write& write) const override;
  ComStatus Mode() const override;
  void ResetDoOnce() override;
  bool SaveConfiguration(const gateway::Config& config) override;
  bool SaveProperty(const gateway::Property& property) override;
  uint64_t ThingId() const override;
  bool UpdateAttributes(const google::protobuf::Struct& attrs) override;
  void UpdateMode(ComStatus mode) override;
  utils::Error UpdatePropertyValue(std::string_view name, google::protobuf::Value value) override;
  std::optional<kinds::DataType> PropertyType(std::string_view name) const override;

 private:
  friend SyncGeneric NewSyncGeneric(const std::vector<gateway::AgentCommand>&);

  // The configuration, kept encoded: a cached device holds it for its whole life but reads it
  // whole only on configuration changes, while the two entries read on every message are kept
  // decoded beside it. A decoded Struct would cost several times the memory.
  struct StoredConfig {
    std::string encoded;
    // Only for a configuration whose encoding does not read back (text that is not UTF-8).
    std::unique_ptr<gateway::Config> plain;
    bool empty = false;       // no value, or a value without entries
    std::string identifier;   // the entry when it is a valid identifier, else empty
    std::string format;       // likewise
    gateway::Config Decode() const;
  };
  static std::unique_ptr<const StoredConfig> Store(const gateway::Config& config);

  // A property as kept: what every message reads (name, type, value) inline, and the rarely
  // set rest (attributes, limits, a thing id other than the device's) only when present. A
  // whole gateway::Property costs several heap blocks (its id, value and name) per property.
  struct StoredProperty {
    std::string name;
    int32_t type = 0;
    // Whether the message had its id and value fields set, so that the copy handed out equals
    // the one stored field for field.
    bool has_id = false;
    bool has_value = false;
    google::protobuf::Value value;
    // The property without its name, type and value, when it carries more than those.
    std::unique_ptr<gateway::Property> rest;
    uint64_t thing = 0;
    gateway::Property Build() const;
  };
  static StoredProperty Compact(gateway::Property property);

  // Unlocked helpers: the caller holds the lock.
  std::vector<StoredProperty>::const_iterator FindLocked(std::string_view name) const;
  void StorePropertyLocked(gateway::Property property);
  utils::Result<std::string> ConfigEntryLocked(const std::string StoredConfig::*entry, const utils::Error& missing) const;
  static utils::Result<std::string> Encode(const google::protobuf::Struct& value, std::string_view format);
  // The message once `value` is encoded: the errors of `format`, of the encoding and of
  // `identifier`, in that order.
  static utils::Result<Outgoing> Message(const google::protobuf::Struct& value, const utils::Result<std::string>& format,
                                         utils::Result<std::string> identifier);

  mutable std::shared_mutex mu_;
  // Set once at construction: read without the lock.
  const uint64_t id_;
  std::unique_ptr<const StoredConfig> config_;
  // Sorted by property name: devices have few properties, and a vector costs far less memory
  // than a node-based map.
  std::vector<StoredProperty> properties_;
  std::unique_ptr<google::protobuf::Struct> attributes_;
  ComStatus mode_;
  // The once-flag: set once EnableStatusUpdate has fired. It is only touched under the write
  // lock, so a flag is all a once-flag needs to be here.
  bool status_reported_ = false;
};

}  // namespace device
