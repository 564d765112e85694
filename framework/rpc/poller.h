#pragma once
// One gRPC completion queue and the one thread of ours that polls it. The outbound calls are
// driven from it: a completion wakes this thread only, which finishes the call and starts what
// waited for its slot, instead of the library's own callback threads handing each completion
// over to one another.
//
// A call passes a Tag as the tag of each operation it starts; Proceed runs on the poller thread,
// once per operation, and must not block. The destructor shuts the queue down, lets every pending
// operation complete (their calls must end: they are cancelled with their connection) and joins
// the thread. It must not run on the poller thread.

#include <mutex>
#include <thread>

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
    cq_.Shutdown();
    thread_.join();
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  grpc::CompletionQueue* Queue() { return &cq_; }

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
  void Run() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
#ifdef MQTT_AGENT_SANITIZED
      { std::lock_guard wait(starting_); }
#endif
      ops::Busy busy(ops::Loop::kCompletions);
      static_cast<Tag*>(tag)->Proceed(ok);
    }
  }

  grpc::CompletionQueue cq_;
  std::mutex starting_;
  std::thread thread_;  // after the queue: joined before it goes
};

}  // namespace rpc
