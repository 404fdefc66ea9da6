"""The road of one run: start-up, exit statuses, failure lines, abnormal ends."""

import errno
import os
import resource
import shutil
import socket
import subprocess
import tempfile
import unittest

import support
from support import (CTL, DEFAULT_ADDRESS, FIXTURES, INVALID_ADDRESS, connect_failure, ctl_env, os_error,
                     run_ctl)

NO_SOCKET = "unix:path=/nonexistent/x"
NO_SOCKET_LINE = connect_failure(f"Failed to connect to address `{NO_SOCKET}`: {os_error(errno.ENOENT)}")
DEFAULT_ADDRESS_LINE = connect_failure(
    f"Failed to connect to address `{DEFAULT_ADDRESS}`: {os_error(errno.ENOENT)}")


class RunWithDaemon(unittest.TestCase):
    """A private bus with the stand-in serving the default fixture."""

    @classmethod
    def setUpClass(cls):
        bus = cls.enterClassContext(support.private_bus.PrivateBus(os.path.join(FIXTURES, "example_a.json")))
        cls.env = ctl_env(bus.address)

    def test_report_on_stdout_and_status_0(self):
        result = run_ctl(self.env)
        self.assertEqual((result.stderr, result.status), (b"", 0))
        self.assertEqual(result.stdout.count(b"\n"), 10)
        self.assertTrue(result.stdout.startswith(b"=== Talvik Karsell Status ===\n"))

    def test_arguments_are_ignored(self):
        plain = run_ctl(self.env)
        for args in (["--help"], ["-h", "--version"], ["status", "", "-x"]):
            with self.subTest(args=args):
                self.assertEqual(run_ctl(self.env, args), plain)

    def test_closed_standard_descriptors_are_reopened(self):
        report = run_ctl(self.env).stdout
        for closed in ((0,), (1,), (2,), (0, 1, 2)):
            with self.subTest(closed=closed):
                result = run_ctl(self.env, preexec_fn=lambda: [os.close(fd) for fd in closed],
                                 stdout=subprocess.DEVNULL if 1 in closed else subprocess.PIPE,
                                 stderr=subprocess.DEVNULL if 2 in closed else subprocess.PIPE)
                self.assertEqual(result.status, 0)
                self.assertEqual(result.stderr, b"")
                if 1 not in closed:
                    self.assertEqual(result.stdout, report)

    def test_stdout_without_reader_ends_with_101(self):
        write_end = support.broken_pipe()
        try:
            process = support.start_ctl(self.env, stdout=write_end)
        finally:
            os.close(write_end)
        result = support.finish(process)
        # Not ended by SIGPIPE: ignored, the write fails with EPIPE instead.
        self.assertEqual(result.status, 101)
        self.assertIn(b"failed printing to stdout: " + os_error(errno.EPIPE).encode(), result.stderr)


