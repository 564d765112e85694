#pragma once
// Cancellation tokens forming a tree. A child is cancelled with its parent; waits wake on
// cancellation; callbacks registered with OnCancel run once when the token is cancelled.
// A context may carry a deadline, checked by every query and wait.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "framework/utils/error.h"

namespace utils {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

// Deregisters its callback when destroyed (unless it already ran).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  CancelRegistration(CancelRegistration&& o) noexcept { *this = std::move(o); }
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct State;
  CancelRegistration(std::weak_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  std::weak_ptr<State> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root: never cancelled.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);

  Context() : Context(Background()) {}

  bool Cancelled() const { return static_cast<bool>(Err()); }
  // None while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  // Blocks up to `d`; true when the context ended (cancelled or deadline) meanwhile.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;
  // Runs `fn` once when the context is cancelled (at once, on this thread, if it already is).
  // Deadlines do not trigger callbacks. `fn` must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;
  std::optional<Clock::time_point> Deadline() const;

  using State = CancelRegistration::State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static std::pair<Context, CancelFunc> WithDeadlineImpl(const Context& parent,
                                                         std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> state_;
};

}  // namespace utils
