#!/usr/bin/python3
"""A private system-type message bus for demos and tests.

It runs a real dbus-daemon with a configuration of our own (a system-type bus
on a unix socket in a fresh temporary folder, EXTERNAL authentication, no
service activation, a policy that lets anyone own and call any name), and, when
asked, the stand-in daemon on it. Whatever happens, everything it started is
ended by process id and its folder removed.

As a module:

    with PrivateBus(fixture="standin/fixtures/example_a.json") as bus:
        env = {"DBUS_SYSTEM_BUS_ADDRESS": bus.address}

As a command, running CMD with DBUS_SYSTEM_BUS_ADDRESS set and ending with
CMD's exit status:

    /usr/bin/python3 standin/private_bus.py [--fixture F | --no-standin] -- CMD ARGS...
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "karsell_standin.py")
DEFAULT_FIXTURE = os.path.join(HERE, "fixtures", "example_a.json")
PYTHON = sys.executable  # the system's own (scripts/lib.sh), whose dbus-python and gi are Debian's
START_TIMEOUT = 20.0
STOP_TIMEOUT = 5.0
SOCKET_PATH_MAX = 100  # sun_path holds 108 bytes with its NUL

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>{more_listen}
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
"""


class BusError(Exception):
    """The bus or the stand-in could not be started."""


