"""One connection of the fake server, played as a script of steps.

The steps, in order: read the client's NUL byte and AUTH line, answer the
authentication, answer NEGOTIATE_UNIX_FD and wait for BEGIN, answer the Hello
call, answer the GetAll call, then wait for the client to hang up. Any step
can be replaced by a callable of its own that sends raw bytes, a crafted
message (either byte order, any header fields, any body, deliberate
breaches), sends slowly, hangs up or streams without end. Along the way the
conversation checks the client's side of it and lists the problems it finds.

The messages are made with pywire/dbus_wire.py, which shares nothing with the
tool's own client.
"""

import fcntl
import os
import socket
import struct
import termios
import time

import support  # also puts pywire/ on the path
from dbus_wire import (
    DESTINATION, ERROR, ERROR_NAME, FIXED_HEADER_SIZE, INTERFACE, MAX_MESSAGE_SIZE, MEMBER,
    METHOD_CALL, METHOD_RETURN, PATH, REPLY_SERIAL, SENDER, SIGNAL, Variant, auth_external_line,
    build_message, message_size, parse_message)

# ----------------------------------------------------------------------------
# What a good peer says

DEFAULT_GUID = b"5a1e0f3c9b8d47e6a2c4e8f0b1d3a5c7"
UNIQUE_NAME = ":1.1"
DAEMON_NAME = "org.talvik.Karsell"
DAEMON_PATH = "/org/talvik/Karsell"

# The default GetAll answer.
DEFAULT_PROPERTIES = {
    "VramTotal": Variant("t", 8589934592),
    "BoostedBytes": Variant("t", 1610612736),
    "BoostRatio": Variant("d", 0.1875),
    "SessionSliceLow": Variant("t", 536870912),
    "AppSliceCeiling": Variant("t", 6979321856),
    "DrmKey": Variant("s", "226:0"),
    "CurrentUnit": Variant("s", "game.scope"),
    "PrevCgroup": Variant("s", "/user.slice/game.scope"),
}

# What the tool must send, in order.
EXPECTED_CALLS = [
    dict(member="Hello", path="/org/freedesktop/DBus", interface="org.freedesktop.DBus",
         destination="org.freedesktop.DBus", signature=None, body=[], flags=None),
    dict(member="GetAll", path=DAEMON_PATH, interface="org.freedesktop.DBus.Properties",
         destination=DAEMON_NAME, signature="s", body=[DAEMON_NAME], flags=0),
]


# ----------------------------------------------------------------------------
# One connection, played step by step


class PeerGone(Exception):
    """The client hung up, or the connection broke: the script ends here."""


