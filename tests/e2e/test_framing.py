"""Replies and messages a real bus never sends: wrong reply bodies, error
replies without details, broken message framing, malformed bodies and hostile
peers. Unless noted, the failure comes while the GetAll reply is awaited, so
it is a query failure: the failure line, the hint line, status 1."""

import os
import resource
import signal
import struct
import time
import unittest

import support
from fake_server import assert_success, run_against
from scripted_peer import (
    DEFAULT_GUID, DEFAULT_PROPERTIES, UNIQUE_NAME, answer, error, method_call, reply, send_line,
    signal_message)
from support import Loose, any_connect_failure, any_query_failure, assert_outcome, query_failure
from dbus_wire import (  # on the path through support
    DESTINATION, ERROR, INTERFACE, MAX_MESSAGE_SIZE, MEMBER, METHOD_RETURN, PATH, REPLY_SERIAL,
    SENDER, SIGNAL, UNIX_FDS, Variant, Writer, build_message)


SIGNATURE_MISMATCH = b"Signature mismatch: got `%s`, expected `a{sv}`"
MESSAGE_FORMAT_TEXTS = [b"incorrect endian", b"invalid message field",
                        b"A required field is missing from message headers", b"excess data",
                        b"Serial number in the message header is 0"]


def reply_fields(call, drop=(), extra=()):
    """The header fields of a reply from the daemon, less drop, plus extra."""
    fields = [(REPLY_SERIAL, call.serial), (DESTINATION, UNIQUE_NAME), (SENDER, ":1.2")]
    return [f for f in fields if f[0] not in drop] + list(extra)


def crafted(msg_type=METHOD_RETURN, signature="a{sv}", body=(DEFAULT_PROPERTIES,),
            fields=reply_fields, serial=None, **options):
    """A message to the call, with fields made from the call and any breach."""
    return lambda conv, call: build_message(
        msg_type, conv.serial() if serial is None else serial, fields(call), signature, body,
        **options)


def then_hang_up(*makers):
    """Send what the makers make, then hang up."""
    def make(conv, call):
        conv.send(b"".join(m(conv, call) for m in makers))
        conv.hang_up()
    return make


def cut(maker, keep):
    """The first keep bytes of a message (keep < 0: all but the last -keep)."""
    return lambda conv, call: maker(conv, call)[:keep]


def only_header(body_length):
    """A reply's header declaring body_length bytes of body, none of which follow."""
    return crafted(signature="", body=(), raw_body=b"", body_length=body_length)


def header_size():
    return len(build_message(METHOD_RETURN, 1, [(REPLY_SERIAL, 1), (DESTINATION, UNIQUE_NAME),
                                                 (SENDER, ":1.2")]))


def padded_body():
    """{"VramTotal": <uint64 5>} with a non-zero byte in the padding before the
    uint64 inside the variant."""
    writer = Writer()
    writer.write("a{sv}", {"VramTotal": Variant("t", 5)})
    body = writer.buf
    # 0 array length, 4 padding, 8 key, 22 variant signature, 25 padding, 32 value
    assert body[8:12] == struct.pack("<I", 9) and body[25:32] == bytes(7) and len(body) == 40
    body[27] = 42
    return bytes(body)


def header_padding_breach(conv, call):
    """A reply with a non-zero byte in the padding between header and body."""
    message = bytearray(build_message(
        METHOD_RETURN, conv.serial(), reply_fields(call), "a{sv}", ({},)))
    header_end = 16 + struct.unpack_from("<I", message, 12)[0]
    assert header_end % 8 != 0 and message[header_end] == 0
    message[header_end] = 7
    return bytes(message)


def raw_variant_body(signature):
    """{"k": <a variant whose signature is the given bytes>}, followed by zeros
    enough for any value that signature could start with."""
    entry = struct.pack("<I", 1) + b"k\0" + bytes([len(signature)]) + signature + b"\0"
    entry += bytes(-(8 + len(entry)) % 8 + 16)
    return struct.pack("<I", len(entry)) + bytes(4) + entry


def reply_with_descriptor(conv, call):
    """A reply carrying one descriptor (of /dev/null) as a UNIX_FD property."""
    message = build_message(METHOD_RETURN, conv.serial(), reply_fields(call, extra=[
        (UNIX_FDS, 1)]), "a{sv}", ({"PrevCgroup": Variant("h", 0)},))
    descriptor = os.open(os.devnull, os.O_RDONLY)
    try:
        conv.send_with_descriptors(message, [descriptor])
    finally:
        os.close(descriptor)
    return b""