def die_with_parent():
    """preexec_fn: let the kernel end a child whose starter died without cleaning up."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


class LineReader:
    """The lines a child writes on a pipe, read with a deadline: a child that
    says nothing in time, or ends first, raises BusError instead of a hang."""

    def __init__(self, process, pipe, what):
        self.process = process
        self.pipe = pipe
        self.what = what
        self.pending = b""

    def read_until(self, found, timeout):
        """The first line (as text, without its end) for which found(line)
        holds; every line read on the way is passed to found too."""
        deadline = time.monotonic() + timeout
        while True:
            while b"\n" in self.pending:
                raw, self.pending = self.pending.split(b"\n", 1)
                line = raw.decode("utf-8", "replace")
                if found(line):
                    return line
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise BusError(f"{self.what}: nothing expected came within {timeout:.0f} s")
            ready, _, _ = select.select([self.pipe], [], [], remaining)
            if ready:
                chunk = os.read(self.pipe.fileno(), 65536)
                if not chunk:
                    raise BusError(f"{self.what} ended with status {self.process.wait()}")
                self.pending += chunk


def first_line(process, what, timeout=START_TIMEOUT):
    """The first line a starting child writes on its standard output, stripped."""
    return LineReader(process, process.stdout, what).read_until(lambda _line: True, timeout).strip()


def stop_process(process, sig=signal.SIGTERM):
    """End one child by its process id and reap it."""
    if process is None or process.poll() is not None:
        return
    try:
        process.send_signal(sig)
        process.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    except ProcessLookupError:
        pass


class StandIn:
    """One run of the stand-in daemon on a bus."""

    def __init__(self, address, fixture, record=None, log=None, reload=False):
        command = [PYTHON, STANDIN, "--address", address, "--fixture", fixture]
        if record:
            command += ["--record", record]
        if reload:
            command += ["--reload"]
        self.log = log
        log_file = open(log, "ab") if log else None
        try:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=log_file, preexec_fn=die_with_parent)
        finally:
            if log_file:
                log_file.close()
        try:
            line = first_line(self.process, "the stand-in daemon")
            if line != "ready":
                raise BusError(f"the stand-in daemon said {line!r} instead of ready")
        except BaseException as error:
            self.stop()
            if isinstance(error, BusError):
                raise BusError(f"{error}{self._log_text()}") from None
            raise

    def _log_text(self):
        if not self.log or not os.path.exists(self.log):
            return ""
        with open(self.log, encoding="utf-8", errors="replace") as file:
            text = file.read().strip()
        return f": {text}" if text else ""

    def stop(self):
        stop_process(self.process)
        if self.process.stdout:
            self.process.stdout.close()


class Monitor:
    """dbus-monitor in profile mode on a bus: every message the bus routes.

    Each message is one tab-separated line: type (mc, mr, err, sig), time,
    serial, sender, destination, then path, interface and member for calls and
    signals, or the serial answered for replies.
    """

    MARKER_PATH = "/org/talvik/KarsellTest/Marker"

    def __init__(self, address):
        self.address = address
        self.lines = []
        self.process = subprocess.Popen(
            ["dbus-monitor", "--address", address, "--profile"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        self.reader = LineReader(self.process, self.process.stdout, "dbus-monitor")
        # Once it is a monitor, the bus takes its unique name away: NameLost.
        try:
            self._read_until(lambda line: line.endswith("\tNameLost"))
        except BaseException:
            self.stop()
            raise

    def _read_until(self, found):
        """Keep every message line (not the # comments) until found(line)."""
        def keep(line):
            if line.startswith("#"):
                return False
            self.lines.append(line)
            return found(line)
        self.reader.read_until(keep, START_TIMEOUT)

    def sync(self):
        """Wait until the monitor has seen everything the bus routed so far.

        The bus hands messages to the monitor in the order it routes them, so
        once a marker call sent now shows up, everything before it has too.
        """
        subprocess.run(
            ["dbus-send", "--address=" + self.address, "--type=method_call", "--dest=org.freedesktop.DBus",
             self.MARKER_PATH, "org.freedesktop.DBus.Peer.Ping"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            timeout=START_TIMEOUT, check=False)
        self._read_until(lambda line: f"\t{self.MARKER_PATH}\t" in line)
        return [line for line in self.lines if f"\t{self.MARKER_PATH}\t" not in line]

    def sent_by(self, unique_name):
        """(type, destination, path, interface, member) of each message sent by unique_name."""
        sent = []
        for line in self.sync():
            fields = line.split("\t")
            if len(fields) >= 5 and fields[3] == unique_name:
                sent.append((fields[0], fields[4], *fields[5:8]))
        return sent

    def stop(self):
        stop_process(self.process)
        if self.process.stdout:
            self.process.stdout.close()


class PrivateBus:
    """A private dbus-daemon, and optionally the stand-in daemon on it.

    fixture: the stand-in's fixture file; None starts no stand-in (more can be
    started later with start_standin). record: the stand-in's record file.
    abstract: the bus listens on an abstract unix socket too; its address is
    abstract_address, while address stays that of the socket path.
    """

    def __init__(self, fixture=None, record=None, abstract=False):
        self.fixture = fixture
        self.record = record
        self.abstract = abstract
        self.folder = None
        self.address = None
        self.abstract_address = None
        self.socket_path = None
        self.daemon = None
        self.standins = []
        self.monitors = []

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self.folder = tempfile.mkdtemp(prefix="ctl-bus-")
        if len(self.folder) > SOCKET_PATH_MAX - len("/bus_socket"):
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = tempfile.mkdtemp(prefix="ctl-bus-", dir="/tmp")
        os.chmod(self.folder, 0o755)  # processes under other user ids may connect
        config = os.path.join(self.folder, "bus.conf")
        self.socket_path = os.path.join(self.folder, "bus_socket")
        more_listen = ""
        if self.abstract:
            name = "ctl-bus-" + os.path.basename(self.folder)
            more_listen = f"\n  <listen>unix:abstract={name}</listen>"
        with open(config, "w", encoding="utf-8") as file:
            file.write(CONFIG.format(socket=self.socket_path, more_listen=more_listen))
        daemon = shutil.which("dbus-daemon") or "/usr/bin/dbus-daemon"
        with open(os.path.join(self.folder, "dbus-daemon.log"), "wb") as log_file:
            self.daemon = subprocess.Popen(
                [daemon, "--config-file=" + config, "--nofork", "--nopidfile", "--nosyslog", "--print-address"],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log_file,
                preexec_fn=die_with_parent)
        try:
            printed = first_line(self.daemon, "dbus-daemon")
        except BusError as error:
            with open(os.path.join(self.folder, "dbus-daemon.log"), encoding="utf-8", errors="replace") as log:
                raise BusError(f"{error}: {log.read().strip()}") from None
        # With more than one listening address the bus prints them all, joined
        # by semicolons, in an order of its own.
        for address in printed.split(";"):
            if address.startswith("unix:abstract="):
                self.abstract_address = address
            else:
                self.address = address
        if self.fixture:
            self.start_standin(self.fixture, self.record)
        return self

    def start_standin(self, fixture, record=None, reload=False):
        """Start a stand-in on this bus and wait until it owns its name.

        With reload, it reads the fixture file again for every call: replace
        the file (write another, then rename it over) to change its answer.
        """
        log = os.path.join(self.folder, f"standin-{len(self.standins)}.log")
        standin = StandIn(self.address, fixture, record, log, reload)
        self.standins.append(standin)
        return standin

    def monitor(self):
        """Start watching every message on this bus (ended with the bus)."""
        monitor = Monitor(self.address)
        self.monitors.append(monitor)
        return monitor

    def kill(self):
        """End the bus itself at once, as a crash would."""
        stop_process(self.daemon, signal.SIGKILL)

    def stop(self):
        """End everything started here, newest first, and remove the folder."""
        for child in reversed(self.monitors + self.standins):
            child.stop()
        self.standins = []
        self.monitors = []
        stop_process(self.daemon)
        if self.daemon is not None and self.daemon.stdout:
            self.daemon.stdout.close()
        self.daemon = None
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


def _raise_on_signal(signum, _frame):
    raise SystemExit(128 + signum)


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Run a command on a private system-type bus with the stand-in daemon.",
        usage="%(prog)s [--fixture F | --no-standin] -- CMD [ARGS...]")
    parser.add_argument("--fixture", default=DEFAULT_FIXTURE, help="stand-in fixture (default: %(default)s)")
    parser.add_argument("--no-standin", action="store_true", help="start the bus alone")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args(argv)
    command = arguments.command[1:] if arguments.command[:1] == ["--"] else arguments.command
    if not command:
        parser.error("no command given")

    # A termination signal unwinds through the finally blocks below.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _raise_on_signal)
    child = None
    try:
        with PrivateBus(None if arguments.no_standin else arguments.fixture) as bus:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
            try:
                child = subprocess.Popen(command, env=env)
            except OSError as error:
                print(f"private_bus: cannot run {command[0]}: {error.strerror}", file=sys.stderr)
                return 127
            while True:
                try:
                    status = child.wait()
                    break
                except KeyboardInterrupt:
                    continue  # the child got the interrupt too; its end decides
            return status if status >= 0 else 128 - status
    except BusError as error:
        print(f"private_bus: {error}", file=sys.stderr)
        return 125
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    finally:
        if child is not None:
            stop_process(child)


if __name__ == "__main__":
    sys.exit(main())
