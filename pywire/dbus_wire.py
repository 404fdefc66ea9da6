"""D-Bus on the wire, in Python: values, messages and the few other bytes a peer sends.

The one Python marshalling of the project, for the peers of ctl that are not
built on a D-Bus library: the scripted fake server of the end-to-end suites
(tests/e2e), the fuzz corpus maker (fuzz/make_corpus.py) and the bench's fast
stand-in daemon (bench/fast_standin.py); and the loopback listener that the
fake server and the stand-in's TCP relay (standin/relay.py) share. It is
written from the D-Bus specification alone and shares nothing with ctl's own
client, so the two check each other. The stand-in daemon in standin/ reads its fixtures into the values
below (standin/fixture.py) but marshals them with dbus-python, an
implementation of its own.

Values by signature, as written:
  y n q i u x t h   int          b    int or bool      d   float
  s o g             str, or bytes taken as they are (to send text a peer must refuse)
  aX                a list; bytes for ay; a{KV} a dict or a list of (key, value)
  (XY...) {KV}      a tuple
  v                 a Variant
Read back, strings are str, arrays of dict entries dicts and variants Variants.

Standard library only; nothing here checks what it writes, so a caller can
build any breach of the format on purpose. Only split_signature(check=True)
checks: a signature's grammar, for fixtures a person wrote.
"""

import functools
import os
import socket
import struct
from dataclasses import dataclass

# ----------------------------------------------------------------------------
# Values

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


BASIC_TYPES = frozenset(FIXED_FORMAT) | frozenset("sog")


def type_end(signature, start, check=False):
    """Index just past the single complete type that begins at start.

    Unchecked, it only finds the end, so that breaches such as an empty
    structure or a dictionary keyed by a variant can still be written. With
    check, a breach of the type grammar raises ValueError saying which.
    """
    if start >= len(signature):
        raise ValueError(f"signature {signature!r} ends inside a type")
    code = signature[start]
    if code == "a":
        if check and signature.startswith("{", start + 1):
            key = start + 2
            if key >= len(signature) or signature[key] not in BASIC_TYPES:
                raise ValueError(f"dictionary key in {signature!r} must be a basic type")
            value_end = type_end(signature, key + 1, check)
            if not signature.startswith("}", value_end):
                raise ValueError(f"dictionary entry in {signature!r} needs exactly a key and a value")
            return value_end + 1
        return type_end(signature, start + 1, check)
    if code == "(" or (code == "{" and not check):
        close = ")" if code == "(" else "}"
        i = start + 1
        if check and signature.startswith(close, i):
            raise ValueError(f"empty structure in {signature!r}")
        while not signature.startswith(close, i):
            i = type_end(signature, i, check)
        return i + 1
    if check and code not in BASIC_TYPES and code != "v":
        raise ValueError(f"{code!r} in {signature!r} is not a D-Bus type")
    return start + 1


@functools.lru_cache(maxsize=256)
def split_signature(signature, check=False):
    """The complete types of a signature, in order (remembered: a peer uses few).
    check: raise ValueError on a breach of the type grammar (see type_end)."""
    types, i = [], 0
    while i < len(signature):
        end = type_end(signature, i, check)
        types.append(signature[i:end])
        i = end
    return tuple(types)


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