def nested(depth, opening, closing, value):
    signature, content = "y", value
    for _ in range(depth):
        signature = opening + signature + closing
        content = [content] if opening == "a" else (content,)
    return Variant(signature, content)


def nested_variants(depth):
    """A byte inside depth variants: with the array, the dict entry and the
    entry's own variant around it, 62 of them make 65 containers."""
    value = Variant("y", 1)
    for _ in range(depth):
        value = Variant("v", value)
    return value


def properties(**extra):
    return ({**DEFAULT_PROPERTIES, **extra},)


# Replies the tool must refuse with a given text.
REPLY_FAILURES = [
    ("a reply of two strings", reply("ss", "a", "b"), SIGNATURE_MISMATCH % b"(ss)"),
    ("a reply with no body", reply(), SIGNATURE_MISMATCH % b""),
    ("a reply of a{ss}", reply("a{ss}", {"VramTotal": "1"}), SIGNATURE_MISMATCH % b"a{ss}"),
    ("a reply of the dictionary in a variant",
     reply("v", Variant("a{sv}", DEFAULT_PROPERTIES)), SIGNATURE_MISMATCH % b"v"),
    ("an error reply with a message",
     error("org.freedesktop.DBus.Error.UnknownInterface", "s", "No such interface"),
     b"org.freedesktop.DBus.Error.UnknownInterface: No such interface"),
    ("an error reply with an empty body", error("org.talvik.Karsell.Error.Busy"),
     b"org.talvik.Karsell.Error.Busy: no details"),
    ("an error reply whose body is a number", error("org.talvik.Karsell.Error.Busy", "u", 5),
     b"org.talvik.Karsell.Error.Busy: no details"),
    ("an error reply with more than a message",
     error("org.talvik.Karsell.Error.Busy", "su", "try later", 3),
     b"org.talvik.Karsell.Error.Busy: try later"),
    ("an error message with a line feed",
     error("org.talvik.Karsell.Error.Failed", "s", "line one\nline two\r"),
     b"org.talvik.Karsell.Error.Failed: line one\nline two\r"),
    ("an error reply without an error name", error(None, "s", "anonymous"),
     b"Invalid D-Bus method reply"),
]

# Breaches of the message format, each the client's verdict on the stream.
FORMAT_BREACHES = [
    ("an endianness byte that is neither l nor B", crafted(endian="X"), b"incorrect endian"),
    ("serial 0", crafted(serial=0), b"Serial number in the message header is 0"),
    ("a SENDER field of type uint32", crafted(fields=lambda call: reply_fields(
        call, drop=[SENDER], extra=[(SENDER, "u", 12)])), b"invalid message field"),
    ("a REPLY_SERIAL field of type string",
     crafted(fields=lambda call: [(REPLY_SERIAL, "s", str(call.serial)),
                                  (DESTINATION, UNIQUE_NAME)]), b"invalid message field"),
    ("a message of type 0, INVALID", crafted(0, "s", ("?",), fields=lambda call: [
        (DESTINATION, UNIQUE_NAME)]), b"invalid message field"),
    ("a method return without REPLY_SERIAL",
     crafted(fields=lambda call: [(DESTINATION, UNIQUE_NAME), (SENDER, ":1.2")]),
     b"A required field is missing from message headers"),
    ("a signal without MEMBER", crafted(SIGNAL, "s", ("x",), fields=lambda call: [
        (PATH, "/"), (INTERFACE, "org.talvik.Karsell")]),
     b"A required field is missing from message headers"),
    # Only the header is sent: the tool must judge the length without waiting
    # for (or making room for) the rest.
    ("a declared length one byte over the limit",
     lambda conv, call: only_header(MAX_MESSAGE_SIZE - header_size() + 1)(conv, call),
     b"excess data"),
    ("a declared body of 4 GiB", only_header(0xFFFFFFFF), b"excess data"),
    ("a declared header-field array of 128 MiB",
     lambda conv, call: b"l\x02\x00\x01" + struct.pack("<III", 0, conv.serial(), MAX_MESSAGE_SIZE),
     b"excess data"),
]

# Breaches whose mapping onto the five message-format texts is the client's own
# choice: any one of them will do.
OTHER_FORMAT_BREACHES = [
    ("protocol version 2", crafted(version=2)),
    ("a PATH field that is not an object path", crafted(
        fields=lambda call: reply_fields(call, extra=[(PATH, "o", "not/a/path")]))),
    ("a non-zero byte in the padding after the header", header_padding_breach),
]

