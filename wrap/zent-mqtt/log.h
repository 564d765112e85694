#pragma once
// Routes the MQTT library's own log to standard output, one line per entry:
//   dd.mm.yyyy hh:mm:ss.mmm <TAB> level <TAB> [paho] message
// with the syslog priority in front when standard output is the journal, as the process log.
// The library's trace hook is process-wide; its callback only copies the text into a bounded
// queue, and a writer thread formats and prints it (entries beyond the queue are dropped).

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace zmqtt {

enum class LogLevel { Debug, Warn, Error };

// The level a Paho trace level is written at: packet and detail tracing at debug, errors of
// every grade (error, severe, fatal) at error. The library has no warning grade.
LogLevel LevelForTrace(int paho_trace_level);

// One line with its newline; drops one trailing newline of `message`.
std::string FormatLogLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view message);

// Installs the routing (idempotent). The library then traces at protocol level: packets and
// errors, without its internal chatter.
void EnableLibraryLog();

// Tests: receive each line instead of standard output; an empty function restores it.
void SetLibraryLogSink(std::function<void(std::string_view line)> sink);

}  // namespace zmqtt
