#!/usr/bin/env python3
"""A scripted D-Bus peer for the end-to-end suites, for what a real bus never does.

It plays one connection as a list of steps: read the client's NUL byte and
AUTH line, answer the authentication, answer NEGOTIATE_UNIX_FD and wait for
BEGIN, answer the Hello call, answer the GetAll call, then wait for the client
to hang up. Any step can be replaced by a callable of its own that sends raw
bytes, a crafted message (either byte order, any header fields, any body,
deliberate breaches), sends slowly, hangs up or streams without end.

The marshalling here is written from the D-Bus specification alone and shares
nothing with the tool's own client, so the two check each other.

Standard library only. Besides being imported by the suites it runs as a
process: `fake_server.py --stdio` serves one connection on its standard input
(the unixexec transport hands it a socket there), and `fake_server.py [--tcp]`
listens and prints its address.
"""

import argparse
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass

# ----------------------------------------------------------------------------
# Marshalling

ALIGNMENT = {
    "y": 1, "b": 4, "n": 2, "q": 2, "i": 4, "u": 4, "x": 8, "t": 8, "d": 8,
    "h": 4, "s": 4, "o": 4, "g": 1, "a": 4, "(": 8, "{": 8, "v": 1,
}
FIXED_FORMAT = {
    "y": "B", "b": "I", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q",
    "t": "Q", "d": "d", "h": "I",
}


class Variant:
    """A value together with the signature it is marshalled under."""

    def __init__(self, signature, value):
        self.signature = signature
        self.value = value

    def __eq__(self, other):
        return (isinstance(other, Variant) and self.signature == other.signature
                and self.value == other.value)

    def __repr__(self):
        return f"Variant({self.signature!r}, {self.value!r})"


def type_end(signature, start):
    """Index just past the single complete type that begins at start."""
    code = signature[start]
    if code == "a":
        return type_end(signature, start + 1)
    if code in "({":
        close = ")" if code == "(" else "}"
        i = start + 1
        while signature[i] != close:
            i = type_end(signature, i)
        return i + 1
    return start + 1


def split_signature(signature):
    """The complete types of a signature, in order."""
    types, i = [], 0
    while i < len(signature):
        end = type_end(signature, i)
        types.append(signature[i:end])
        i = end
    return types


def as_bytes(text):
    return text.encode() if isinstance(text, str) else bytes(text)


class Writer:
    """Appends marshalled values; alignment counts from the start of the buffer,
    which is the start of the message or of its 8-aligned body."""

    def __init__(self, big_endian=False):
        self.order = ">" if big_endian else "<"
        self.buf = bytearray()

    def pad(self, alignment):
        self.buf.extend(b"\0" * (-len(self.buf) % alignment))

    def write_all(self, signature, values):
        types = split_signature(signature)
        if len(types) != len(values):
            raise ValueError(f"{len(values)} values for signature {signature!r}")
        for one_type, value in zip(types, values):
            self.write(one_type, value)

    def write(self, one_type, value):
        code = one_type[0]
        self.pad(ALIGNMENT[code])
        if code in FIXED_FORMAT:
            value = value if code == "d" else int(value)
            self.buf.extend(struct.pack(self.order + FIXED_FORMAT[code], value))
        elif code in "so":
            data = as_bytes(value)
            self.buf.extend(struct.pack(self.order + "I", len(data)) + data + b"\0")
        elif code == "g":
            data = as_bytes(value)
            self.buf.extend(bytes([len(data)]) + data + b"\0")
        elif code == "v":
            self.write("g", value.signature)
            self.write(value.signature, value.value)
        elif code == "a":
            element = one_type[1:]
            length_at = len(self.buf)
            self.buf.extend(b"\0\0\0\0")
            self.pad(ALIGNMENT[element[0]])
            start = len(self.buf)
            if element == "y" and isinstance(value, (bytes, bytearray)):
                self.buf.extend(value)
            else:
                for item in (value.items() if isinstance(value, dict) else value):
                    self.write(element, item)
            struct.pack_into(self.order + "I", self.buf, length_at, len(self.buf) - start)
        elif code in "({":
            self.write_all(one_type[1:-1], tuple(value))
        else:
            raise ValueError(f"cannot marshal type {one_type!r}")


