"""Fault injection: every system call of a run of ctl fails in turn.

Our tracer (inject, beside this file) runs ctl under ptrace, follows every
thread, and fails the Nth call of one kind with one error number. A counting
run first records which calls a normal run makes and how often; then the sweep
fails each occurrence of each call, with each error number of its row in
CALLS, against one private bus whose stand-in daemon answers. Every run must
end in one of the shapes ctl may end in:

- the exact report and status 0: the call was retried or had a fallback (or
  the Nth call never came);
- status 1 and the failure line(s), whose text names the injected error as
  "<description> (os error N)";
- status 101 and one diagnostic line naming the injected error, after only
  whole report lines;
- the allocation-failure abort, where a call that gets memory failed.

Never a hang (each run has a time limit), never another signal, never a text
that names another cause, such as an end of stream or a closed socket that did
not happen.

Calls made before main's first call (the C library's start-up) are neither
counted nor failed. Calls and errors left out are listed in EXCLUDED and in
the comments of CALLS, with the reason.
"""

import errno
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import support  # noqa: E402
import private_bus  # noqa: E402  (on the path through support)

INJECT = os.environ.get("CTL_INJECT") or os.path.join(support.SOURCE_DIR, "build", "tests", "fault_inject")
FIXTURE = os.path.join(support.FIXTURES, "example_a.json")

# main's first call (fcntl F_GETFD on descriptor 0) ends the C library's
# start-up: execve, the static start-up's brk, arch_prctl, set_tid_address,
# set_robust_list, rseq, prlimit64, readlink, getrandom and mprotect calls come
# before it and are out of scope.
FIRST_CALL = "fcntl"

E = errno
# Each call a run makes, with those of the errors swept (EINTR, EAGAIN, ENOMEM,
# EIO, ENOSPC, EPERM, ECONNRESET, EPIPE, EMFILE) that the kernel can return
# for it.
CALLS = {
    # Standard descriptors checked at start, cgroup files, stdout and the
    # reactor's eventfd.
    "fcntl": (E.EINTR, E.EAGAIN, E.EPERM, E.EMFILE),
    "openat": (E.EINTR, E.ENOMEM, E.EMFILE, E.EPERM, E.EIO),
    "read": (E.EINTR, E.EAGAIN, E.EIO, E.ECONNRESET),
    "write": (E.EINTR, E.EAGAIN, E.EIO, E.ENOSPC, E.EPIPE),
    "close": (E.EINTR, E.EIO),
    "sched_getaffinity": (E.EPERM,),  # a security module may refuse it
    # The reactor.
    "eventfd2": (E.EMFILE, E.ENOMEM),
    "epoll_create1": (E.EMFILE, E.ENOMEM),
    "timerfd_create": (E.EMFILE, E.ENOMEM),
    # EPERM is only for a target without poll support; every descriptor we
    # register has it. EINTR: the call takes its lock uninterruptibly.
    "epoll_ctl": (E.ENOMEM, E.ENOSPC),
    "epoll_wait": (E.EINTR,),
    "ioctl": (E.EINTR, E.EIO, E.EPERM, E.ENOMEM),
    # Threads and their memory.
    "clone3": (E.EAGAIN, E.ENOMEM, E.EPERM, E.ENOSPC),
    "mmap": (E.ENOMEM, E.EAGAIN),
    "mprotect": (E.ENOMEM,),
    "munmap": (E.ENOMEM,),
    "madvise": (E.EAGAIN, E.ENOMEM),
    # The C library's locks and condition variables handle these two.
    "futex_wait": (E.EINTR, E.EAGAIN),
    # The bus socket.
    "socket": (E.EMFILE, E.ENOMEM),
    "connect": (E.EINTR, E.EAGAIN, E.EPERM, E.ENOMEM),
    "sendto": (E.EINTR, E.EAGAIN, E.ENOMEM, E.EPIPE, E.ECONNRESET),
    "recvmsg": (E.EINTR, E.EAGAIN, E.ENOMEM, E.ECONNRESET),
    "poll": (E.EINTR, E.ENOMEM),
}