class ConnectFailures(unittest.TestCase):
    """One line on standard error, nothing on standard output, status 1."""

    def assertConnectFailure(self, result, line):
        self.assertEqual(result, support.Result(b"", line, 1))

    def test_addresses(self):
        guid = "0123456789abcdef0123456789ABCDEF"
        cases = [
            ("no socket at the path", NO_SOCKET, NO_SOCKET_LINE),
            ("space in the path shown escaped", "unix:path=/nonexistent/a b",
             connect_failure(f"Failed to connect to address `unix:path=/nonexistent/a%20b`: {os_error(errno.ENOENT)}")),
            ("semicolon is part of the value, not a second address", "unix:path=/nonexistent/x;unix:path=/y",
             connect_failure("Failed to connect to address `unix:path=/nonexistent/x%3bunix%3apath%3d/y`: "
                             + os_error(errno.ENOENT))),
            ("valid guid kept as written", f"unix:path=/nonexistent/x,guid={guid}",
             connect_failure(f"Failed to connect to address `unix:path=/nonexistent/x,guid={guid}`: "
                             + os_error(errno.ENOENT))),
            ("no colon", "x", connect_failure(INVALID_ADDRESS)),
            ("empty", "", connect_failure(INVALID_ADDRESS)),
            ("unknown transport", "foo:bar=1", connect_failure("address error: unsupported transport 'foo'")),
            ("unix without keys", "unix:", connect_failure("address error: unix: address is invalid")),
            ("unix with two keys", "unix:path=/a,abstract=b", connect_failure("address error: unix: address is invalid")),
            ("tcp without port", "tcp:host=h", connect_failure("address error: tcp address is missing `port`")),
            ("tcp port out of range", "tcp:host=h,port=70000", connect_failure("address error: invalid tcp `port`")),
            ("tcp with bind", "tcp:host=h,port=1,bind=x", connect_failure("address error: `bind` isn't yet supported")),
            ("guid of 31 digits", "unix:path=/nonexistent/x,guid=" + "0" * 31, connect_failure("Invalid GUID")),
            ("tcp without host", "tcp:port=1", connect_failure("address error: tcp address is missing `host`")),
            ("tcp family unknown", "tcp:host=h,port=1,family=ipv5",
             connect_failure("address error: invalid tcp address `family`: ipv5")),
            ("nonce-tcp without noncefile", "nonce-tcp:host=h,port=1",
             connect_failure("address error: nonce-tcp address is missing `noncefile`")),
            ("noncefile with an incomplete escape", "nonce-tcp:host=h,port=1,noncefile=/a%4",
             connect_failure("address error: incomplete percent-encoded sequence")),
            ("noncefile with a bad escape", "nonce-tcp:host=h,port=1,noncefile=/a%zz",
             connect_failure("address error: invalid hexadecimal character in percent-encoded sequence")),
            ("noncefile with a raw space", "nonce-tcp:host=h,port=1,noncefile=/a b",
             connect_failure("address error: Invalid character in address")),
            ("unixexec without path", "unixexec:argv1=x",
             connect_failure("address error: unixexec address is missing `path`")),
            ("a unix tmpdir address, which is for listening", "unix:tmpdir=/tmp",
             connect_failure("Failed to connect to address `unix:tmpdir=/tmp`: "
                             "a `dir` or `tmpdir` address can only be listened on")),
            ("a unix dir address, likewise", "unix:dir=/tmp",
             connect_failure("Failed to connect to address `unix:dir=/tmp`: "
                             "a `dir` or `tmpdir` address can only be listened on")),
            # A numeric host is looked up without asking any name service.
            ("an IPv6 host with family ipv4", "tcp:host=::1,port=1,family=ipv4",
             connect_failure("Failed to connect to address `tcp:host=%3a%3a1,port=1,family=ipv4`: "
                             "Address family for hostname not supported")),
        ]
        for name, address, line in cases:
            with self.subTest(name, address=address):
                self.assertConnectFailure(run_ctl(ctl_env(address)), line)

    @support.skip_unless(not support.WRAPPER, support.SPAWN_FAILURE_UNSEEN)
    def test_ibus_command_not_found(self):
        result = run_ctl(ctl_env("ibus:", PATH="/nonexistent"))
        self.assertConnectFailure(
            result, connect_failure(f"address error: Failed to execute ibus command: {os_error(errno.ENOENT)}"))

    def test_socket_nobody_listens_on(self):
        with tempfile.TemporaryDirectory(prefix="ctl-e2e-") as folder:
            path = os.path.join(folder, "bus_socket")
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as bound:
                bound.bind(path)  # bound but not listening: connect is refused
                result = run_ctl(ctl_env(f"unix:path={path}"))
        self.assertConnectFailure(result, connect_failure(
            f"Failed to connect to address `unix:path={path}`: {os_error(errno.ECONNREFUSED)}"))

    @support.skip_unless(support.runs_bare(), "a dynamically linked, wrapped or emulated ctl needs descriptors "
                         "before it starts")
    @support.skip_unless(support.runs_natively(), "an emulator runs ctl only through CTL_WRAPPER, which opens "
                         "descriptors of its own before ctl starts")
    def test_failure_line_with_stderr_closed(self):
        # Descriptor 2, reopened on /dev/null at start, takes the line and loses
        # it; the status is the failure's, not that of a write into whatever
        # ctl opened next under the number 2.
        result = run_ctl(ctl_env(NO_SOCKET), preexec_fn=lambda: os.close(2), stderr=subprocess.DEVNULL,
                         command=[CTL])
        self.assertEqual((result.stdout, result.status), (b"", 1))

    def test_default_address_when_variable_unset_or_not_utf8(self):
        hide = support.without_system_bus(self)
        for name, env in (("unset", ctl_env()),
                          ("not UTF-8", dict(ctl_env(), DBUS_SYSTEM_BUS_ADDRESS=b"unix:path=/tmp/\xff\xfe")),
                          ("not UTF-8 and malformed", dict(ctl_env(), DBUS_SYSTEM_BUS_ADDRESS=b"\xc3"))):
            with self.subTest(name):
                self.assertConnectFailure(run_ctl(env, preexec_fn=hide), DEFAULT_ADDRESS_LINE)


