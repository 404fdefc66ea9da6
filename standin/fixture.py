"""Fixture files of the stand-in daemon: JSON in, dbus-python values out.

A fixture is a JSON object with exactly one of these keys:

  "properties": {"Name": TYPED, ...}   answer GetAll with this a{sv} dictionary
  "reply":      [TYPED, ...]           answer with this body, whatever its
                                        signature ([] sends an empty body)
  "error":      {"name": "a.b.C", "message": "text"}
                                        answer with an error reply; without
                                        "message" (or with null) its body is empty
  "hang":       true                   take the call and never answer it

TYPED is a one-key object {"<signature>": content}: the signature is one
complete D-Bus type and the content is read by that type:

  y n q i u x t   an integer in the type's range
  b               true or false
  d               a number, or "nan", "inf", "-inf", "-0"
  s o g           a string (object paths and signatures are checked)
  h               the path of a file, opened read-only and sent as descriptor
  aX              a list of X contents
  a{KV}           an object (keys read as K from their text) or a list of
                  [key, value] pairs
  (XY...)         a list with one content per member
  v               a TYPED value: {"v": {"v": {"t": 8}}} is a variant holding
                  a variant holding UINT64 8

Only this module and the stand-in import dbus-python; the test suites build
fixtures as plain dictionaries.
"""

import json
import math
import os

import dbus
import dbus.lowlevel
import dbus.types

INTEGER_RANGES = {
    "y": (0, 2**8 - 1),
    "n": (-(2**15), 2**15 - 1),
    "q": (0, 2**16 - 1),
    "i": (-(2**31), 2**31 - 1),
    "u": (0, 2**32 - 1),
    "x": (-(2**63), 2**63 - 1),
    "t": (0, 2**64 - 1),
}
INTEGER_TYPES = {
    "y": dbus.Byte,
    "n": dbus.Int16,
    "q": dbus.UInt16,
    "i": dbus.Int32,
    "u": dbus.UInt32,
    "x": dbus.Int64,
    "t": dbus.UInt64,
}
DOUBLE_WORDS = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-0": -0.0}
BASIC = set(INTEGER_TYPES) | set("bdsogh")
MODES = ("properties", "reply", "error", "hang")


class FixtureError(Exception):
    """The fixture cannot be served; the text says where and why."""


def split_types(signature, where):
    """Split a signature into its complete types, checking its grammar."""
    types = []
    pos = 0
    while pos < len(signature):
        end = _complete_type_end(signature, pos, where)
        types.append(signature[pos:end])
        pos = end
    return types


def _complete_type_end(sig, pos, where):
    if pos >= len(sig):
        raise FixtureError(f"{where}: signature {sig!r} ends inside a type")
    code = sig[pos]
    if code in BASIC or code == "v":
        return pos + 1
    if code == "a":
        if sig.startswith("{", pos + 1):
            key = pos + 2
            if key >= len(sig) or sig[key] not in BASIC:
                raise FixtureError(f"{where}: dictionary key in {sig!r} must be a basic type")
            value_end = _complete_type_end(sig, key + 1, where)
            if not sig.startswith("}", value_end):
                raise FixtureError(f"{where}: dictionary entry in {sig!r} needs exactly a key and a value")
            return value_end + 1
        return _complete_type_end(sig, pos + 1, where)
    if code == "(":
        member = pos + 1
        if sig.startswith(")", member):
            raise FixtureError(f"{where}: empty structure in {sig!r}")
        while not sig.startswith(")", member):
            member = _complete_type_end(sig, member, where)
        return member + 1
    raise FixtureError(f"{where}: {code!r} in {sig!r} is not a D-Bus type")


def single_type(signature, where):
    types = split_types(signature, where)
    if len(types) != 1:
        raise FixtureError(f"{where}: {signature!r} is not one complete type")
    return signature


