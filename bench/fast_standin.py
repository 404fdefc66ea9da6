#!/usr/bin/python3
"""A stand-in for the Karsell daemon that answers as fast as it can, for the bench.

Unlike standin/karsell_standin.py it uses no D-Bus library: it speaks the wire
protocol on a plain socket, and marshals the body of its GetAll reply once, at
start-up, so that every call costs the daemon side the same little work
whichever client makes it. Per call only the short reply header is built.

It owns org.talvik.Karsell on the bus at --address (default:
$DBUS_SYSTEM_BUS_ADDRESS, unix:path= or unix:abstract= only) and answers

  org.freedesktop.DBus.Properties.GetAll("org.talvik.Karsell") on /org/talvik/Karsell
      with the properties of the fixture (standin/fixtures/example_a.json by
      default), followed by --extra N entries "ExtraNNNNNNN" holding a string
      of 22 characters (48 bytes of body per entry);
  org.freedesktop.DBus.Introspectable.Introspect on / and /org/talvik/Karsell
      with a short description of the object (gdbus call asks for it first);
  org.freedesktop.DBus.Peer.Ping;
  anything else with an UnknownMethod error.

It prints "ready" once it owns the name, and ends when the bus goes away or on
SIGTERM/SIGINT. Exit statuses: 0 on a normal end, 2 for bad arguments or a
fixture it cannot serve, 3 when the bus cannot be reached or refuses the name.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FIXTURE = os.path.join(HERE, "..", "standin", "fixtures", "example_a.json")

BUS_NAME = "org.talvik.Karsell"
OBJECT_PATH = "/org/talvik/Karsell"
PROPERTIES = "org.freedesktop.DBus.Properties"

METHOD_CALL, METHOD_RETURN, ERROR, SIGNAL = 1, 2, 3, 4
NO_REPLY_EXPECTED = 0x1
F_PATH, F_INTERFACE, F_MEMBER, F_ERROR_NAME, F_REPLY_SERIAL, F_DESTINATION, F_SENDER, F_SIGNATURE = (
    1, 2, 3, 4, 5, 6, 7, 8)

INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="GetAll">
      <arg name="interface_name" type="s" direction="in"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect">
      <arg name="xml_data" type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.DBus.Peer">
    <method name="Ping"/>
  </interface>
  <interface name="org.talvik.Karsell">
    <property name="DrmKey" type="s" access="read"/>
    <property name="VramTotal" type="t" access="read"/>
    <property name="BoostedBytes" type="t" access="read"/>
    <property name="BoostRatio" type="d" access="read"/>
    <property name="SessionSliceLow" type="t" access="read"/>
    <property name="AppSliceCeiling" type="t" access="read"/>
    <property name="CurrentUnit" type="s" access="read"/>
    <property name="PrevCgroup" type="s" access="read"/>
  </interface>
</node>
"""
ROOT_INTROSPECTION = """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <node name="org"/>
</node>
"""


class Writer:
    """Little-endian marshalling; offsets count from the writer's first byte,
    which must sit at a multiple of 8 in the message (a header or a body)."""

    FIXED = {"y": "B", "n": "h", "q": "H", "i": "i", "u": "I", "x": "q", "t": "Q", "d": "d", "b": "I"}

    def __init__(self):
        self.buf = bytearray()

    def align(self, n):
        self.buf += b"\0" * (-len(self.buf) % n)

    def fixed(self, code, value):
        fmt = self.FIXED[code]
        self.align(struct.calcsize(fmt))
        self.buf += struct.pack("<" + fmt, value)

    def string(self, text):
        data = text.encode("utf-8")
        self.fixed("u", len(data))
        self.buf += data + b"\0"

    def signature(self, text):
        data = text.encode("ascii")
        self.buf += bytes([len(data)]) + data + b"\0"

    def basic(self, code, value):
        if code in "so":
            self.string(value)
        elif code == "g":
            self.signature(value)
        elif code == "b":
            self.fixed("u", 1 if value else 0)
        else:
            self.fixed(code, value)

    def begin_array(self, element_alignment):
        self.fixed("u", 0)
        length_at = len(self.buf) - 4
        self.align(element_alignment)
        return length_at, len(self.buf)

    def end_array(self, mark):
        length_at, start = mark
        struct.pack_into("<I", self.buf, length_at, len(self.buf) - start)


def property_dict(properties, extra):
    """The a{sv} body: the fixture's entries, then the extra ones."""
    w = Writer()
    mark = w.begin_array(8)
    for name, (code, value) in properties:
        w.align(8)
        w.string(name)
        w.signature(code)
        w.basic(code, value)
    for i in range(extra):
        w.align(8)
        w.string(f"Extra{i:07d}")
        w.signature("s")
        w.string(f"extra-value-{i:010d}")
    w.end_array(mark)
    return bytes(w.buf)


