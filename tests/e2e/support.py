"""Shared helpers of the end-to-end suites: running ctl, what it must print, its peers.

The suites run the built ctl (CTL_BINARY) as a process and compare its
standard output, standard error and exit status byte for byte. Here are the
one way to run it (run_ctl, start_ctl and finish), the expectations (the
failure lines, the report, assert_outcome) and the real peers: a private
dbus-daemon and the stand-in daemon (standin/ in CTL_SOURCE_DIR). The scripted
fake server, for what a real bus never does, is fake_server.py. Every run of
ctl has a time limit, so a hang fails a test instead of CI.

Importing this module puts standin/ and pywire/ (the Python D-Bus marshalling)
on the module path.
"""

import ctypes
import errno
import fcntl
import functools
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import termios
import time
import unittest
from typing import NamedTuple

SOURCE_DIR = os.environ.get("CTL_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
# CTL_LINKED=dynamic runs the same ctl linked dynamically (CTL_DYNAMIC_BINARY),
# as valgrind's memcheck needs.
CTL = (os.environ.get("CTL_DYNAMIC_BINARY") if os.environ.get("CTL_LINKED") == "dynamic" else None) \
    or os.environ.get("CTL_BINARY") or os.path.join(SOURCE_DIR, "build", "ctl")
FIXTURES = os.path.join(SOURCE_DIR, "standin", "fixtures")
sys.path.insert(0, os.path.join(SOURCE_DIR, "standin"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "pywire"))

import private_bus  # noqa: E402  (found through the path above)

# A command to run ctl under, such as valgrind; CTL_WRAPPER="" runs it bare.
# Its program is found on the suites' search path, not on the one a test gives ctl.
WRAPPER = shlex.split(os.environ.get("CTL_WRAPPER", ""))
if WRAPPER:
    WRAPPER[0] = shutil.which(WRAPPER[0]) or WRAPPER[0]


# ----------------------------------------------------------------------------
# What this host can do
#
# A test never fails because the host lacks a feature: it takes another way,
# or skips exactly the part that needs it and says why, in the skip line of
# scripts/host_features.py, which the shell scripts write too. CTL_WITHOUT
# treats features as missing even where present. The features probed there:
# ia32 and ptrace; those probed here, with their own set-up: unshare (a mount
# namespace), setuid (a set-user-ID program takes effect), netns (a network
# namespace of our own with only loopback up).

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import host_features  # noqa: E402  (found through the path above)
from host_features import forced_without, log_skip, missing  # noqa: E402,F401  (the suites' vocabulary)


def skip(test, reason):
    """Skip test (a TestCase, or the name of a part) for something missing here, logged."""
    log_skip(test if isinstance(test, str) else test.id(), reason)
    raise unittest.SkipTest(reason)


def skip_unless(condition, reason):
    """Decorator: run the test only if condition holds, else skip it, logged."""
    def decorate(method):
        @functools.wraps(method)
        def run(self, *args, **kwargs):
            if not condition:
                skip(self, reason)
            return method(self, *args, **kwargs)
        return run
    return decorate


def dynamically_linked(binary=CTL):
    """Whether binary names a program interpreter, which sits in its first page."""
    with open(binary, "rb") as file:
        return b"/ld-linux" in file.read(4096)


def elf_machine(binary):
    """The machine an ELF program is built for: (e_machine, 32 or 64 bits)."""
    with open(binary, "rb") as file:
        header = file.read(20)
    if header[:4] != b"\x7fELF":
        raise ValueError(f"{binary} is not an ELF program")
    order = "little" if header[5] == 1 else "big"
    return int.from_bytes(header[18:20], order), 32 if header[4] == 1 else 64


# Machines whose programs the processor of another runs too: 32-bit x86 on x86-64.
_ALSO_RUNS = {(62, 64): {(3, 32)}}


def runs_natively(binary=CTL):
    """Whether the host's processor runs binary itself. A ctl built for another
    machine runs under an emulator (CTL_WRAPPER), even where the kernel would
    start one for it by itself (binfmt_misc)."""
    if binary not in _runs_natively:
        host = elf_machine(os.path.realpath(sys.executable))
        machine = elf_machine(binary)
        native = machine == host or machine in _ALSO_RUNS.get(host, ())
        if native and machine != host:
            native = _kernel_runs_compat(binary)
        _runs_natively[binary] = native
    return _runs_natively[binary]


_runs_natively = {}


def _kernel_runs_compat(binary):
    """Whether the kernel runs binary, a 32-bit x86 program, itself (feature
    ia32, which scripts/host_features.py probes)."""
    return host_features.has("ia32")


def runs_bare():
    """Whether ctl can run as the only program in its process, as tests of
    its limits need: statically linked, and run by the kernel itself. A
    dynamic loader, valgrind or an emulator needs descriptors and address
    space of its own first (and qemu-user passes no memory limit on to the
    program it runs). Such tests then run ctl without CTL_WRAPPER."""
    return not dynamically_linked() and runs_natively()

# A spawned child reports a failed exec to ctl through memory it shares with
# it until the exec; under valgrind and under qemu-user the child runs in a
# copy of that memory instead, and ctl sees it exit with status 127.
SPAWN_FAILURE_UNSEEN = ("under a wrapper (valgrind, qemu-user) a failed exec of a spawned child "
                        "is not reported")

# The suites' time limits only guard against hangs: no outcome waits on a
# clock. Each is given for ctl run bare and multiplied by TIME_SCALE, so that a
# slower ctl (valgrind runs it tens of times slower, an emulator several times)
# never meets one: CTL_TIME_SCALE, or 5 under CTL_WRAPPER and 1 without.
TIME_SCALE = float(os.environ.get("CTL_TIME_SCALE") or (5 if WRAPPER else 1))


def scaled(seconds):
    """A hang guard of seconds for a bare ctl, scaled by TIME_SCALE."""
    return seconds * TIME_SCALE


RUN_TIMEOUT = scaled(30.0)  # generous: a correct run takes milliseconds
DEFAULT_ADDRESS = "unix:path=/var/run/dbus/system_bus_socket"
INVALID_ADDRESS = ("address error: Invalid address. "
                   "See https://dbus.freedesktop.org/doc/dbus-specification.html#addresses")
HINT = b"Is talvik-karsell running?\n"


class Result(NamedTuple):
    stdout: bytes
    stderr: bytes
    status: int  # negative: ended by that signal


# The error numbers of the machine ctl is built for, from a program built
# beside it (CTL_ERRNO_NUMBERS, errno_numbers.cpp), run as ctl is run: under
# qemu-user a foreign ctl writes its own machine's numbers (mips numbers
# ECONNREFUSED 146). Without that program, the host's.
@functools.cache
def _target_errno():
    program = os.environ.get("CTL_ERRNO_NUMBERS")
    if not program:
        return {}
    wrapper = [] if runs_natively(program) else WRAPPER
    lines = subprocess.run(wrapper + [program], check=True, capture_output=True, text=True,
                           timeout=RUN_TIMEOUT).stdout.splitlines()
    return {getattr(errno, name): int(number) for name, number in (line.split() for line in lines)}


def os_error(number):
    """The text of a system error (the host's errno constant) as ctl writes it."""
    numbers = _target_errno()
    if numbers and number not in numbers:
        raise KeyError(f"errno_numbers.cpp does not print {errno.errorcode[number]}")
    target = numbers.get(number, number)
    return f"{os.strerror(number)} (os error {target})"


# ----------------------------------------------------------------------------
# Running ctl


def ctl_env(address=None, **extra):
    """A small, fixed environment: ctl reads nothing but the bus address."""
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin"}
    # A sanitized build's settings go along; ctl itself reads none of them.
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    if address is not None:
        env["DBUS_SYSTEM_BUS_ADDRESS"] = address
    env.update(extra)
    return env


def start_ctl(env, args=(), command=None, **popen):
    """Start ctl (or command, which runs it) with pipes for whatever is not given."""
    for stream in ("stdout", "stderr"):
        popen.setdefault(stream, subprocess.PIPE)
    popen.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.Popen(command or [*WRAPPER, CTL, *args], env=env, **popen)


def finish(process, timeout=RUN_TIMEOUT):
    """Wait for a started ctl; a run that outlives timeout is killed and fails."""
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        stdout, stderr = process.communicate()
        raise AssertionError(f"ctl did not end within {timeout} s; stdout {stdout!r}, stderr {stderr!r}")
    return Result(stdout or b"", stderr or b"", process.returncode)


def run_ctl(env, args=(), timeout=RUN_TIMEOUT, **popen):
    """Run ctl once with this environment (see ctl_env), standard input closed off."""
    return finish(start_ctl(env, args, **popen), timeout)


def wait_until(event, what, timeout=RUN_TIMEOUT, process=None):
    """Poll event() until it gives a true value, and return that. For what no
    descriptor can signal (a file renamed into place, a thread's state in
    /proc); the limit guards against a hang only. A started ctl (process)
    that ends first fails the wait at once."""
    deadline = time.monotonic() + timeout
    while True:
        found = event()
        if found:
            return found
        if process is not None and process.poll() is not None:
            raise AssertionError(f"ctl ended with status {process.returncode} before {what}")
        if time.monotonic() > deadline:
            raise AssertionError(f"not within {timeout:g} s: {what}")
        time.sleep(0.002)


def pipe_content(fd):
    """The bytes waiting in a pipe (either end), counted without reading them."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


# ----------------------------------------------------------------------------
# What ctl must print

CONNECT_FAILURE = b"error: cannot connect to system bus: "
QUERY_FAILURE = b"error: cannot query daemon: "


def _bytes(text):
    return text.encode() if isinstance(text, str) else text


def connect_failure(text):
    """The whole standard error of a connect failure with this text (str or bytes)."""
    return CONNECT_FAILURE + _bytes(text) + b"\n"


def query_failure(text):
    """The whole standard error of a query failure with this text (str or bytes)."""
    return QUERY_FAILURE + _bytes(text) + b"\n" + HINT


class Loose:
    """Expected standard error where only its frame is fixed: the line's prefix
    and ending, or one of a few whole texts."""

    def __init__(self, prefix=b"", suffix=b"", choices=()):
        self.prefix, self.suffix, self.choices = prefix, suffix, tuple(choices)

    def matches(self, data):
        if self.choices:
            return data in self.choices
        return (data.startswith(self.prefix) and data.endswith(self.suffix)
                and len(data) > len(self.prefix) + len(self.suffix))

    def __repr__(self):
        if self.choices:
            return f"one of {self.choices!r}"
        return f"{self.prefix!r} ... {self.suffix!r}"


def any_connect_failure(start=b""):
    return Loose(CONNECT_FAILURE + start, b"\n")


def any_query_failure(start=b""):
    return Loose(QUERY_FAILURE + start, b"\n" + HINT)


def assert_outcome(test, run, problems=(), *, stderr=b"", stdout=b"", status=None):
    """Standard error, standard output and the exit status, byte for byte (or,
    for a Loose standard error, its frame); and no complaint from the peer
    (problems: what a fake server found wrong with ctl's side)."""
    if status is None:
        status = 0 if stderr == b"" else 1
    if isinstance(stderr, Loose):
        test.assertTrue(stderr.matches(run.stderr),
                        f"stderr {run.stderr!r} does not match {stderr!r}")
        test.assertEqual((run.stdout, run.status), (stdout, status))
    else:
        test.assertEqual((run.stderr, run.stdout, run.status), (stderr, stdout, status))
    test.assertEqual(list(problems), [], "the fake server found faults in the client's side")


# The report of an empty dictionary, line by line; report() changes single lines.
EMPTY_REPORT_LINES = [
    b"=== Talvik Karsell Status ===\n",
    b"Daemon:           running\n",
    b"DRM key:          ?\n",
    b"VRAM total:       0 (0 MiB)\n",
    b"Boost ratio:      0%\n",
    b"Boosted bytes:    0 (0 MiB) (0% of total)\n",
    b"Session low:      off\n",
    b"App ceiling:      off\n",
    b"Current unit:     (none)\n",
    b"Boosted cgroup:   (none)\n",
]
VALUE_COLUMN = 18


def report(values=None):
    """The whole report, with the value of each line whose label is a key of values replaced."""
    values = dict(values or {})
    lines = []
    for line in EMPTY_REPORT_LINES:
        label = line[:VALUE_COLUMN].rstrip().rstrip(b":").decode()
        if label in values:
            line = line[:VALUE_COLUMN] + values.pop(label).encode() + b"\n"
        lines.append(line)
    if values:
        raise KeyError(f"no report line is labelled {sorted(values)}")
    return b"".join(lines)


# The values of the report's number lines for standin/fixtures/example_a.json,
# whose numbers the fake server's default answer shares.
EXAMPLE_A_NUMBER_VALUES = {
    "VRAM total": "8589934592 (8192 MiB, 8.00 GiB)",
    "Boost ratio": "19%",
    "Boosted bytes": "1610612736 (1536 MiB, 1.50 GiB) (18% of total)",
    "Session low": "536870912 (512 MiB)",
    "App ceiling": "6979321856 (6656 MiB, 6.50 GiB) (1536 MiB reserved)",
}


def report_line(stdout, label):
    """The value of the report line with this label, as text."""
    for line in stdout.split(b"\n"):
        if line.startswith(label.encode() + b":"):
            return line[VALUE_COLUMN:].decode()
    raise AssertionError(f"no {label!r} line in {stdout!r}")


# ----------------------------------------------------------------------------
# The stand-in daemon on a private bus


class DaemonBus:
    """A private bus on which stand-in daemons serve fixtures given as dictionaries."""

    def __init__(self):
        self.bus = private_bus.PrivateBus()
        self.count = 0
        self.shared = None

    def __enter__(self):
        self.bus.__enter__()
        return self

    def __exit__(self, *exc):
        return self.bus.__exit__(*exc)

    @property
    def address(self):
        return self.bus.address

    def env(self):
        return ctl_env(self.bus.address)

    def _write(self, name, document):
        path = os.path.join(self.bus.folder, name)
        with open(path + ".new", "w", encoding="utf-8") as file:
            json.dump(document, file)
        os.replace(path + ".new", path)  # whole, for a stand-in that reads it at each call
        return path

    def serve(self, document):
        """Start a stand-in of its own answering as document says; stop() ends it."""
        self.count += 1
        fixture = self._write(f"fixture-{self.count}.json", document)
        record = os.path.join(self.bus.folder, f"record-{self.count}.jsonl")
        standin = self.bus.start_standin(fixture, record)
        standin.record = record
        return standin

    def answer(self, document):
        """Make the bus's shared stand-in answer the next calls as document says.

        One stand-in serves a whole table this way: starting one per row
        would cost far more than the runs of ctl themselves.
        """
        fixture = self._write("shared-fixture.json", document)
        if self.shared is None:
            self.shared = self.bus.start_standin(fixture, reload=True)


def calls(standin):
    """The method calls the stand-in received, as recorded."""
    if not os.path.exists(standin.record):
        return []
    with open(standin.record, encoding="utf-8") as file:
        return [json.loads(line) for line in file if line.endswith("\n")]


def wait_for_call(standin, timeout=RUN_TIMEOUT):
    """Wait until the stand-in has received a call; ctl is then waiting for its answer."""
    return wait_until(lambda: calls(standin), "the stand-in received a call", timeout)


def properties(**typed):
    """A fixture answering GetAll with these properties ({"Name": {"t": 1}, ...})."""
    return {"properties": typed}


# ----------------------------------------------------------------------------
# The process ctl runs in

# A mount namespace in which the system bus's socket folder is an empty
# tmpfs, so that the default address leads nowhere whatever the machine runs.
_CLONE_NEWNS = 0x00020000
_MS_REC = 0x4000
_MS_PRIVATE = 0x40000


def _system_bus_folders():
    folders = {os.path.realpath("/var/run/dbus"), os.path.realpath("/run/dbus")}
    return sorted(f for f in folders if os.path.isdir(f))


def _hide_system_bus():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare")
    if libc.mount(None, b"/", None, _MS_REC | _MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "mount --make-rprivate /")
    for folder in _system_bus_folders():
        if libc.mount(b"tmpfs", folder.encode(), b"tmpfs", 0, None) != 0:
            raise OSError(ctypes.get_errno(), f"mount tmpfs {folder}")


_can_hide = None


def _can_make_mount_namespace():
    global _can_hide
    if _can_hide is None:
        try:
            subprocess.run(["/bin/true"], preexec_fn=_hide_system_bus, check=True, timeout=RUN_TIMEOUT)
            _can_hide = True
        except (subprocess.SubprocessError, OSError):
            _can_hide = False
    return _can_hide


def without_system_bus(test):
    """preexec_fn under which the default address leads nowhere: nothing to do
    where the host has no system bus socket, else the socket's folders hidden
    in a mount namespace (feature unshare: root or unprivileged namespaces).
    Where neither works the test is skipped, logged."""
    sockets = [f for f in _system_bus_folders() if os.path.exists(os.path.join(f, "system_bus_socket"))]
    if not forced_without("unshare") and _can_make_mount_namespace():
        return _hide_system_bus
    if not sockets:
        log_skip(test.id(), f"{missing('unshare')}; no system bus socket here, so ctl runs as it is")
        return None
    skip(test, f"{missing('unshare')} to hide the system bus at {sockets[0]}")


def broken_pipe():
    """The write end of a pipe whose reader has gone (the caller closes it)."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


# ctl's run time starts a worker thread per processor it may run on, and each
# thread costs what a test may count: its stack and a sanitizer's shadow of it
# (memory, address space) and the C library's calls that make and free them.
# The tests with such figures set them for this many workers and run ctl on
# this many processors at the most, so that they hold on any host.
FIGURED_WORKERS = 2


def on_processors(count=FIGURED_WORKERS):
    """preexec_fn: ctl on the first count of the processors the tests were given."""
    processors = sorted(os.sched_getaffinity(0))[:count]
    return lambda: os.sched_setaffinity(0, processors)


def default_signals():
    """preexec_fn: the interrupt and termination signals at their default action,
    whatever the test runner inherited (a background job ignores SIGINT)."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)


# A network namespace of our own whose one interface is loopback, up (feature
# netns): what a build chroot or a container without a network gives ctl.
# unshare(1) makes it; in a user namespace of its own too where we are not
# root, or where root may not make one beside the host's. `lo` comes up by an
# ioctl (SIOCSIFFLAGS), so that a build chroot needs no iproute2.
_SIOCGIFFLAGS = 0x8913
_SIOCSIFFLAGS = 0x8914
_IFF_UP = 0x1
_IFREQ = struct.Struct("16sh22x")  # struct ifreq: the name, then ifr_flags in its union


def bring_loopback_up():
    """Bring `lo` of this process's network namespace up."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        _, flags = _IFREQ.unpack(fcntl.ioctl(sock, _SIOCGIFFLAGS, _IFREQ.pack(b"lo", 0)))
        fcntl.ioctl(sock, _SIOCSIFFLAGS, _IFREQ.pack(b"lo", flags | _IFF_UP))


_BRING_LOOPBACK_UP = (f"import sys; sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r}); "
                      "import support; support.bring_loopback_up()")


@functools.cache
def loopback_only_namespace():
    """The command prefix that runs a program in a network namespace of its
    own, where it can bring `lo` up, and None; or None and the reason there
    is none here (feature netns), probed once."""
    if forced_without("netns"):
        return None, missing("netns")
    unshare = shutil.which("unshare")
    if unshare is None:
        return None, f"{missing('netns')}: no unshare command"
    prefixes = ([[unshare, "--net"]] if os.geteuid() == 0 else []) + [[unshare, "--map-root-user", "--net"]]
    failures = []
    for prefix in prefixes:
        command = " ".join(["unshare", *prefix[1:]])
        try:
            probe = subprocess.run(prefix + [sys.executable, "-c", _BRING_LOOPBACK_UP], stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=RUN_TIMEOUT, check=False)
        except (OSError, subprocess.SubprocessError) as error:
            failures.append(f"`{command}`: {error}")
            continue
        if probe.returncode == 0:
            return prefix, None
        lines = probe.stderr.decode(errors="replace").strip().splitlines() or [f"status {probe.returncode}"]
        failures.append(f"`{command}`: {lines[-1]}")
    return None, f"{missing('netns')}: " + "; ".join(failures)