def typed_value(node, where, variant_level=0):
    """Build the dbus-python value of a TYPED node ({"<signature>": content}).

    variant_level counts the variants that wrap the value; dbus-python writes
    that many nested variants when the value fills a "v" slot.
    """
    if not isinstance(node, dict) or len(node) != 1:
        raise FixtureError(f"{where}: a typed value is an object with one key, the signature")
    (signature, content), = node.items()
    single_type(signature, where)
    if signature == "v":
        return typed_value(content, f"{where}/v", variant_level + 1)
    return content_value(signature, content, f"{where}/{signature}", variant_level)


def content_value(sig, content, where, variant_level=0):
    """Build the dbus-python value of type sig (one complete type) from content."""
    code = sig[0]
    if code in INTEGER_TYPES:
        low, high = INTEGER_RANGES[code]
        if isinstance(content, bool) or not isinstance(content, int) or not low <= content <= high:
            raise FixtureError(f"{where}: expected an integer from {low} to {high}, got {content!r}")
        return INTEGER_TYPES[code](content, variant_level=variant_level)
    if code == "b":
        if not isinstance(content, bool):
            raise FixtureError(f"{where}: expected true or false, got {content!r}")
        return dbus.Boolean(content, variant_level=variant_level)
    if code == "d":
        if isinstance(content, str) and content in DOUBLE_WORDS:
            content = DOUBLE_WORDS[content]
        if isinstance(content, bool) or not isinstance(content, (int, float)):
            raise FixtureError(f"{where}: expected a number or one of {sorted(DOUBLE_WORDS)}, got {content!r}")
        return dbus.Double(content, variant_level=variant_level)
    if code in "sog":
        if not isinstance(content, str):
            raise FixtureError(f"{where}: expected a string, got {content!r}")
        maker = {"s": dbus.String, "o": dbus.ObjectPath, "g": dbus.Signature}[code]
        try:
            return maker(content, variant_level=variant_level)
        except (TypeError, ValueError) as error:
            raise FixtureError(f"{where}: {error}") from None
    if code == "h":
        if not isinstance(content, str):
            raise FixtureError(f"{where}: expected the path of a file to send, got {content!r}")
        try:
            fd = os.open(content, os.O_RDONLY | os.O_CLOEXEC)
        except OSError as error:
            raise FixtureError(f"{where}: {error}") from None
        try:
            return dbus.types.UnixFd(fd, variant_level=variant_level)
        finally:
            os.close(fd)  # UnixFd keeps a duplicate of its own
    if code == "v":
        return typed_value(content, where, variant_level + 1)
    if code == "(":
        members = split_types(sig[1:-1], where)
        if not isinstance(content, list) or len(content) != len(members):
            raise FixtureError(f"{where}: expected a list of {len(members)} members")
        values = [content_value(m, c, f"{where}[{n}]") for n, (m, c) in enumerate(zip(members, content))]
        return dbus.Struct(values, signature=sig[1:-1], variant_level=variant_level)
    if sig.startswith("a{"):
        return _dictionary(sig, content, where, variant_level)
    element = sig[1:]
    if not isinstance(content, list):
        raise FixtureError(f"{where}: expected a list")
    values = [content_value(element, c, f"{where}[{n}]") for n, c in enumerate(content)]
    return dbus.Array(values, signature=element, variant_level=variant_level)


def _dictionary(sig, content, where, variant_level):
    key_sig = sig[2]
    value_sig = sig[3:-1]
    if isinstance(content, dict):
        pairs = [(_key_from_text(key_sig, k, where), v) for k, v in content.items()]
    elif isinstance(content, list) and all(isinstance(p, list) and len(p) == 2 for p in content):
        pairs = content
    else:
        raise FixtureError(f"{where}: expected an object or a list of [key, value] pairs")
    result = dbus.Dictionary(signature=key_sig + value_sig, variant_level=variant_level)
    for key, value in pairs:
        result[content_value(key_sig, key, f"{where}{{{key!r}}}")] = content_value(
            value_sig, value, f"{where}[{key!r}]"
        )
    return result