def marshal(signature, *values, big_endian=False):
    """The values marshalled as a body of this signature."""
    writer = Writer(big_endian)
    writer.write_all(signature, values)
    return bytes(writer.buf)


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
NO_REPLY_EXPECTED = 0x1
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
    A SIGNATURE field is added last for a non-empty signature unless one is
    given. raw_body replaces the marshalled body; body_length overrides the
    length the header declares; endian overrides the endianness byte.
    """
    fields = [f if len(f) == 3 else (f[0], FIELD_TYPES[f[0]], f[1]) for f in fields]
    if signature and not any(code == SIGNATURE for code, _, _ in fields):
        fields.append((SIGNATURE, "g", signature))
    if raw_body is None:
        raw_body = marshal(signature, *body, big_endian=big_endian)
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
    """A parsed message. Its header fields are read by name too:
    message.member, message.reply_serial, ... (None when absent)."""

    big_endian: bool
    type: int
    flags: int
    serial: int
    fields: dict        # code: value, in the order received
    field_types: dict   # code: the signature the field was marshalled under
    body: list
    raw: bytes

    def __getattr__(self, name):
        for code, field_name in FIELD_NAMES.items():
            if field_name == name:
                return self.fields.get(code)
        raise AttributeError(name)

    def typed_fields(self):
        """The header fields as build_message takes them to write them again."""
        return [(code, self.field_types[code], value) for code, value in self.fields.items()]


def parse_message(data):
    """A whole received message; raises ValueError when it is malformed."""
    if data[0:1] not in (b"l", b"B"):
        raise ValueError(f"endianness byte {data[0:1]!r}")
    big_endian = data[0:1] == b"B"
    reader = Reader(data, big_endian, 4)
    body_length, serial = reader.read("u"), reader.read("u")
    header_fields = reader.read("a(yv)")
    reader.align(8)
    fields = {code: variant.value for code, variant in header_fields}
    field_types = {code: variant.signature for code, variant in header_fields}
    body_reader = Reader(data[reader.pos:reader.pos + body_length], big_endian)
    body = body_reader.read_all(fields.get(SIGNATURE, ""))
    return Message(big_endian, data[1], data[2], serial, fields, field_types, body, bytes(data))


def message_size(fixed_header):
    """Total size of a message, from its first 16 bytes."""
    order = ">" if fixed_header[0:1] == b"B" else "<"
    body_length, _, fields_length = struct.unpack_from(order + "III", fixed_header, 4)
    header_end = FIXED_HEADER_SIZE + fields_length
    return header_end + (-header_end % 8) + body_length


def split_messages(stream):
    """The whole messages at the start of stream, and the bytes after them
    (a message not yet complete)."""
    messages, start = [], 0
    while len(stream) - start >= FIXED_HEADER_SIZE:
        end = start + message_size(stream[start:start + FIXED_HEADER_SIZE])
        if end > len(stream):
            break
        messages.append(bytes(stream[start:end]))
        start = end
    return messages, stream[start:]


# ----------------------------------------------------------------------------
# Authentication and addresses


def auth_external_line(uid):
    """The client's AUTH EXTERNAL line for this uid, "\\r\\n" included."""
    return b"AUTH EXTERNAL " + str(uid).encode().hex().encode() + b"\r\n"


# Bytes an address value may hold as they are; every other one is %xx.
_ADDRESS_VALUE_BYTES = frozenset(b"-_/.\\*" b"0123456789" b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                 b"abcdefghijklmnopqrstuvwxyz")


def escape_address_value(value):
    """An address value escaped: optionally-escaped bytes stay, others become %xx."""
    return "".join(chr(b) if b in _ADDRESS_VALUE_BYTES else f"%{b:02x}" for b in as_bytes(value))


def unescape_address_value(value):
    """The bytes an address value stands for, %xx undone (no checks), as text."""
    raw, out, i = value.encode(), bytearray(), 0
    while i < len(raw):
        if raw[i] == ord("%"):
            out.append(int(raw[i + 1:i + 3], 16))
            i += 3
        else:
            out.append(raw[i])
            i += 1
    return out.decode()


def parse_address(address):
    """The entries of a bus address, in order: (transport, {key: value}), the
    values unescaped. No checks: an entry without a colon is all transport,
    a part without "=" is left out."""
    entries = []
    for entry in filter(None, address.split(";")):
        transport, _, rest = entry.partition(":")
        keys = dict(part.split("=", 1) for part in rest.split(",") if "=" in part)
        entries.append((transport, {key: unescape_address_value(value) for key, value in keys.items()}))
    return entries


NONCE_SIZE = 16  # what a nonce-tcp client sends before anything else


def listen_tcp(transport, nonce_path=None, backlog=16):
    """A socket listening on the loopback for transport "tcp", "tcp6" or
    "nonce-tcp", the address that reaches it, and the nonce a client must send
    first: None, but for nonce-tcp, whose fresh nonce is written to nonce_path."""
    family, host = (socket.AF_INET6, "::1") if transport == "tcp6" else (socket.AF_INET, "127.0.0.1")
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.bind((host, 0))
    listener.listen(backlog)
    address = f"tcp:host={host},port={listener.getsockname()[1]}"
    if transport != "nonce-tcp":
        return listener, address, None
    nonce = os.urandom(NONCE_SIZE)
    with open(nonce_path, "wb") as file:
        file.write(nonce)
    address = "nonce-" + address + ",noncefile=" + escape_address_value(nonce_path)
    return listener, address, nonce


def stop_listening(listener):
    """Closes listener: shut down first, which wakes an accept() blocked on it
    in another thread, as a plain close does not."""
    for end in (lambda: listener.shutdown(socket.SHUT_RDWR), listener.close):
        try:
            end()
        except OSError:
            pass
