"""The connection set-up against a scripted peer: authentication answers a real
bus never gives, descriptor negotiation, and the Hello exchange gone wrong.
Every failure here is a connect failure: one line, no hint, status 1."""

import unittest

from fake_server import DEFAULT_PROPERTIES_REPORT, run_against
from scripted_peer import (
    DEFAULT_GUID, UNIQUE_NAME, answer, error, hang_up, method_call, negotiate, raw, reply, send_line,
    signal_message)
from support import any_connect_failure, assert_outcome, connect_failure


def handshake_failure(text):
    return connect_failure(b"D-Bus handshake failed: " + text)


OTHER_GUID = b"0123456789ABCDEF0123456789abcdef"

# The server's answer to "AUTH EXTERNAL <uid>".
AUTH_ANSWERS = [
    ("rejected, one mechanism offered", b"REJECTED ANONYMOUS\r\n",
     handshake_failure(b"EXTERNAL rejected by the server. Accepted mechanisms: [ANONYMOUS]")),
    ("rejected, two mechanisms offered", b"REJECTED DBUS_COOKIE_SHA1 ANONYMOUS\r\n",
     handshake_failure(b"EXTERNAL rejected by the server. "
                       b"Accepted mechanisms: [DBUS_COOKIE_SHA1, ANONYMOUS]")),
    ("rejected, no mechanism offered", b"REJECTED\r\n",
     handshake_failure(b"EXTERNAL rejected by the server. Accepted mechanisms: []")),
    ("OK without a GUID", b"OK\r\n", handshake_failure(b"Missing OK server GUID!")),
    ("OK with a GUID that is too short", b"OK 0123456789abcdef\r\n",
     connect_failure(b"Invalid GUID")),
    ("OK with a GUID that is not hexadecimal", b"OK 0123456789abcdef0123456789abcdeg\r\n",
     connect_failure(b"Invalid GUID")),
    # The whole line as received: its CRLF, then the failure line's own LF.
    ("ERROR", b"ERROR nope\r\n",
     handshake_failure(b"Received error from server: ERROR nope\r\n")),
    ("bare ERROR", b"ERROR\r\n", handshake_failure(b"Received error from server: ERROR\r\n")),
    ("DATA without data", b"DATA\r\n",
     handshake_failure(b"Unexpected command from server: DATA")),
    # Data is shown as the client would write it: lower-case hexadecimal.
    ("DATA with data", b"DATA 4A4b00ff\r\n",
     handshake_failure(b"Unexpected command from server: DATA 4a4b00ff")),
    ("DATA with a character that is not hexadecimal", b"DATA zz\r\n",
     handshake_failure(b"Invalid hexcode: Invalid character 'z' at position 0")),
    ("DATA with a bad character further in", b"DATA 41g1\r\n",
     handshake_failure(b"Invalid hexcode: Invalid character 'g' at position 2")),
    ("DATA with an odd number of digits", b"DATA 414\r\n",
     handshake_failure(b"Invalid hexcode: Odd number of digits")),
    ("AGREE_UNIX_FD before OK", b"AGREE_UNIX_FD\r\n",
     handshake_failure(b"Unexpected command from server: AGREE_UNIX_FD")),
    ("an unknown verb", b"FOO bar\r\n", handshake_failure(b"Unknown command: FOO bar\r\n")),
    ("a known verb in lower case", b"ok " + DEFAULT_GUID + b"\r\n",
     handshake_failure(b"Unknown command: ok " + DEFAULT_GUID + b"\r\n")),
    # Commands only a client sends are still parsed as commands.
    ("BEGIN", b"BEGIN\r\n", handshake_failure(b"Unexpected command from server: BEGIN")),
    ("AUTH with initial data", b"AUTH EXTERNAL 3030\r\n",
     handshake_failure(b"Unexpected command from server: AUTH EXTERNAL 3030")),
    ("AUTH with an unsupported mechanism", b"AUTH FOO\r\n",
     handshake_failure(b"Unsupported mechanism: FOO")),
    ("AUTH with data that is not hexadecimal", b"AUTH EXTERNAL zz\r\n",
     handshake_failure(b"Invalid hexcode: Invalid character 'z' at position 0")),
    ("an empty line", b"\r\n", handshake_failure(b"Unknown command: \r\n")),
    ("a bare line feed", b"OK " + DEFAULT_GUID + b"\n",
     handshake_failure(b"Invalid line ending in handshake")),
    ("a line that is not UTF-8", b"REJECTED \xffEXTERNAL\r\n",
     handshake_failure(b"invalid utf-8 sequence of 1 bytes from index 9")),
    ("a truncated UTF-8 sequence", b"REJECTED A\xe2\x82B\r\n",
     handshake_failure(b"invalid utf-8 sequence of 2 bytes from index 10")),
]

# The server's answer to NEGOTIATE_UNIX_FD.
NEGOTIATE_ANSWERS = [
    ("OK", b"OK " + DEFAULT_GUID + b"\r\n",
     handshake_failure(b"Unexpected command from server: OK " + DEFAULT_GUID)),
    ("REJECTED", b"REJECTED EXTERNAL ANONYMOUS\r\n",
     handshake_failure(b"Unexpected command from server: REJECTED EXTERNAL ANONYMOUS")),
    ("DATA", b"DATA 6869\r\n", handshake_failure(b"Unexpected command from server: DATA 6869")),
]