# Bodies that break the marshalling rules.
BODY_FAILURES = [
    ("invalid UTF-8 in a dictionary key",
     reply("a{sv}", {b"Vram\xffTotal": Variant("t", 1)}),
     b"invalid utf-8 sequence of 1 bytes from index 4"),
    ("invalid UTF-8 in a string value",
     reply("a{sv}", *properties(DrmKey=Variant("s", b"ok\xc3("))),
     b"invalid utf-8 sequence of 1 bytes from index 2"),
    ("a UTF-8 sequence cut by the end of the string",
     reply("a{sv}", *properties(DrmKey=Variant("s", b"ok\xe2\x82"))),
     b"incomplete utf-8 byte sequence from index 2"),
    ("a non-zero padding byte", reply("a{sv}", raw_body=padded_body()),
     b"Unexpected non-0 padding byte `42`"),
    ("33 nested arrays in a variant",
     reply("a{sv}", *properties(Deep=nested(33, "a", "", 1))),
     b"Maximum allowed depth for arrays in encoding was exceeded"),
    ("33 nested structures in a variant",
     reply("a{sv}", *properties(Deep=nested(33, "(", ")", 1))),
     b"Maximum allowed depth for structures in encoding was exceeded"),
    ("65 nested containers through variants",
     reply("a{sv}", *properties(Deep=nested_variants(62))),
     b"Maximum allowed depth for containers in encoding was exceeded"),
    ("an array length beyond the body",
     reply("a{sv}", raw_body=struct.pack("<I", 1000) + bytes(4) + struct.pack("<I", 1) + b"k\0"),
     b"Out of bounds range specified"),
    ("an inner array length beyond the body",
     reply("a{sv}", raw_body=struct.pack("<I", 20) + bytes(4) + struct.pack("<I", 1) + b"k\0"
           + b"\x02ay\0" + struct.pack("<I", 4096) + b"abcd"),
     b"Out of bounds range specified"),
    ("a variant signature with a variant as dictionary key", reply(
        "a{sv}", raw_body=raw_variant_body(b"a{vs}")), b"Invalid signature"),
    ("a variant signature of two types", reply("a{sv}", raw_body=raw_variant_body(b"vv")),
     b"Invalid signature"),
    ("a variant signature with an unclosed structure",
     reply("a{sv}", raw_body=raw_variant_body(b"(y")), b"Invalid signature"),
    ("a variant signature with an empty structure",
     reply("a{sv}", raw_body=raw_variant_body(b"()")), b"Attempted to create an empty structure"),
    ("a descriptor index with no descriptor passed",
     reply("a{sv}", *properties(PrevCgroup=Variant("h", 0))),
     b"File descriptor not in the given FD index"),
    ("an invalid object path in a variant",
     reply("a{sv}", *properties(PrevCgroup=Variant("o", "/trailing/"))), b"Invalid object path"),
]

# Where the wording is the decoder's own: only the frame is fixed.
LOOSE_BODY_FAILURES = [
    ("a NUL inside a string", reply("a{sv}", *properties(DrmKey=Variant("s", b"226\x000")))),
    ("a boolean of 2", reply("a{sv}", *properties(DrmKey=Variant("b", 2)))),
    ("a string without its terminating NUL", reply("a{sv}", raw_body=(
        struct.pack("<I", 10) + bytes(4) + struct.pack("<I", 1) + b"kX" + b"\x01y\0\x07"))),
]

