// inject: runs a command under ptrace, following every thread and every child
// it starts, and either counts the system calls it makes or fails the Nth call
// of one kind with an error number.
//
//   inject --report FILE [--from NAME] [--until NAME] [--fail NAME --nth N --errno E]
//          [--release-on-exec] -- CMD [ARG...]
//
// Calls are counted across all threads, from the first call named by --from
// on (by default from the exec of CMD): what comes before it belongs to the C
// library's start-up. With --until, counting ends for good at the first call
// so named, itself not counted: what follows is not the program's own work (a
// coverage build writes its profile there). The failed call is never carried
// out: at its entry its number is swapped for one the kernel does not know,
// and at its exit the result is replaced by -E. close is the exception: Linux
// releases the descriptor before any error that close reports, so a failed
// close is carried out and only its result replaced.
//
// With --release-on-exec, a child that CMD starts is traced only up to its
// exec of another program (the calls that start it are CMD's own code), then
// let go: what it runs is a peer, not the program under test.
//
// futex is counted as two kinds, futex_wait (the waits) and futex_wake (every
// other operation), since the errors the kernel can return differ.
//
// The report file receives one line "count NAME N" for each kind of call,
// then "injected yes" or "injected no" (the Nth call never came), then
// "status exit N" or "status signal N" for CMD itself. The command's own
// standard streams are left alone. Ending this process (a time limit's kill)
// ends the traced ones too.
#include <linux/futex.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>

#if !defined(__x86_64__)
#error "inject knows the registers of x86-64 only"
#endif

namespace {

// The calls a run may make, by name. Unknown numbers are reported as
// "syscall_N", which makes the sweep ask for a row of its table.
// clang-format off
#define CALLS(X)                                                                                  \
  X(read) X(write) X(open) X(close) X(stat) X(fstat) X(lstat) X(poll) X(lseek) X(mmap)            \
  X(mprotect) X(munmap) X(brk) X(rt_sigaction) X(rt_sigprocmask) X(rt_sigreturn) X(ioctl)         \
  X(pread64) X(pwrite64) X(readv) X(writev) X(access) X(pipe) X(select) X(sched_yield) X(mremap)  \
  X(madvise) X(dup) X(dup2) X(nanosleep) X(getpid) X(socket) X(connect) X(sendto) X(recvfrom)     \
  X(sendmsg) X(recvmsg) X(shutdown) X(socketpair) X(setsockopt) X(getsockopt) X(clone) X(fork)    \
  X(vfork) X(execve) X(exit) X(wait4) X(kill) X(uname) X(fcntl) X(getcwd) X(readlink)             \
  X(getuid) X(getgid) X(geteuid) X(getegid) X(getppid) X(gettid) X(tgkill) X(arch_prctl)          \
  X(prctl) X(futex) X(sched_getaffinity) X(set_tid_address) X(exit_group) X(epoll_wait)           \
  X(epoll_ctl) X(clock_gettime) X(clock_nanosleep) X(openat) X(newfstatat) X(set_robust_list)     \
  X(ppoll) X(pselect6) X(epoll_pwait) X(timerfd_create) X(timerfd_settime) X(eventfd)             \
  X(eventfd2) X(epoll_create) X(epoll_create1) X(dup3) X(pipe2) X(prlimit64) X(getrandom)         \
  X(statx) X(rseq) X(clone3) X(close_range) X(faccessat2) X(epoll_pwait2) X(sigaltstack)          \
  X(getdents64) X(statfs) X(fstatfs) X(sysinfo) X(membarrier) X(bind) X(getsockname) X(execveat)  \
  X(restart_syscall)
// clang-format on

struct Name {
  long number;
  const char* name;
};
#define NAME_ROW(n) {SYS_##n, #n},
constexpr Name kNames[] = {CALLS(NAME_ROW)};
#undef NAME_ROW

std::string call_name(long number) {
  for (const auto& n : kNames) {
    if (n.number == number) return n.name;
  }
  return "syscall_" + std::to_string(number);
}

// The kind of a call: its name, with futex told apart by operation.
std::string call_kind(long number, std::uint64_t op) {
  if (number != SYS_futex) return call_name(number);
  switch (op & FUTEX_CMD_MASK) {
    case FUTEX_WAIT:
    case FUTEX_WAIT_BITSET:
      return "futex_wait";
    default:
      return "futex_wake";
  }
}

bool known_kind(std::string_view kind) {
  if (kind == "futex_wait" || kind == "futex_wake") return true;
  for (const auto& n : kNames) {
    if (kind == n.name) return true;
  }
  return false;
}

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "inject: %s\n", why);
  std::fprintf(stderr,
               "usage: inject --report FILE [--from NAME] [--until NAME] [--fail NAME --nth N --errno E] "
               "[--release-on-exec] -- CMD [ARG...]\n");
  std::exit(2);
}

