// What the store of device messages takes: appends committed per second (an outage's intake)
// and the time each Append took, the time to open a large store, the rate at which a replay
// reads and removes its backlog, and the time Appends take while a replay removes.
// `durable` writes each append to the file before Append returns (a persistent broker session);
// `batched` (the default) commits them in batches.
//
//   cmake -S . -B build-bench -G Ninja -DAGENT_BENCH=ON -DBUILD_TESTING=OFF
//   cmake --build build-bench --target store_bench
//   taskset -c 0,1 build-bench/bin/store_bench [messages] [devices] [payload bytes] [producer threads] [batched|durable]

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/utils/timer.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Append's times, in microseconds.
class Latencies {
 public:
  void Add(std::vector<double>&& v) {
    std::lock_guard lock(mu_);
    all_.insert(all_.end(), v.begin(), v.end());
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    if (all_.empty()) return "none";
    std::sort(all_.begin(), all_.end());
    auto at = [&](double q) { return all_[std::min(all_.size() - 1, static_cast<size_t>(q * all_.size()))]; };
    char buf[160];
    std::snprintf(buf, sizeof buf, "Append p50 %.1f us, p99 %.1f us, p99.9 %.1f us, max %.1f us", at(0.5), at(0.99),
                  at(0.999), all_.back());
    return buf;
  }

 private:
  std::mutex mu_;
  std::vector<double> all_;
};

// Appends `m` until the store takes it (the batch waiting for the disk may be full), timing each
// call; counts the refusals.
void AppendTimed(store::Store& s, const store::Message& m, std::vector<double>& times, std::atomic<long>& refused) {
  for (;;) {
    const auto t = Clock::now();
    const bool took = s.Append(m);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (took) return;
    refused.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long devices = argc > 2 ? std::atol(argv[2]) : 10'000;
  const long payloadBytes = argc > 3 ? std::atol(argv[3]) : 100;
  const long threads = argc > 4 ? std::atol(argv[4]) : 1;
  const bool durable = argc > 5 && std::strcmp(argv[5], "durable") == 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  store::Options opts;
  opts.dir = tmpl;
  opts.durableAppend = durable;
  std::printf("mode: %s\n", durable ? "durable (each append written before Append returns)" : "batched");

  std::vector<std::string> keys;
  for (long d = 0; d < devices; ++d) keys.push_back("device-" + std::to_string(d));
  const std::string payload(static_cast<size_t>(payloadBytes), 'v');

  {
    auto s = store::Store::Open(opts);
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 1;
    }
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::jthread> producers;
    std::atomic<long> refused{0};
    Latencies latencies;
    for (long t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        std::vector<double> times;
        times.reserve(static_cast<size_t>(messages / threads + 1));
        for (long i = t; i < messages; i += threads) {
          const std::string& key = keys[static_cast<size_t>(i % devices)];
          // Refused while the batch waiting for the disk is full: the writer sets the pace.
          AppendTimed(**s, store::Message{key, store::Kind::Data, "/device/" + key, payload, utils::UnixMilli()}, times,
                      refused);
        }
        latencies.Add(std::move(times));
      });
    }
    producers.clear();
    const auto appended = Clock::now();
    (*s)->Flush();
    const auto committed = Clock::now();
    const double cpu = CpuSeconds() - cpu0;
    std::printf("append: %ld messages of %ld bytes over %ld devices from %ld threads (%ld appends refused and tried again)\n", messages,
                payloadBytes, devices, threads, refused.load());
    std::printf("  appended in %.3f s, committed in %.3f s: %.0f messages/s committed, %.2f us CPU per message\n",
                Seconds(appended - t0), Seconds(committed - t0), static_cast<double>(messages) / Seconds(committed - t0),
                cpu * 1e6 / static_cast<double>(messages));
    std::printf("  %s\n", latencies.Text().c_str());
  }
  std::printf("  file: %.1f MiB\n",
              static_cast<double>(std::filesystem::file_size(std::filesystem::path(tmpl) / "messages.db")) / (1 << 20));

  const auto o0 = Clock::now();
  auto s = store::Store::Open(opts);
  if (!s) return 1;
  const auto opened = Clock::now();
  std::printf("open: %.3f s for %lu messages in %zu keys\n", Seconds(opened - o0), (*s)->Read().messages,
              (*s)->KeysWithBacklog().size());

  // A replay: each key in turn, 100 messages at a time, removed as the gateway would acknowledge.
  const double cpu0 = CpuSeconds();
  const auto r0 = Clock::now();
  uint64_t replayed = 0;
  for (bool any = true; any;) {
    any = false;
    for (const auto& key : (*s)->KeysWithBacklog()) {
      for (const auto& m : (*s)->Peek(key, 100)) {
        (*s)->Remove(m.seq);
        ++replayed;
        any = true;
      }
    }
  }
  (*s)->Flush();
  const auto drained = Clock::now();
  std::printf("replay: %lu messages read and removed in %.3f s: %.0f messages/s, %.2f us CPU per message\n", replayed,
              Seconds(drained - r0), static_cast<double>(replayed) / Seconds(drained - r0),
              (CpuSeconds() - cpu0) * 1e6 / static_cast<double>(replayed ? replayed : 1));

  // Appends of live devices while a replay removes a backlog: what the writer's removals cost
  // them.
  {
    const long backlog = messages / 4;
    for (long i = 0; i < backlog; ++i) {
      const std::string& key = keys[static_cast<size_t>(i % devices)];
      (*s)->Append(store::Message{key, store::Kind::Data, "/device/" + key, payload, utils::UnixMilli()});
    }
    (*s)->Flush();
    std::atomic<bool> replaying{true};
    std::atomic<long> refused{0};
    Latencies latencies;
    long appended = 0;
    std::jthread live([&] {
      std::vector<double> times;
      const std::string key = "live";
      while (replaying.load()) {
        AppendTimed(**s, store::Message{key, store::Kind::Data, "/device/" + key, payload, utils::UnixMilli()}, times,
                    refused);
        ++appended;
        // One live device at a modest rate.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      latencies.Add(std::move(times));
    });
    const auto b0 = Clock::now();
    long removed = 0;
    for (bool any = true; any;) {
      any = false;
      for (const auto& key : (*s)->KeysWithBacklog()) {
        if (key == "live") continue;
        for (const auto& m : (*s)->Peek(key, 100)) {
          (*s)->Remove(m.seq);
          ++removed;
          any = true;
        }
      }
    }
    (*s)->Flush();
    replaying = false;
    live.join();
    std::printf("appends during a replay: %ld removed in %.3f s while %ld appended: %s\n", removed,
                Seconds(Clock::now() - b0), appended, latencies.Text().c_str());
  }
  s->reset();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