# Traffic that comes before the reply, or a reply sent unusually: all skipped
# or read correctly, and the run succeeds.
TOLERATED = [
    ("unknown header fields", dict(getall=answer(crafted(fields=lambda call: reply_fields(call) + [
        (10, "s", "ten"), (200, "a{sv}", {"x": Variant("u", 1)}), (77, "(yt)", (1, 2)),
        (255, "v", Variant("ay", b"\0\1"))])))),
    ("a reply to another serial first", dict(getall=answer(
        crafted(signature="u", body=(7,), fields=lambda call: reply_fields(
            call, drop=[REPLY_SERIAL], extra=[(REPLY_SERIAL, call.serial + 100)])),
        crafted(ERROR, "s", ("not yours",), fields=lambda call: [
            (REPLY_SERIAL, call.serial + 1), (4, "org.x.Error.Other"), (DESTINATION, UNIQUE_NAME)]),
        reply("a{sv}", DEFAULT_PROPERTIES)))),
    ("signals before the reply", dict(getall=answer(
        signal_message(),
        signal_message("NameOwnerChanged", "sss", "org.talvik.Karsell", "", ":1.2"),
        reply("a{sv}", DEFAULT_PROPERTIES)))),
    ("a method call to the client before the reply", dict(getall=answer(
        method_call(), reply("a{sv}", DEFAULT_PROPERTIES)))),
    ("a message of an unknown type before the reply", dict(getall=answer(
        crafted(9, "s", ("?",), fields=lambda call: [(DESTINATION, UNIQUE_NAME)]),
        reply("a{sv}", DEFAULT_PROPERTIES)))),
    ("a signal and the reply in one write", dict(getall=answer(
        lambda conv, call: signal_message()(conv, call) + reply(
            "a{sv}", DEFAULT_PROPERTIES)(conv, call)))),
    ("big-endian replies", dict(
        hello=answer(reply("s", UNIQUE_NAME, big_endian=True)),
        getall=answer(signal_message(big_endian=True),
                      reply("a{sv}", DEFAULT_PROPERTIES, big_endian=True)))),
    ("everything sent a byte at a time", dict(
        auth=send_line(b"OK " + DEFAULT_GUID + b"\r\n", slow=True),
        hello=answer(reply("s", UNIQUE_NAME), slow=True),
        getall=answer(signal_message(), reply("a{sv}", DEFAULT_PROPERTIES), slow=True))),
]


class ReplyBodies(unittest.TestCase):
    def test_replies_the_tool_refuses(self):
        for name, make, text in REPLY_FAILURES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)),
                               stderr=query_failure(text))

    def test_malformed_bodies(self):
        for name, make, text in BODY_FAILURES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)),
                               stderr=query_failure(text))

    def test_reply_carrying_a_descriptor(self):
        # The descriptor is taken with the message; the property shows as some
        # rendering of a UNIX_FD, and everything else keeps its default.
        run, problems = run_against(getall=answer(reply_with_descriptor))
        self.assertEqual((run.stderr, run.status), (b"", 0))
        self.assertEqual(list(problems), [], "the fake server found faults in the client's side")
        self.assertEqual(run.stdout.split(b"\n")[:9], [
            b"=== Talvik Karsell Status ===", b"Daemon:           running",
            b"DRM key:          ?", b"VRAM total:       0 (0 MiB)", b"Boost ratio:      0%",
            b"Boosted bytes:    0 (0 MiB) (0% of total)", b"Session low:      off",
            b"App ceiling:      off", b"Current unit:     (none)"])
        self.assertRegex(run.stdout.split(b"\n", 9)[9], rb"^Boosted cgroup:   [^\n]+\n$")

    def test_malformed_bodies_in_the_decoders_words(self):
        for name, make in LOOSE_BODY_FAILURES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)),
                               stderr=any_query_failure())


class MessageFormat(unittest.TestCase):
    def test_breaches(self):
        for name, make, text in FORMAT_BREACHES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)),
                               stderr=query_failure(text))

    def test_other_breaches_give_a_message_format_text(self):
        choices = [query_failure(text) for text in MESSAGE_FORMAT_TEXTS]
        for name, make in OTHER_FORMAT_BREACHES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)),
                               stderr=Loose(choices=choices))

    def test_tolerated_traffic(self):
        for name, overrides in TOLERATED:
            with self.subTest(name):
                assert_success(self, *run_against(**overrides))


class LostConnection(unittest.TestCase):
    CASES = [
        ("closed while the reply is awaited", then_hang_up(),
         query_failure(b"I/O error: failed to read from socket")),
        ("closed after a signal", then_hang_up(signal_message()),
         query_failure(b"I/O error: failed to read from socket")),
        ("closed in the middle of the body",
         then_hang_up(cut(reply("a{sv}", DEFAULT_PROPERTIES), -20)),
         query_failure(b"I/O error: failed to receive message")),
        ("closed in the middle of the header fields",
         then_hang_up(cut(reply("a{sv}", DEFAULT_PROPERTIES), 30)),
         query_failure(b"I/O error: failed to receive message")),
        ("closed in the middle of the fixed header",
         then_hang_up(cut(reply("a{sv}", DEFAULT_PROPERTIES), 10)),
         any_query_failure(b"I/O error: ")),
    ]

    def test_connection_lost(self):
        for name, make, stderr in self.CASES:
            with self.subTest(name):
                assert_outcome(self, *run_against(getall=answer(make)), stderr=stderr)


