"""The transports other than a unix socket path, each against the fake server:
tcp, nonce-tcp, unixexec, ibus and abstract unix sockets. Descriptor passing
must not be negotiated where the transport cannot carry descriptors; the fake
server reports it if it is."""

import errno
import os
import shlex
import signal
import socket
import stat
import sys
import tempfile
import threading
import unittest

import fake_server
import support
from fake_server import FakeServer, assert_success, run_against
from support import any_connect_failure, assert_outcome, connect_failure, ctl_env, run_ctl
from dbus_wire import escape_address_value  # on the path through support


def refused(address_text):
    return connect_failure(b"Failed to connect to address `" + address_text.encode() + b"`: "
                           + support.os_error(errno.ECONNREFUSED).encode())


def unused_tcp_port():
    """A loopback port that nothing listens on (bound and released again)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def has_ipv6_loopback():
    """Whether ::1 can be bound here (feature ipv6)."""
    if support.forced_without("ipv6"):
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


def ipv4_address_of(name):
    """The first IPv4 address the host's lookup gives for name, or None."""
    try:
        return socket.getaddrinfo(name, None, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]
    except socket.gaierror:
        return None


class Tcp(unittest.TestCase):
    """Also run where `lo` is the host's only interface (e2e.loopback_only),
    where the C library counts no address family as configured."""

    def test_connects_without_descriptor_negotiation(self):
        for name, transport, suffix in [("tcp", "tcp", ""), ("tcp, ipv4", "tcp", ",family=ipv4"),
                                        ("nonce-tcp", "nonce-tcp", ""),
                                        ("nonce-tcp, ipv4", "nonce-tcp", ",family=ipv4")]:
            with self.subTest(name):
                assert_success(self, *run_against(transport, address=lambda s: s.address + suffix))

    def test_name_of_the_loopback(self):
        # The server listens on 127.0.0.1 alone: the name must lead there.
        address = ipv4_address_of("localhost")
        if address != "127.0.0.1":
            support.skip(self, f"localhost is not 127.0.0.1 here but {address}")
        assert_success(self, *run_against(
            "tcp", address=lambda s: f"tcp:host=localhost,port={s.listener.getsockname()[1]},family=ipv4"))

    @support.skip_unless(has_ipv6_loopback(), f"{support.missing('ipv6')}: no IPv6 loopback")
    def test_ipv6(self):
        for name, suffix in [("::1, ipv6", ",family=ipv6"), ("::1", "")]:
            with self.subTest(name):
                assert_success(self, *run_against("tcp6", address=lambda s: s.address + suffix))

    def test_nobody_listening(self):
        port = unused_tcp_port()
        with tempfile.TemporaryDirectory() as folder:
            nonce = os.path.join(folder, "nonce")
            with open(nonce, "wb") as nonce_file:
                nonce_file.write(bytes(16))
            cases = [
                (f"tcp:host=127.0.0.1,port={port}", f"tcp:host=127.0.0.1,port={port}"),
                (f"tcp:host=127.0.0.1,port={port},family=ipv4",
                 f"tcp:host=127.0.0.1,port={port},family=ipv4"),
                (f"nonce-tcp:host=127.0.0.1,port={port},noncefile={nonce}",
                 f"nonce-tcp:noncefile={escape_address_value(nonce)},host=127.0.0.1,port={port}"),
            ]
            for address, shown in cases:
                with self.subTest(address):
                    assert_outcome(self, run_ctl(ctl_env(address)), stderr=refused(shown))

    def test_missing_nonce_file(self):
        with FakeServer("nonce-tcp") as server:
            os.unlink(server.nonce_path)
            assert_outcome(self, run_ctl(ctl_env(server.address)), server.finish(),
                           stderr=any_connect_failure())

    def test_nonce_file_shorter_than_a_nonce(self):
        with FakeServer("nonce-tcp") as server:
            with open(server.nonce_path, "wb") as nonce_file:
                nonce_file.write(server.nonce[:15])
            assert_outcome(self, run_ctl(ctl_env(server.address)), server.finish(), stderr=support.Loose(
                support.CONNECT_FAILURE + b"Failed to connect to address `nonce-tcp:",
                b"`: nonce file is shorter than 16 bytes\n"))

    def test_nonce_file_that_arrives_in_pieces(self):
        # A FIFO (or a slow file system) gives the nonce a piece per read: the
        # client reads on until it has 16 bytes, and takes nothing after them.
        trailer = b"\xff" * 16
        with FakeServer("nonce-tcp") as server:
            os.unlink(server.nonce_path)
            os.mkfifo(server.nonce_path)
            nonce = server.nonce
            pieces = [nonce[:5], nonce[5:12], nonce[12:] + trailer]
            write_end = []
            client_done = threading.Event()

            def write_pieces():
                # The open waits for the client to open the other end. Each
                # piece goes in once the client has taken the one before, so
                # that each read finds exactly one.
                write_end.append(os.open(server.nonce_path, os.O_WRONLY))
                try:
                    for i, piece in enumerate(pieces):
                        while i and support.pipe_content(write_end[0]) and not client_done.wait(0.002):
                            pass
                        os.write(write_end[0], piece)
                except OSError:
                    pass  # the client stopped reading; the outcome tells

            writer = threading.Thread(target=write_pieces, daemon=True)
            writer.start()
            run = run_ctl(ctl_env(server.address))
            client_done.set()
            problems = server.finish()
            # What the client left in the FIFO (this open also frees a writer
            # still waiting for a reader).
            read_end = os.open(server.nonce_path, os.O_RDONLY | os.O_NONBLOCK)
            writer.join(support.RUN_TIMEOUT)
            try:
                left = os.read(read_end, 64)
            except BlockingIOError:
                left = b""
            os.close(read_end)
            for fd in write_end:
                os.close(fd)
        assert_success(self, run, problems)
        self.assertEqual(left, trailer)


