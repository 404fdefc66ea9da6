"""Fault injection: every system call of a run of ctl fails in turn.

Our tracer (inject, beside this file) runs ctl under ptrace, follows every
thread, and fails the Nth call of one kind with one error number. A counting
run first records which calls a normal run makes and how often, and what it
prints: the seed. Then the sweep fails each occurrence of each call, with each
error number of its row in CALLS. It does so for each way in (WAYS): a private
bus with the stand-in daemon, reached on a unix socket path, an abstract
socket, tcp, nonce-tcp, unixexec and ibus, and on the socket path with answers
that take other paths (an error reply, a reply that needs many reads, a reply
that carries descriptors). Every run must end by itself in one of the shapes
ctl may end in:

- exactly as the seed ended: the call was retried or had a fallback (or the
  Nth call never came);
- status 1 and the failure line(s), whose text names the injected error as
  "<description> (os error N)";
- status 101 and one diagnostic line naming the injected error, after only
  whole lines of the seed's output (on either stream);
- the allocation-failure abort, where a call that gets memory failed.

Never a hang (each run has a time limit), never another signal, never a text
that names another cause, such as an end of stream or a closed socket that did
not happen.

A call that a signal breaks off and the kernel resumes is one call, counted
and failed once, whether the signal came or not (see inject.cpp): under a
tracer even a signal the program ignores, such as a child's SIGCHLD, breaks
off a sleep.

The named faults (NAMED) each break one step of a run, such as the bus
socket's switch to non-blocking mode, found in a run's trace by what its call
does (its kind and arguments), not by its place among calls of its kind, which
a dependency may change. A step that a dependency takes without a call of its
own is skipped, with the reason, in the skip log.

Calls made before main's first call (the C library's start-up) are neither
counted nor failed, nor are those of a program ctl starts once it has been
exec'd (the stdio relay of unixexec, the ibus command): ctl's part ends at the
exec. Calls and errors left out are listed in EXCLUDED and in the comments of
CALLS, with the reason.
"""

import contextlib
import errno
import fcntl
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from typing import FrozenSet, NamedTuple, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import support  # noqa: E402
import private_bus  # noqa: E402  (on the path through support)
import relay  # noqa: E402  (on the path through support)
from dbus_wire import escape_address_value  # noqa: E402  (on the path through support)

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
    # The bus socket. The host name's lookup asks the kernel's routing socket
    # which address families are configured (bind, getsockname, sendto,
    # recvmsg) and tries the name service cache's socket.
    "socket": (E.EMFILE, E.ENOMEM),
    "connect": (E.EINTR, E.EAGAIN, E.EPERM, E.ENOMEM),
    "bind": (E.ENOMEM, E.EPERM),
    "getsockname": (E.ENOMEM,),
    "setsockopt": (E.ENOMEM,),
    "sendto": (E.EINTR, E.EAGAIN, E.ENOMEM, E.EPIPE, E.ECONNRESET),
    "recvmsg": (E.EINTR, E.EAGAIN, E.ENOMEM, E.ECONNRESET),
    "poll": (E.EINTR, E.ENOMEM),
    # Starting a program (unixexec, ibus): its socket pair or pipe, the
    # starter's stack, the child's descriptors and its exec (EACCES: the file
    # may not be run), and the wait for its end.
    "socketpair": (E.EMFILE, E.ENOMEM),
    "pipe2": (E.EMFILE,),
    "dup2": (E.EINTR, E.EBUSY),
    "execve": (E.EACCES, E.ENOMEM, E.EIO, E.EPERM),
    "wait4": (E.EINTR, E.ECHILD),
    # A reply too large for the first buffer grows it in place.
    "mremap": (E.ENOMEM,),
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
    "prlimit64": "only reads the process's own limits, which never fails",
    "restart_syscall": "the kernel's own resumption of a sleep that a signal interrupted (a child's "
                       "SIGCHLD, say): the program's call is the one interrupted, and its row covers it "
                       "(the tracer counts it with that call; here should one ever slip past it)",
    "rseq": "the C library registers each new thread with arguments the kernel accepts, and aborts "
            "if it refuses them",
}