EXCLUDED = {
    "brk": "the kernel reports a refused brk by returning the old break, never an error number",
    "exit": "never returns",
    "exit_group": "never returns",
    "geteuid": "cannot fail",
    "gettid": "cannot fail",
    "getpid": "cannot fail",
    "rt_sigaction": "fails only with EINVAL or EFAULT, for arguments a correct call never passes",
    "rt_sigprocmask": "fails only with EINVAL or EFAULT, for arguments a correct call never passes",
    "set_robust_list": "fails only with EINVAL, for a size a correct call never passes",
    "tgkill": "only the C library's abort sends a signal, and the run is ending by it",
    "futex_wake": "a wake-up on a valid futex word never fails (the C library aborts if it does)",
    "rseq": "the C library registers each new thread with arguments the kernel accepts, and aborts "
            "if it refuses them",
}

# pthread_create reports a lack of memory for a new thread as EAGAIN, as POSIX
# prescribes: the error that names the failed call.
REPORTED_AS = {("clone3", E.ENOMEM): E.EAGAIN, ("mmap", E.ENOMEM): E.EAGAIN,
               ("mprotect", E.ENOMEM): E.EAGAIN}

# Calls that get memory: their failure may end the run by the allocation-failure abort.
MEMORY_CALLS = {"mmap", "mprotect", "mremap", "brk"}

# A run takes milliseconds; a hang is what reaches this.
RUN_TIMEOUT = float(os.environ.get("CTL_SWEEP_TIMEOUT", "15"))
COUNTING_RUNS = 3
WORKERS = int(os.environ.get("CTL_SWEEP_JOBS", "2"))


class Run:
    """One run of ctl under the tracer."""

    def __init__(self, call=None, nth=0, error=0):
        self.call, self.nth, self.error = call, nth, error
        self.counts = {}
        self.injected = False
        self.status = None  # ("exit", N) or ("signal", N)
        self.stdout = self.stderr = b""
        self.hung = False

    def describe(self):
        what = f"{self.call} #{self.nth} -> {errno.errorcode[self.error]}" if self.call else "counting run"
        end = "hung" if self.hung else f"{self.status}"
        return f"{what}: {end}, stdout {self.stdout!r}, stderr {self.stderr!r}"