class UnixExec(unittest.TestCase):
    def test_fake_server_on_standard_input(self):
        with tempfile.TemporaryDirectory() as folder:
            report = os.path.join(folder, "report")
            address = ",".join([
                "unixexec:path=" + escape_address_value(sys.executable),
                "argv1=" + escape_address_value(os.path.abspath(fake_server.__file__)),
                "argv2=--stdio", "argv3=--report", "argv4=" + escape_address_value(report)])
            assert_success(self, run_ctl(ctl_env(address)))
            # The server writes its findings as it ends, just after the client,
            # and renames them into place whole.
            support.wait_until(lambda: os.path.exists(report), "the fake server's report")
            with open(report, encoding="utf-8") as findings:
                self.assertEqual(findings.read(), "")

    def test_argv0_is_the_name_the_program_is_started_under(self):
        # `sh -c` takes $0 from the name it was started under: the script
        # serves the bus only when that name is argv0, not the path.
        server = shlex.quote(os.path.abspath(fake_server.__file__))
        script = f'test "$0" = karsell-relay && exec {shlex.quote(sys.executable)} {server} --stdio'
        address = ",".join(["unixexec:path=/bin/sh", "argv0=karsell-relay", "argv1=-c",
                            "argv2=" + escape_address_value(script)])
        assert_success(self, run_ctl(ctl_env(address)))

    def test_program_that_does_not_exist(self):
        assert_outcome(self, run_ctl(ctl_env("unixexec:path=/nonexistent/karsell-bus")),
                       stderr=any_connect_failure())


class Ibus(unittest.TestCase):
    """ibus: the address comes from `ibus address`, run from the search path."""

    def run_with_ibus(self, script_body, server=None):
        with tempfile.TemporaryDirectory() as folder:
            if script_body is not None:
                script = os.path.join(folder, "ibus")
                with open(script, "w", encoding="utf-8") as out:
                    # Only shell built-ins: the search path holds nothing else.
                    out.write('#!/bin/sh\n[ "$#" = 1 ] && [ "$1" = address ] || exit 64\n')
                    out.write(script_body + "\n")
                os.chmod(script, stat.S_IRWXU)
            run = run_ctl(ctl_env("ibus:", PATH=folder))
        return run, (server.finish() if server else [])

    def test_address_from_ibus(self):
        with FakeServer() as server:
            run, problems = self.run_with_ibus(
                f"printf ' \\t %s \\n\\n' '{server.address}'", server)
            assert_success(self, run, problems)

    def test_ibus_failures(self):
        address_error = b"address error: "
        cases = [
            ("exits with 3", "exit 3",
             address_error + b"ibus terminated with code: exit status: 3"),
            ("killed", "kill -9 $$",
             # SIGKILL is 9 on every Linux architecture.
             address_error + b"ibus terminated with code: signal: %d (SIGKILL)" % signal.SIGKILL),
            ("not on the search path", None,
             address_error + b"Failed to execute ibus command: "
             + support.os_error(errno.ENOENT).encode()),
            ("prints bytes that are not UTF-8", "printf '\\377unix:path=/x\\n'",
             address_error + b"Unable to parse ibus output as UTF-8: "
             b"invalid utf-8 sequence of 1 bytes from index 0"),
            ("prints something that is not an address", "printf 'nonsense\\n'",
             address_error + b"Invalid address. See "
             b"https://dbus.freedesktop.org/doc/dbus-specification.html#addresses"),
            ("prints only white space", "printf ' \\n'",
             address_error + b"Invalid address. See "
             b"https://dbus.freedesktop.org/doc/dbus-specification.html#addresses"),
            ("names another ibus address", "printf 'ibus:\\n'",
             b"Failed to connect to address `ibus:`: ibus named no address to connect to"),
        ]
        for name, body, text in cases:
            with self.subTest(name):
                if body is None and support.WRAPPER:
                    support.skip(self, support.SPAWN_FAILURE_UNSEEN)
                run, _ = self.run_with_ibus(body)
                assert_outcome(self, run, stderr=connect_failure(text))


class AbstractUnix(unittest.TestCase):
    def test_abstract_socket(self):
        assert_success(self, *run_against("abstract"))


if __name__ == "__main__":
    unittest.main()
