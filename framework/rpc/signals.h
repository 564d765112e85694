#pragma once
// Termination signals turned into a cancellation: handlers write the signal number to a pipe
// (the only thing they do), a thread reads it and calls `onSignal` once.

#include <functional>
#include <thread>

namespace rpc {

class SignalWatch {
 public:
  // Installs the handlers for SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGABRT. When another watch
  // is active this one does nothing (Active() is false).
  explicit SignalWatch(std::function<void()> onSignal);
  // Restores the previous dispositions and ends the thread.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  bool Active() const { return active; }

 private:
  bool active = false;
  std::thread reader;
};

}  // namespace rpc
