#pragma once
// The process logger: one line per entry on standard output,
//   dd.mm.yyyy hh:mm:ss.mmm <TAB> level <TAB> message [<TAB> {"key": value, ...}]
// written whole under one lock. Debug entries appear only in debug mode.

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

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
using Clock = std::function<std::chrono::steady_clock::time_point()>;

class ProcessLogger {
 public:
  void Debug(std::string_view msg, Fields fields = {}) { Log(Level::Debug, msg, fields); }
  void Info(std::string_view msg, Fields fields = {}) { Log(Level::Info, msg, fields); }
  void Warn(std::string_view msg, Fields fields = {}) { Log(Level::Warn, msg, fields); }
  void Error(std::string_view msg, Fields fields = {}) { Log(Level::Error, msg, fields); }
  void Log(Level level, std::string_view msg, Fields fields);
  void LogFields(Level level, std::string_view msg, std::span<const Field> fields);
  bool Enabled(Level level) const;
  void SetDebug(bool on);
  void Flush();
  // Tests: receive each formatted line (with its newline) instead of standard output; an empty
  // function restores standard output.
  void SetSink(std::function<void(std::string_view)> sink);
};

// The one process logger. Usable before CreateLogger (info level, standard output), so that
// components can be tested on their own. When standard output is the journal (JOURNAL_STREAM
// names its device and inode, as systemd sets it), each line starts with its syslog priority,
// "<3>" error, "<4>" warn, "<6>" info, "<7>" debug, which the journal strips and records;
// elsewhere lines are exactly as above.
ProcessLogger& Logger();

// True when `fd` is the stream JOURNAL_STREAM ("<device>:<inode>") names.
bool IsJournalStream(int fd);
// The priority prefix of `level` when standard output is the journal, else empty.
std::string_view JournalPrefix(Level level);

// Summarises lines that repeat while a peer stays unreachable, one object per peer. A line is
// written unless it is identical (level, message and fields) to the last one of its message;
// identical ones are counted, and once `interval` has passed since the last written, the next
// is written with the field "repeats": how often it came since. A different line of the same
// message is written at once (after the count still owed for the earlier one). Reset marks a
// change of state (the peer is back): the counts still owed are written and the next line of
// every message is written at once. Thread-safe. Lines that never repeat cost nothing here: only
// the reconnect loops log through it.
class Repeats {
 public:
  explicit Repeats(std::chrono::steady_clock::duration interval = std::chrono::minutes(1), Clock clock = {});
  void Log(Level level, std::string_view msg, Fields fields);
  void Reset();

 private:
  struct Last {
    std::string msg;
    Level level = Level::Info;
    std::string key;            // the fields as written: what "identical" compares
    std::vector<Field> fields;  // kept for the summary line
    uint64_t repeats = 0;       // identical lines since the last written one
    std::chrono::steady_clock::time_point written;
  };
  static void Write(const Last& last, bool withCount);

  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  std::mutex mu_;
  std::vector<Last> last_;  // one per message; a handful at most
};

// Builds the logger from the configuration and writes the start-up entries ("Starting" with the
// gateway address, then "Debug mode" in debug). Stops the program with "no agent configuration
// applied" when the token or the gateway is empty.
void CreateLogger(const agentconfig::Config& cfg);

// The line for a failure before the logger exists: "yyyy/mm/dd hh:mm:ss message\n", local time.
std::string StartupFailureLine(std::string_view msg);

// One formatted line, exposed for tests and for the MQTT library's log routing.
std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Fields fields);

}  // namespace logger
