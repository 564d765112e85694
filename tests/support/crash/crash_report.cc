// Linked into every test binary: a test that dies of a signal prints the test, the thread and a
// stack before the default action ends it. A rare crash then says where it happened even when it
// cannot be run again (the sanitizer builds print their own reports instead).

#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

#ifndef MQTT_AGENT_SANITIZED
void Put(const char* s) {
  if (s) (void)!::write(STDERR_FILENO, s, ::strlen(s));
}

void OnFatalSignal(int sig) {
  Put("\n*** fatal signal ");
  Put(::sigabbrev_np(sig));
  if (const auto* test = testing::UnitTest::GetInstance()->current_test_info()) {
    Put(" in test ");
    Put(test->test_suite_name());
    Put(".");
    Put(test->name());
  }
  char thread[17] = {};
  ::prctl(PR_GET_NAME, thread);
  Put(", thread ");
  Put(thread);
  Put("; stack (addr2line -Cfpe BINARY +OFFSET names a frame):\n");
  void* frames[64];
  ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
  // The default action: the exit status and any core dump stay what they would have been.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

[[maybe_unused]] const bool installed = [] {
  void* warm[1];
  (void)::backtrace(warm, 1);  // loads the unwinder now, not inside the handler
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    ::sigaction(sig, &sa, nullptr);
  }
  return true;
}();
#endif

}  // namespace
