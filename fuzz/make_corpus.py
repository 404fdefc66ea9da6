#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets under fuzz/corpus/.

    /usr/bin/python3 fuzz/make_corpus.py [--ctl build/ctl]

Real traffic first: ctl is run against a private bus (standin/private_bus.py)
through a relay socket of ours that records both directions, once per fixture.
The server's authentication lines seed fuzz_auth; the messages of both sides
seed fuzz_message (and fuzz_differential, which reads the same input), each
also re-marshalled big-endian. Then hand-made cases:
malformed messages, server lines, addresses of every transport, doubles.
Messages are made and parsed with pywire/dbus_wire.py.

Each target's seeds are written anew; inputs a fuzzing campaign merged in
(named by their SHA-1, scripts/fuzz.sh) stay. Captured messages carry the
bus's guid, names and serials of the run, so a new run changes their bytes.
"""

import argparse
import json
import os
import re
import select
import socket
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")
sys.path.insert(0, os.path.join(ROOT, "standin"))
sys.path.insert(0, os.path.join(ROOT, "pywire"))

from dbus_wire import (  # noqa: E402  (found through the path above)
    DESTINATION, ERROR, ERROR_NAME, INTERFACE, MEMBER, METHOD_RETURN, PATH, REPLY_SERIAL, SENDER,
    SIGNAL, UNIX_FDS, Variant, build_message, parse_address, parse_message, split_messages)
from private_bus import PrivateBus  # noqa: E402

# --- messages, in either byte order ----------------------------------------


def reply_again(data, big_endian):
    """A captured message marshalled again from its parsed parts."""
    parsed = parse_message(data)
    return build_message(parsed.type, parsed.serial, parsed.typed_fields(),
                         parsed.signature or "", parsed.body, big_endian=big_endian,
                         flags=parsed.flags)


def big_endian_copy(data):
    assert reply_again(data, False) == data, "the marshaller does not reproduce a captured message"
    return reply_again(data, True)


# --- capture through a relay ------------------------------------------------

AUTH_LINE = re.compile(rb"\0?[A-Z_]+( [ -~]*)?\r\n")


def split_auth(stream):
    """The authentication lines at the start of a stream, and what follows."""
    lines = []
    while (m := AUTH_LINE.match(stream)):
        lines.append(m.group(0))
        stream = stream[m.end():]
    return lines, stream


def capture(ctl, fixture):
    """What ctl sent to the bus and what it received, run with this fixture
    (None: no stand-in on the bus)."""
    with tempfile.TemporaryDirectory() as folder, PrivateBus(fixture=fixture) as bus:
        bus_path = parse_address(bus.address)[0][1]["path"]
        relay_path = os.path.join(folder, "relay")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(relay_path)
        listener.listen(1)
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + relay_path)
        client = subprocess.Popen([ctl], env=env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            listener.settimeout(20)
            near, _ = listener.accept()
            far = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            far.connect(bus_path)
            sent, received = bytearray(), bytearray()
            peer = {near: (far, sent), far: (near, received)}
            while peer:
                ready, _, _ = select.select(list(peer), [], [], 20)
                if not ready:
                    raise RuntimeError("the relayed exchange stalled")
                for sock in ready:
                    other, record = peer[sock]
                    data = sock.recv(65536)
                    if not data:  # one side closed: the exchange is over
                        peer.clear()
                        break
                    record += data
                    other.sendall(data)
            near.close()
            far.close()
        finally:
            client.wait(timeout=20)
    return bytes(sent), bytes(received)


# Fixtures beyond the repository's own, written to a temporary folder.
EXTRA_FIXTURES = {
    "every_type": {"properties": {
        "DrmKey": {"v": {"s": "226:\u00e9\u0007\u0085"}},
        "VramTotal": {"u": 7},
        "BoostedBytes": {"t": 18446744073709551615},
        "BoostRatio": {"d": "nan"},
        "SessionSliceLow": {"t": 0},
        "AppSliceCeiling": {"x": -1},
        "CurrentUnit": {"as": ["a.scope", "b\tc"]},
        "PrevCgroup": {"a{sv}": {"k": {"(ybnqiuxtd)": [1, True, -2, 3, -4, 5, -6, 7, -0.125]}}},
        "Path": {"o": "/org/talvik/Karsell"},
        "Sig": {"g": "a{sv}(ii)"},
        "Deep": {"v": {"v": {"v": {"d": "-0"}}}},
    }},
    "error_with_text": {"error": {"name": "org.talvik.Karsell.Error.Busy", "message": "try later"}},
    "error_bare": {"error": {"name": "org.talvik.Karsell.Error.Busy"}},
    "other_reply": {"reply": [{"s": "x"}, {"u": 7}]},
}


# The captures whose whole stream and big-endian reply are kept too.
WHOLE_STREAMS = ("example_a", "every_type", "no_standin", "error_with_text")


def captured_seeds(ctl):
    """fuzz_message and fuzz_auth seeds from real exchanges."""
    messages, auth = {}, {}
    fixtures = {name: os.path.join(ROOT, "standin", "fixtures", name + ".json")
                for name in ("example_a", "example_b")}
    with tempfile.TemporaryDirectory() as folder:
        for name, content in EXTRA_FIXTURES.items():
            fixtures[name] = os.path.join(folder, name + ".json")
            with open(fixtures[name], "w") as f:
                json.dump(content, f)
        fixtures["no_standin"] = None
        for name, fixture in fixtures.items():
            sent, received = capture(ctl, fixture)
            _, sent_messages = split_auth(sent)
            lines, received_messages = split_auth(received)
            (hello_call, getall_call), _ = split_messages(sent_messages)
            (hello_reply, *rest), _ = split_messages(received_messages)
            messages["real-hello-call"] = hello_call
            messages["real-getall-call"] = getall_call
            messages["real-hello-reply"] = hello_reply
            messages["real-reply-" + name] = rest[-1]
            if name in WHOLE_STREAMS:
                auth["real-" + name] = b"".join(lines) + received_messages
                messages["real-stream-" + name] = received_messages
                messages["real-reply-" + name + "-be"] = big_endian_copy(rest[-1])
            for other in rest[:-1]:  # the signals the bus sends before the reply
                messages["real-signal"] = other
    messages["real-hello-reply-be"] = big_endian_copy(messages["real-hello-reply"])
    return messages, auth


# --- hand-made messages -----------------------------------------------------

REPLY = [(REPLY_SERIAL, "u", 2), (SENDER, "s", ":1.0"), (DESTINATION, "s", ":1.1")]
GETALL_BODY = [[("DrmKey", Variant("s", "226:0")), ("VramTotal", Variant("t", 8589934592)),
                ("BoostRatio", Variant("d", 0.1875)), ("CurrentUnit", Variant("s", "game.scope"))]]


def reply(sig, body, fields=REPLY, **kw):
    return build_message(METHOD_RETURN, 7, fields, sig, body, **kw)


def raw_reply(sig, body):
    """A reply of this signature whose body is the given bytes."""
    return reply(sig, [], raw_body=body)


def patched(data, at, new):
    """data with the bytes at `at` (negative: from the end) replaced."""
    at %= len(data)
    return data[:at] + new + data[at + len(new):]


def nested_structs(depth):
    return (nested_structs(depth - 1),) if depth else 1


def nested_variants(depth):
    return Variant("v", nested_variants(depth - 1)) if depth > 1 else Variant("y", 1)


def handmade_messages():
    getall = reply("a{sv}", GETALL_BODY)
    cases = {
        # Nothing at all: the framer is fed an empty handshake leftover.
        "empty": b"",
        "getall-reply": getall,
        "getall-reply-be": reply("a{sv}", GETALL_BODY, big_endian=True),
        "nonzero-padding": patched(reply("yu", [1, 2]), -7, b"\xff"),
        "boolean-two": reply("b", [2]),
        "string-invalid-utf8": reply("s", [b"ab\xc3\x28"]),
        "string-with-nul": reply("s", [b"a\0b"]),
        "string-without-nul": patched(reply("s", ["abc"]), -1, b"x"),
        "33-nested-arrays": reply("a" * 33 + "y", [[]]),
        "33-nested-structures": reply("(" * 33 + "y" + ")" * 33, [nested_structs(33)]),
        "65-nested-variants": reply("v", [nested_variants(65)], big_endian=True),
        "field-of-wrong-type": reply("", [], fields=[(REPLY_SERIAL, "s", "2")]),
        "unknown-field": reply("s", ["x"], fields=REPLY + [(200, "as", ["skip", "me"])]),
        # Ignored however often it comes; libdbus refuses 10 twice, a code it knows.
        "unknown-field-twice": reply("s", ["x"], fields=REPLY + [(10, "o", "/a"), (10, "o", "/b")]),
        "return-without-reply-serial": reply("", [], fields=[(SENDER, "s", ":1.0")]),
        "serial-zero": build_message(METHOD_RETURN, 0, REPLY),
        "version-two": patched(reply("", []), 3, b"\x02"),
        "endian-unknown": patched(reply("", []), 0, b"X"),
        "type-unknown": build_message(9, 7, REPLY),
        # Declared lengths at the largest message and one byte over it.
        "declared-2^27": patched(reply("", []), 4, struct.pack("<I", 2**27 - len(reply("", [])))),
        "declared-2^27+1": patched(reply("", []), 4,
                                   struct.pack("<I", 2**27 + 1 - len(reply("", [])))),
        "cut-off-mid-body": getall[:len(getall) - 20],
        "excess-body": patched(reply("u", [1]), 4, struct.pack("<I", 12)) + b"\0" * 8,
        "signature-mismatch": reply("as", [["a", "b"]], big_endian=True),
        "variant-of-two-types": raw_reply("v", b"\x02uu\0" + b"\0" * 8),
        "dict-key-not-basic": reply("a{vs}", [[]]),
        "empty-structure": reply("()", [()]),
        "descriptor-missing": reply("h", [0], fields=REPLY + [(UNIX_FDS, "u", 1)]),
        "bad-object-path": build_message(SIGNAL, 3, [(PATH, "o", "/a//b"), (INTERFACE, "s", "a.b"),
                                               (MEMBER, "s", "C")]),
        # Reserved against sending only; libdbus refuses them on receipt.
        "reserved-local-path": build_message(SIGNAL, 3, [(PATH, "o", "/org/freedesktop/DBus/Local"),
                                                   (INTERFACE, "s", "a.b"), (MEMBER, "s", "C")]),
        "reserved-local-interface": build_message(SIGNAL, 3, [(PATH, "o", "/a"),
                                                        (INTERFACE, "s", "org.freedesktop.DBus.Local"),
                                                        (MEMBER, "s", "Disconnected")]),
        "error-with-text": build_message(ERROR, 9, REPLY + [(ERROR_NAME, "s", "org.x.Error.Busy")],
                                   "s", ["busy"], big_endian=True),
        "error-without-body": build_message(ERROR, 9, REPLY + [(ERROR_NAME, "s", "org.x.E")]),
        "error-body-not-string": build_message(ERROR, 9, REPLY + [(ERROR_NAME, "s", "org.x.E")],
                                         "u", [5]),
        "error-without-name": build_message(ERROR, 9, REPLY),
        "signals-and-other-serial-first": (
            build_message(SIGNAL, 1, [(PATH, "o", "/org/freedesktop/DBus"),
                                (INTERFACE, "s", "org.freedesktop.DBus"),
                                (MEMBER, "s", "NameAcquired")], "s", [":1.1"])
            + reply("u", [1], fields=[(REPLY_SERIAL, "u", 99)]) + getall),
    }
    # The array of the GetAll reply declares far more than the body holds.
    body_start = len(getall) - struct.unpack_from("<I", getall, 4)[0]
    cases["array-beyond-what-remains"] = patched(getall, body_start, struct.pack("<I", 0x10000))
    return cases


# --- authentication, addresses, doubles -------------------------------------

GUID = b"0123456789abcdef0123456789abcdef"
AUTH = {
    "ok-only": b"OK " + GUID + b"\r\n",
    "ok-then-agree": b"OK " + GUID + b"\r\nAGREE_UNIX_FD\r\n",
    "ok-then-error": b"OK " + GUID + b"\r\nERROR fd passing not supported\r\n",
    "ok-other-guid": b"OK ffffffffffffffffffffffffffffffff\r\n",
    "ok-short-guid": b"OK 0123456789abcdef0123456789abcde\r\n",
    "ok-without-guid": b"OK\r\n",
    "ok-twice": b"OK " + GUID + b"\r\nOK " + GUID + b"\r\n",
    "rejected": b"REJECTED EXTERNAL ANONYMOUS DBUS_COOKIE_SHA1\r\n",
    "rejected-nothing": b"REJECTED\r\n",
    "error": b"ERROR \"unknown mechanism\"\r\n",
    "data": b"DATA 6869\r\n",
    "data-odd-digits": b"DATA 686\r\n",
    "data-bad-digit": b"DATA 6g\r\n",
    "server-sends-auth": b"AUTH EXTERNAL 30\r\n",
    "server-sends-begin": b"BEGIN\r\n",
    "agree-before-ok": b"AGREE_UNIX_FD\r\n",
    "unknown-command": b"HELLO there\r\n",
    "line-feed-alone": b"OK " + GUID + b"\n",
    "line-too-long": b"ERROR " + b"x" * 16400 + b"\r\n",
    "invalid-utf8": b"ERROR \xff\xfe\r\n",
    "nul-in-line": b"ERROR a\0b\r\n",
    "eof-mid-line": b"OK 0123",
}

ADDRESSES = [
    "unix:path=/var/run/dbus/system_bus_socket",
    "unix:abstract=/tmp/dbus-XYZ,guid=0123456789abcdef0123456789abcdef",
    "unix:dir=/tmp", "unix:tmpdir=/tmp", "unix:runtime=yes",
    "unix:path=/a,abstract=/b", "unix:path=", "unix:",
    "unix:path=/tmp/with%20space%2c%3b%3d%25",
    "unix:path=/tmp/%zz", "unix:path=/tmp/%4",
    "unixexec:path=/bin/sh,argv0=sh,argv1=-c,argv2=exit%200",
    "unixexec:path=dbus-stdio,argv2=skips-one",
    "tcp:host=localhost,port=1234,family=ipv4",
    "tcp:host=%3a%3a1,port=65535,family=ipv6,guid={01234567-89ab-cdef-0123-456789abcdef}",
    "tcp:host=localhost,port=65536", "tcp:host=localhost,port=-1", "tcp:port=0",
    "tcp:host=localhost,port=1,family=ipx",
    "nonce-tcp:host=127.0.0.1,port=5,noncefile=/tmp/nonce",
    "nonce-tcp:host=127.0.0.1,port=5,guid=urn:uuid:01234567-89ab-cdef-0123-456789abcdef",
    "ibus:",
    # Found by fuzzing: its text, "ibus:,guid=...", does not parse (and need not).
    "ibus:guid={01234567-89ab-cdef-0123-456789abcdef}",
    "launchd:env=DBUS_LAUNCHD_SESSION_BUS_SOCKET", "autolaunch:", "systemd:",
    "unix:path=/a;tcp:host=h,port=1", "unix:path=/a,path=/b",
    "unix:guid=0123", "unix:path", "nocolon", "",
]

DOUBLES = {
    "zero": 0.0, "negative-zero": -0.0, "half": 0.5, "one-and-half": 1.5, "two-and-half": 2.5,
    "minus-half": -0.5, "tie-at-cents-down": 0.125, "tie-at-cents-up": 0.375,
    "not-quite-a-tie": 0.005, "1.005": 1.005, "2.675": 2.675, "9.995": 9.995,
    "ratio": 0.1875, "minus-tiny": -1e-300, "2^52-half": 2.0**52 - 0.5,
    "2^53": 2.0**53, "1e22": 1e22, "1e23": 1e23, "largest": sys.float_info.max,
    "smallest-normal": sys.float_info.min, "smallest-subnormal": 5e-324,
    "largest-subnormal": sys.float_info.min - 5e-324, "inf": float("inf"),
    "minus-inf": float("-inf"),
}
NAN_BITS = {"nan": 0x7FF8000000000000, "nan-payload": 0x7FF0000000000001,
            "minus-nan": 0xFFF8000000000123}


def double_seeds():
    seeds = {name: struct.pack("<d", x) for name, x in DOUBLES.items()}
    seeds.update({name: struct.pack("<Q", bits) for name, bits in NAN_BITS.items()})
    seeds["several-and-a-tail"] = b"".join(seeds[n] for n in ("half", "largest", "nan")) + b"\x01"
    return seeds


def write(target, seeds):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        if not re.fullmatch(r"[0-9a-f]{40}", name):
            os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctl", default=os.path.join(ROOT, "build", "ctl"),
                        help="the ctl binary to capture real exchanges with")
    args = parser.parse_args()
    if not os.access(args.ctl, os.X_OK):
        sys.exit(f"make_corpus: no ctl at {args.ctl}: build it first, or pass --ctl")

    messages, auth = captured_seeds(args.ctl)
    messages.update(handmade_messages())
    auth.update(AUTH)
    write("fuzz_message", messages)
    write("fuzz_differential", messages)
    write("fuzz_auth", auth)
    write("fuzz_address", {f"{i:02d}-" + re.sub(r"[^\w.=-]+", "_", a)[:48]: a.encode()
                           for i, a in enumerate(ADDRESSES)})
    write("fuzz_fixed_text", double_seeds())
    for target, seeds in (("fuzz_message", messages), ("fuzz_differential", messages), ("fuzz_auth", auth),
                          ("fuzz_address", ADDRESSES), ("fuzz_fixed_text", double_seeds())):
        print(f"make_corpus: {len(seeds)} seeds for {target}")


if __name__ == "__main__":
    main()
