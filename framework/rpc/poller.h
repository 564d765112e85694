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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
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
  // and have to hand them over). `behind`, `back`: see Pair.
  explicit Poller(const char* threadName = "grpc-poller", bool onDemand = false, double behind = 0.9,
                  double back = 0.6)
      : onDemand_(onDemand), behind_(behind), back_(back), thread_([this, threadName] {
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
  void Run(Task task) { hand(std::move(task), /*alone=*/false); }

  // As Run, for a task that only starts calls, which any thread may do: when the poller waits in
  // the queue with nothing handed over, `task` runs at once on the calling thread instead of
  // waking the poller, so that only the call's answer wakes it. A task runs here only when every
  // one handed over before it has started.
  void Start(Task task) { hand(std::move(task), /*alone=*/true); }

  // Another (on-demand) poller that takes `divertible` sends (Send) while this one is behind:
  // above `behind` of a core for three periods in a row, until both together would take under
  // `back` of one. With one queue an answer wakes no other thread, so the second one is used only
  // when one thread is the limit. Set before the first Send; nullptr before `other` goes.
  void Pair(Poller* other) {
    std::lock_guard lock(mu_);
    other_ = other;
    diverting_ = false;
  }

  // Starts a send as Start does (as Run unless `alone`, the only send under way), on this poller
  // or, for a `divertible` one while diverting, on the paired one; `start` gets the poller whose
  // queue the call goes on, or nullptr when it must not start. Where a send goes is decided
  // under this poller's lock, and the diversion ends only once nothing handed over waits at the
  // other: the sends of one divertible thing start in the order they were made.
  using Starter = std::move_only_function<void(Poller*)>;
  void Send(Starter start, bool divertible, bool alone) {
    Poller* target = this;
    Took took;
    {
      std::lock_guard lock(mu_);
      // Handed over with this lock held, so that the diversion cannot end past it.
      if (divertible && diverting_ && !stopping_ && other_) target = other_;
      took = target == this ? takeLocked(start, alone) : target->take(start, alone);
    }
    if (took == Took::kQueued) return;
    start(took == Took::kHere ? target : nullptr);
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

  using Clock = std::chrono::steady_clock;

  enum class Took { kQueued, kHere, kRefused };
  // Queues `start`, or leaves it to the caller to run at once (kHere) or to refuse (kRefused,
  // stopping), as placeLocked decides for Run and Start.
  Took take(Starter& start, bool alone) {
    std::lock_guard lock(mu_);
    return takeLocked(start, alone);
  }
  Took takeLocked(Starter& start, bool alone) {
    const Took took = placeLocked(alone);
    if (took == Took::kQueued) {
      tasks_.push_back([start = std::move(start), this](bool go) mutable { start(go ? this : nullptr); });
      wakeLocked();
    }
    return took;
  }
  // Run (not `alone`) and Start (`alone`) for a task.
  void hand(Task task, bool alone) {
    Took took;
    {
      std::lock_guard lock(mu_);
      took = placeLocked(alone);
      if (took == Took::kQueued) {
        tasks_.push_back(std::move(task));
        wakeLocked();
        return;
      }
    }
    task(took == Took::kHere);
  }
  // Where a task handed over now goes; the caller queues it on kQueued. kHere (counted for an
  // on-demand poller before the lock goes, so that it does not go idle with the call under way):
  // on this thread with nothing waiting to start, or elsewhere for an `alone` one while the
  // poller waits in the queue with nothing handed over.
  Took placeLocked(bool alone) {
    if (stopping_) return Took::kRefused;
    const bool here = std::this_thread::get_id() == id_.load(std::memory_order_relaxed);
    if (!(here ? !waitingLocked() : alone && inQueue_ && tasks_.empty())) return Took::kQueued;
    if (onDemand_) calls_.fetch_add(1, std::memory_order_relaxed);
    return Took::kHere;
  }

  // Its thread's CPU time per period, as a share of the period (so that time the machine gives to
  // others is not taken for work). On the poller thread.
  void measure(Clock::time_point now) {
    const int64_t passed = std::chrono::nanoseconds(now - periodStart_).count();
    if (passed < kPeriodNs) return;
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    const int64_t cpu = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    if (periodStart_ != Clock::time_point{}) {
      share_.store(static_cast<double>(cpu - cpuNs_) / static_cast<double>(passed), std::memory_order_relaxed);
      highPeriods_ = share_.load(std::memory_order_relaxed) > behind_ ? highPeriods_ + 1 : 0;
    }
    cpuNs_ = cpu;
    periodStart_ = now;
  }

  // At the top of the loop, under mu_, with nothing handed over waiting here: starts or ends the
  // diversion; it ends only once nothing handed over waits at the other poller either.
  void switchLocked() {
    if (!other_) return;
    if (!diverting_) {
      if (highPeriods_ >= 3) diverting_ = true;
      return;
    }
    const double both = share_.load(std::memory_order_relaxed) + other_->share_.load(std::memory_order_relaxed);
    if (highPeriods_ > 0 || both >= back_) return;
    std::lock_guard theirs(other_->mu_);
    if (other_->tasks_.empty() && !other_->starting_batch_) diverting_ = false;
  }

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
        starting_batch_ = !inQueue_;
        if (inQueue_) switchLocked();
      }
      if (!tasks.empty()) {
        if (onDemand_) calls_.fetch_add(static_cast<int64_t>(tasks.size()), std::memory_order_relaxed);
        for (size_t i = 0; i < tasks.size(); ++i) {
          batchLeft_ = tasks.size() - i - 1;
          tasks[i](true);
        }
        {
          std::lock_guard lock(mu_);
          batchLeft_ = 0;
          starting_batch_ = false;
        }
        tasks.clear();
        measure(Clock::now());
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
      measure(Clock::now());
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
  bool starting_batch_ = false;  // under mu_: the poller is starting tasks taken from `tasks_`
  Poller* other_ = nullptr;
  bool diverting_ = false;
  // The share of a core this poller's thread takes (measure), and the diversion it asks for.
  static constexpr int64_t kPeriodNs = 20'000'000;
  const double behind_;
  const double back_;
  std::atomic<double> share_{0};
  Clock::time_point periodStart_{};  // poller thread only
  int64_t cpuNs_ = 0;                // poller thread only
  int highPeriods_ = 0;
  bool inQueue_ = false;
  bool alarmSet_ = false;
  bool stopping_ = false;
  std::atomic<std::thread::id> id_{};
  std::thread thread_;  // last: started once everything above is in place, joined before it goes
};

}  // namespace rpc
