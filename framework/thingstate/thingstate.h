#pragma once
// Thing-state reports: "online", "offline", "warning", "error" (any text is accepted).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "framework/utils/error.h"

namespace thingstate {

class ThingStatus {
 public:
  ThingStatus() = default;
  ThingStatus(std::string s) : s_(std::move(s)) {}  // NOLINT: a status is its text
  ThingStatus(const char* s) : s_(s) {}             // NOLINT
  const std::string& String() const { return s_; }
  // A status converts as the text it is.
  google::protobuf::Value ToValue() const;
  friend bool operator==(const ThingStatus&, const ThingStatus&) = default;

 private:
  std::string s_;
};

struct StateUpdate {
  ThingStatus Status;
  std::string Reason;
  int64_t Timestamp = 0;
  // A struct value with exactly "status" and "reason"; the timestamp is not part of it.
  google::protobuf::Value ToValue() const;
};

using StateOption = std::function<void(StateUpdate&)>;

// Sets Reason to the text formatted with fmt ("{}" for each argument), checked at compile time.
template <typename... Args>
StateOption WithReason(fmt::format_string<Args...> f, Args&&... args) {
  std::string reason = fmt::format(f, std::forward<Args>(args)...);
  return [reason = std::move(reason)](StateUpdate& u) { u.Reason = reason; };
}

// Sets Reason to the error's text; no error leaves Reason unchanged.
StateOption WithError(const utils::Error& err);

}  // namespace thingstate
