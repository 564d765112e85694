#pragma once
// The operator's device page: one row per cached device, asked for by identifier or a page at a
// time in thing id order, and its two renderings, JSON (GET /devices) and a small HTML page
// (GET /). Everything that comes from a device is escaped in both.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

struct DeviceRow {
  uint64_t thingId = 0;
  std::string identifier = {};  // empty: the device has none (a thing the gateway announced)
  std::string format = {};      // empty: none configured
  std::string mode = {};        // INITIALIZE, READY, ...
  std::string lastState = {};   // empty: none reported yet
  int64_t lastStateAt = 0;    // Unix milliseconds; 0: none
  int64_t lastMessageAt = 0;  // Unix milliseconds; 0: none
  uint64_t messages = 0;      // MQTT messages received from it on this gateway connection
  // Messages of the device kept in the store, waiting for the gateway; only with a store.
  std::optional<uint64_t> stored = {};
};

struct DeviceQuery {
  static constexpr size_t kDefaultLimit = 500;
  static constexpr size_t kMaxLimit = 5000;
  // One device, by its identifier; the paging fields are then ignored.
  std::optional<std::string> identifier = {};
  // Devices with a thing id above this one.
  uint64_t after = 0;
  size_t limit = kDefaultLimit;
};

struct DevicePage {
  std::vector<DeviceRow> devices;  // by thing id
  uint64_t total = 0;              // devices cached
  std::optional<uint64_t> next;    // `after` of the next page, when there is one
};

// Answers a query from the agent's cache; called on the HTTP server's threads.
using DeviceSource = std::function<DevicePage(const DeviceQuery&)>;

// Reads `identifier`, `after` and `limit` from a query string's decoded values (null: absent);
// an error text when one does not read.
struct QueryValues {
  std::optional<std::string> identifier = {}, after = {}, limit = {};
};
std::optional<std::string> ParseQuery(const QueryValues& values, DeviceQuery& query);

std::string DevicesJson(const DevicePage& page, const DeviceQuery& query);
// `status`: the agent's status line; `nowMillis`: Unix milliseconds, for the ages shown.
std::string DevicesHtml(const DevicePage& page, const DeviceQuery& query, std::string_view status, int64_t nowMillis);

// Text for HTML: markup characters as entities, control characters (NUL among them) as \xNN.
std::string HtmlText(std::string_view text);

}  // namespace ops
