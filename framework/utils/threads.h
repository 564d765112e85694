#pragma once
// Thread names, and work that must end on a thread of its own.

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace utils {

// Names the calling thread (at most 15 characters), so that top -H, /proc and profiles tell the
// agent's threads apart.
inline void NameThisThread(const char* name) { (void)pthread_setname_np(pthread_self(), name); }

// The cores this process may run on (its affinity, as taskset sets it), at least one.
inline size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace detail {

class Finishers {
 public:
  void Start(std::function<void()> work) {
    std::lock_guard lock(mu_);
    // Threads that are done are joined here, so the list stays as short as what is still running.
    std::erase_if(threads_, [](Finisher& f) { return f.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([work = std::move(work), done] {
                          NameThisThread("finisher");
                          work();
                          done->store(true);
                        }),
                        done});
  }

 private:
  struct Finisher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Finisher> threads_;
};

inline Finishers& TheFinishers() {
  static Finishers finishers;
  return finishers;
}

}  // namespace detail

// Runs `work` on a thread that is joined by a later call or, at the latest, when the process
// exits: for what cannot end where it is started, such as joining the calling thread itself.
inline void FinishElsewhere(std::function<void()> work) { detail::TheFinishers().Start(std::move(work)); }

}  // namespace utils