class Conversation:
    def __init__(self, sock, *, fd_passing=True, nonce=None):
        self.sock = sock
        self.fd_passing = fd_passing
        self.nonce = nonce
        self.buffer = bytearray()
        self.calls = []
        self.problems = []
        self.next_serial = 1

    # Reading ---------------------------------------------------------------

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError as error:
            raise PeerGone() from error
        if not chunk:
            raise PeerGone()
        self.buffer.extend(chunk)

    def read_exact(self, count):
        while len(self.buffer) < count:
            self._fill()
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data

    def read_line(self):
        """One authentication line, "\\r\\n" included."""
        while b"\n" not in self.buffer:
            self._fill()
        end = self.buffer.index(b"\n") + 1
        return self.read_exact(end)

    def read_message(self):
        fixed = self.read_exact(FIXED_HEADER_SIZE)
        size = message_size(fixed)
        if size > MAX_MESSAGE_SIZE:
            raise ValueError(f"client sent a message of {size} bytes")
        return parse_message(fixed + self.read_exact(size - FIXED_HEADER_SIZE))

    def read_call(self):
        """The client's next method call, checked against what the tool must send
        at this point of the conversation: Hello first, then GetAll."""
        try:
            call = self.read_message()
        except ValueError as error:
            self.problem(f"malformed message from the client: {error}")
            raise PeerGone() from error
        index = len(self.calls)
        self.calls.append(call)
        if index >= len(EXPECTED_CALLS):
            self.problem(f"unexpected extra message from the client: {call.fields}")
            return call
        expected = EXPECTED_CALLS[index]
        if call.type != METHOD_CALL:
            self.problem(f"message {index + 1} has type {call.type}, expected a method call")
        for name in ("member", "path", "interface", "destination", "signature"):
            if getattr(call, name) != expected[name]:
                self.problem(f"{expected['member']} call: {name} is "
                             f"{getattr(call, name)!r}, expected {expected[name]!r}")
        if call.body != expected["body"]:
            self.problem(f"{expected['member']} call: body {call.body!r}")
        if expected["flags"] is not None and call.flags != expected["flags"]:
            self.problem(f"{expected['member']} call: flags {call.flags:#x}")
        if call.serial == 0 or call.serial in [c.serial for c in self.calls[:-1]]:
            self.problem(f"{expected['member']} call: serial {call.serial} not fresh")
        return call

    def wait_for_hangup(self):
        while True:
            self.buffer.clear()
            self._fill()

    # Writing ---------------------------------------------------------------

    def send(self, data, *, slow=False):
        """Send data; slow: a byte at a time, on a unix socket each once the
        client has read the one before, so that every read finds one byte."""
        try:
            if slow:
                for i in range(len(data)):
                    self.sock.sendall(data[i:i + 1])
                    self._wait_until_read()
            else:
                self.sock.sendall(data)
        except OSError as error:
            raise PeerGone() from error

    def _wait_until_read(self):
        if self.sock.family != socket.AF_UNIX:
            time.sleep(0.001)  # tcp shows no such thing: a pause makes separate reads likely
            return
        # What a unix socket sent stays in its send queue until the peer reads it.
        def unread():
            return struct.unpack("i", fcntl.ioctl(self.sock, termios.TIOCOUTQ, b"\0" * 4))[0]
        support.wait_until(lambda: not unread(), "the client read a byte sent to it")

    def send_with_descriptors(self, data, descriptors):
        """Send data with the descriptors attached to its first byte."""
        try:
            socket.send_fds(self.sock, [data[:1]], descriptors)
            self.sock.sendall(data[1:])
        except OSError as error:
            raise PeerGone() from error

    def hang_up(self):
        """Close our side without resetting the connection: half-close, then
        drain what the client still sends until it closes too."""
        try:
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(support.scaled(10))
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        raise PeerGone()

    def serial(self):
        self.next_serial += 1
        return self.next_serial - 1

    def peer_peak_rss_kib(self):
        """The client's peak resident set so far (VmHWM), found through the
        unix socket's peer credentials; None where that cannot be had."""
        try:
            pid, _, _ = struct.unpack("3i", self.sock.getsockopt(
                socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i")))
            with open(f"/proc/{pid}/status", encoding="ascii") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except (OSError, ValueError):
            pass
        return None

    def problem(self, text):
        self.problems.append(text)


# Message makers: each takes the conversation and the call being answered and
# returns the bytes to send.

def reply(signature="", *body, **options):
    """A method return to the call (REPLY_SERIAL, DESTINATION and SENDER set)."""
    fields = options.pop("fields", None)
    sender = options.pop("sender", DAEMON_NAME)
    serial = options.pop("serial", None)

    def make(conv, call):
        message_fields = fields if fields is not None else [
            (REPLY_SERIAL, call.serial), (DESTINATION, UNIQUE_NAME), (SENDER, sender)]
        return build_message(METHOD_RETURN, conv.serial() if serial is None else serial,
                             message_fields, signature, body, **options)
    return make


def error(name, signature="", *body, **options):
    """An error reply to the call; name None leaves ERROR_NAME out."""
    def make(conv, call):
        fields = [(REPLY_SERIAL, call.serial), (DESTINATION, UNIQUE_NAME), (SENDER, DAEMON_NAME)]
        if name is not None:
            fields.insert(0, (ERROR_NAME, name))
        return build_message(ERROR, conv.serial(), fields, signature, body, **options)
    return make


def signal_message(member="NameAcquired", signature="s", *body, **options):
    """A signal from the bus, addressed to the client."""
    body = body or (UNIQUE_NAME,)

    def make(conv, call):
        fields = [(PATH, "/org/freedesktop/DBus"), (INTERFACE, "org.freedesktop.DBus"),
                  (MEMBER, member), (DESTINATION, UNIQUE_NAME), (SENDER, "org.freedesktop.DBus")]
        return build_message(SIGNAL, conv.serial(), fields, signature, body, **options)
    return make


def method_call(member="Ping", **options):
    """A method call from some peer to the client."""
    def make(conv, call):
        fields = [(PATH, "/"), (INTERFACE, "org.freedesktop.DBus.Peer"), (MEMBER, member),
                  (DESTINATION, UNIQUE_NAME), (SENDER, ":1.7")]
        return build_message(METHOD_CALL, conv.serial(), fields, **options)
    return make


def raw(data):
    return lambda conv, call: data


# Steps: each takes the conversation.

def answer(*makers, slow=False):
    """Read the client's next call, then send what each maker makes, in order."""
    def step(conv):
        call = conv.read_call()
        for make in makers:
            conv.send(make(conv, call), slow=slow)
    return step


def send_line(line, *, slow=False):
    """Send an authentication line (or any bytes) as given."""
    return lambda conv: conv.send(line, slow=slow)


def read_greeting(conv):
    """The client's NUL byte and its AUTH EXTERNAL line with the effective uid."""
    if conv.nonce is not None:
        got = conv.read_exact(len(conv.nonce))
        if got != conv.nonce:
            conv.problem(f"nonce {got!r} does not match the nonce file")
            conv.hang_up()
    nul = conv.read_exact(1)
    if nul != b"\0":
        conv.problem(f"first byte {nul!r}, expected NUL")
    line = conv.read_line()
    expected = auth_external_line(os.geteuid())
    if line != expected:
        conv.problem(f"AUTH line {line!r}, expected {expected!r}")


def negotiate(reply_line=b"AGREE_UNIX_FD\r\n"):
    """Answer NEGOTIATE_UNIX_FD when it comes (refused on transports that cannot
    pass descriptors, where the client must not ask), then expect BEGIN."""
    def step(conv):
        line = conv.read_line()
        if line == b"NEGOTIATE_UNIX_FD\r\n":
            if not conv.fd_passing:
                conv.problem("NEGOTIATE_UNIX_FD sent on a transport without descriptor passing")
            conv.send(reply_line if conv.fd_passing else b"ERROR\r\n")
            line = conv.read_line()
        if line != b"BEGIN\r\n":
            conv.problem(f"expected BEGIN, got {line!r}")
    return step


def hang_up(conv):
    conv.hang_up()


DEFAULT_STEPS = {
    "greet": read_greeting,
    "auth": send_line(b"OK " + DEFAULT_GUID + b"\r\n"),
    "negotiate": negotiate(),
    "hello": answer(reply("s", UNIQUE_NAME, sender="org.freedesktop.DBus")),
    "getall": answer(reply("a{sv}", DEFAULT_PROPERTIES)),
    "finish": lambda conv: conv.wait_for_hangup(),
}


def play(conv, overrides=None):
    """Run the default steps, each replaced by its override when one is given."""
    steps = dict(DEFAULT_STEPS, **(overrides or {}))
    unknown = set(steps) - set(DEFAULT_STEPS)
    if unknown:
        raise ValueError(f"unknown steps {sorted(unknown)}")
    try:
        for name in DEFAULT_STEPS:
            steps[name](conv)
    except PeerGone:
        pass
