/*
 * Runs work repeatedly with growing waits until it succeeds, the retry limit is hit or the context
 * ends. Until stamps each attempt's start, and Retry compares the time since then with the current
 * wait to choose between growing it and starting over.
 */
#include "framework/utils/retry.h"

#include <algorithm>

#include "framework/utils/timer.h"

namespace utils {

const Error ErrMaxRetries = Error::New("max retries reached");

RetryHandler::RetryHandler(uint64_t maxRetries, Duration maxInterval, Duration initialInterval)
    : maxRetries(maxRetries), initialInterval(initialInterval), maxInterval(maxInterval) {
  Reset();
}

void RetryHandler::Reset() {
  retries = 0;
  waitTime = initialInterval;
  nextWaitTime = std::min(2 * initialInterval, maxInterval);
  lastEvent = Now();
}

void RetryHandler::Update() { lastEvent = Now(); }

void RetryHandler::calculateNext() {
  retries += 1;
  nextWaitTime = std::min(2 * waitTime, maxInterval);
}

Error RetryHandler::Retry() {
  // The limit wins even over an attempt that lasted long enough to reset the sequence.
  if (retries >= maxRetries) return ErrMaxRetries;
  if (Now() - lastEvent > waitTime) {
    Reset();
  } else {
    // With an initial interval of 1s and a maximum of 5s, quick failures wait 2s, 4s, then 5s; a
    // restarted sequence waits 1s.
    waitTime = nextWaitTime;
  }
  calculateNext();
  return nullptr;
}

Error RetryHandler::Until(const utils::Retry& retry) {
  Reset();
  Error failure;
  for (;;) {
    // Stamped after the wait, so that only the attempt's own duration counts in Retry.
    Update();
    Error err = retry.Execute(retry.Context);
    if (!err) return nullptr;
    if (retry.PreWait) retry.PreWait(retries, err);
    failure = Retry();
    if (failure) break;
    if (retry.Context.WaitFor(waitTime)) return retry.Context.Err();
  }
  if (retry.PreFail) retry.PreFail(failure);
  return failure;
}

}  // namespace utils