# pthread_create reports a lack of memory for a new thread as EAGAIN, as POSIX
# prescribes: the error that names the failed call (either may name it, since
# posix_spawn passes the same call's ENOMEM on as it is).
REPORTED_AS = {("clone3", E.ENOMEM): E.EAGAIN, ("mmap", E.ENOMEM): E.EAGAIN,
               ("mprotect", E.ENOMEM): E.EAGAIN}

# Calls that get memory: their failure may end the run by the allocation-failure abort.
MEMORY_CALLS = {"mmap", "mprotect", "mremap", "brk"}

# A run takes milliseconds; a hang is what reaches this.
RUN_TIMEOUT = float(os.environ.get("CTL_SWEEP_TIMEOUT", "15"))
# A coverage build's ctl makes this call when its own part ends, before it
# writes its profile: the calls after it are not ctl's.
PROFILE_END = os.environ.get("CTL_PROFILE_END")
COUNTING_RUNS = 3
# The calls a run makes follow its number of workers, one per processor: past
# a few threads the C library unmaps the stacks of those joined at the end
# instead of keeping them, and aborts if that munmap fails. The sweep fixes the
# number, so that it judges the same calls on every host.
ON_PROCESSORS = support.on_processors()
WORKERS = int(os.environ.get("CTL_SWEEP_JOBS", "2"))


class Way(NamedTuple):
    """One way in, or one answer, that the sweep runs ctl against."""

    name: str
    # The kinds of call swept, each occurrence with each error of its row;
    # None: every kind in CALLS.
    calls: Optional[FrozenSet[str]]


# The socket's traffic, which every way in carries in its own way.
TRAFFIC = frozenset({"sendto", "recvmsg"})
TCP_CONNECT = frozenset({"socket", "connect", "bind", "getsockname", "setsockopt", "close"})
SPAWN = frozenset({"mmap", "clone3", "dup2", "execve", "munmap", "close"})

# The whole table on a unix socket path; on the other ways, the calls that the
# way adds or handles differently, with the socket's traffic.
WAYS = [
    Way("unix path", None),
    Way("abstract", frozenset({"socket", "connect"}) | TRAFFIC),
    Way("tcp", TCP_CONNECT | TRAFFIC),
    Way("nonce-tcp", TCP_CONNECT | {"openat", "read"} | TRAFFIC),  # the nonce file
    Way("unixexec", SPAWN | {"socketpair"} | TRAFFIC),
    Way("ibus", SPAWN | {"pipe2", "read", "wait4"} | TRAFFIC),  # `ibus address` first
    # On the socket path: where the answer goes after it arrives.
    Way("error reply", frozenset({"recvmsg", "write", "close", "epoll_ctl", "epoll_wait", "futex_wait"})),
    Way("large reply", frozenset({"recvmsg", "epoll_ctl", "epoll_wait", "mmap", "mremap", "munmap",
                                  "madvise"})),
    Way("reply with descriptors", frozenset({"recvmsg", "close"})),
]

# The answers of the last three ways, beside the report's properties.
ERROR_ANSWER = {"error": {"name": "org.talvik.Karsell.Error.Busy", "message": "the daemon is busy"}}
LARGE_PADDING = 300_000  # bytes: some ten reads more than the report's answer, as the buffer grows
DESCRIPTORS = 3

class Run:
    """One run of ctl under the tracer."""

    def __init__(self, call=None, nth=0, error=0):
        self.call, self.nth, self.error = call, nth, error
        self.counts = {}
        self.trace = []  # a Traced for each counted call, in the order they began
        self.resumed = 0  # the calls a signal broke off and the kernel resumed
        self.injected = False
        self.status = None  # ("exit", N) or ("signal", N)
        self.stdout = self.stderr = b""
        self.hung = False

    def outcome(self):
        return self.stdout, self.stderr, self.status

    def call_made(self, kind, n):
        return next(call for call in self.trace if (call.kind, call.n) == (kind, n))

    def describe(self):
        what = f"{self.call} #{self.nth} -> {errno.errorcode[self.error]}" if self.call else "counting run"
        end = "hung" if self.hung else f"{self.status}"
        return f"{what}: {end}, stdout {self.stdout!r}, stderr {self.stderr!r}"


