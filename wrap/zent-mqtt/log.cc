/*
 * Carries the MQTT library's traces from the threads that raise them to standard output or a sink.
 * The trace callback stamps and copies each message into a bounded queue, and one writer thread
 * formats and prints, so slow output does not hold up the library. The router behind both is
 * created on first use, by enabling the log or by setting a sink, and a static object stops it at
 * exit.
 */
#include "wrap/zent-mqtt/log.h"

#include <MQTTAsync.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "framework/logger/log.h"
#include "framework/utils/queue.h"
#include "framework/utils/threads.h"

namespace zmqtt {
namespace {

constexpr std::string_view kPrefix = "[paho] ";
constexpr size_t kQueueCapacity = 4096;

struct Entry {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string text;
};

// Paho starts each trace with its own time ("20240201 030405.006 "); the line has ours already.
std::string_view WithoutOwnTime(std::string_view text) {
  // Here 'd' stands for a digit and other characters for themselves. Text that departs from this
  // shape anywhere is returned whole.
  constexpr std::string_view kShape = "dddddddd dddddd.ddd ";
  if (text.size() < kShape.size()) return text;
  for (size_t i = 0; i < kShape.size(); ++i) {
    char c = text[i];
    bool ok = kShape[i] == 'd' ? (c >= '0' && c <= '9') : c == kShape[i];
    if (!ok) return text;
  }
  return text.substr(kShape.size());
}

// Lives for the whole process (never destroyed): library threads may trace until the very end.
// Its writer is stopped and joined at exit; traces after that are dropped.
class Router {
 public:
  Router() : queue_(kQueueCapacity), writer_([this] { Write(); }) {}

  // Writes what is queued, then ends the writer.
  void Stop() {
    // Closing comes first: the writer leaves its loop once the queue is closed and drained, so
    // joining an open queue would wait forever.
    queue_.Close();
    if (writer_.joinable()) writer_.join();
  }

  void Push(int level, const char* message) {
    // The time is taken here, so a line shows when the trace was raised, however long it queued. A
    // null message becomes empty text.
    queue_.TryPush(Entry{std::chrono::system_clock::now(), LevelForTrace(level), message ? message : ""});
  }

  // Shares its lock with the writer's output, so the old sink is no longer running once this
  // returns. A sink must not call it, as the writer holds that lock during the call.
  void SetSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(out_mu_);
    sink_ = std::move(sink);
  }


 private:
  void Write() {
    auto ctx = utils::Context::Background();
    utils::NameThisThread("mqtt-trace");
    for (;;) {
      auto e = queue_.Pop(ctx);
      if (!e) return;  // closed and drained
      std::string line = FormatLogLine(e->time, e->level, std::string(kPrefix).append(WithoutOwnTime(e->text)));
      line.insert(0, logger::JournalPrefix(e->level == LogLevel::Error  ? logger::Level::Error
                                           : e->level == LogLevel::Warn ? logger::Level::Warn
                                                                        : logger::Level::Debug));
      std::lock_guard lock(out_mu_);
      if (sink_) {
        sink_(line);
      } else {
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Flushed per line, so that output to a pipe or file does not sit in the stdio buffer.
        std::fflush(stdout);
      }
    }
  }

  utils::BoundedQueue<Entry> queue_;
  std::mutex out_mu_;
  std::function<void(std::string_view)> sink_;
  std::thread writer_;  // last: starts once the rest is made
};

Router& TheRouter() {
  static Router* r = new Router();
  // Made after the router, so destroyed before anything the writer uses at exit.
  static struct StopAtExit {
    ~StopAtExit() { r->Stop(); }
  } stop;
  return *r;
}

void OnTrace(enum MQTTASYNC_TRACE_LEVELS level, char* message) { TheRouter().Push(level, message); }

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug:
      return "debug";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Error:
      return "error";
  }
  return "error";
}

}  // namespace

LogLevel LevelForTrace(int level) {
  // Relies on Paho numbering its graver levels higher.
  if (level >= MQTTASYNC_TRACE_ERROR) return LogLevel::Error;
  return LogLevel::Debug;
}

std::string FormatLogLine(std::chrono::system_clock::time_point t, LogLevel level, std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  // The remainder is negative for times before 1970; -1 becomes 999.
  if (ms < 0) ms += 1000;
  // tm counts months from 0 and years from 1900, so month 1 and year 124 print as 02.2024.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}\t{}\t{}\n", tm.tm_mday, tm.tm_mon + 1,
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, LevelName(level), message);
}

void EnableLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Makes the router before the callback is installed, so no trace has to start the writer
    // thread from inside the library.
    TheRouter();
    MQTTAsync_setTraceCallback(OnTrace);
    MQTTAsync_setTraceLevel(MQTTASYNC_TRACE_PROTOCOL);
  });
}

void SetLibraryLogSink(std::function<void(std::string_view line)> sink) { TheRouter().SetSink(std::move(sink)); }

}  // namespace zmqtt
