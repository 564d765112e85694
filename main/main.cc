#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

#include "main/entry.h"
#include "main/startup.h"

#ifdef AGENT_JEMALLOC
// One heap, unused pages returned after a second: memory freed after a burst goes back rather
// than lying between the devices' data (figures: README, "Performance"). MALLOC_CONF overrides it.
extern "C" {
const char* malloc_conf = "narenas:1,dirty_decay_ms:1000";
}
#endif

int main(int argc, char** argv) {
  // A peer closing a socket must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
#ifndef AGENT_JEMALLOC
  // Half as many C library heaps as cores, before any thread starts: memory freed after a burst
  // is not left spread over a heap per worker (figures: README, "Performance").
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency() / 2)));
#endif
  return entry::RunMain(argc, argv, std::cout, std::cerr, RunAgent, CheckAgent);
}