def run_traced(env, call=None, nth=0, error=0):
    run = Run(call, nth, error)
    with tempfile.NamedTemporaryFile(prefix="ctl-inject-", suffix=".txt", delete=False) as report:
        report_path = report.name
    command = [INJECT, "--report", report_path, "--from", FIRST_CALL, "--release-on-exec"]
    if PROFILE_END:
        command += ["--until", PROFILE_END]
    if call:
        command += ["--fail", call, "--nth", str(nth), "--errno", str(error)]
    command += ["--", support.CTL]
    # Its own process group, so that a hang is ended whole: tracer, ctl and
    # anything ctl started.
    process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True, preexec_fn=ON_PROCESSORS)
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
                if words[:1] == ["call"]:
                    run.trace.append(parse_call(words[1:]))
                elif words[:1] == ["count"]:
                    run.counts[words[1]] = int(words[2])
                elif words[:1] == ["resumed"]:
                    run.resumed = int(words[1])
                elif words[:1] == ["injected"]:
                    run.injected = words[1] == "yes"
                elif words[:1] == ["status"] and len(words) == 3:
                    run.status = (words[1], int(words[2]))
    finally:
        os.unlink(report_path)
    return run


def whole_line_prefix(text, whole):
    return whole.startswith(text) and (text == b"" or text.endswith(b"\n"))


FAILURE_LINE = re.compile(
    rb"\A(?:error: cannot connect to system bus: (?P<connect>[^\n]*)\n"
    rb"|error: cannot query daemon: (?P<query>[^\n]*)\nIs talvik-karsell running\?\n)\Z")
ALLOCATION_ABORT = re.compile(rb"memory allocation of [0-9]+ bytes failed\n\Z")


def classify(run, seed):
    """The outcome's class, or None when it is not an allowed shape. seed: the
    (stdout, stderr, status) of a run without a fault."""
    if run.hung:
        return None
    if run.outcome() == seed:
        return "as without the fault" if run.injected else "not reached"
    if not run.injected:
        return None  # nothing was failed, so nothing but the seed's outcome will do
    errors = {run.error, REPORTED_AS.get((run.call, run.error), run.error)}
    named = [f"{os.strerror(e)} (os error {e})".encode() for e in errors]
    if run.status == ("exit", 1):
        line = FAILURE_LINE.match(run.stderr)
        if run.stdout == b"" and line and any(n in (line["connect"] or line["query"]) for n in named):
            return "failure line"
        return None
    if run.status == ("exit", 101):
        # Whole lines of the seed's output on both streams, then the one
        # diagnostic: the write of the next line may be what failed.
        before, _, diagnostic = run.stderr[:-1].rpartition(b"\n")
        before += b"\n" if before else b""
        if (run.stderr.endswith(b"\n") and b"\n" not in diagnostic and any(n in diagnostic for n in named)
                and whole_line_prefix(before, seed[1]) and whole_line_prefix(run.stdout, seed[0])):
            return "abnormal end"
        return None
    if run.status == ("signal", signal.SIGABRT) and run.call in MEMORY_CALLS:
        if ALLOCATION_ABORT.search(run.stderr) and whole_line_prefix(run.stdout, seed[0]):
            return "allocation abort"
    return None


# A traced call, as the tracer reports it: its kind, its number among calls of
# that kind, its task, its six argument registers and its result (None: it
# never returned).
class Traced(NamedTuple):
    kind: str
    n: int
    tid: int
    args: Tuple[int, ...]
    result: Optional[int]


def parse_call(words):
    """The Traced of a report line's words after "call"."""
    kind, n, tid, *args, result = words
    return Traced(kind, int(n), int(tid), tuple(int(a, 16) for a in args), None if result == "?" else int(result))


