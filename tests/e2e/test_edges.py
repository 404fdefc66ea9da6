"""Behaviours at their edges that only the whole program shows: socket names
exactly at the room a unix address has and one byte past it, descriptors that
come with messages the tool does not keep, and which of several messages is
the answer to the call; and which thread connects."""
import errno
import os
import re
import resource
import select
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import support
from fake_server import FakeServer, assert_success, run_against
from scripted_peer import DEFAULT_PROPERTIES, answer, error, reply
from support import assert_outcome, connect_failure, ctl_env, os_error, run_ctl
from dbus_wire import (  # on the path through support
    INTERFACE, MEMBER, PATH, SENDER, SIGNAL, UNIX_FDS, Variant, build_message)

# The bytes of sockaddr_un's sun_path: a path and its NUL, or an abstract
# name after its leading NUL.
SUN_PATH = 108


def long_path(folder, length):
    """A path under folder of exactly length bytes, through nested folders."""
    path = folder
    while len(path) + 1 + 100 < length:
        path = os.path.join(path, "d" * 100)
        os.mkdir(path)
    last = length - len(path) - 1
    assert last > 0
    return os.path.join(path, "s" * last)


def too_long(address):
    return connect_failure(f"Failed to connect to address `{address}`: {os_error(errno.ENAMETOOLONG)}")


class SocketNameLength(unittest.TestCase):
    def test_path_at_the_limit_connects_and_one_more_byte_is_refused(self):
        with FakeServer("unix") as server, tempfile.TemporaryDirectory() as folder:
            # A bound socket is reached through any name of its file.
            path = long_path(folder, SUN_PATH - 1)
            os.rename(server.path, path)
            assert_success(self, run_ctl(ctl_env("unix:path=" + path)), server.finish())
        with tempfile.TemporaryDirectory() as folder:
            path = long_path(folder, SUN_PATH)
            assert_outcome(self, run_ctl(ctl_env("unix:path=" + path)), stderr=too_long("unix:path=" + path))

    def test_abstract_name_at_the_limit_connects_and_one_more_byte_is_refused(self):
        server = FakeServer("abstract")
        name = ("ctl-edge-%d-" % os.getpid()).ljust(SUN_PATH - 1, "n")
        server.listener.close()
        server.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.listener.bind("\0" + name)
        server.listener.listen(1)
        with server:
            assert_success(self, run_ctl(ctl_env("unix:abstract=" + name)), server.finish())
        address = "unix:abstract=" + name + "n"
        assert_outcome(self, run_ctl(ctl_env(address)), stderr=too_long(address))


def signal_with_pipe_ends(count):
    """A signal carrying the read ends of count pipes; the server then waits
    until the client has closed every one, which the write end shows as an
    error once no reader is left. An end still open when the hang guard runs
    out is a problem."""
    def make(conv, call):
        message = build_message(
            SIGNAL, conv.serial(), [(PATH, "/org/talvik/Karsell"), (INTERFACE, "org.talvik.Karsell"),
                                    (MEMBER, "Handles"), (SENDER, ":1.2"), (UNIX_FDS, count)], "", ())
        pipes = [os.pipe() for _ in range(count)]
        conv.send_with_descriptors(message, [read_end for read_end, _ in pipes])
        poller = select.poll()
        for read_end, write_end in pipes:
            os.close(read_end)
            poller.register(write_end, 0)  # POLLERR alone: no reader left
        open_ends = {write_end for _, write_end in pipes}
        # Well within ctl's own limit, so that the server's finding comes first.
        deadline = time.monotonic() + support.RUN_TIMEOUT / 6
        while open_ends:
            remaining = deadline - time.monotonic()
            ready = poller.poll(remaining * 1000) if remaining > 0 else []
            if not ready:
                conv.problem(f"{len(open_ends)} of {count} descriptors passed with a signal still open in the client")
                break
            for fd, _ in ready:
                poller.unregister(fd)
                open_ends.remove(fd)
                os.close(fd)
        for fd in open_ends:
            os.close(fd)
        return b""
    return make


def descriptor_limit(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))


