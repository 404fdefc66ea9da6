"""A fixture's answer as dbus-python values, marshalled once to prove it can be.

fixture.py reads a fixture into plain values (pywire's Variant for each
variant); the stand-in sends them with dbus-python, which wants its own types
and counts the variants around a value in its variant_level. Only this module
and the stand-in import dbus-python.
"""

import os

import dbus
import dbus.lowlevel
import dbus.types

import fixture
from dbus_wire import split_signature

INTEGER_TYPES = {
    "y": dbus.Byte,
    "n": dbus.Int16,
    "q": dbus.UInt16,
    "i": dbus.Int32,
    "u": dbus.UInt32,
    "x": dbus.Int64,
    "t": dbus.UInt64,
}
STRING_TYPES = {"s": dbus.String, "o": dbus.ObjectPath, "g": dbus.Signature}


def dbus_value(sig, value, variant_level=0):
    """The dbus-python value of type sig (one complete type). variant_level
    counts the variants that wrap it: dbus-python writes that many nested
    variants when the value fills a "v" slot."""
    code = sig[0]
    if code in INTEGER_TYPES:
        return INTEGER_TYPES[code](value, variant_level=variant_level)
    if code == "b":
        return dbus.Boolean(value, variant_level=variant_level)
    if code == "d":
        return dbus.Double(value, variant_level=variant_level)
    if code in STRING_TYPES:
        return STRING_TYPES[code](value, variant_level=variant_level)
    if code == "h":
        fd = os.open(value, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return dbus.types.UnixFd(fd, variant_level=variant_level)
        finally:
            os.close(fd)  # UnixFd keeps a duplicate of its own
    if code == "v":
        return dbus_value(value.signature, value.value, variant_level + 1)
    if code == "(":
        members = split_signature(sig[1:-1])
        return dbus.Struct([dbus_value(m, v) for m, v in zip(members, value)],
                           signature=sig[1:-1], variant_level=variant_level)
    if sig.startswith("a{"):
        key_sig, value_sig = sig[2], sig[3:-1]
        result = dbus.Dictionary(signature=key_sig + value_sig, variant_level=variant_level)
        for key, item in value.items():
            result[dbus_value(key_sig, key)] = dbus_value(value_sig, item)
        return result
    element = sig[1:]
    return dbus.Array([dbus_value(element, v) for v in value], signature=element, variant_level=variant_level)


def load(path):
    """Read a fixture file and turn its answer into dbus-python values; a
    fixture that cannot be served raises fixture.FixtureError."""
    answer = fixture.load(path)
    try:
        body = [dbus_value(sig, value) for sig, value in zip(split_signature(answer.signature), answer.body)]
        served = fixture.Answer(answer.mode, body, answer.signature, answer.error_name, answer.error_message)
        _check_marshalling(served)
    except (OSError, TypeError, ValueError, UnicodeError, OverflowError) as error:
        raise fixture.FixtureError(f"{path}: cannot be marshalled: {error}") from None
    return served


def _check_marshalling(answer):
    """Marshal the answer once now, so a bad fixture fails at start, not at the call."""
    # A signal carries the same body and header fields without needing a call to answer.
    probe = dbus.lowlevel.SignalMessage("/org/talvik/Karsell", "org.talvik.Karsell", "Probe")
    if answer.mode == "reply" and answer.body:
        probe.append(signature=answer.signature, *answer.body)
    elif answer.mode == "error":
        probe.set_error_name(answer.error_name)
        if answer.error_message is not None:
            probe.append(answer.error_message, signature="s")