# The steps of a run that the named faults break, each found in a run's trace
# by what its call does, whichever calls a dependency makes around it. A
# finder returns the step's call; None when the run has no such call, which
# fails the row; or NoCall with the reason when the step is done without a
# call of its own, which skips it.
EPOLL_CTL_ADD = 1  # <sys/epoll.h>; Python's select module does not name it


class NoCall(str):
    """A step done without a call of its own, and how."""


def target(call):
    """The descriptor a call acts on."""
    return call.args[2] if call.kind == "epoll_ctl" else call.args[0]


def _first(calls):
    return next(iter(calls), None)


def _last(calls):
    return calls[-1] if calls else None


def _returned_descriptor(call):
    return call.result is not None and call.result >= 0


def _bus_socket(trace):
    """The place of the bus socket's connect: the last that succeeded."""
    return _last([place for place, c in enumerate(trace) if c.kind == "connect" and c.result == 0])


def _bus_socket_made(trace):
    """The call that made the bus socket: the last socket call before its
    connect to return its descriptor."""
    place = _bus_socket(trace)
    if place is None:
        return None
    return _last([c for c in trace[:place] if c.kind == "socket" and c.result == trace[place].args[0]])


def _on_bus_socket(trace, kind, does):
    """The calls of a kind on the bus socket once it is connected (its number
    may have named another file before)."""
    place = _bus_socket(trace)
    if place is None:
        return []
    fd = trace[place].args[0]
    return [c for c in trace[place + 1:] if c.kind == kind and target(c) == fd and does(c)]


def _on_wake_descriptor(trace, kind, does):
    """The calls of a kind on the reactor's wake-up descriptor, its first eventfd."""
    made = _first([place for place, c in enumerate(trace) if c.kind == "eventfd2" and _returned_descriptor(c)])
    if made is None:
        return []
    return [c for c in trace[made + 1:] if c.kind == kind and target(c) == trace[made].result and does(c)]


def _anything(call):
    return True


def _adds(call):
    return call.args[1] == EPOLL_CTL_ADD


def find_wake_write(trace):
    return _first(_on_wake_descriptor(trace, "write", _anything))


def find_wake_registration(trace):
    return _first(_on_wake_descriptor(trace, "epoll_ctl", _adds))


def find_socket_registration(trace):
    return _first(_on_bus_socket(trace, "epoll_ctl", _adds))


def find_non_blocking_switch(trace):
    """ioctl FIONBIO, or fcntl F_SETFL with O_NONBLOCK, on the bus socket."""
    switches = (_on_bus_socket(trace, "ioctl", lambda c: c.args[1] == termios.FIONBIO)
                + _on_bus_socket(trace, "fcntl",
                                 lambda c: c.args[1] == fcntl.F_SETFL and c.args[2] & os.O_NONBLOCK))
    if switches:
        return min(switches, key=trace.index)
    made = _bus_socket_made(trace)
    if made and made.args[1] & socket.SOCK_NONBLOCK:
        return NoCall("the bus socket is made non-blocking by the call that creates it (SOCK_NONBLOCK)")
    return None


def find_handshake_read(trace):
    return _first(_on_bus_socket(trace, "recvmsg", _anything))


def find_command_wait(trace):
    """The wait for a child ctl started: wait4 on a pid that a clone returned."""
    children = {c.result for c in trace if c.kind in ("clone", "clone3", "fork", "vfork")}
    return _first([c for c in trace if c.kind == "wait4" and c.args[0] in children])


def find_command_output_read(trace):
    """The last read of the command's output, the waiting thread's before its wait."""
    wait = find_command_wait(trace)
    if wait is None:
        return None
    return _last([c for c in trace[:trace.index(wait)] if c.kind == "read" and c.tid == wait.tid])