class Reader:
    """Reads marshalled values back; raises ValueError on anything malformed."""

    def __init__(self, data, big_endian, pos=0):
        self.data = data
        self.order = ">" if big_endian else "<"
        self.pos = pos

    def align(self, alignment):
        self.pos += -self.pos % alignment

    def take(self, count):
        if self.pos + count > len(self.data):
            raise ValueError("data ends early")
        chunk = self.data[self.pos:self.pos + count]
        self.pos += count
        return chunk

    def read_all(self, signature):
        return [self.read(one_type) for one_type in split_signature(signature)]

    def read(self, one_type):
        code = one_type[0]
        self.align(ALIGNMENT[code])
        if code in FIXED_FORMAT:
            fmt = self.order + FIXED_FORMAT[code]
            return struct.unpack(fmt, self.take(struct.calcsize(fmt)))[0]
        if code in "so":
            (length,) = struct.unpack(self.order + "I", self.take(4))
            text = self.take(length + 1)
            if text[-1] != 0:
                raise ValueError("string without its NUL")
            return bytes(text[:-1]).decode()
        if code == "g":
            length = self.take(1)[0]
            return bytes(self.take(length + 1)[:-1]).decode()
        if code == "v":
            signature = self.read("g")
            return Variant(signature, self.read(signature))
        if code == "a":
            element = one_type[1:]
            (length,) = struct.unpack(self.order + "I", self.take(4))
            self.align(ALIGNMENT[element[0]])
            end = self.pos + length
            items = []
            while self.pos < end:
                items.append(self.read(element))
            return dict(items) if element[0] == "{" else items
        if code in "({":
            return tuple(self.read_all(one_type[1:-1]))
        raise ValueError(f"cannot read type {one_type!r}")


# ----------------------------------------------------------------------------
# Messages

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
PATH, INTERFACE, MEMBER, ERROR_NAME, REPLY_SERIAL = 1, 2, 3, 4, 5
DESTINATION, SENDER, SIGNATURE, UNIX_FDS = 6, 7, 8, 9
FIELD_TYPES = {PATH: "o", INTERFACE: "s", MEMBER: "s", ERROR_NAME: "s",
               REPLY_SERIAL: "u", DESTINATION: "s", SENDER: "s",
               SIGNATURE: "g", UNIX_FDS: "u"}
FIELD_NAMES = {PATH: "path", INTERFACE: "interface", MEMBER: "member",
               ERROR_NAME: "error_name", REPLY_SERIAL: "reply_serial",
               DESTINATION: "destination", SENDER: "sender",
               SIGNATURE: "signature", UNIX_FDS: "unix_fds"}
FIXED_HEADER_SIZE = 16
# 2^27: the largest message the protocol allows.
MAX_MESSAGE_SIZE = 134217728


def build_message(msg_type, serial, fields, signature="", body=(), *,
                  big_endian=False, flags=0, version=1, endian=None,
                  raw_body=None, body_length=None):
    """One message as bytes.

    fields: (code, value) pairs, the field's usual type implied, or
    (code, type, value) triples for any type (unknown codes, wrong types).
    A SIGNATURE field is added for a non-empty signature unless one is given.
    raw_body replaces the marshalled body; body_length overrides the length
    the header declares; endian overrides the endianness byte.
    """
    fields = [f if len(f) == 3 else (f[0], FIELD_TYPES[f[0]], f[1]) for f in fields]
    if signature and not any(code == SIGNATURE for code, _, _ in fields):
        fields.append((SIGNATURE, "g", signature))
    if raw_body is None:
        body_writer = Writer(big_endian)
        body_writer.write_all(signature, tuple(body))
        raw_body = bytes(body_writer.buf)
    header = Writer(big_endian)
    header.buf.extend(bytes([ord(endian) if endian else (ord("B") if big_endian else ord("l")),
                             msg_type, flags, version]))
    header.write("u", len(raw_body) if body_length is None else body_length)
    header.write("u", serial)
    header.write("a(yv)", [(code, Variant(sig, value)) for code, sig, value in fields])
    header.pad(8)
    return bytes(header.buf) + raw_body


@dataclass
class Message:
    big_endian: bool
    type: int
    flags: int
    serial: int
    fields: dict
    body: list
    raw: bytes

    def __getattr__(self, name):
        for code, field_name in FIELD_NAMES.items():
            if field_name == name:
                return self.fields.get(code)
        raise AttributeError(name)


def parse_message(data):
    """A whole received message; raises ValueError when it is malformed."""
    if data[0:1] not in (b"l", b"B"):
        raise ValueError(f"endianness byte {data[0:1]!r}")
    big_endian = data[0:1] == b"B"
    reader = Reader(data, big_endian, 4)
    body_length, serial = reader.read("u"), reader.read("u")
    fields = {code: variant.value for code, variant in reader.read("a(yv)")}
    reader.align(8)
    body_reader = Reader(data[reader.pos:reader.pos + body_length], big_endian)
    body = body_reader.read_all(fields.get(SIGNATURE, ""))
    return Message(big_endian, data[1], data[2], serial, fields, body, bytes(data))


