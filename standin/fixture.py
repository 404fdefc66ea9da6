"""Fixture files of the stand-in daemon: JSON in, values to marshal out.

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

The values come out as pywire/dbus_wire.py writes them (a TYPED value is a
Variant), except that an "h" value is the path of its file. Standard library
and pywire only: the stand-in turns them into dbus-python values
(dbus_values.py), the bench's fast stand-in marshals them itself, and the
test suites build fixtures as plain dictionaries.
"""

import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pywire"))

from dbus_wire import Variant, split_signature  # noqa: E402  (found through the path above)

INTEGER_RANGES = {
    "y": (0, 2**8 - 1),
    "n": (-(2**15), 2**15 - 1),
    "q": (0, 2**16 - 1),
    "i": (-(2**31), 2**31 - 1),
    "u": (0, 2**32 - 1),
    "x": (-(2**63), 2**63 - 1),
    "t": (0, 2**64 - 1),
}
DOUBLE_WORDS = {"nan": math.nan, "inf": math.inf, "-inf": -math.inf, "-0": -0.0}
OBJECT_PATH = re.compile(r"/|(/[A-Za-z0-9_]+)+")
MODES = ("properties", "reply", "error", "hang")


class FixtureError(Exception):
    """The fixture cannot be served; the text says where and why."""


def split_types(signature, where):
    """Split a signature into its complete types, checking its grammar."""
    try:
        return split_signature(signature, check=True)
    except ValueError as error:
        raise FixtureError(f"{where}: {error}") from None


def single_type(signature, where):
    types = split_types(signature, where)
    if len(types) != 1:
        raise FixtureError(f"{where}: {signature!r} is not one complete type")
    return signature


def typed_value(node, where):
    """The Variant a TYPED node ({"<signature>": content}) stands for."""
    if not isinstance(node, dict) or len(node) != 1:
        raise FixtureError(f"{where}: a typed value is an object with one key, the signature")
    (signature, content), = node.items()
    single_type(signature, where)
    return Variant(signature, content_value(signature, content, f"{where}/{signature}"))


def content_value(sig, content, where):
    """The value of type sig (one complete type) that content stands for."""
    code = sig[0]
    if code in INTEGER_RANGES:
        low, high = INTEGER_RANGES[code]
        if isinstance(content, bool) or not isinstance(content, int) or not low <= content <= high:
            raise FixtureError(f"{where}: expected an integer from {low} to {high}, got {content!r}")
        return content
    if code == "b":
        if not isinstance(content, bool):
            raise FixtureError(f"{where}: expected true or false, got {content!r}")
        return content
    if code == "d":
        if isinstance(content, str) and content in DOUBLE_WORDS:
            content = DOUBLE_WORDS[content]
        if isinstance(content, bool) or not isinstance(content, (int, float)):
            raise FixtureError(f"{where}: expected a number or one of {sorted(DOUBLE_WORDS)}, got {content!r}")
        return float(content)
    if code in "sog":
        if not isinstance(content, str):
            raise FixtureError(f"{where}: expected a string, got {content!r}")
        if code == "o" and not OBJECT_PATH.fullmatch(content):
            raise FixtureError(f"{where}: {content!r} is not an object path")
        if code == "g":
            split_types(content, where)
        return content
    if code == "h":
        if not isinstance(content, str):
            raise FixtureError(f"{where}: expected the path of a file to send, got {content!r}")
        try:
            os.close(os.open(content, os.O_RDONLY | os.O_CLOEXEC))
        except OSError as error:
            raise FixtureError(f"{where}: {error}") from None
        return content
    if code == "v":
        return typed_value(content, where)
    if code == "(":
        members = split_types(sig[1:-1], where)
        if not isinstance(content, list) or len(content) != len(members):
            raise FixtureError(f"{where}: expected a list of {len(members)} members")
        return tuple(content_value(m, c, f"{where}[{n}]") for n, (m, c) in enumerate(zip(members, content)))
    if sig.startswith("a{"):
        return _dictionary(sig, content, where)
    element = sig[1:]
    if not isinstance(content, list):
        raise FixtureError(f"{where}: expected a list")
    return [content_value(element, c, f"{where}[{n}]") for n, c in enumerate(content)]


def _dictionary(sig, content, where):
    key_sig = sig[2]
    value_sig = sig[3:-1]
    if isinstance(content, dict):
        pairs = [(_key_from_text(key_sig, k, where), v) for k, v in content.items()]
    elif isinstance(content, list) and all(isinstance(p, list) and len(p) == 2 for p in content):
        pairs = content
    else:
        raise FixtureError(f"{where}: expected an object or a list of [key, value] pairs")
    return {content_value(key_sig, key, f"{where}{{{key!r}}}"): content_value(value_sig, value, f"{where}[{key!r}]")
            for key, value in pairs}


def _key_from_text(key_sig, text, where):
    """JSON object keys are always text: read them as the key type."""
    if key_sig in INTEGER_RANGES:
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
        properties = {name: typed_value(node, f"{where}/properties/{name}") for name, node in content.items()}
        answer = Answer("reply", [properties], "a{sv}")
    elif mode == "reply":
        if not isinstance(content, list):
            raise FixtureError(f"{where}/reply: expected a list of typed values")
        body = []
        signature = ""
        for n, node in enumerate(content):
            value = typed_value(node, f"{where}/reply[{n}]")
            body.append(value.value)
            signature += value.signature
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
    return answer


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
