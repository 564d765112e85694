/*
 * Splits each line the logger hands to its sink into level, message and JSON fields and keeps it
 * for tests to query. Lines arrive on whichever thread logs, so the list is guarded by a mutex;
 * readers get copies, and waiters are woken after each addition.
 */
#pragma once
// Captures the process logger's lines for the life of the object.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/logger/log.h"

namespace support {

struct LogLine {
  std::string level;
  std::string message;
  nlohmann::json fields;  // null when the line has none
};

class LogCapture {
 public:
  LogCapture() {
    logger::Logger().SetSink([this](std::string_view line) { add(line); });
  }
  // The sink holds a pointer to this object, so it is replaced before the members go away.
  ~LogCapture() { logger::Logger().SetSink({}); }

  std::vector<LogLine> Lines() const {
    std::lock_guard lock(mu);
    return lines;
  }
  std::vector<LogLine> With(const std::string& message) const {
    std::vector<LogLine> out;
    for (auto& l : Lines())
      if (l.message == message) out.push_back(l);
    return out;
  }
  size_t Count(const std::string& message) const { return With(message).size(); }
  bool WaitCount(const std::string& message, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      size_t k = 0;
      for (const auto& l : lines) k += l.message == message;
      return k >= n;
    });
  }

 private:
  // Called under the logger's lock: only records.
  void add(std::string_view raw) {
    std::vector<std::string> parts;
    size_t start = 0;
    // For a line of newlines only, npos + 1 wraps to 0 and the result is empty.
    std::string_view line = raw.substr(0, raw.find_last_not_of('\n') + 1);
    // Cuts at the first three tabs only, so a later tab stays inside the fourth part, the JSON.
    for (int i = 0; i < 3; ++i) {
      size_t tab = line.find('\t', start);
      if (tab == std::string_view::npos) break;
      parts.emplace_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    parts.emplace_back(line.substr(start));
    LogLine l;
    if (parts.size() >= 3) {
      l.level = parts[1];
      l.message = parts[2];
      // With exceptions off, bad JSON gives a discarded value instead of throwing into the logger.
      if (parts.size() == 4) l.fields = nlohmann::json::parse(parts[3], nullptr, false);
    }
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(l));
    }
    cv.notify_all();
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<LogLine> lines;
};

}  // namespace support