# A fixed header whose first byte is no byte order.
NO_BYTE_ORDER = b"X\x02\x00\x01" + bytes(12)


def hello_reply_then(data):
    """Hello's reply and data behind it, in one write."""
    return lambda conv, call: reply("s", UNIQUE_NAME, sender="org.freedesktop.DBus")(conv, call) + data


UNIQUE_NAME_TEXT = (b"Invalid unique name. See "
                    b"https://dbus.freedesktop.org/doc/dbus-specification.html"
                    b"#message-protocol-names-bus")

# What comes back in place of the Hello reply.
HELLO_ANSWERS = [
    ("a signal", answer(signal_message()),
     handshake_failure(b"Unexpected message `Signal`")),
    ("a method call", answer(method_call()),
     handshake_failure(b"Unexpected message `MethodCall`")),
    ("a well-known name", answer(reply("s", "org.not.Unique")), connect_failure(UNIQUE_NAME_TEXT)),
    ("a unique name with an empty element", answer(reply("s", ":1.")),
     connect_failure(UNIQUE_NAME_TEXT)),
    ("a number", answer(reply("u", 1)),
     connect_failure(b"Signature mismatch: got `u`, expected `s`")),
    ("no body", answer(reply()), connect_failure(b"Signature mismatch: got ``, expected `s`")),
    ("two strings", answer(reply("ss", ":1.1", ":1.2")),
     connect_failure(b"Signature mismatch: got `(ss)`, expected `s`")),
    ("an error reply", answer(error("org.freedesktop.DBus.Error.AccessDenied", "s", "go away")),
     connect_failure(b"org.freedesktop.DBus.Error.AccessDenied: go away")),
    ("an error reply with an empty body",
     answer(error("org.freedesktop.DBus.Error.LimitsExceeded")),
     connect_failure(b"org.freedesktop.DBus.Error.LimitsExceeded: no details")),
    # Refused by the framing, by the header's checks, by the body's decoding.
    ("a message of no byte order", answer(raw(NO_BYTE_ORDER)), connect_failure(b"incorrect endian")),
    ("a reply of serial 0", answer(reply("s", UNIQUE_NAME, serial=0)),
     connect_failure(b"Serial number in the message header is 0")),
    ("a unique name that is not UTF-8", answer(reply("s", b":1.\xff")),
     connect_failure(b"invalid utf-8 sequence of 1 bytes from index 3")),
    # What came with the reply is judged before the connection is handed over.
    ("a broken message right behind the reply", answer(hello_reply_then(NO_BYTE_ORDER)),
     connect_failure(b"incorrect endian")),
]


class AuthenticationAnswers(unittest.TestCase):
    def test_answers_to_auth(self):
        for name, line, stderr in AUTH_ANSWERS:
            with self.subTest(name):
                assert_outcome(self, *run_against(auth=send_line(line)), stderr=stderr)

    def test_answers_to_negotiate_unix_fd(self):
        for name, line, stderr in NEGOTIATE_ANSWERS:
            with self.subTest(name):
                assert_outcome(self, *run_against(negotiate=negotiate(line)), stderr=stderr)

    def test_error_to_negotiate_unix_fd_only_leaves_descriptors_off(self):
        run, problems = run_against(negotiate=negotiate(b"ERROR not here\r\n"))
        assert_outcome(self, run, problems, stdout=DEFAULT_PROPERTIES_REPORT)

    def test_connection_closed_during_authentication(self):
        for name, step in [("before any answer", "auth"), ("after OK", "negotiate")]:
            with self.subTest(name):
                assert_outcome(self, *run_against(**{step: hang_up}),
                               stderr=handshake_failure(b"Unexpected EOF during handshake"))

    def test_connection_closed_while_hello_is_answered(self):
        run, problems = run_against(hello=answer(lambda conv, call: conv.hang_up()))
        assert_outcome(self, run, problems, stderr=any_connect_failure())


class ServerGuid(unittest.TestCase):
    def test_guid_in_the_address_must_match_the_server(self):
        run, problems = run_against(address=lambda s: s.address + ",guid=" + OTHER_GUID.decode())
        assert_outcome(self, run, problems, stderr=handshake_failure(
            b"Server GUID mismatch: expected " + OTHER_GUID + b", got " + DEFAULT_GUID))

    def test_matching_guid_in_the_address(self):
        run, problems = run_against(address=lambda s: s.address + ",guid=" + DEFAULT_GUID.decode())
        assert_outcome(self, run, problems, stdout=DEFAULT_PROPERTIES_REPORT)


class HelloExchange(unittest.TestCase):
    def test_answers_in_place_of_the_hello_reply(self):
        for name, step, stderr in HELLO_ANSWERS:
            with self.subTest(name):
                assert_outcome(self, *run_against(hello=step), stderr=stderr)


if __name__ == "__main__":
    unittest.main()
