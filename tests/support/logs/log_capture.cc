/*
 * Turns the process logger's output into parsed lines that tests can search or wait for. The sink
 * parses each raw line, appends it to a store under a mutex and wakes the waiters. Readers work on
 * a copy of the lines, while waits count matches in the store itself.
 */
#include "tests/support/logs/log_capture.h"

#include <condition_variable>
#include <mutex>

#include "framework/logger/log.h"

namespace support {

LogLine ParseLogLine(std::string_view raw) {
  // For empty or all-newline input the search gives npos, and npos + 1 wraps to 0, leaving an
  // empty line.
  std::string_view line = raw.substr(0, raw.find_last_not_of('\n') + 1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // At most three splits, so a tab inside the JSON stays in the fourth part.
  for (int i = 0; i < 3; ++i) {
    size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) break;
    parts.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  parts.push_back(line.substr(start));
  LogLine l;
  if (parts.size() >= 3) {
    l.level = parts[1];
    l.message = parts[2];
    // With exceptions off, malformed JSON gives a discarded value: not null, but not an object
    // either, so Field returns empty.
    if (parts.size() == 4) l.fields = nlohmann::json::parse(parts[3], nullptr, false);
  }
  return l;
}

std::string LogLine::Field(const std::string& key) const {
  // The key must be checked first, as reading a missing key from a const JSON object is undefined.
  if (!fields.is_object() || !fields.contains(key)) return "";
  const auto& v = fields[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

struct LogCapture::Store {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<LogLine> lines;
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {
  // The sink runs under the logger's lock: it only records.
  logger::Logger().SetSink([store = store_](std::string_view raw) {
    LogLine l = ParseLogLine(raw);
    {
      std::lock_guard lock(store->mu);
      store->lines.push_back(std::move(l));
    }
    store->cv.notify_all();
  });
}

LogCapture::~LogCapture() { logger::Logger().SetSink({}); }

std::vector<LogLine> LogCapture::Lines() const {
  std::lock_guard lock(store_->mu);
  return store_->lines;
}

std::vector<LogLine> LogCapture::With(const std::string& message) const {
  std::vector<LogLine> out;
  for (auto& l : Lines())
    if (l.message == message) out.push_back(l);
  return out;
}

bool LogCapture::WaitFor(const std::function<bool(const LogLine&)>& pred, size_t n,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(store_->mu);
  return store_->cv.wait_for(lock, timeout, [&] {
    size_t k = 0;
    // Recounts from the first line, so lines logged before the call count too. pred runs with the
    // store locked: it must not log or call Lines, which would need the same lock.
    for (const auto& l : store_->lines) k += pred(l);
    return k >= n;
  });
}

bool LogCapture::WaitCount(const std::string& message, size_t n, std::chrono::milliseconds timeout) const {
  return WaitFor([&](const LogLine& l) { return l.message == message; }, n, timeout);
}

std::string LogCapture::Text() const {
  std::string all;
  for (const auto& l : Lines()) all += l.level + "\t" + l.message + "\t" + (l.fields.is_null() ? "" : l.fields.dump()) + "\n";
  return all;
}

}  // namespace support
