#include <csignal>
#include <iostream>

#include "main/entry.h"
#include "main/startup.h"

int main(int argc, char** argv) {
  // A peer closing a socket must surface as a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  return entry::RunMain(argc, argv, std::cout, std::cerr, RunAgent);
}
