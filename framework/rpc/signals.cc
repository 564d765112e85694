#include "framework/rpc/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

namespace rpc {
namespace {

constexpr std::array<int, 5> kSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT};

// One pipe for the life of the process: a handler may still be writing to it while a watch
// ends, so it is never closed. Read end non-blocking (drained with poll), write end
// non-blocking (a handler never blocks; a full pipe drops the signal, one is enough).
int pipeFds[2] = {-1, -1};
std::once_flag pipeOnce;
std::atomic<bool> taken{false};
std::array<struct sigaction, kSignals.size()> previous;

void onSignalHandler(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = write(pipeFds[1], &b, 1);
  (void)n;
  errno = saved;
}

bool openPipe() {
  std::call_once(pipeOnce, [] {
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) pipeFds[0] = pipeFds[1] = -1;
  });
  return pipeFds[0] >= 0;
}

void drain() {
  unsigned char buf[64];
  while (read(pipeFds[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> onSignal) {
  if (!openPipe()) return;
  bool expected = false;
  if (!taken.compare_exchange_strong(expected, true)) return;
  active = true;
  // Bytes left from an earlier run (a second signal, the stop byte) must not end this one.
  drain();
  for (size_t i = 0; i < kSignals.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = onSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kSignals[i], &sa, &previous[i]);
  }
  reader = std::thread([onSignal = std::move(onSignal)] {
    for (;;) {
      pollfd p{pipeFds[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
      unsigned char buf[64];
      ssize_t n = read(pipeFds[0], buf, sizeof buf);
      bool stop = false, signalled = false;
      for (ssize_t i = 0; i < n; ++i) (buf[i] == 0 ? stop : signalled) = true;
      if (signalled) onSignal();
      if (signalled || stop) return;
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!active) return;
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  unsigned char stop = 0;
  ssize_t n = write(pipeFds[1], &stop, 1);
  (void)n;
  reader.join();
  taken.store(false);
}

}  // namespace rpc