class AbnormalEnds(unittest.TestCase):
    """Status 101 and a diagnostic on standard error."""

    def test_stderr_without_reader_on_connect_failure(self):
        write_end = support.broken_pipe()
        try:
            process = support.start_ctl(ctl_env(NO_SOCKET), stderr=write_end)
        finally:
            os.close(write_end)
        result = support.finish(process)
        self.assertEqual((result.stdout, result.status), (b"", 101))

    @support.skip_unless(support.runs_bare(), "a dynamically linked, wrapped or emulated ctl needs descriptors "
                         "before it starts")
    def test_descriptor_limit_of_3(self):
        # The run time starts the reactor while it is built, so a reactor
        # without its descriptors fails there, not at the first socket.
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (3, 3))

        result = run_ctl(ctl_env(NO_SOCKET), preexec_fn=limit, command=[CTL])
        self.assertEqual((result.stdout, result.status), (b"", 101))
        self.assertIn(b"Failed building the Runtime: ", result.stderr)


def no_new_privileges():
    """Whether this process (and so every child) may gain no privileges, as in
    many containers: the kernel then ignores the set-user-ID bit."""
    with open("/proc/self/status", encoding="utf-8") as status:
        return any(line.split() == ["NoNewPrivs:", "1"] for line in status)


class SecureExecution(unittest.TestCase):
    """A set-user-ID ctl ignores DBUS_SYSTEM_BUS_ADDRESS: an address can start programs."""

    def setUp(self):
        if support.forced_without("setuid"):
            support.skip(self, support.missing("setuid"))
        if os.geteuid() != 0:
            support.skip(self, f"{support.missing('setuid')}: needs root to make a set-user-ID copy and change user")
        if not shutil.which("setpriv"):
            support.skip(self, f"{support.missing('setuid')}: needs setpriv")
        if not support.runs_natively():
            support.skip(self, "the set-user-ID bit takes effect when the kernel runs ctl, not an emulator")
        if no_new_privileges():
            support.skip(self, f"{support.missing('setuid')}: this process runs with no_new_privs, "
                               "so the set-user-ID bit takes no effect")
        self.folder = tempfile.mkdtemp(prefix="ctl-e2e-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.folder)
        if os.statvfs(self.folder).f_flag & os.ST_NOSUID:
            support.skip(self, f"{support.missing('setuid')}: /tmp is mounted nosuid")
        os.chmod(self.folder, 0o755)
        self.copy = os.path.join(self.folder, "ctl")
        shutil.copy(CTL, self.copy)

    def run_as_nobody(self, mode, **popen):
        os.chown(self.copy, 0, 0)
        os.chmod(self.copy, mode)
        command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.copy]
        return support.finish(support.start_ctl(ctl_env("x"), command=command, **popen))

    def test_setuid_copy_uses_the_default_address(self):
        # The same copy without the set-user-ID bit reads the variable: the setup is sound.
        self.assertEqual(self.run_as_nobody(0o755).stderr, connect_failure(INVALID_ADDRESS))
        try:
            hide = support.without_system_bus(self)
        except unittest.SkipTest:
            result = self.run_as_nobody(0o4755)
            self.assertNotIn(b"Invalid address", result.stderr)
            self.assertNotEqual(result.status, 101)
            return
        self.assertEqual(self.run_as_nobody(0o4755, preexec_fn=hide),
                         support.Result(b"", DEFAULT_ADDRESS_LINE, 1))


if __name__ == "__main__":
    unittest.main()
