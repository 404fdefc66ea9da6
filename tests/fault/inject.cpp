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
// coverage build writes its profile there), and from then on the tasks run
// without a stop at each call, as fast as untraced. The failed call is never
// carried out: at its entry its number is swapped for one the kernel does not
// know, and at its exit the result is replaced by -E. close is the exception:
// Linux releases the descriptor before any error that close reports, so a
// failed close is carried out and only its result replaced.
//
// With --release-on-exec, a child that CMD starts is traced only up to its
// exec of another program (the calls that start it are CMD's own code), then
// let go: what it runs is a peer, not the program under test.
//
// futex is counted as two kinds, futex_wait (the waits) and futex_wake (every
// other operation), since the errors the kernel can return differ.
//
// A call is counted once however often a signal interrupts it. Untraced, a
// signal that the program ignores (SIGCHLD by default) never wakes a sleeping
// call; traced, every signal stops the task, so the kernel breaks off the
// sleep and resumes it: the same call enters again, or as restart_syscall.
// Such a resumption belongs to the call it resumes and is neither counted nor
// failed. Calls that end with EINTR rather than resume (epoll_wait) are set
// back by the tracer to resume the same way when the signal is one the
// program ignores, so the program sees what an untraced run would.
//
// The report file receives, for each counted call in the order they began,
// one line "call NAME N TID ARG0 ... ARG5 RESULT": its kind, its number among
// calls of that kind, the task, its six argument registers in hexadecimal
// and its result ("?" when it never returned); then one line "count NAME N"
// for each kind of call, "resumed N" (the interrupted calls resumed), then
// "injected yes" or "injected no" (the Nth call never came), then "status exit
// N" or "status signal N" for CMD itself. The command's own standard streams
// are left alone. Ending this process (a time limit's kill) ends the traced
// ones too.
#include <linux/futex.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// The kernel's own codes for a call that a signal broke off and that it will
// resume (include/linux/errno.h in the kernel's sources; no user header has
// them).
constexpr long kRestartCodes[] = {512, 513, 514, 516};

// One counted call, as the report lists it.
struct Call {
  std::string kind;
  long n = 0;
  pid_t tid = 0;
  std::uint64_t args[6] = {};
  std::optional<long> result;
};

// What the tracer knows of one task between its stops.
struct Task {
  long number = -1;                 // the call it is in, or last made
  std::optional<std::size_t> call;  // that call's place in the list, when counted
  long resumes = -1;                // the call its next entry resumes, if any
  bool interrupted = false;         // its last call ended with an EINTR not injected
};

// Whether a signal would be discarded untraced: not caught, and ignored by the
// program or by default.
bool ignored_untraced(pid_t tid, int sig) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::uint64_t caught = 0, ignored = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  if ((caught & bit) != 0) return false;
  return (ignored & bit) != 0 || sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH;
}

struct Tracer {
  Options options;
  bool exec_seen = false;  // calls before the exec are the tracer's own child's
  bool counting = false;
  bool ended = false;  // the --until call came
  std::map<std::string, long> counts;
  std::vector<Call> calls;
  std::map<pid_t, Task> tasks;
  std::set<pid_t> known;     // tasks whose first stop has been seen
  std::set<pid_t> injected;  // tasks inside the failed call, waiting for its exit
  bool did_inject = false;
  long resumed = 0;

  void on_entry(pid_t tid, long number, const std::uint64_t (&args)[6]) {
    Task& task = tasks[tid];
    const bool resuming = task.resumes >= 0 && (number == task.resumes || number == SYS_restart_syscall);
    task.resumes = -1;
    task.interrupted = false;
    if (resuming) {
      ++resumed;  // the same call goes on: task.call stays its entry
      return;
    }
    task.number = number;
    task.call.reset();
    const std::string kind = call_kind(number, args[1]);
    if (!counting && !ended && exec_seen && kind == options.from) counting = true;
    if (counting && kind == options.until) {
      counting = false;
      ended = true;
    }
    if (!counting) return;
    const long n = ++counts[kind];
    task.call = calls.size();
    Call& call = calls.emplace_back();
    call.kind = kind;
    call.n = n;
    call.tid = tid;
    std::copy(std::begin(args), std::end(args), call.args);
    if (kind != options.fail || n != options.nth) return;
    injected.insert(tid);
    did_inject = true;
    if (number == SYS_close) return;
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return;
    regs.orig_rax = static_cast<unsigned long long>(-1);
    ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
  }

  void on_exit(pid_t tid, long result) {
    Task& task = tasks[tid];
    if (injected.erase(tid) != 0) {
      result = -options.error;
      user_regs_struct regs;
      if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
        regs.rax = static_cast<unsigned long long>(result);
        ptrace(PTRACE_SETREGS, tid, nullptr, &regs);
      }
    } else if (std::find(std::begin(kRestartCodes), std::end(kRestartCodes), -result) !=
               std::end(kRestartCodes)) {
      // Broken off by a signal; the program has no handler that could take
      // over (ctl installs none), so the kernel resumes it.
      task.resumes = task.number;
      return;
    } else if (result == -EINTR) {
      task.interrupted = true;
    }
    if (task.call) calls[*task.call].result = result;
  }

  // A signal about to be delivered to tid: a call it broke off with EINTR is
  // resumed instead when the signal would not have reached the program untraced.
  void on_signal(pid_t tid, int sig) {
    Task& task = tasks[tid];
    if (!task.interrupted || !ignored_untraced(tid, sig)) return;
    task.interrupted = false;
    user_regs_struct regs;
    if (ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) return;
    regs.rip -= 2;  // back onto the two-byte syscall instruction
    regs.rax = regs.orig_rax;
    if (ptrace(PTRACE_SETREGS, tid, nullptr, &regs) != 0) return;
    task.resumes = task.number;
    if (task.call) calls[*task.call].result.reset();
  }

  // One syscall stop: entry or exit, told apart by the kernel itself.
  void on_syscall_stop(pid_t tid) {
    __ptrace_syscall_info info{};
    if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info) <= 0) return;
    if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
      std::uint64_t args[6];
      std::copy(std::begin(info.entry.args), std::end(info.entry.args), args);
      on_entry(tid, static_cast<long>(info.entry.nr), args);
    } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      on_exit(tid, static_cast<long>(info.exit.rval));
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
      t.on_signal(tid, sig);
      deliver = sig;
    }
    // Once counting has ended, a task stops only for signals and events; one
    // inside the failed call still stops at its exit, to be given the error.
    const auto resume = t.ended && t.injected.count(tid) == 0 ? PTRACE_CONT : PTRACE_SYSCALL;
    ptrace(resume, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
  }

  FILE* report = std::fopen(t.options.report, "w");
  if (report == nullptr) {
    std::perror("inject: report");
    return 2;
  }
  for (const auto& call : t.calls) {
    std::fprintf(report, "call %s %ld %d", call.kind.c_str(), call.n, static_cast<int>(call.tid));
    for (const std::uint64_t arg : call.args) std::fprintf(report, " %#" PRIx64, arg);
    if (call.result) {
      std::fprintf(report, " %ld\n", *call.result);
    } else {
      std::fprintf(report, " ?\n");
    }
  }
  for (const auto& [kind, count] : t.counts) {
    std::fprintf(report, "count %s %ld\n", kind.c_str(), count);
  }
  std::fprintf(report, "resumed %ld\n", t.resumed);
  std::fprintf(report, "injected %s\n", t.did_inject ? "yes" : "no");
  std::fprintf(report, "%s\n", final_status.c_str());
  std::fclose(report);
  return 0;
}
