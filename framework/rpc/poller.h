#pragma once
// One gRPC completion queue and the one thread of ours that polls it. The outbound calls are
// driven from it: a completion wakes this thread only, which finishes the call and starts what
// waited for its slot, instead of the library's own callback threads handing each completion
// over to one another.
//
// While messages arrive, the thread that receives them also collects the completions that are
// ready (CollectReady, which never waits, at most once a millisecond): it is awake anyway, and a
// poller waiting in the queue would be woken once for every answer. The poller then stays out of
// the queue until nobody has collected for kQuiet, and takes what is left; a completion waits at
// most that long.
//
// A call passes a Tag as the tag of each operation it starts; Proceed runs on the poller thread
// or on a collecting thread, one completion at a time, and must not block. The destructor shuts
// the queue down, lets every pending operation complete (their calls must end: they are
// cancelled with their connection) and joins the thread. It must not run on the poller thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>

#include "framework/ops/metrics.h"
#include "framework/utils/threads.h"

namespace rpc {

class Poller {
 public:
  class Tag {
   public:
    virtual ~Tag() = default;
    virtual void Proceed(bool ok) = 0;
  };

  Poller()
      : thread_([this] {
          utils::NameThisThread("grpc-poller");
          Run();
        }) {}
  ~Poller() {
    {
      std::lock_guard lock(sleep_mu_);
      stopping_ = true;
    }
    sleep_cv_.notify_one();
    cq_.Shutdown();
    thread_.join();
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  grpc::CompletionQueue* Queue() { return &cq_; }

  // How long the poller leaves the queue to collecting threads after their last collection.
  static constexpr std::chrono::milliseconds kQuiet{5};
  static constexpr std::chrono::milliseconds kCollectEvery{1};

  // Handles the completions that are ready now, without waiting; skipped while another thread
  // handles one. For a thread that has just started calls and goes on running; never from Proceed.
  void CollectReady() {
    // At most once per kCollectEvery: one poll then takes several answers, and a busy delivery
    // thread is not made to poll after every message.
    const int64_t now = Now();
    if (now - last_collect_.load(std::memory_order_relaxed) < kCollectEvery.count() * 1'000'000) return;
    last_collect_.store(now, std::memory_order_relaxed);
    std::unique_lock collect(collect_, std::try_to_lock);
    if (!collect) return;
    void* tag = nullptr;
    bool ok = false;
    while (cq_.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC)) == grpc::CompletionQueue::GOT_EVENT)
      Handle(tag, ok);
  }

  // Held by a thread other than the poller while it starts a call's operations: a completion may
  // come before the starter has left the library's code. The library orders the two with locks
  // of its own, which the sanitizers cannot see inside the uninstrumented library; in their
  // builds this lock, taken for a moment before each completion is handled, shows them the
  // order. Elsewhere it is not taken: it would only make the poller wait for starters.
  std::unique_lock<std::mutex> Starting() {
#ifdef MQTT_AGENT_SANITIZED
    return std::unique_lock(starting_);
#else
    return {};
#endif
  }

 private:
  static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  // False once the poller is stopping.
  bool WaitWhileOthersCollect() {
    std::unique_lock lock(sleep_mu_);
    for (;;) {
      if (stopping_) return false;
      auto wake = std::chrono::steady_clock::time_point(
                      std::chrono::steady_clock::duration(last_collect_.load(std::memory_order_relaxed))) +
                  kQuiet;
      if (std::chrono::steady_clock::now() >= wake) return true;
      sleep_cv_.wait_until(lock, wake);
    }
  }

  void Handle(void* tag, bool ok) {
#ifdef MQTT_AGENT_SANITIZED
    { std::lock_guard wait(starting_); }
#endif
    ops::Busy busy(ops::Loop::kCompletions);
    static_cast<Tag*>(tag)->Proceed(ok);
  }

  void Run() {
    void* tag = nullptr;
    bool ok = false;
    // Waiting in the queue, it holds the collecting lock: collectors skip while it is woken anyway.
    while (WaitWhileOthersCollect()) {
      std::lock_guard collect(collect_);
      if (!cq_.Next(&tag, &ok)) return;
      Handle(tag, ok);
    }
    std::lock_guard collect(collect_);
    while (cq_.Next(&tag, &ok)) Handle(tag, ok);
  }

  grpc::CompletionQueue cq_;
  std::mutex starting_;
  std::mutex collect_;  // one thread handles completions at a time
  std::atomic<int64_t> last_collect_{0};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
  bool stopping_ = false;
  std::thread thread_;  // after the queue: joined before it goes
};

}  // namespace rpc
