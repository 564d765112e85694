#pragma once
// One gRPC completion queue and the one thread of ours that drives it: it starts the outbound
// calls handed to it (Run) and handles their completions, so that the thread that receives a
// message only hands its call over and goes back to receiving, and no completion wakes a thread
// of the library's own.
//
// No timer paces it: it waits in the queue, and a call handed over wakes it at once (an alarm on
// the queue, armed once until the poller has taken what was handed over). Each wake-up starts
// everything handed over by then and handles every completion that is ready, so that under load
// one wake-up serves many calls and answers, and none waits for a batch to fill.
//
// A call passes a Tag as the tag of each operation it starts; Proceed runs on the poller thread,
// one completion at a time, and must not block. The destructor hands back what was not started
// (Run's task is called with false), lets every pending operation complete (their calls must end:
// they are cancelled with their connection) and joins the thread. It must not run on the poller
// thread.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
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
  // Called once on the poller thread: true to start the call, false when the poller is stopping.
  using Task = std::move_only_function<void(bool)>;

  // An `onDemand` poller takes only calls, each of which completes once: with none of them
  // under way its thread waits off the queue, so that it never polls the connections (the
  // library's polling threads share them, and an idle one would take other threads' answers
  // and have to hand them over).
  explicit Poller(const char* threadName = "grpc-poller", bool onDemand = false)
      : onDemand_(onDemand), thread_([this, threadName] {
          utils::NameThisThread(threadName);
          id_ = std::this_thread::get_id();
          Loop();
        }) {}
  ~Poller() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      wakeLocked();
    }
    thread_.join();
  }
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  grpc::CompletionQueue* Queue() { return &cq_; }

  // Starts `task` on the poller thread: at once when called there with nothing handed over
  // waiting, else as soon as the poller has finished what it is doing (waking it when it waits in
  // the queue), after what was handed over before it.
  void Run(Task task) {
    bool here = std::this_thread::get_id() == id_.load(std::memory_order_relaxed);
    {
      std::lock_guard lock(mu_);
      if (stopping_) here = false;
      else if (!here || waitingLocked()) {
        tasks_.push_back(std::move(task));
        wakeLocked();
        return;
      }
    }
    if (here && onDemand_) calls_.fetch_add(1, std::memory_order_relaxed);
    task(here);
  }

  // As Run, for a task that only starts calls, which any thread may do: when the poller waits in
  // the queue with nothing handed over, `task` runs at once on the calling thread instead of
  // waking the poller, so that only the call's answer wakes it. A task runs here only when every
  // one handed over before it has started.
  void Start(Task task) {
    bool go = true;
    {
      std::lock_guard lock(mu_);
      const bool here = std::this_thread::get_id() == id_.load(std::memory_order_relaxed);
      if (stopping_) {
        go = false;
      } else if (here ? waitingLocked() : !(inQueue_ && tasks_.empty())) {
        tasks_.push_back(std::move(task));
        wakeLocked();
        return;
      } else if (onDemand_) {
        // Counted before the lock goes: the poller must not go idle with this call under way.
        calls_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    task(go);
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
  // Wakes the poller from the queue when it waits there; a busy poller looks at the hand-over
  // list before it waits again.
  struct Wake final : Tag {
    Poller* p;
    explicit Wake(Poller* poller) : p(poller) {}
    void Proceed(bool) override {
      std::lock_guard lock(p->mu_);
      p->alarmSet_ = false;
    }
  };

  // On the poller thread: tasks handed over earlier wait to start (queued, or left in the batch
  // it is starting). A task handed over there now goes behind them: a thing's sends start in the
  // order they were made, also when a completion frees the slot of a later one.
  bool waitingLocked() const { return !tasks_.empty() || batchLeft_ > 0; }

  void wakeLocked() {
    if (idling_) {
      idle_.notify_one();
      return;
    }
    if (!inQueue_ || alarmSet_) return;
    alarmSet_ = true;
    alarm_.Set(&cq_, gpr_time_0(GPR_CLOCK_MONOTONIC), &wake_);
  }

  void handle(void* tag, bool ok) {
#ifdef MQTT_AGENT_SANITIZED
    { std::lock_guard wait(starting_); }
#endif
    ops::Busy busy(ops::Loop::kCompletions);
    static_cast<Tag*>(tag)->Proceed(ok);
    if (onDemand_ && static_cast<Tag*>(tag) != &wake_) calls_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Starts what was handed over, else takes the next completion. Next returns a completion that
  // is ready without polling, and blocks only when none is: a wake-up thus takes everything that
  // is ready, and no empty poll of the queue follows each one.
  void Loop() {
    std::vector<Task> tasks;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (onDemand_ && tasks_.empty() && calls_.load(std::memory_order_relaxed) == 0) {
          idling_ = true;
          idle_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
          idling_ = false;
        }
        if (stopping_) break;
        tasks.swap(tasks_);
        inQueue_ = tasks.empty();
      }
      if (!tasks.empty()) {
        if (onDemand_) calls_.fetch_add(static_cast<int64_t>(tasks.size()), std::memory_order_relaxed);
        for (size_t i = 0; i < tasks.size(); ++i) {
          batchLeft_ = tasks.size() - i - 1;
          tasks[i](true);
        }
        batchLeft_ = 0;
        tasks.clear();
        continue;
      }
      void* tag = nullptr;
      bool ok = false;
      const bool got = cq_.Next(&tag, &ok);
      {
        std::lock_guard lock(mu_);
        inQueue_ = false;
      }
      if (!got) return;
      handle(tag, ok);
    }
    // Stopping: what was not started is handed back, then every pending operation completes.
    tasks.clear();
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t(false);
    alarm_.Cancel();
    cq_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) handle(tag, ok);
  }

  grpc::CompletionQueue cq_;
  grpc::Alarm alarm_;
  Wake wake_{this};
  std::mutex starting_;
  std::mutex mu_;
  std::condition_variable idle_;  // an on-demand poller with no call under way waits here
  std::vector<Task> tasks_;
  const bool onDemand_;
  std::atomic<int64_t> calls_{0};  // on demand: calls started and not yet completed
  bool idling_ = false;
  size_t batchLeft_ = 0;  // poller thread only: tasks of the batch being started still to start
  bool inQueue_ = false;
  bool alarmSet_ = false;
  bool stopping_ = false;
  std::atomic<std::thread::id> id_{};
  std::thread thread_;  // last: started once everything above is in place, joined before it goes
};

}  // namespace rpc