def load_fixture(path):
    """The fixture's properties as (name, (code, value)); basic types only."""
    with open(path, encoding="utf-8") as file:
        data = json.load(file)
    entries = []
    for name, typed in data["properties"].items():
        if not isinstance(typed, dict) or len(typed) != 1:
            raise ValueError(f"{name}: not a one-key typed value")
        (code, value), = typed.items()
        if code not in "ynqiuxtdbsog":
            raise ValueError(f"{name}: type {code!r} is not served by the fast stand-in")
        if code == "d":
            value = float(value)
        entries.append((name, (code, value)))
    return entries


def message(kind, serial, fields, signature, body, flags=0):
    """A whole message: fields is a list of (code, type, value)."""
    if signature:
        fields = fields + [(F_SIGNATURE, "g", signature)]
    w = Writer()
    w.buf += struct.pack("<BBBBII", ord("l"), kind, flags, 1, len(body), serial)
    mark = w.begin_array(8)
    for code, type_code, value in fields:
        w.align(8)
        w.fixed("y", code)
        w.signature(type_code)
        w.basic(type_code, value)
    w.end_array(mark)
    w.align(8)
    return bytes(w.buf) + body


def string_body(text):
    w = Writer()
    w.string(text)
    return bytes(w.buf)


class Incoming:
    """One received message: its header fields and its raw body."""

    def __init__(self, raw):
        order = "<" if raw[0:1] == b"l" else ">"
        self.order = order
        self.type, self.flags = raw[1], raw[2]
        body_length, self.serial, fields_length = struct.unpack_from(order + "III", raw, 4)
        self.fields = {}
        pos, end = 16, 16 + fields_length
        while pos < end:
            pos += -pos % 8
            code = raw[pos]
            sig_len = raw[pos + 1]
            sig = raw[pos + 2:pos + 2 + sig_len].decode("ascii")
            pos += 3 + sig_len
            if sig in ("s", "o"):
                pos += -pos % 4
                (n,) = struct.unpack_from(order + "I", raw, pos)
                self.fields[code] = raw[pos + 4:pos + 4 + n].decode("utf-8")
                pos += 5 + n
            elif sig == "g":
                n = raw[pos]
                self.fields[code] = raw[pos + 1:pos + 1 + n].decode("ascii")
                pos += 2 + n
            elif sig == "u":
                pos += -pos % 4
                (self.fields[code],) = struct.unpack_from(order + "I", raw, pos)
                pos += 4
            else:
                raise ValueError(f"header field {code} of type {sig!r}")
        body_at = end + (-end % 8)
        self.body = raw[body_at:body_at + body_length]

    def first_string(self):
        if self.fields.get(F_SIGNATURE, "")[:1] != "s" or len(self.body) < 5:
            return None
        (n,) = struct.unpack_from(self.order + "I", self.body, 0)
        return self.body[4:4 + n].decode("utf-8", "replace")


def bus_socket(address):
    """A connected socket for the first unix: entry of a bus address."""
    for entry in address.split(";"):
        transport, _, rest = entry.partition(":")
        if transport != "unix":
            continue
        keys = dict(part.split("=", 1) for part in rest.split(",") if "=" in part)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if "path" in keys:
            sock.connect(_unescape(keys["path"]))
        elif "abstract" in keys:
            sock.connect("\0" + _unescape(keys["abstract"]))
        else:
            continue
        return sock
    raise OSError(f"no unix:path= or unix:abstract= entry in {address!r}")


def _unescape(value):
    out = bytearray()
    i = 0
    raw = value.encode("utf-8")
    while i < len(raw):
        if raw[i] == ord("%"):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode("utf-8")


