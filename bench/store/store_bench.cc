// What the store of device messages takes: appends committed per second (an outage's intake),
// the time to open a large store, and the rate at which a replay reads and removes its backlog.
//
//   cmake -S . -B build-bench -G Ninja -DAGENT_BENCH=ON -DBUILD_TESTING=OFF
//   cmake --build build-bench --target store_bench
//   taskset -c 0,1 build-bench/bin/store_bench [messages] [devices] [payload bytes] [producer threads]

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

}  // namespace

int main(int argc, char** argv) {
  const long messages = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const long devices = argc > 2 ? std::atol(argv[2]) : 10'000;
  const long payloadBytes = argc > 3 ? std::atol(argv[3]) : 100;
  const long threads = argc > 4 ? std::atol(argv[4]) : 1;
  std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  store::Options opts;
  opts.dir = tmpl;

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
    for (long t = 0; t < threads; ++t) {
      producers.emplace_back([&, t] {
        for (long i = t; i < messages; i += threads) {
          const std::string& key = keys[static_cast<size_t>(i % devices)];
          // Refused while the batch waiting for the disk is full: the writer sets the pace.
          while (!(*s)->Append(store::Message{key, store::Kind::Data, "/device/" + key, payload, utils::UnixMilli()})) {
            refused.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }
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
  s->reset();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