def find_nonce_read(trace):
    """The last read of the nonce file: the thread that opens the connection
    opens it, reads it whole and closes it just before it makes the bus socket."""
    made = _bus_socket_made(trace)
    if made is None:
        return None
    made = trace.index(made)
    opened = _last([place for place, c in enumerate(trace[:made])
                    if c.kind == "openat" and c.tid == trace[made].tid and _returned_descriptor(c)])
    if opened is None:
        return None
    return _last([c for c in trace[opened + 1:made] if c.kind == "read" and c.args[0] == trace[opened].result])


# Each step: its finder, and whether its call acts on a descriptor (a
# faulting run must fail a call on the same one).
STEPS = {
    "the reactor's wake-up write": (find_wake_write, True),
    "the reactor's registration of its wake-up descriptor": (find_wake_registration, True),
    "the bus socket's registration with the reactor": (find_socket_registration, True),
    "the bus socket's switch to non-blocking mode": (find_non_blocking_switch, True),
    "the first handshake read": (find_handshake_read, True),
    "the wait for the command": (find_command_wait, False),
    "the last read of the command's output": (find_command_output_read, True),
    "the last read of the nonce file": (find_nonce_read, True),
}


# Faults found by the sweep, each at a step that every run reaches the same
# way, with the exact outcome: (way, step, error, stdout is the report,
# stderr, status). NAMING_IT is the failure line that names the injected
# error.
REPORT = object()
NAMING_IT = object()
IBUS_NOT_RUN = "address error: Failed to execute ibus command: "
NAMED = [
    # The reactor's wake-up write and its registration fail unnoticed inside
    # Asio; the stop of the run time must still reach its workers.
    ("unix path", "the reactor's wake-up write", E.EIO, REPORT, b"", 0),
    ("unix path", "the reactor's registration of its wake-up descriptor", E.ENOSPC, REPORT, b"", 0),
    # The epoll watch limit.
    ("unix path", "the bus socket's registration with the reactor", E.ENOSPC, b"",
     support.connect_failure("I/O error: " + support.os_error(E.ENOSPC)), 1),
    ("unix path", "the bus socket's switch to non-blocking mode", E.EIO, b"",
     support.connect_failure("I/O error: " + support.os_error(E.EIO)), 1),
    # Would-block is not an end of stream.
    ("unix path", "the first handshake read", E.EAGAIN, REPORT, b"", 0),
    ("unix path", "the first handshake read", E.ECONNRESET, b"",
     support.connect_failure("I/O error: " + support.os_error(E.ECONNRESET)), 1),
    # The wait for `ibus address` (ctl's only wait): a failed wait leaves its
    # end unknown, which is no clean exit.
    ("ibus", "the wait for the command", E.ECHILD, b"",
     support.connect_failure(IBUS_NOT_RUN + support.os_error(E.ECHILD)), 1),
    # An interrupted read is tried again; a failed one is no short file or
    # output but the failure.
    ("nonce-tcp", "the last read of the nonce file", E.EINTR, REPORT, b"", 0),
    ("nonce-tcp", "the last read of the nonce file", E.EIO, b"", NAMING_IT, 1),
    ("ibus", "the last read of the command's output", E.EINTR, REPORT, b"", 0),
    ("ibus", "the last read of the command's output", E.EIO, b"",
     support.connect_failure(IBUS_NOT_RUN + support.os_error(E.EIO)), 1),
]


def with_example_a(**more):
    """The properties of the report's fixture, and more that ctl passes over."""
    with open(FIXTURE, encoding="utf-8") as file:
        document = json.load(file)
    document["properties"].update(more)
    return document


def skip_without_tracer(part):
    """Skip part, logged, where the tracer is missing or may not trace."""
    if not support.host_features.has("ptrace"):
        support.skip(part, support.missing("ptrace"))
    if not os.path.exists(INJECT):
        support.skip(part, f"no tracer at {INJECT}")


def parse_trace(lines):
    return [parse_call(line.split()) for line in lines]


