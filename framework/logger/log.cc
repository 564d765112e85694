/*
 * Turns log entries into single lines and writes them to standard output or to a sink. LogFields
 * drops disabled levels, builds the line in a buffer of the calling thread and takes the state's
 * lock only for the write. Repeats works on top of it: it renders an entry without time and
 * message as a key, compares that with the last line of the same message, and then writes the
 * line, a count, or nothing. Repeats holds its own lock while it logs, so the order of locks is
 * Repeats first, then the logger's state.
 */
#include "framework/logger/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace logger {

namespace {

struct State {
  // Atomic, so that Enabled needs no lock on the way to dropping an entry.
  std::atomic<int> min_level{static_cast<int>(Level::Info)};
  // Decided once: the journal does not change under a running process.
  const bool journal = IsJournalStream(STDOUT_FILENO);
  std::mutex mu;  // guards sink and the writes
  std::function<void(std::string_view)> sink;
};

// Never destroyed: threads may still log while the process exits.
State& S() {
  static State* s = new State;
  return *s;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
  }
  return "info";
}

// localtime_r takes a process-wide lock; most lines of a thread fall in the same second.
const std::tm& LocalTime(std::time_t secs) {
  // One second before the epoch: a thread's first call with a present-day time differs from it and
  // fills the cache.
  thread_local std::time_t cached = -1;
  thread_local std::tm tm{};
  if (secs != cached) {
    localtime_r(&secs, &tm);
    cached = secs;
  }
  return tm;
}

// Printable ASCII without quotes or backslashes is copied as it is; a single other byte, such as
// part of an accented letter, sends the whole text through the JSON library.
void AppendJSONString(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // Escapes and UTF-8 checks: invalid bytes become U+FFFD rather than failing the line.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendNumber(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no NaN or infinity
    return;
  }
  fmt::format_to(std::back_inserter(out), "{}", d);
}

void AppendValue(std::string& out, const Field::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          fmt::format_to(std::back_inserter(out), "{}", x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendNumber(out, x);
        } else if constexpr (std::is_same_v<T, Field::Seconds>) {
          AppendNumber(out, x.count());
        } else if constexpr (std::is_same_v<T, utils::Error>) {
          if (x) AppendJSONString(out, x.Message());
          else out += "null";
        }
      },
      v);
}

void FormatInto(std::string& out, std::chrono::system_clock::time_point t, Level level, std::string_view msg,
                std::span<const Field> fields) {
  using namespace std::chrono;
  auto since = t.time_since_epoch();
  // Rounds down rather than toward zero, so the milliseconds stay within 0 to 999 even before
  // 1970: -0.25 s becomes second -1 and 750 ms.
  auto secs = floor<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  const std::tm& tm = LocalTime(static_cast<std::time_t>(secs.count()));
  fmt::format_to(std::back_inserter(out), "{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}\t", tm.tm_mday, tm.tm_mon + 1,
                 tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  out += LevelName(level);
  out += '\t';
  out += msg;
  if (fields.size() > 0) {
    out += "\t{";
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out += ", ";
      first = false;
      AppendJSONString(out, f.key);
      out += ": ";
      AppendValue(out, f.value);
    }
    out += '}';
  }
  out += '\n';
}

}  // namespace

std::string FormatLine(std::chrono::system_clock::time_point t, Level level, std::string_view msg, Fields fields) {
  std::string out;
  FormatInto(out, t, level, msg, std::span(fields.begin(), fields.size()));
  return out;
}

