#include <malloc.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <thread>

#include "main/entry.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  // A peer closing a socket must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The C library gives threads up to eight heaps per core, and the agent's many workers would
  // each take one: memory freed after a burst then lies spread over them and is never reused by
  // the others. No more heaps than threads can run at once. Set before any thread starts.
  mallopt(M_ARENA_MAX, static_cast<int>(std::max(2u, std::thread::hardware_concurrency())));
  return entry::RunMain(argc, argv, std::cout, std::cerr, RunAgent);
}
