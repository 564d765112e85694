#pragma once
// The service manager's notification socket (sd_notify): readiness, a status line, watchdog
// pings and the stop. Outside systemd (no NOTIFY_SOCKET) every call does nothing.

#include <optional>
#include <string>

#include "framework/utils/context.h"

namespace ops {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET and the watchdog settings (WATCHDOG_USEC, WATCHDOG_PID) once.
  Notifier();

  bool Active() const { return active_; }
  // The interval the service manager expects pings within; none without a watchdog.
  std::optional<utils::Duration> Watchdog() const { return watchdog_; }

  void Ready(const std::string& status) const;
  void Status(const std::string& status) const;
  void Ping() const;
  void Stopping() const;

 private:
  void Send(const std::string& text) const;

  bool active_ = false;
  std::optional<utils::Duration> watchdog_;
};

}  // namespace ops
