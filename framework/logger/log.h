#pragma once
// The process logger: one line per entry on standard output,
//   dd.mm.yyyy hh:mm:ss.mmm <TAB> level <TAB> message [<TAB> {"key": value, ...}]
// written whole under one lock. Debug entries appear only in debug mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "framework/agentconfig/config.h"
#include "framework/utils/error.h"

namespace logger {

enum class Level { Debug, Info, Warn, Error };

// A field value: text, integer, floating point, boolean, duration (written as seconds) or error
// (written as its message).
struct Field {
  using Seconds = std::chrono::duration<double>;
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool, Seconds, utils::Error>;

  template <typename T>
  Field(std::string k, T&& v) : key(std::move(k)), value(Convert(std::forward<T>(v))) {}

  std::string key;
  Value value;

 private:
  template <typename T>
  static Value Convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) return v;
    else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) return static_cast<int64_t>(v);
    else if constexpr (std::is_integral_v<D>) return static_cast<uint64_t>(v);
    else if constexpr (std::is_floating_point_v<D>) return static_cast<double>(v);
    else if constexpr (std::is_same_v<D, utils::Error>) return v;
    else if constexpr (requires { std::chrono::duration_cast<Seconds>(v); }) return std::chrono::duration_cast<Seconds>(v);
    else return std::string(std::forward<T>(v));
  }
};

using Fields = std::initializer_list<Field>;

class ProcessLogger {
 public:
  void Debug(std::string_view msg, Fields fields = {}) { Log(Level::Debug, msg, fields); }
  void Info(std::string_view msg, Fields fields = {}) { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, Fields fields = {}) { Log(Level::Warn, msg, fields); }
  void Error(std::string_view msg, Fields fields = {}) { Log(Level::Error, msg, fields); }
  void Log(Level level, std::string_view msg, Fields fields);
  bool Enabled(Level level) const;
  void SetDebug(bool on);
  void Flush();
  // Tests: receive each formatted line (with its newline) instead of standard output; an empty
  // function restores standard output.
  void SetSink(std::function<void(std::string_view)> sink);
};

// The one process logger. Usable before CreateLogger (info level, standard output), so that
// components can be tested on their own.
ProcessLogger& Logger();

// Builds the logger from the configuration and writes the start-up entries ("Starting" with the
// gateway address, then "Debug mode" in debug). Stops the program with "no agent configuration
// applied" when the token or the gateway is empty.
void CreateLogger(const agentconfig::Config& cfg);

// The line for a failure before the logger exists: "yyyy/mm/dd hh:mm:ss message\n", local time.
std::string StartupFailureLine(std::string_view msg);

// One formatted line, exposed for tests and for the MQTT library's log routing.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Fields fields);

}  // namespace logger