class Connection:
    def __init__(self, address):
        self.sock = bus_socket(address)
        self.pending = b""
        self.serial = 0

    def next_serial(self):
        self.serial += 1
        return self.serial

    def authenticate(self):
        uid_hex = str(os.geteuid()).encode("ascii").hex().encode("ascii")
        self.sock.sendall(b"\0AUTH EXTERNAL " + uid_hex + b"\r\n")
        while b"\r\n" not in self.pending:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("the bus closed the connection during authentication")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\r\n", 1)
        if not line.startswith(b"OK "):
            raise OSError(f"authentication refused: {line!r}")
        self.sock.sendall(b"BEGIN\r\n")

    def receive(self):
        """The next whole message, or None when the bus has gone."""
        while True:
            if len(self.pending) >= 16:
                order = "<" if self.pending[0:1] == b"l" else ">"
                body_length, _, fields_length = struct.unpack_from(order + "III", self.pending, 4)
                header = 16 + fields_length
                total = header + (-header % 8) + body_length
                if len(self.pending) >= total:
                    raw, self.pending = self.pending[:total], self.pending[total:]
                    return Incoming(raw)
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return None
            self.pending += chunk

    def call_bus(self, member, signature="", body=b""):
        serial = self.next_serial()
        self.sock.sendall(message(METHOD_CALL, serial, [
            (F_PATH, "o", "/org/freedesktop/DBus"),
            (F_INTERFACE, "s", "org.freedesktop.DBus"),
            (F_MEMBER, "s", member),
            (F_DESTINATION, "s", "org.freedesktop.DBus"),
        ], signature, body))
        while True:
            reply = self.receive()
            if reply is None:
                raise OSError("the bus went away")
            if reply.type in (METHOD_RETURN, ERROR) and reply.fields.get(F_REPLY_SERIAL) == serial:
                return reply

    def answer(self, call, signature, body):
        if call.flags & NO_REPLY_EXPECTED:
            return
        fields = [(F_REPLY_SERIAL, "u", call.serial)]
        if F_SENDER in call.fields:
            fields.append((F_DESTINATION, "s", call.fields[F_SENDER]))
        # The body goes out as it is: no copy into the header's buffer.
        header = message(METHOD_RETURN, self.next_serial(), fields, signature, b"")
        header = header[:4] + struct.pack("<I", len(body)) + header[8:]
        sent = self.sock.sendmsg([header, body])
        if sent < len(header) + len(body):
            self.sock.sendall((header + body)[sent:])

    def error(self, call, name, text):
        if call.flags & NO_REPLY_EXPECTED:
            return
        fields = [(F_ERROR_NAME, "s", name), (F_REPLY_SERIAL, "u", call.serial)]
        if F_SENDER in call.fields:
            fields.append((F_DESTINATION, "s", call.fields[F_SENDER]))
        self.sock.sendall(message(ERROR, self.next_serial(), fields, "s", string_body(text)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default=os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"))
    parser.add_argument("--fixture", default=DEFAULT_FIXTURE)
    parser.add_argument("--extra", type=int, default=0, help="extra string entries in the reply")
    arguments = parser.parse_args()
    if not arguments.address:
        parser.error("no bus address: give --address or set DBUS_SYSTEM_BUS_ADDRESS")
    if arguments.extra < 0:
        parser.error("--extra must not be negative")
    try:
        properties = load_fixture(arguments.fixture)
    except (OSError, ValueError, KeyError) as error:
        print(f"fast_standin: {arguments.fixture}: {error}", file=sys.stderr)
        return 2

    # Marshalled once; every GetAll is answered with these very bytes.
    get_all_body = property_dict(properties, arguments.extra)
    introspection = {OBJECT_PATH: string_body(INTROSPECTION), "/": string_body(ROOT_INTROSPECTION)}

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        bus = Connection(arguments.address)
        bus.authenticate()
        hello = bus.call_bus("Hello")
        if hello.type != METHOD_RETURN:
            raise OSError("Hello was refused")
        w = Writer()
        w.string(BUS_NAME)
        w.fixed("u", 4)  # DO_NOT_QUEUE
        owned = bus.call_bus("RequestName", "su", bytes(w.buf))
        if owned.type != METHOD_RETURN or struct.unpack_from(owned.order + "I", owned.body)[0] != 1:
            raise OSError(f"could not own {BUS_NAME}")
    except OSError as error:
        print(f"fast_standin: {arguments.address}: {error}", file=sys.stderr)
        return 3
    print("ready", flush=True)

    try:
        while True:
            call = bus.receive()
            if call is None:
                return 0
            if call.type != METHOD_CALL:
                continue
            path = call.fields.get(F_PATH)
            interface = call.fields.get(F_INTERFACE)
            member = call.fields.get(F_MEMBER)
            if (path == OBJECT_PATH and member == "GetAll" and interface in (PROPERTIES, None)
                    and call.fields.get(F_SIGNATURE) == "s" and call.first_string() == BUS_NAME):
                bus.answer(call, "a{sv}", get_all_body)
            elif member == "Introspect" and path in introspection and interface in (
                    "org.freedesktop.DBus.Introspectable", None):
                bus.answer(call, "s", introspection[path])
            elif member == "Ping" and interface in ("org.freedesktop.DBus.Peer", None):
                bus.answer(call, "", b"")
            elif path == OBJECT_PATH and member == "GetAll":
                bus.error(call, "org.freedesktop.DBus.Error.InvalidArgs", "No such interface")
            else:
                bus.error(call, "org.freedesktop.DBus.Error.UnknownMethod",
                          f"No method {member} on {path}")
    except (OSError, KeyboardInterrupt):
        return 0


if __name__ == "__main__":
    sys.exit(main())