struct Options {
  const char* report = nullptr;
  std::string from;   // empty: count from the exec on
  std::string until;  // empty: count to the end
  std::string fail;
  long nth = 0;
  int error = 0;
  bool release_on_exec = false;
  char** command = nullptr;
};

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--release-on-exec") {
      o.release_on_exec = true;
      continue;
    }
    if (i + 1 >= argc) usage("an option lacks its value");
    const char* value = argv[++i];
    if (arg == "--report") {
      o.report = value;
    } else if (arg == "--from" || arg == "--until" || arg == "--fail") {
      if (!known_kind(value)) usage("unknown system call name");
      (arg == "--from" ? o.from : arg == "--until" ? o.until : o.fail) = value;
    } else if (arg == "--nth") {
      o.nth = std::atol(value);
    } else if (arg == "--errno") {
      o.error = std::atoi(value);
    } else {
      usage("unknown option");
    }
  }
  if (o.report == nullptr) usage("--report is required");
  if (!o.fail.empty() && (o.nth < 1 || o.error < 1)) usage("--fail needs --nth >= 1 and --errno >= 1");
  if (i >= argc) usage("no command given");
  o.command = argv + i;
  return o;
}

struct Tracer {
  Options options;
  bool exec_seen = false;  // calls before the exec are the tracer's own child's
  bool counting = false;
  bool ended = false;  // the --until call came
  std::map<std::string, long> counts;
  std::set<pid_t> known;     // tasks whose first stop has been seen
  std::set<pid_t> injected;  // tasks inside the failed call, waiting for its exit
  bool did_inject = false;

  void on_entry(pid_t tid, long number, std::uint64_t op) {
    const std::string kind = call_kind(number, op);
    if (!counting && !ended && exec_seen && kind == options.from) counting = true;
    if (counting && kind == options.until) {
      counting = false;
      ended = true;
    }
    if (!counting) return;
    const long n = ++counts[kind];
    if (kind != options.fail || n != options.nth) return;
    injected.insert(tid);
    did_inject = true;
    if (number == SYS_close) return;
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return;
    regs.orig_rax = static_cast<unsigned long long>(-1);
    ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
  }

  void on_exit(pid_t tid) {
    if (injected.erase(tid) == 0) return;
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return;
    regs.rax = static_cast<unsigned long long>(-static_cast<long long>(options.error));
    ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
  }

  // One syscall stop: entry or exit, told apart by the kernel itself.
  void on_syscall_stop(pid_t tid) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      on_entry(tid, static_cast<long>(info.entry.nr), info.entry.args[1]);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      on_exit(tid);
    }
  }
};

constexpr long kOptions = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK |
                          PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;

}  // namespace

int main(int argc, char** argv) {
  Tracer t;
  t.options = parse(argc, argv);

  const pid_t child = fork();
  if (child < 0) {
    std::perror("inject: fork");
    return 2;
  }
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      std::perror("inject: PTRACE_TRACEME");
      _exit(126);
    }
    raise(SIGSTOP);
    execvp(t.options.command[0], t.options.command);
    _exit(127);
  }

  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
    std::fprintf(stderr, "inject: the child did not stop for tracing\n");
    return 2;
  }
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, kOptions) != 0) {
    std::perror("inject: PTRACE_SETOPTIONS");
    return 2;
  }
  t.known.insert(child);
  ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);

  std::string final_status = "status unknown";
  for (;;) {
    const pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;  // ECHILD: every traced task has ended
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      t.known.erase(tid);
      t.injected.erase(tid);
      if (tid == child) {
        final_status = WIFEXITED(status) ? "status exit " + std::to_string(WEXITSTATUS(status))
                                         : "status signal " + std::to_string(WTERMSIG(status));
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    const int event = status >> 16;
    int deliver = 0;
    if (sig == (SIGTRAP | 0x80)) {
      t.on_syscall_stop(tid);
    } else if (event != 0) {
      // clone, fork, vfork: the new task is traced already; exec: counting
      // may begin.
      if (event == PTRACE_EVENT_EXEC && tid != child && t.options.release_on_exec) {
        t.known.erase(tid);
        t.injected.erase(tid);
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
        continue;
      }
      if (event == PTRACE_EVENT_EXEC) {
        t.exec_seen = true;
        if (t.options.from.empty()) t.counting = true;
      }
    } else if (sig == SIGSTOP && t.known.count(tid) == 0) {
      t.known.insert(tid);  // a new task's first stop, not a signal to pass on
    } else {
      deliver = sig;
    }
    ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }

  FILE* report = std::fopen(t.options.report, "w");
  if (report == nullptr) {
    std::perror("inject: report");
    return 2;
  }
  for (const auto& [kind, count] : t.counts) {
    std::fprintf(report, "count %s %ld\n", kind.c_str(), count);
  }
  std::fprintf(report, "injected %s\n", t.did_inject ? "yes" : "no");
  std::fprintf(report, "%s\n", final_status.c_str());
  std::fclose(report);
  return 0;
}