class FindStep(unittest.TestCase):
    """The step finders over traces of the shapes a dependency may give a step."""

    # A bus socket made on descriptor 6 and connected, as the tracer reports them.
    CONNECTED = ["socket 1 20 0x1 0x80001 0 0 0 0 6", "connect 1 20 0x6 0x7f00 0x23 0 0 0 0"]

    def test_non_blocking_switch(self):
        cases = [
            # (the trace, the call found)
            (self.CONNECTED + ["ioctl 1 10 0x6 0x5421 0x7ffc 0 0 0 0"], ("ioctl", 1)),
            (self.CONNECTED + ["fcntl 4 10 0x6 0x3 0 0 0 0 2", "fcntl 5 10 0x6 0x4 0x802 0 0 0 0"], ("fcntl", 5)),
            # Another descriptor switched, the socket's flags set without
            # O_NONBLOCK, an ioctl that is not FIONBIO: none is the step.
            (self.CONNECTED + ["ioctl 1 10 0x3 0x5421 0x7ffc 0 0 0 0", "fcntl 4 10 0x6 0x4 0x2 0 0 0 0",
                          "ioctl 2 10 0x6 0x541b 0x7ffc 0 0 0 0"], None),
            # The same number switched before, when it named another file.
            (["ioctl 1 10 0x6 0x5421 0x7ffc 0 0 0 0", "close 1 10 0x6 0 0 0 0 0 0"] + self.CONNECTED, None),
        ]
        for trace, found in cases:
            with self.subTest(trace=trace):
                call = find_non_blocking_switch(parse_trace(trace))
                self.assertEqual(call and (call.kind, call.n), found)

    def test_socket_made_non_blocking_has_no_call_for_it(self):
        call = find_non_blocking_switch(parse_trace(["socket 1 20 0x1 0x80801 0 0 0 0 6",
                                                     "connect 1 20 0x6 0x7f00 0x23 0 0 0 0"]))
        self.assertIsInstance(call, NoCall)
        self.assertIn("SOCK_NONBLOCK", call)


# A program that sleeps in one call (argv[1]: epoll, read or poll) until its
# child writes to a pipe; with argv[2] "signal", the child first sends it a
# signal it ignores, once it sleeps, and writes only once the signal has been
# taken and the program sleeps again. Each wait is on the event itself, read
# from /proc; the time limit only guards against a hang.
SLEEPER = r"""
import os, select, subprocess, sys
CHILD = '''
import os, signal, sys, time
parent, fd, send = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] == "signal"
limit = time.monotonic() + 10
def until(condition):
    while not condition():
        if time.monotonic() > limit:
            sys.exit("the sleeper never got there")
        time.sleep(0.001)
def sleeping():
    with open(f"/proc/{parent}/stat") as stat:
        return stat.read().rpartition(")")[2].split()[0] == "S"
def pending():
    with open(f"/proc/{parent}/status") as status:
        masks = [line.split(":")[1] for line in status if line.startswith(("SigPnd", "ShdPnd"))]
    return any(int(mask, 16) >> (signal.SIGWINCH - 1) & 1 for mask in masks)
until(sleeping)
if send:
    os.kill(parent, signal.SIGWINCH)
    until(lambda: not pending() and sleeping())
os.write(fd, b"x")
'''
r, w = os.pipe()
child = subprocess.Popen([sys.executable, "-S", "-c", CHILD, str(os.getpid()), str(w), sys.argv[2]],
                         pass_fds=(w,))
os.close(w)
os.getppid()  # counting starts here
if sys.argv[1] == "epoll":
    poller = select.epoll()
    poller.register(r, select.EPOLLIN)
    poller.poll(30)
elif sys.argv[1] == "read":
    os.read(r, 1)
else:
    poller = select.poll()
    poller.register(r, select.POLLIN)
    poller.poll(30_000)
sys.exit(child.wait())
"""


