#!/usr/bin/python3
"""What this host can do, and the one way a suite says it skipped a part.

A suite never fails because the host lacks a feature: it takes another way, or
skips exactly the part that needs it and says why, in one line
"SUITE: PART: REASON" (SUITE from CTL_SUITE), on standard error and in the
file CTL_SKIP_LOG names. A reason that comes from a missing feature starts
with missing(FEATURE). CTL_WITHOUT="ptrace setuid" (or "all") treats features
as missing even where present, so that a capable machine also runs the
fallbacks.

The features probed here, each once per process:
  ia32    the kernel runs 32-bit x86 programs itself (not through a
          binfmt_misc emulator)
  ptrace  a process may trace a child of its own: the fault sweep's tracer,
          strace, LeakSanitizer
  userns  a user namespace of our own in which we are root, as sbuild,
          mmdebstrap and autopkgtest make theirs
Others need a test's own set-up to probe and are probed where it is made
(tests/e2e/support.py: unshare, setuid, netns), with the same reasons.

The end-to-end suites import this module; the shell scripts use it through
scripts/host-features.sh:

    host_features.py has FEATURE          # status 0 if present; else the reason on stdout
    host_features.py forced FEATURE       # status 0 if CTL_WITHOUT names it
    host_features.py missing FEATURE      # the reason it is missing, for a skip line
    host_features.py skip PART REASON     # the skip line
"""

import ctypes
import functools
import os
import platform
import shutil
import signal
import subprocess
import sys
import tempfile

PROBE_TIMEOUT = 60  # a guard against a probe that hangs, never a verdict


def forced_without(feature):
    """Whether CTL_WITHOUT says to treat feature as missing."""
    names = os.environ.get("CTL_WITHOUT", "").split()
    return "all" in names or feature in names


def missing(feature):
    """The reason text of a feature that is missing or treated as missing."""
    return f"{feature} treated as missing (CTL_WITHOUT)" if forced_without(feature) else f"this host lacks {feature}"


def log_skip(part, reason):
    """Note a skipped part or a fallback in the skip log, and on standard error."""
    line = f"{os.environ.get('CTL_SUITE') or 'e2e'}: {part}: {reason}"
    print(f"skip: {line}", file=sys.stderr, flush=True)
    path = os.environ.get("CTL_SKIP_LOG")
    if path:
        with open(path, "a", encoding="utf-8") as log:
            log.write(line + "\n")


def _probe_ptrace():
    """Attaching to a child of our own, as a tracer started by the program does."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    child = os.fork()
    if child == 0:
        signal.pause()
        os._exit(0)
    ptrace_attach, ptrace_detach = 16, 17
    try:
        attached = libc.ptrace(ptrace_attach, child, None, None) == 0
        if attached:
            os.waitpid(child, 0)
            libc.ptrace(ptrace_detach, child, None, None)
    finally:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    return attached


def _binfmt_emulates_i386():
    """Whether an enabled binfmt_misc entry starts an emulator for 32-bit x86:
    the kernel would then hand such a program to qemu-user, which leaves the
    question open."""
    folder = "/proc/sys/fs/binfmt_misc"
    try:
        names = os.listdir(folder)
    except OSError:
        return False
    for name in names:
        if name in ("register", "status"):
            continue
        try:
            with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as entry:
                text = entry.read()
        except OSError:
            continue
        if text.startswith("enabled") and "i386" in text:
            return True
    return False


_IA32_PROBE = """
#include <sys/utsname.h>
#include <cstring>
int main() {
  utsname name;
  return uname(&name) == 0 && std::strcmp(name.machine, "x86_64") == 0 ? 0 : 1;
}
"""


def _probe_ia32():
    """A static i686 program that is content only when the kernel runs it
    itself: under qemu-user it sees the emulated machine instead of x86_64."""
    compiler = shutil.which("i686-linux-gnu-g++")
    if platform.machine() != "x86_64" or compiler is None or _binfmt_emulates_i386():
        return False
    with tempfile.TemporaryDirectory() as folder:
        program = os.path.join(folder, "probe")
        built = subprocess.run([compiler, "-static", "-O", "-x", "c++", "-o", program, "-"], input=_IA32_PROBE.encode(),
                               capture_output=True, timeout=PROBE_TIMEOUT, check=False)
        if built.returncode != 0:
            return False
        try:
            return subprocess.run([program], capture_output=True, timeout=PROBE_TIMEOUT).returncode == 0
        except OSError:
            return False


def _probe_userns():
    unshare = shutil.which("unshare")
    return unshare is not None and subprocess.run(
        [unshare, "--user", "--map-root-user", "true"], capture_output=True, timeout=PROBE_TIMEOUT).returncode == 0


_PROBES = {"ia32": _probe_ia32, "ptrace": _probe_ptrace, "userns": _probe_userns}


@functools.cache
def has(feature):
    """Whether the host has feature and CTL_WITHOUT spares it."""
    return not forced_without(feature) and _PROBES[feature]()


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "has" and arguments[1] in _PROBES:
        if has(arguments[1]):
            return 0
        print(missing(arguments[1]))
        return 1
    if len(arguments) == 2 and arguments[0] == "forced":
        return 0 if forced_without(arguments[1]) else 1
    if len(arguments) == 2 and arguments[0] == "missing":
        print(missing(arguments[1]))
        return 0
    if len(arguments) == 3 and arguments[0] == "skip":
        log_skip(arguments[1], arguments[2])
        return 0
    print("usage: host_features.py has|forced|missing FEATURE | skip PART REASON", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
