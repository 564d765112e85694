#pragma once
// The process logger's lines, captured and split into level, message and fields.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

struct LogLine {
  std::string level;
  std::string message;
  nlohmann::json fields;  // null when the line has none

  // A field as text (strings without their quotes); empty when the line has none by that name.
  std::string Field(const std::string& key) const;
};

// One logger line, "time<TAB>level<TAB>message[<TAB>fields as JSON]" with or without its newline.
// A line of another shape gives empty level and message.
LogLine ParseLogLine(std::string_view raw);

// Captures the process logger's lines while it lives. Lines written after its end (by tasks
// still winding down) go to a store that outlives it.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  std::vector<LogLine> With(const std::string& message) const;
  size_t Count(const std::string& message) const { return With(message).size(); }
  // Waits until `n` lines satisfy `pred`; true when they do.
  bool WaitFor(const std::function<bool(const LogLine&)>& pred, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitCount(const std::string& message, size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Every line, for failure messages.
  std::string Text() const;

  struct Store;

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace support