def message_size(fixed_header):
    """Total size of a message, from its first 16 bytes."""
    order = ">" if fixed_header[0:1] == b"B" else "<"
    body_length, _, fields_length = struct.unpack(order + "III", fixed_header[4:16])
    header_end = FIXED_HEADER_SIZE + fields_length
    return header_end + (-header_end % 8) + body_length


# ----------------------------------------------------------------------------
# What a good peer says

DEFAULT_GUID = b"5a1e0f3c9b8d47e6a2c4e8f0b1d3a5c7"
UNIQUE_NAME = ":1.1"
DAEMON_NAME = "org.talvik.Karsell"
DAEMON_PATH = "/org/talvik/Karsell"

# The default GetAll answer, and the report the tool prints for it.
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
DEFAULT_REPORT = (
    b"=== Talvik Karsell Status ===\n"
    b"Daemon:           running\n"
    b"DRM key:          226:0\n"
    b"VRAM total:       8589934592 (8192 MiB, 8.00 GiB)\n"
    b"Boost ratio:      19%\n"
    b"Boosted bytes:    1610612736 (1536 MiB, 1.50 GiB) (18% of total)\n"
    b"Session low:      536870912 (512 MiB)\n"
    b"App ceiling:      6979321856 (6656 MiB, 6.50 GiB) (1536 MiB reserved)\n"
    b"Current unit:     game.scope\n"
    b"Boosted cgroup:   /user.slice/game.scope\n"
)

EXPECTED_CALLS = [
    dict(member="Hello", path="/org/freedesktop/DBus", interface="org.freedesktop.DBus",
         destination="org.freedesktop.DBus", signature=None, body=[], flags=None),
    dict(member="GetAll", path=DAEMON_PATH, interface="org.freedesktop.DBus.Properties",
         destination=DAEMON_NAME, signature="s", body=[DAEMON_NAME], flags=0),
]


def connect_failure(text):
    return b"error: cannot connect to system bus: " + as_bytes(text) + b"\n"


def query_failure(text):
    return b"error: cannot query daemon: " + as_bytes(text) + b"\nIs talvik-karsell running?\n"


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
        try:
            if slow:
                for i in range(len(data)):
                    self.sock.sendall(data[i:i + 1])
                    time.sleep(0.001)
            else:
                self.sock.sendall(data)
        except OSError as error:
            raise PeerGone() from error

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
            self.sock.settimeout(10)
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
    expected = b"AUTH EXTERNAL " + str(os.geteuid()).encode().hex().encode() + b"\r\n"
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


# ----------------------------------------------------------------------------
# Listening


def dbus_escape(value):
    """Escape an address value: optionally-escaped bytes stay, others become %xx."""
    keep = set(b"-_/.\\*" b"0123456789" b"ABCDEFGHIJKLMNOPQRSTUVWXYZ" b"abcdefghijklmnopqrstuvwxyz")
    return "".join(chr(b) if b in keep else f"%{b:02x}" for b in as_bytes(value))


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
                self.address = "unix:path=" + dbus_escape(self.path)
            else:
                name = "ctl-fake-" + os.path.basename(self.folder)
                self.listener.bind("\0" + name)
                self.address = "unix:abstract=" + dbus_escape(name)
        elif transport in ("tcp", "tcp6", "nonce-tcp"):
            family = socket.AF_INET6 if transport == "tcp6" else socket.AF_INET
            host = "::1" if transport == "tcp6" else "127.0.0.1"
            self.listener = socket.socket(family, socket.SOCK_STREAM)
            self.listener.bind((host, 0))
            self.port = self.listener.getsockname()[1]
            self.address = f"tcp:host={host},port={self.port}"
            if transport == "nonce-tcp":
                self.nonce = os.urandom(16)
                self.nonce_path = os.path.join(self.folder, "nonce")
                with open(self.nonce_path, "wb") as nonce_file:
                    nonce_file.write(self.nonce)
                self.address = (f"nonce-tcp:host={host},port={self.port},"
                                f"noncefile={dbus_escape(self.nonce_path)}")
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

    def finish(self, timeout=10):
        """Wait for the conversation to end, once the client has ended; returns
        the problems found. A client that never connected leaves none."""
        if self._accepted.is_set() or timeout is None:
            self.thread.join(timeout)
            if self.thread.is_alive():
                self.problems.append("fake server still talking after the client ended")
        return self.problems

    def close(self):
        # shutdown, not only close: it wakes an accept() blocked on the thread.
        for end in (lambda: self.listener.shutdown(socket.SHUT_RDWR), self.listener.close):
            try:
                end()
            except OSError:
                pass
        conv = self._conv
        if conv is not None:
            try:
                conv.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        if self.thread.is_alive():
            self.thread.join(10)
        shutil.rmtree(self.folder, ignore_errors=True)


