// The host tests' watchdog. No host test takes more than a few seconds, so one still
// running after HOST_TEST_LIMIT_SECONDS is stuck: it is stopped with the stack of where it
// was, well before CTest's own timeout would end it without a word.
//
// A timer sends SIGALRM to the thread that runs the test. Its handler names the test and
// leaves a SIGABRT pending, blocked while the handler runs, so that it arrives the moment
// the handler returns, in the interrupted code: the sanitizer runtime reports it as a
// deadly signal with the stack unwound from there and symbolised, function, file and line
// of each frame. An instruction the compiler added (a sanitizer's check) has no line of
// its own, so the handler lets the loop run on for a moment while the place it interrupted
// has none. The environment's HOST_TEST_LIMIT_SECONDS overrides the limit (0: none, for a
// debugger session).
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/ucontext.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Printers.h"

#ifndef HOST_TEST_LIMIT_SECONDS
#error "HOST_TEST_LIMIT_SECONDS comes from the build (CMakeLists.txt)"
#endif

// A SIGABRT ends the process through the sanitizer's report, with the stack.
extern "C" const char *__asan_default_options() {
  return "handle_abort=1";
}

namespace {

// The line the handler writes, made when the test starts (a handler may only write).
char mHeading[512];
size_t mHeadingLength;
timer_t mTimer;
// How many times the handler let the test run on; each time for this long.
unsigned mRetries;
constexpr unsigned kMaxRetries = 100;
constexpr long kRetryNanoseconds = 10 * 1000 * 1000;

void SetTimer(time_t Seconds, long Nanoseconds) {
  struct itimerspec Due = {};
  Due.it_value.tv_sec = Seconds;
  Due.it_value.tv_nsec = Nanoseconds;
  timer_settime(mTimer, 0, &Due, nullptr);
}

// Whether the symboliser gives the instruction at Pc a source line.
bool HasLine(uintptr_t Pc) {
  if (__sanitizer_symbolize_pc == nullptr) {
    return true;
  }
  char Line[32] = "";
  __sanitizer_symbolize_pc((void *)(Pc + 1), "%l", Line, sizeof(Line));
  return Line[0] != 0 && Line[0] != '0';
}

void OnAlarm(int, siginfo_t *, void *Context) {
  uintptr_t Pc = (uintptr_t)((ucontext_t *)Context)->uc_mcontext.gregs[REG_RIP];
  if (mRetries < kMaxRetries && !HasLine(Pc)) {
    mRetries++;
    SetTimer(0, kRetryNanoseconds);
    return;
  }
  ssize_t Written = write(STDERR_FILENO, mHeading, mHeadingLength);
  (void)Written;
  raise(SIGABRT);
}

class Watchdog : public testing::EmptyTestEventListener {
public:
  Watchdog() {
    const char *Setting = std::getenv("HOST_TEST_LIMIT_SECONDS");
    Seconds = Setting != nullptr ? std::atoi(Setting) : HOST_TEST_LIMIT_SECONDS;
    if (Seconds <= 0) {
      return;
    }
    struct sigaction Action = {};
    Action.sa_sigaction = OnAlarm;
    Action.sa_flags = SA_SIGINFO;
    sigemptyset(&Action.sa_mask);
    sigaddset(&Action.sa_mask, SIGABRT);
    sigaction(SIGALRM, &Action, nullptr);
    struct sigevent Event = {};
    Event.sigev_notify = SIGEV_THREAD_ID;
    Event.sigev_signo = SIGALRM;
    Event._sigev_un._tid = (pid_t)syscall(SYS_gettid);
    Armed = timer_create(CLOCK_MONOTONIC, &Event, &mTimer) == 0;
  }

  void OnTestStart(const testing::TestInfo &Test) override {
    if (!Armed) {
      return;
    }
    // Without the sanitizer runtime nothing catches SIGABRT: the test still stops, with
    // no stack.
    struct sigaction Abort = {};
    sigaction(SIGABRT, nullptr, &Abort);
    bool Reported = Abort.sa_handler != SIG_DFL && Abort.sa_handler != SIG_IGN;
    int Length = std::snprintf(mHeading, sizeof(mHeading),
                               "HANG %s.%s still running after %d s (the host tests' limit, "
                               "HOST_TEST_LIMIT_SECONDS): stopped; %s\n",
                               Test.test_suite_name(), Test.name(), Seconds,
                               Reported ? "where it was, innermost first:"
                                        : "no stack (built without the sanitizers)");
    mHeadingLength = Length < 0 ? 0 : std::min((size_t)Length, sizeof(mHeading) - 1);
    mRetries = 0;
    SetTimer(Seconds, 0);
  }

  void OnTestEnd(const testing::TestInfo &) override {
    if (Armed) {
      SetTimer(0, 0);
    }
  }

private:
  int Seconds = 0;
  bool Armed = false;
};

const bool mRegistered = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

} // namespace
