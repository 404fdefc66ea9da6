// Linked into ctl and the unit tests of a coverage build (CTL_COVERAGE) only.
//
// gcov writes a program's profile from exit's handlers. ctl ends a failed run
// with _exit, its workers still running, and exhausted memory with abort, and
// those are the runs that take the error branches; the linker sends both calls
// here (--wrap=_exit,--wrap=abort) and the profile is written before they go on.
//
// Before the profile is written, whichever way the program ends, a getppid
// call marks the end of the program's own part: ctl never makes that call, and
// the fault sweep's tracer counts and fails calls up to it only
// (CTL_PROFILE_END), since what follows is gcov's work, not ctl's. Then
// standard error is pointed at the build's profile-errors.log (at /dev/null
// when that cannot be opened), so that gcov's complaints about a run that
// could not write its profile (no free descriptor, another user) never reach
// the standard error that a test reads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>

extern "C" {
void __gcov_dump();
[[noreturn]] void __real__exit(int status);
[[noreturn]] void __real_abort();
}

namespace {

enum End : int { kRunning, kNormalEnd, kWriting };
std::atomic<int> ending{kRunning};
pid_t program = 0;

[[gnu::constructor]] void note_program() { program = ::getpid(); }

void end_own_part() {
  ::getppid();
  int log = ::open(CTL_PROFILE_LOG, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0) {
    ::close(2);
    log = ::open("/dev/null", O_WRONLY | O_CLOEXEC);  // the lowest free descriptor: 2
  }
  if (log > 2) {
    ::dup2(log, 2);
    ::close(log);
  }
}

// The first thread to end the program writes the profile; another one that
// ends it meanwhile waits for that end rather than cut the writing short. The
// C library's exit ends in _exit too, after gcov's handler has written it.
// A child that ends before its exec leaves it alone: posix_spawn's child
// shares the program's memory, gcov's "written" mark included.
void write_profile() {
  if (::getpid() != program) return;
  int was = kRunning;
  if (ending.compare_exchange_strong(was, kWriting)) {
    end_own_part();
    __gcov_dump();
  } else if (was == kWriting) {
    for (;;) ::pause();
  }
}

// After every other destructor and exit handler, just before gcov's own
// (priority 100), which writes the profile of a normal end.
[[gnu::destructor(101)]] void on_normal_end() {
  int was = kRunning;
  if (ending.compare_exchange_strong(was, kNormalEnd)) end_own_part();
}

}  // namespace

extern "C" [[noreturn]] void __wrap__exit(int status) {
  write_profile();
  __real__exit(status);
}

extern "C" [[noreturn]] void __wrap_abort() {
  write_profile();
  __real_abort();
}