# ----------------------------------------------------------------------------
# Running the tool


@dataclass
class Run:
    stdout: bytes
    stderr: bytes
    status: int           # the exit status, or minus the signal number
    max_rss_kib: int = 0  # from wait4: at least the spawning process's own peak


def ctl_binary():
    binary = os.environ.get("CTL_BINARY")
    if not binary:
        raise RuntimeError("CTL_BINARY is not set: point it at the built ctl")
    return binary


def run_ctl(address=None, *, env=None, timeout=30, preexec_fn=None, bare=False):
    """Run ctl once with DBUS_SYSTEM_BUS_ADDRESS set to address (left unset when
    None), standard input closed off, under CTL_WRAPPER unless bare. A run that
    takes longer than timeout seconds is killed and fails the test instead of
    blocking the suite."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    if address is not None:
        environment["DBUS_SYSTEM_BUS_ADDRESS"] = address
    environment.update(env or {})
    wrapper = [] if bare else shlex.split(os.environ.get("CTL_WRAPPER", ""))
    proc = subprocess.Popen([*wrapper, ctl_binary()], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=environment, preexec_fn=preexec_fn)
    captured = {}

    def drain(name, stream):
        captured[name] = stream.read()

    readers = [threading.Thread(target=drain, args=(name, stream), daemon=True)
               for name, stream in (("stdout", proc.stdout), ("stderr", proc.stderr))]
    for reader in readers:
        reader.start()
    # wait4 rather than Popen.wait: it also gives this child's own peak RSS.
    deadline = time.monotonic() + timeout
    while True:
        pid, wait_status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            proc.returncode = -signal.SIGKILL
            for reader in readers:
                reader.join(5)
            raise AssertionError(f"ctl did not finish within {timeout} s; "
                                 f"stdout {captured.get('stdout')!r}, "
                                 f"stderr {captured.get('stderr')!r}")
        time.sleep(0.002)
    proc.returncode = os.waitstatus_to_exitcode(wait_status)
    # A program that ctl started (unixexec) may hold the pipes a little longer.
    for reader in readers:
        reader.join(max(1.0, deadline - time.monotonic()))
    proc.stdout.close()
    proc.stderr.close()
    return Run(captured.get("stdout", b""), captured.get("stderr", b""), proc.returncode,
               usage.ru_maxrss)


# ----------------------------------------------------------------------------
# One case end to end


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
    return Loose(b"error: cannot connect to system bus: " + start, b"\n")


def any_query_failure(start=b""):
    return Loose(b"error: cannot query daemon: " + start, b"\nIs talvik-karsell running?\n")


def run_against(transport="unix", *, address=None, env=None, timeout=30, preexec_fn=None,
                bare=False, **overrides):
    """Run ctl once against a fresh fake server playing the given overrides.
    address: a function of the server giving the bus address (default: the
    server's own). Returns the run and the problems the server found."""
    with FakeServer(transport, **overrides) as server:
        run = run_ctl(address(server) if address else server.address, env=env, timeout=timeout,
                      preexec_fn=preexec_fn, bare=bare)
        problems = server.finish()
    return run, problems


def assert_outcome(test, run, problems=(), *, stderr=b"", stdout=b"", status=None):
    """Standard error, standard output and the exit status, byte for byte (or,
    for a Loose standard error, its frame); and no complaint from the server."""
    if status is None:
        status = 0 if stderr == b"" else 1
    if isinstance(stderr, Loose):
        test.assertTrue(stderr.matches(run.stderr),
                        f"stderr {run.stderr!r} does not match {stderr!r}")
        test.assertEqual((run.stdout, run.status), (stdout, status))
    else:
        test.assertEqual((run.stderr, run.stdout, run.status), (stderr, stdout, status))
    test.assertEqual(list(problems), [], "the fake server found faults in the client's side")


def assert_success(test, run, problems=()):
    assert_outcome(test, run, problems, stdout=DEFAULT_REPORT)


# ----------------------------------------------------------------------------
# As a process


def main(argv=None):
    parser = argparse.ArgumentParser(description="Scripted D-Bus peer with the default script.")
    parser.add_argument("--stdio", action="store_true",
                        help="serve one connection on standard input (unixexec)")
    parser.add_argument("--tcp", action="store_true", help="listen on 127.0.0.1")
    parser.add_argument("--report", help="write the problems found to this file")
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
        with open(args.report, "w", encoding="utf-8") as report:
            report.write("".join(p + "\n" for p in problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