def _key_from_text(key_sig, text, where):
    """JSON object keys are always text: read them as the key type."""
    if key_sig in INTEGER_TYPES:
        try:
            return int(text)
        except ValueError:
            raise FixtureError(f"{where}: key {text!r} is not an integer") from None
    if key_sig == "b":
        if text not in ("true", "false"):
            raise FixtureError(f"{where}: key {text!r} is not true or false")
        return text == "true"
    if key_sig == "d":
        try:
            return float(text)
        except ValueError:
            raise FixtureError(f"{where}: key {text!r} is not a number") from None
    return text


class Answer:
    """What the stand-in does with a GetAll call."""

    def __init__(self, mode, body=(), signature="", error_name=None, error_message=None):
        self.mode = mode  # "reply", "error" or "hang"
        self.body = list(body)
        self.signature = signature
        self.error_name = error_name
        self.error_message = error_message


def parse(document, where="fixture"):
    """Turn a decoded JSON document into an Answer, or raise FixtureError."""
    if not isinstance(document, dict):
        raise FixtureError(f"{where}: the top level must be an object")
    modes = [key for key in document if key in MODES]
    unknown = [key for key in document if key not in MODES]
    if unknown:
        raise FixtureError(f"{where}: unknown keys {unknown}; expected one of {list(MODES)}")
    if len(modes) != 1:
        raise FixtureError(f"{where}: expected exactly one of {list(MODES)}")
    mode = modes[0]
    content = document[mode]
    if mode == "properties":
        if not isinstance(content, dict):
            raise FixtureError(f"{where}/properties: expected an object of name to typed value")
        properties = dbus.Dictionary(signature="sv")
        for name, node in content.items():
            properties[dbus.String(name)] = typed_value(node, f"{where}/properties/{name}", 1)
        answer = Answer("reply", [properties], "a{sv}")
    elif mode == "reply":
        if not isinstance(content, list):
            raise FixtureError(f"{where}/reply: expected a list of typed values")
        body = []
        signature = ""
        for n, node in enumerate(content):
            body.append(typed_value(node, f"{where}/reply[{n}]"))
            signature += next(iter(node))
        answer = Answer("reply", body, signature)
    elif mode == "error":
        if not isinstance(content, dict) or "name" not in content or set(content) - {"name", "message"}:
            raise FixtureError(f"{where}/error: expected {{\"name\": ..., \"message\": ...}}")
        name, message = content["name"], content.get("message")
        if not isinstance(name, str) or not (message is None or isinstance(message, str)):
            raise FixtureError(f"{where}/error: name must be a string, message a string or null")
        answer = Answer("error", error_name=name, error_message=message)
    else:
        if content is not True:
            raise FixtureError(f"{where}/hang: expected true")
        answer = Answer("hang")
    _check_marshalling(answer, where)
    return answer


def _check_marshalling(answer, where):
    """Marshal the answer once now, so a bad fixture fails at start, not at the call."""
    # A signal carries the same body and header fields without needing a call to answer.
    probe = dbus.lowlevel.SignalMessage("/org/talvik/Karsell", "org.talvik.Karsell", "Probe")
    try:
        if answer.mode == "reply" and answer.body:
            probe.append(signature=answer.signature, *answer.body)
        elif answer.mode == "error":
            probe.set_error_name(answer.error_name)
            if answer.error_message is not None:
                probe.append(answer.error_message, signature="s")
    except (TypeError, ValueError, UnicodeError, OverflowError) as error:
        raise FixtureError(f"{where}: cannot be marshalled: {error}") from None


def load(path):
    """Read and check a fixture file."""
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
    except OSError as error:
        raise FixtureError(f"{path}: {error.strerror}") from None
    except ValueError as error:
        raise FixtureError(f"{path}: not valid JSON: {error}") from None
    return parse(document, path)
