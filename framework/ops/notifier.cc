/*
 * Reports service state to systemd through sd_notify; the constructor reads the environment once,
 * and every message then goes through Send, which drops it when no socket was named.
 */
#include "framework/ops/notifier.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>

namespace ops {

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  active_ = socket && *socket;
  uint64_t usec = 0;
  // The 0 keeps the watchdog variables in the environment; a usec of 30000000 gives a 30 s
  // interval.
  if (active_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
}

void Notifier::Send(const std::string& text) const {
  if (active_) (void)sd_notify(0, text.c_str());
}

void Notifier::Ready(const std::string& status) const { Send("READY=1\nSTATUS=" + status); }
void Notifier::Status(const std::string& status) const { Send("STATUS=" + status); }
void Notifier::Ping() const { Send("WATCHDOG=1"); }
void Notifier::Stopping() const { Send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace ops