def stream_signals(body_size, total_bytes, seconds, measured):
    """Signals with body_size bytes of body each, until total_bytes or seconds
    run out; then the client's peak RSS goes into measured["after"]."""
    def make(conv, call):
        message = build_message(
            SIGNAL, 1, [(PATH, "/org/talvik/Karsell"), (INTERFACE, "org.talvik.Karsell"),
                        (MEMBER, "Noise"), (SENDER, ":1.2")], "ay", (bytes(body_size),))
        per_batch = max(1, 65536 // len(message))
        batch = bytearray(message * per_batch)
        measured["before"] = conv.peer_peak_rss_kib()
        deadline, sent = time.monotonic() + seconds, 0
        while sent < total_bytes and time.monotonic() < deadline:
            for offset in range(0, len(batch), len(message)):
                struct.pack_into("<I", batch, offset + 8, conv.serial())
            conv.send(bytes(batch))
            sent += len(batch)
        measured["after"] = conv.peer_peak_rss_kib()
        return b""
    return make


def stream_line(total_bytes, seconds):
    """An authentication line that never ends."""
    def step(conv):
        chunk, deadline, sent = b"DATA " + b"41" * 32768, time.monotonic() + seconds, 0
        while sent < total_bytes and time.monotonic() < deadline:
            conv.send(chunk)
            sent += len(chunk)
    return step


class EndlessPeers(unittest.TestCase):
    STREAM_BYTES = 128 << 20

    def test_stream_of_signals_before_the_reply(self):
        # The signals are read and dropped as they come: the tool's peak memory
        # grows by far less than what was streamed through it. (A sanitizer
        # build would hold freed blocks in its quarantine: keep that small. Its
        # fake stacks cost megabytes for each worker that reads: fix their number.)
        asan_options = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                              "quarantine_size_mb=1"]))
        for body_size in (65536, 64):
            with self.subTest(body_size=body_size):
                measured = {}
                run, problems = run_against(
                    timeout=support.scaled(120), env={"ASAN_OPTIONS": asan_options},
                    preexec_fn=support.on_processors(), getall=answer(
                        stream_signals(body_size, self.STREAM_BYTES, support.scaled(60), measured),
                        reply("a{sv}", DEFAULT_PROPERTIES)))
                assert_success(self, run, problems)
                self.assertIsNotNone(measured.get("after"), "the client's memory was not read")
                self.assertLess(measured["after"] - measured["before"],
                                (self.STREAM_BYTES >> 10) * 3 // 8, f"peak RSS in KiB: {measured}")

    def test_authentication_line_without_end(self):
        run, problems = run_against(auth=stream_line(self.STREAM_BYTES, seconds=support.scaled(60)))
        assert_outcome(self, run, problems, stderr=any_connect_failure(b"D-Bus handshake failed: "))


def huge_reply(body_length, seconds):
    """A reply declaring body_length bytes of body, whose bytes then come until
    seconds run out or the client stops reading."""
    def make(conv, call):
        conv.send(build_message(METHOD_RETURN, conv.serial(), reply_fields(call), "ay", (),
                                raw_body=b"", body_length=body_length))
        chunk, deadline, sent = bytes(1 << 20), time.monotonic() + seconds, 0
        try:
            while sent < body_length and time.monotonic() < deadline:
                conv.send(chunk)
                sent += len(chunk)
        except OSError:
            pass  # the client is gone
        return b""
    return make


class ExhaustedMemory(unittest.TestCase):
    @support.skip_unless(support.runs_bare(), "needs a statically linked ctl that the kernel runs itself")
    def test_allocation_failure_names_its_size_and_aborts(self):
        # 96 MiB of address space holds the run time (its workers' stacks
        # counted) but not a 120 MiB message.
        processors = support.on_processors()

        def limit():
            processors()
            resource.setrlimit(resource.RLIMIT_AS, (96 << 20, 96 << 20))

        run, _ = run_against(timeout=support.scaled(60), preexec_fn=limit, bare=True,
                             getall=answer(huge_reply(120 << 20, seconds=support.scaled(30))))
        self.assertEqual((run.stdout, run.status), (b"", -signal.SIGABRT))
        self.assertRegex(run.stderr, rb"\Amemory allocation of [0-9]+ bytes failed\n\Z")


if __name__ == "__main__":
    unittest.main()