class Resumption(unittest.TestCase):
    """A call that a signal breaks off, under the tracer, is counted once, as
    the call it is: the sleep's kind, and no restart_syscall."""

    @classmethod
    def setUpClass(cls):
        skip_without_tracer("fault.sweep.resumption")

    def sleep(self, call, signal_it):
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report")
            done = subprocess.run([INJECT, "--report", report, "--from", "getppid", "--release-on-exec", "--",
                                   sys.executable, "-S", "-c", SLEEPER, call, "signal" if signal_it else "quiet"],
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
            with open(report, encoding="utf-8") as file:
                lines = [line.split() for line in file]
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertIn(["status", "exit", "0"], lines)
        counts = {words[1]: int(words[2]) for words in lines if words[0] == "count"}
        resumed = next(int(words[1]) for words in lines if words[0] == "resumed")
        return counts, resumed

    def test_counts_do_not_depend_on_a_signal(self):
        # epoll_wait ends with EINTR, which the tracer turns into a resumption;
        # read resumes by entering again; poll with a time limit resumes as
        # restart_syscall.
        for call, kind in (("epoll", "epoll_wait"), ("read", "read"), ("poll", "poll")):
            with self.subTest(call=call):
                for signal_it in (False, True):
                    counts, resumed = self.sleep(call, signal_it)
                    self.assertEqual((counts[kind], counts.get("restart_syscall")), (1, None), counts)
                    if signal_it:
                        self.assertGreaterEqual(resumed, 1, "no signal broke the sleep off")


class FaultSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        skip_without_tracer("fault.sweep")
        cls.peers = contextlib.ExitStack()
        try:
            cls.envs = cls.start_peers(cls.peers)
        except BaseException:
            cls.peers.close()
            raise

    @classmethod
    def start_peers(cls, peers):
        """The environment of ctl for each way in, its peers started on peers."""
        bus = peers.enter_context(private_bus.PrivateBus(fixture=FIXTURE, abstract=True))
        tcp = peers.enter_context(relay.Relay(bus.socket_path, "tcp"))
        nonce_tcp = peers.enter_context(relay.Relay(bus.socket_path, "nonce-tcp"))
        # Python without its site start-up: each run starts the relay anew.
        unixexec = ",".join(["unixexec:path=" + escape_address_value(private_bus.PYTHON), "argv1=-S",
                             "argv2=" + escape_address_value(relay.__file__),
                             "argv3=--to", "argv4=" + escape_address_value(bus.socket_path),
                             "argv5=--stdio"])
        # `ibus address` answers with the socket path; the search path holds it
        # alone. It keeps quiet when ctl stops reading: its lines are not ctl's.
        ibus_folder = peers.enter_context(tempfile.TemporaryDirectory(prefix="ctl-ibus-"))
        with open(os.path.join(ibus_folder, "ibus"), "w", encoding="utf-8") as script:
            script.write(f"#!/bin/sh\necho '{bus.address}' 2>/dev/null\n")
        os.chmod(os.path.join(ibus_folder, "ibus"), 0o755)
        envs = {
            "unix path": support.ctl_env(bus.address),
            "abstract": support.ctl_env(bus.abstract_address),
            "tcp": support.ctl_env(tcp.address),
            "nonce-tcp": support.ctl_env(nonce_tcp.address),
            "unixexec": support.ctl_env(unixexec),
            "ibus": support.ctl_env("ibus:", PATH=ibus_folder),
        }
        answers = {
            "error reply": ERROR_ANSWER,
            "large reply": with_example_a(Padding={"s": "x" * LARGE_PADDING}),
            "reply with descriptors": with_example_a(Handles={"ah": ["/dev/null"] * DESCRIPTORS}),
        }
        for name, document in answers.items():
            daemons = peers.enter_context(support.DaemonBus())
            daemons.serve(document)
            envs[name] = daemons.env()
        return envs

    @classmethod
    def tearDownClass(cls):
        cls.peers.close()

    def test_named_faults(self):
        report = run_traced(self.envs["unix path"]).stdout
        seeds = {}
        for way, step, error, stdout, stderr, status in NAMED:
            with self.subTest(way=way, step=step, error=errno.errorcode[error]):
                if way not in seeds:
                    seeds[way] = run_traced(self.envs[way])
                seed = seeds[way]
                find, on_descriptor = STEPS[step]
                call = find(seed.trace)
                if isinstance(call, NoCall):
                    support.skip(f"{self.id()}: {way}: {step}", call)
                self.assertIsNotNone(call, f"{step}: no such call in the run without a fault")
                run = run_traced(self.envs[way], call.kind, call.n, error)
                self.assertTrue(run.injected, run.describe())
                failed = run.call_made(call.kind, call.n)
                if on_descriptor:
                    self.assertEqual(target(failed), target(call),
                                     f"the fault fell on another descriptor than {step}'s: {failed}, not {call}")
                if stderr is NAMING_IT:
                    self.assertEqual(classify(run, seed.outcome()), "failure line", run.describe())
                    stderr = run.stderr
                self.assertEqual((run.stdout, run.stderr, run.status),
                                 (report if stdout is REPORT else stdout, stderr, ("exit", status)),
                                 run.describe())

    def sweep(self, name):
        way = next(w for w in WAYS if w.name == name)
        env = self.envs[name]
        started = time.monotonic()
        counting = [run_traced(env) for _ in range(COUNTING_RUNS)]
        seed = counting[0].outcome()
        for run in counting:
            self.assertFalse(run.hung, run.describe())
            self.assertEqual(run.outcome(), seed, run.describe())
        if name == "error reply":
            self.assertEqual(seed, (b"", support.query_failure("org.talvik.Karsell.Error.Busy: "
                                                               "the daemon is busy"), ("exit", 1)))
        else:
            self.assertEqual(seed[1:], (b"", ("exit", 0)), counting[0].describe())
            self.assertTrue(seed[0].startswith(b"=== Talvik Karsell Status ===\n"), seed[0])

        # The most of each call that any counting run made.
        counts = {}
        for run in counting:
            for call, count in run.counts.items():
                counts[call] = max(counts.get(call, 0), count)
        unknown = sorted(set(counts) - set(CALLS) - set(EXCLUDED))
        self.assertEqual(unknown, [], "calls of a normal run that the table does not cover")
        swept = sorted(call for call in counts if call in CALLS and (way.calls is None or call in way.calls))

        jobs = [(call, nth, error) for call in swept
                for nth in range(1, counts[call] + 1) for error in CALLS[call]]
        with ThreadPoolExecutor(max_workers=WORKERS) as pool:
            runs = list(pool.map(lambda job: run_traced(env, *job), jobs))

        classes = {}
        bad = []
        for run in runs:
            outcome = classify(run, seed)
            if outcome is None:
                bad.append(run)
            classes[outcome or "NOT ALLOWED"] = classes.get(outcome or "NOT ALLOWED", 0) + 1
        seconds = time.monotonic() - started
        shapes = ", ".join(f"{outcome} {number}" for outcome, number in sorted(classes.items()))
        resumed = sum(run.resumed for run in counting + runs)
        print(f"\nfault sweep, {name}: {len(runs)} runs over {len(swept)} calls in {seconds:.1f} s: {shapes}; "
              f"{resumed} calls resumed after a signal", file=sys.stderr)
        if way.calls is None:
            for call in sorted(set(counts) & set(EXCLUDED)):
                print(f"  excluded {call} (x{counts[call]}): {EXCLUDED[call]}", file=sys.stderr)
        if bad:
            self.fail(f"{len(bad)} runs did not end in an allowed shape:\n" +
                      "\n".join(run.describe() for run in bad))

    def test_unix_path(self):
        self.sweep("unix path")

    def test_abstract(self):
        self.sweep("abstract")

    def test_tcp(self):
        self.sweep("tcp")

    def test_nonce_tcp(self):
        self.sweep("nonce-tcp")

    def test_unixexec(self):
        self.sweep("unixexec")

    def test_ibus(self):
        self.sweep("ibus")

    def test_error_reply(self):
        self.sweep("error reply")

    def test_large_reply(self):
        self.sweep("large reply")

    def test_reply_with_descriptors(self):
        self.sweep("reply with descriptors")


if __name__ == "__main__":
    unittest.main()
