#pragma once
// Exponential back-off for restarting work that keeps failing. Time is read only through the
// replaceable clock utils::Now, so tests can pin the waits without sleeping. Used by one thread
// at a time; no lock.

#include <chrono>
#include <cstdint>
#include <functional>

#include "framework/utils/context.h"
#include "framework/utils/error.h"

namespace utils {

// "max retries reached"
extern const Error ErrMaxRetries;

struct Retry {
  std::function<utils::Error(const utils::Context&)> Execute;
  utils::Context Context;
  // Called after a failed attempt with the restart count before this failure is added.
  std::function<void(uint64_t, const Error&)> PreWait;
  // Called with the final error when the limit is reached.
  std::function<void(const Error&)> PreFail;
};

class RetryHandler {
 public:
  RetryHandler(uint64_t maxRetries, Duration maxInterval, Duration initialInterval);

  // Back to the state of a new handler with the same limits.
  void Reset();
  // Marks the start of an attempt.
  void Update();
  Duration WaitTime() const { return waitTime; }
  uint64_t Retries() const { return retries; }
  // Accounts one restart: ErrMaxRetries once the limit is reached; an attempt that lasted longer
  // than the wait in force starts the sequence again.
  Error Retry();
  // Runs retry.Execute until it succeeds, the limit is reached, or retry.Context ends.
  Error Until(const utils::Retry& retry);

 private:
  void calculateNext();

  uint64_t retries = 0;
  uint64_t maxRetries;
  Duration initialInterval;
  Duration waitTime;
  Duration nextWaitTime;
  Duration maxInterval;
  std::chrono::system_clock::time_point lastEvent;
};

inline RetryHandler NewRetryHandler(uint64_t maxRetries, Duration maxInterval, Duration initialInterval) {
  return RetryHandler(maxRetries, maxInterval, initialInterval);
}

}  // namespace utils