bool IsJournalStream(int fd) {
  const char* v = std::getenv("JOURNAL_STREAM");
  if (!v || !*v) return false;
  unsigned long long dev = 0, ino = 0;
  char rest = 0;
  // The trailing %c detects leftovers: "8:123" converts two items and passes, "8:123x" converts
  // three and "8" only one, and both are refused.
  if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

std::string_view JournalPrefix(Level level) {
  if (!S().journal) return {};
  switch (level) {
    case Level::Debug: return "<7>";
    case Level::Info: return "<6>";
    case Level::Warn: return "<4>";
    case Level::Error: return "<3>";
  }
  return {};
}

// Asks about standard error itself, since the answer kept in the state covers standard output and
// the two can lead to different places.
std::string StartupFailureLine(std::string_view msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // Standard error goes to the journal too under systemd: there the line is an error.
  return fmt::format("{}{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", IsJournalStream(STDERR_FILENO) ? "<3>" : "",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
}

bool ProcessLogger::Enabled(Level level) const {
  // Relaxed order is enough: no other data depends on the level, and a thread may notice a change
  // slightly late.
  return static_cast<int>(level) >= S().min_level.load(std::memory_order_relaxed);
}

void ProcessLogger::SetDebug(bool on) {
  S().min_level.store(static_cast<int>(on ? Level::Debug : Level::Info), std::memory_order_relaxed);
}

void ProcessLogger::Log(Level level, std::string_view msg, Fields fields) {
  LogFields(level, msg, std::span(fields.begin(), fields.size()));
}

void ProcessLogger::LogFields(Level level, std::string_view msg, std::span<const Field> fields) {
  if (!Enabled(level)) return;
  try {
    // One buffer per thread keeps its capacity: no allocation per line once warmed up.
    thread_local std::string line;
    line.clear();
    line += JournalPrefix(level);
    FormatInto(line, std::chrono::system_clock::now(), level, msg, fields);
    State& s = S();
    std::lock_guard lock(s.mu);
    if (s.sink) {
      // Runs with the lock held, so a sink must not log, flush or replace itself through this
      // logger: the mutex is not recursive.
      s.sink(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      // Without this, standard output on a pipe or file would hold lines back until the stdio
      // buffer fills.
      std::fflush(stdout);
    }
  } catch (...) {
    // Logging never throws; a line that cannot be built is dropped.
  }
}

void ProcessLogger::Flush() {
  std::lock_guard lock(S().mu);
  std::fflush(stdout);
}

void ProcessLogger::SetSink(std::function<void(std::string_view)> sink) {
  // Waits for a line being written, so the previous sink is not called any more once this returns.
  std::lock_guard lock(S().mu);
  S().sink = std::move(sink);
}

ProcessLogger& Logger() {
  static ProcessLogger* l = new ProcessLogger;
  return *l;
}

void CreateLogger(const agentconfig::Config& cfg) {
  if (cfg.Token.empty() || cfg.Gateway.empty()) {
    // A programming error: the entry point validated both before.
    std::fputs(StartupFailureLine("no agent configuration applied").c_str(), stderr);
    std::exit(1);
  }
  ProcessLogger& l = Logger();
  // Comes before the entries below, because "Debug mode" would be dropped at info level.
  l.SetDebug(cfg.Debug);
  l.Info("Starting", {{"address", cfg.Gateway}});
  l.Debug("Debug mode");
}

Repeats::Repeats(std::chrono::steady_clock::duration interval, Clock clock)
    : interval_(interval), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

// Both callers hold mu_. The count is added to a copy, so the stored fields stay as the caller
// logged them.
void Repeats::Write(const Last& last, bool withCount) {
  if (!withCount) {
    Logger().LogFields(last.level, last.msg, last.fields);
    return;
  }
  std::vector<Field> fields = last.fields;
  fields.emplace_back("repeats", last.repeats);
  Logger().LogFields(last.level, last.msg, fields);
}

void Repeats::Log(Level level, std::string_view msg, Fields fields) {
  // A disabled entry leaves no trace here: it is neither counted nor remembered as the last line.
  if (!Logger().Enabled(level)) return;
  std::string key;
  // The fields as the line shows them; the time is left out, the level kept.
  FormatInto(key, {}, level, {}, std::span(fields.begin(), fields.size()));
  const auto now = clock_();
  // Held across Write too, so that lines and counts from several threads appear in the order in
  // which they were recorded.
  std::lock_guard lock(mu_);
  auto it = std::find_if(last_.begin(), last_.end(), [&](const Last& l) { return l.msg == msg; });
  if (it != last_.end() && it->key == key) {
    ++it->repeats;
    // With an interval of one minute and the same line every 20 s, the line is written at 0 s,
    // counted at 20 s and 40 s, and written at 60 s with repeats 3, which includes the current
    // one.
    if (now - it->written < interval_) return;
    Write(*it, /*withCount=*/true);
    it->repeats = 0;
    it->written = now;
    return;
  }
  if (it == last_.end()) {
    it = last_.emplace(last_.end());
    it->msg = msg;
  } else if (it->repeats > 0) {
    Write(*it, /*withCount=*/true);  // what the earlier line still owes
  }
  // Only the newest line of a message is remembered, so a message that alternates between two sets
  // of fields is written every time.
  it->level = level;
  it->key = std::move(key);
  it->fields.assign(fields.begin(), fields.end());
  it->repeats = 0;
  it->written = now;
  Write(*it, /*withCount=*/false);
}

void Repeats::Reset() {
  std::lock_guard lock(mu_);
  for (const auto& l : last_) {
    // Zero means that the last line was written and nothing has been counted since.
    if (l.repeats > 0) Write(l, /*withCount=*/true);
  }
  last_.clear();
}

}  // namespace logger
