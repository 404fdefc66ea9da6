#!/usr/bin/python3
"""A stand-in for the Karsell daemon that answers as fast as it can, for the bench.

Unlike standin/karsell_standin.py it uses no D-Bus library: it speaks the wire
protocol on a plain socket with the project's own marshalling
(pywire/dbus_wire.py), and marshals the body of its GetAll reply once, at
start-up, so that every call costs the daemon side the same little work
whichever client makes it. Per call only the short reply header is built.

It owns org.talvik.Karsell on the bus at --address (default:
$DBUS_SYSTEM_BUS_ADDRESS, unix:path= or unix:abstract= only) and answers

  org.freedesktop.DBus.Properties.GetAll("org.talvik.Karsell") on /org/talvik/Karsell
      with the properties of the fixture (standin/fixtures/example_a.json by
      default; read by standin/fixture.py, any type but descriptors),
      followed by --extra N entries "ExtraNNNNNNN" holding a string of 22
      characters (48 bytes of body per entry);
  org.freedesktop.DBus.Introspectable.Introspect on / and /org/talvik/Karsell
      with a short description of the object (gdbus call asks for it first);
  org.freedesktop.DBus.Peer.Ping;
  anything else with an UnknownMethod error.

It prints "ready" once it owns the name, and ends when the bus goes away or on
SIGTERM/SIGINT. Exit statuses: 0 on a normal end, 2 for bad arguments or a
fixture it cannot serve, 3 when the bus cannot be reached or refuses the name.
"""

import argparse
import collections
import os
import signal
import socket
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_FIXTURE = os.path.join(HERE, "..", "standin", "fixtures", "example_a.json")
sys.path.insert(0, os.path.join(HERE, "..", "pywire"))
sys.path.insert(0, os.path.join(HERE, "..", "standin"))

import fixture  # noqa: E402  (found through the paths above)
from dbus_wire import (  # noqa: E402
    DESTINATION, ERROR, ERROR_NAME, INTERFACE, MEMBER, METHOD_CALL, METHOD_RETURN,
    NO_REPLY_EXPECTED, PATH, REPLY_SERIAL, Variant, auth_external_line, build_message, marshal,
    parse_address, parse_message, split_messages)

BUS_NAME = "org.talvik.Karsell"
OBJECT_PATH = "/org/talvik/Karsell"
PROPERTIES = "org.freedesktop.DBus.Properties"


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


def property_dict(properties, extra):
    """The a{sv} body: the fixture's entries, then the extra ones."""
    entries = list(properties.items())
    entries += [(f"Extra{i:07d}", Variant("s", f"extra-value-{i:010d}")) for i in range(extra)]
    return marshal("a{sv}", entries)


def load_properties(path):
    """The properties of a fixture (name: Variant), read as the stand-in reads it."""
    answer = fixture.load(path)
    if answer.mode != "reply" or answer.signature != "a{sv}":
        raise fixture.FixtureError(f"{path}: the fast stand-in serves only a properties fixture")
    try:
        property_dict(answer.body[0], 0)
    except ValueError as error:  # an "h" among them: this stand-in passes no descriptors
        raise fixture.FixtureError(f"{path}: cannot be marshalled without descriptors: {error}") from None
    return answer.body[0]


def bus_socket(address):
    """A connected socket for the first unix: entry of a bus address."""
    for transport, keys in parse_address(address):
        if transport != "unix" or not {"path", "abstract"} & set(keys):
            continue
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(keys["path"] if "path" in keys else "\0" + keys["abstract"])
        return sock
    raise OSError(f"no unix:path= or unix:abstract= entry in {address!r}")


class Connection:
    def __init__(self, address):
        self.sock = bus_socket(address)
        self.pending = b""
        self.received = collections.deque()
        self.serial = 0

    def next_serial(self):
        self.serial += 1
        return self.serial

    def authenticate(self):
        self.sock.sendall(b"\0" + auth_external_line(os.geteuid()))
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
        while not self.received:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return None
            messages, self.pending = split_messages(self.pending + chunk)
            self.received.extend(messages)
        return parse_message(self.received.popleft())

    def call_bus(self, member, signature="", body=b""):
        serial = self.next_serial()
        self.sock.sendall(build_message(METHOD_CALL, serial, [
            (PATH, "/org/freedesktop/DBus"),
            (INTERFACE, "org.freedesktop.DBus"),
            (MEMBER, member),
            (DESTINATION, "org.freedesktop.DBus"),
        ], signature, raw_body=body))
        while True:
            reply = self.receive()
            if reply is None:
                raise OSError("the bus went away")
            if reply.type in (METHOD_RETURN, ERROR) and reply.reply_serial == serial:
                return reply

    def answer(self, call, signature, body):
        if call.flags & NO_REPLY_EXPECTED:
            return
        # The body goes out as it is: no copy into the header's buffer.
        header = build_message(METHOD_RETURN, self.next_serial(), self.reply_fields(call),
                               signature, raw_body=b"", body_length=len(body))
        sent = self.sock.sendmsg([header, body])
        if sent < len(header) + len(body):
            self.sock.sendall((header + body)[sent:])

    def error(self, call, name, text):
        if call.flags & NO_REPLY_EXPECTED:
            return
        fields = [(ERROR_NAME, name)] + self.reply_fields(call)
        self.sock.sendall(build_message(ERROR, self.next_serial(), fields, "s", (text,)))

    @staticmethod
    def reply_fields(call):
        fields = [(REPLY_SERIAL, call.serial)]
        if call.sender is not None:
            fields.append((DESTINATION, call.sender))
        return fields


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
        # Marshalled once; every GetAll is answered with these very bytes.
        get_all_body = property_dict(load_properties(arguments.fixture), arguments.extra)
    except fixture.FixtureError as error:
        print(f"fast_standin: {error}", file=sys.stderr)
        return 2
    introspection = {OBJECT_PATH: marshal("s", INTROSPECTION), "/": marshal("s", ROOT_INTROSPECTION)}

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    try:
        bus = Connection(arguments.address)
        bus.authenticate()
        hello = bus.call_bus("Hello")
        if hello.type != METHOD_RETURN:
            raise OSError("Hello was refused")
        owned = bus.call_bus("RequestName", "su", marshal("su", BUS_NAME, 4))  # 4: DO_NOT_QUEUE
        if owned.type != METHOD_RETURN or owned.body != [1]:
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
            path, interface, member = call.path, call.interface, call.member
            if (path == OBJECT_PATH and member == "GetAll" and interface in (PROPERTIES, None)
                    and call.signature == "s" and call.body == [BUS_NAME]):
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