def run_traced(env, call=None, nth=0, error=0):
    run = Run(call, nth, error)
    with tempfile.NamedTemporaryFile(prefix="ctl-inject-", suffix=".txt", delete=False) as report:
        report_path = report.name
    command = [INJECT, "--report", report_path, "--from", FIRST_CALL]
    if call:
        command += ["--fail", call, "--nth", str(nth), "--errno", str(error)]
    command += ["--", support.CTL]
    # Its own process group, so that a hang is ended whole: tracer, ctl and
    # anything ctl started.
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        run.stdout, run.stderr = process.communicate(timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        run.stdout, run.stderr = process.communicate()
        run.hung = True
    try:
        with open(report_path, encoding="utf-8") as file:
            for line in file:
                words = line.split()
                if words[:1] == ["count"]:
                    run.counts[words[1]] = int(words[2])
                elif words[:1] == ["injected"]:
                    run.injected = words[1] == "yes"
                elif words[:1] == ["status"] and len(words) == 3:
                    run.status = (words[1], int(words[2]))
    finally:
        os.unlink(report_path)
    return run


def whole_line_prefix(text, report):
    return report.startswith(text) and (text == b"" or text.endswith(b"\n"))


FAILURE_LINE = re.compile(
    rb"\A(?:error: cannot connect to system bus: (?P<connect>[^\n]*)\n"
    rb"|error: cannot query daemon: (?P<query>[^\n]*)\nIs talvik-karsell running\?\n)\Z")
ALLOCATION_ABORT = re.compile(rb"memory allocation of [0-9]+ bytes failed\n\Z")


def classify(run, report):
    """The outcome's class, or None when it is not an allowed shape."""
    if run.hung:
        return None
    error = REPORTED_AS.get((run.call, run.error), run.error)
    named = f"{os.strerror(error)} (os error {error})".encode()
    if run.status == ("exit", 0):
        ok = run.stdout == report and run.stderr == b""
        return ("report" if run.injected else "not reached") if ok else None
    if not run.injected:
        return None  # nothing was failed, so nothing but the report will do
    if run.status == ("exit", 1):
        line = FAILURE_LINE.match(run.stderr)
        if run.stdout == b"" and line and named in (line["connect"] or line["query"]):
            return "failure line"
        return None
    if run.status == ("exit", 101):
        lines = run.stderr.split(b"\n")
        if len(lines) == 2 and lines[1] == b"" and named in lines[0] and whole_line_prefix(run.stdout, report):
            return "abnormal end"
        return None
    if run.status == ("signal", signal.SIGABRT) and run.call in MEMORY_CALLS:
        if ALLOCATION_ABORT.search(run.stderr) and whole_line_prefix(run.stdout, report):
            return "allocation abort"
    return None


# Faults found by the sweep, each at an occurrence that every run reaches the
# same way, with the exact outcome: (call, nth, error, stdout is the report,
# stderr, status).
REPORT = None
NAMED = [
    # The reactor's wake-up write and its registration fail unnoticed inside
    # Asio; the stop of the run time must still reach its workers.
    ("write", 1, E.EIO, REPORT, b"", 0),
    ("epoll_ctl", 1, E.ENOSPC, REPORT, b"", 0),
    # Registering the bus socket with the reactor (the epoll watch limit).
    ("epoll_ctl", 3, E.ENOSPC, b"",
     support.connect_failure("I/O error: " + support.os_error(E.ENOSPC)), 1),
    # Switching the socket to non-blocking mode.
    ("ioctl", 1, E.EIO, b"", support.connect_failure("I/O error: " + support.os_error(E.EIO)), 1),
    # The first handshake read: would-block is not an end of stream.
    ("recvmsg", 1, E.EAGAIN, REPORT, b"", 0),
    ("recvmsg", 1, E.ECONNRESET, b"",
     support.connect_failure("I/O error: " + support.os_error(E.ECONNRESET)), 1),
]


class FaultSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(INJECT):
            raise unittest.SkipTest(f"no tracer at {INJECT}")
        with tempfile.TemporaryDirectory() as folder:
            probe = subprocess.run([INJECT, "--report", os.path.join(folder, "report"), "--", "/bin/true"],
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        if probe.returncode != 0:
            raise unittest.SkipTest(f"ptrace is not permitted here: {probe.stderr.decode(errors='replace')}")
        cls.bus = private_bus.PrivateBus(fixture=FIXTURE)
        cls.bus.__enter__()
        cls.env = support.ctl_env(cls.bus.address)

    @classmethod
    def tearDownClass(cls):
        cls.bus.__exit__(None, None, None)

    def test_named_faults(self):
        report = run_traced(self.env).stdout
        for call, nth, error, stdout, stderr, status in NAMED:
            with self.subTest(call=call, nth=nth, error=errno.errorcode[error]):
                run = run_traced(self.env, call, nth, error)
                self.assertTrue(run.injected, run.describe())
                self.assertEqual((run.stdout, run.stderr, run.status),
                                 (report if stdout is REPORT else stdout, stderr, ("exit", status)),
                                 run.describe())

    def test_every_failing_call_ends_in_an_allowed_shape(self):
        started = time.monotonic()
        counting = [run_traced(self.env) for _ in range(COUNTING_RUNS)]
        for run in counting:
            self.assertEqual(run.status, ("exit", 0), run.describe())
            self.assertEqual(run.stderr, b"", run.describe())
        report = counting[0].stdout
        self.assertTrue(report.startswith(b"=== Talvik Karsell Status ===\n"), report)
        for run in counting:
            self.assertEqual(run.stdout, report)

        # The most of each call that any counting run made.
        counts = {}
        for run in counting:
            for call, count in run.counts.items():
                counts[call] = max(counts.get(call, 0), count)
        unknown = sorted(set(counts) - set(CALLS) - set(EXCLUDED))
        self.assertEqual(unknown, [], "calls of a normal run that the table does not cover")

        jobs = [(call, nth, error) for call in sorted(counts) if call in CALLS
                for nth in range(1, counts[call] + 1) for error in CALLS[call]]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            runs = list(pool.map(lambda job: run_traced(self.env, *job), jobs))

        classes = {}
        bad = []
        for run in runs:
            outcome = classify(run, report)
            if outcome is None:
                bad.append(run)
            classes[outcome or "NOT ALLOWED"] = classes.get(outcome or "NOT ALLOWED", 0) + 1
        seconds = time.monotonic() - started
        print(f"\nfault sweep: {len(runs)} runs over {len(counts) - len(set(counts) & set(EXCLUDED))} calls "
              f"in {seconds:.1f} s", file=sys.stderr)
        for outcome, number in sorted(classes.items()):
            print(f"  {outcome}: {number}", file=sys.stderr)
        for call in sorted(set(counts) & set(EXCLUDED)):
            print(f"  excluded {call} (x{counts[call]}): {EXCLUDED[call]}", file=sys.stderr)
        if bad:
            self.fail(f"{len(bad)} runs did not end in an allowed shape:\n" +
                      "\n".join(run.describe() for run in bad))


if __name__ == "__main__":
    unittest.main()
