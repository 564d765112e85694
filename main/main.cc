#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

#include "main/entry.h"
#include "main/startup.h"

#ifdef AGENT_JEMALLOC
// The allocator's settings, read before main. One heap: the per-thread caches keep nearly every
// allocation off its locks, and memory freed after a burst (a registration storm) is not left
// spread over many heaps, interleaved with the devices' long-lived data. Unused pages go back to
// the system after about a second instead of ten, so the resident size follows the load down
// soon after a burst. Measured on 2 cores, 100,000 cached devices: 1,487 B per device (1,543 B
// with the ten seconds, 1,516 B with the default heaps), with the same CPU per message.
// MALLOC_CONF in the environment still overrides it.
extern "C" {
const char* malloc_conf = "narenas:1,dirty_decay_ms:1000";
}
#endif

int main(int argc, char** argv) {
  // A peer closing a socket must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#ifndef AGENT_JEMALLOC
  // The C library gives threads up to eight heaps per core, and the agent's many workers would
  // each take one: memory freed after a burst (a registration storm) then lies spread over them,
  // interleaved with the devices' long-lived data, and is never returned. Half as many heaps as
  // cores: the per-thread caches keep most allocations off the heaps' locks, and the agent
  // shares its cores with the network stack. Measured on 2 cores, 100,000 cached devices: 1,825
  // B per device with the default, 1,697 with 2 heaps, 1,469 with one, with the CPU cost per
  // message within the run-to-run noise. Set before any thread starts.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)));
#endif
  return entry::RunMain(argc, argv, std::cout, std::cerr, RunAgent);
}
