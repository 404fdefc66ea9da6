#!/usr/bin/env python3
"""A scripted D-Bus peer for the end-to-end suites, for what a real bus never does.

FakeServer listens on a transport of the tool's (a unix socket, abstract or
on a path, tcp, tcp6, nonce-tcp) and plays each connection it takes as the
script of scripted_peer.py, with the steps a test replaces; run_against runs
the tool once against a fresh one. The messages come from pywire/dbus_wire.py.

Standard library only. Besides being imported by the suites it runs as a
process: `fake_server.py --stdio` serves one connection on its standard input
(the unixexec transport hands it a socket there), and `fake_server.py [--tcp]`
listens and prints its address.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading

import support
from dbus_wire import escape_address_value, listen_tcp, stop_listening
from scripted_peer import Conversation, play
from support import assert_outcome, ctl_env, run_ctl

# ----------------------------------------------------------------------------
# Listening


class FakeServer:
    """Serves one connection (or `connections` of them, one after the other,
    None for no end) on a thread, playing the default steps with the given
    overrides.

    transport: "unix" (a socket in a temporary folder), "abstract" (an
    abstract unix socket), "tcp" (127.0.0.1), "tcp6" (::1) or "nonce-tcp"
    (127.0.0.1, with a nonce file of 16 bytes). Use as a context manager; after
    the client has finished, `problems` lists what the server found wrong with
    the client's side of the conversation.
    """

    def __init__(self, transport="unix", *, connections=1, **overrides):
        self.transport = transport
        self.connections = connections
        self.overrides = overrides
        self.problems = []
        self.folder = tempfile.mkdtemp(prefix="ctl-fake-")
        self.nonce = None
        self._conv = None
        self._accepted = threading.Event()
        if transport in ("unix", "abstract"):
            self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if transport == "unix":
                self.path = os.path.join(self.folder, "bus")
                self.listener.bind(self.path)
                self.address = "unix:path=" + escape_address_value(self.path)
            else:
                name = "ctl-fake-" + os.path.basename(self.folder)
                self.listener.bind("\0" + name)
                self.address = "unix:abstract=" + escape_address_value(name)
        elif transport in ("tcp", "tcp6", "nonce-tcp"):
            self.nonce_path = os.path.join(self.folder, "nonce")
            self.listener, self.address, self.nonce = listen_tcp(transport, self.nonce_path, backlog=1)
        else:
            raise ValueError(f"unknown transport {transport!r}")
        self.listener.listen(1)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        served = 0
        while self.connections is None or served < self.connections:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            self._accepted.set()
            with sock:
                self._conv = Conversation(sock, fd_passing=self.transport in ("unix", "abstract"),
                                          nonce=self.nonce)
                try:
                    play(self._conv, self.overrides)
                except Exception as failure:  # a fault of the script itself
                    self._conv.problem(f"fake server failed: {failure!r}")
                self.problems.extend(self._conv.problems)
            served += 1

    def finish(self, timeout=support.scaled(10)):
        """Wait for the conversation to end, once the client has ended; returns
        the problems found. A client that never connected leaves none."""
        if self._accepted.is_set() or timeout is None:
            self.thread.join(timeout)
            if self.thread.is_alive():
                self.problems.append("fake server still talking after the client ended")
        return self.problems

    def close(self):
        stop_listening(self.listener)
        conv = self._conv
        if conv is not None:
            try:
                conv.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.thread.is_alive():
            self.thread.join(support.scaled(10))
        shutil.rmtree(self.folder, ignore_errors=True)


# ----------------------------------------------------------------------------
# One case end to end


def run_against(transport="unix", *, address=None, env=None, timeout=support.RUN_TIMEOUT,
                preexec_fn=None, bare=False,
                **overrides):
    """Run ctl once against a fresh fake server playing the given overrides.
    address: a function of the server giving the bus address (default: the
    server's own); env: variables added to ctl's environment. Returns the run
    and the problems the server found."""
    with FakeServer(transport, **overrides) as server:
        bus_address = address(server) if address else server.address
        run = run_ctl(ctl_env(bus_address, **(env or {})), timeout=timeout, preexec_fn=preexec_fn,
                      command=[support.CTL] if bare else None)
        problems = server.finish()
    return run, problems


# The report the tool prints for the server's default GetAll answer.
DEFAULT_PROPERTIES_REPORT = support.report({
    **support.EXAMPLE_A_NUMBER_VALUES,
    "DRM key": "226:0",
    "Current unit": "game.scope",
    "Boosted cgroup": "/user.slice/game.scope",
})


def assert_success(test, run, problems=()):
    """The report of the default properties, nothing else, status 0."""
    assert_outcome(test, run, problems, stdout=DEFAULT_PROPERTIES_REPORT)


# ----------------------------------------------------------------------------
# As a process


def main(argv=None):
    parser = argparse.ArgumentParser(description="Scripted D-Bus peer with the default script.")
    parser.add_argument("--stdio", action="store_true",
                        help="serve one connection on standard input (unixexec)")
    parser.add_argument("--tcp", action="store_true", help="listen on 127.0.0.1")
    parser.add_argument("--report", help="write the problems found to this file, which appears whole")
    parser.add_argument("--count", type=int, default=0,
                        help="serve this many connections, then end (0: no end)")
    args = parser.parse_args(argv)
    problems = []
    if args.stdio:
        sock = socket.socket(fileno=os.dup(0))
        with sock:
            conv = Conversation(sock, fd_passing=sock.family == socket.AF_UNIX)
            play(conv)
            problems = conv.problems
    else:
        with FakeServer("tcp" if args.tcp else "unix", connections=args.count or None) as server:
            print(server.address, flush=True)
            try:
                problems = server.finish(timeout=None)
            except KeyboardInterrupt:
                problems = server.problems
            for problem in problems:
                print(problem, file=sys.stderr)
    if args.report:
        # Written whole under another name, then renamed: whoever sees the
        # report sees all of it.
        with open(args.report + ".new", "w", encoding="utf-8") as report:
            report.write("".join(p + "\n" for p in problems))
        os.replace(args.report + ".new", args.report)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