class Descriptors(unittest.TestCase):
    def test_descriptors_with_unwanted_messages_are_closed_and_the_reply_still_read(self):
        # 24 descriptors in all: with the limit, more than the process may
        # hold at once.
        for name, limit in (("no limit", None), ("a limit of 24 descriptors", 24)):
            with self.subTest(name):
                if limit and support.WRAPPER:
                    support.skip(f"{self.id()} ({name})",
                                 "a wrapper keeps descriptors of its own under the limit (valgrind keeps "
                                 "its top and refuses ctl the close of a passed descriptor landing there)")
                signals = [signal_with_pipe_ends(8) for _ in range(3)]
                run, problems = run_against(getall=answer(*signals, reply("a{sv}", DEFAULT_PROPERTIES)),
                                            preexec_fn=descriptor_limit(limit) if limit else None)
                assert_success(self, run, problems)


def together(*makers):
    """The messages the makers make, sent in one write."""
    return lambda conv, call: b"".join(make(conv, call) for make in makers)


def other_serial(make):
    """The message as the answer to another call."""
    class Shifted:
        def __init__(self, call):
            self.serial = call.serial + 1
            self.__dict__.update({k: v for k, v in vars(call).items() if k != "serial"})
    return lambda conv, call: make(conv, Shifted(call))


FIRST = {"VramTotal": Variant("t", 1048576)}


class TheAnswer(unittest.TestCase):
    def test_the_first_message_answering_the_call_is_the_answer(self):
        first_report = support.report({"VRAM total": "1048576 (1 MiB)"})
        error_text = support.query_failure("org.talvik.Error.First: first")
        cases = [
            ("two returns in one read", [reply("a{sv}", FIRST), reply("a{sv}", DEFAULT_PROPERTIES)],
             dict(stdout=first_report)),
            ("an error, then a return", [error("org.talvik.Error.First", "s", "first"),
                                        reply("a{sv}", DEFAULT_PROPERTIES)],
             dict(stderr=error_text)),
            ("a return, then an error", [reply("a{sv}", FIRST), error("org.talvik.Error.First", "s", "first")],
             dict(stdout=first_report)),
            ("an answer to another call comes first",
             [other_serial(reply("a{sv}", DEFAULT_PROPERTIES)), reply("a{sv}", FIRST)],
             dict(stdout=first_report)),
            ("an error to another call comes first",
             [other_serial(error("org.talvik.Error.Other", "s", "other")), reply("a{sv}", FIRST)],
             dict(stdout=first_report)),
        ]
        for name, makers, expected in cases:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(together(*makers))), **expected)


def strace_unusable():
    """Why ctl's system calls cannot be watched by thread here, or None."""
    if not support.host_features.has("ptrace"):
        return support.missing("ptrace")
    if support.WRAPPER:
        return "ctl runs under a wrapper, whose threads strace would see"
    if shutil.which("strace") is None:
        return "no strace"
    return None


class ConnectingThread(unittest.TestCase):
    def test_the_connect_runs_on_the_pool_for_blocking_work(self):
        # The main thread makes the run time: one worker (one processor), then
        # the pool's thread for blocking work when the connect is handed to it.
        # The connect must be made by a thread started after the worker.
        reason = strace_unusable()
        if reason:
            support.skip(self, reason)
        with FakeServer("unix") as server, tempfile.TemporaryDirectory() as folder:
            trace = os.path.join(folder, "trace")
            env = ctl_env(server.address)
            # LeakSanitizer checks for leaks through ptrace, which strace holds.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
            run = run_ctl(env, preexec_fn=support.on_processors(1),
                          command=["strace", "-f", "-qq", "-e", "trace=connect,clone,clone3,execve",
                                   "-o", trace, support.CTL])
            assert_success(self, run, server.finish())
            with open(trace) as f:
                lines = f.read().splitlines()
        # "TID  call(...) = result", the thread id padded to a width. A call
        # that another thread's line breaks into comes in two lines:
        # "call(... <unfinished ...>", then "<... call resumed> ...) = result".
        calls = [(int(tid), call) for tid, call in (line.split(None, 1) for line in lines)]
        main = calls[0][0]
        started = [int(m.group(1)) for tid, call in calls
                   if tid == main and call.startswith(("clone", "<... clone"))
                   for m in [re.search(r"= (\d+)$", call)] if m]
        connects = [tid for tid, call in calls if call.startswith("connect(") and server.path in call]
        self.assertEqual(len(connects), 1, lines)
        self.assertGreaterEqual(len(started), 2, lines)
        self.assertNotEqual(connects[0], main, "the main thread connected")
        self.assertNotEqual(connects[0], started[0], "the run time's worker connected")
        self.assertIn(connects[0], started[1:], lines)


if __name__ == "__main__":
    unittest.main()
