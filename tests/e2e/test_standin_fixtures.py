"""The stand-in's fixture reader: a fixture that does not say one thing is
refused before anything is served, and a nested one reads as written.

The suites serve many well-formed fixtures end to end; this covers what they
never write: the mistakes a person makes in one.
"""

import unittest

import support  # noqa: F401  (puts standin/ and pywire/ on the path)
from dbus_wire import Variant
from fixture import FixtureError, parse


class Refused(unittest.TestCase):
    def test_malformed_typed_values(self):
        cases = [
            ("dictionary keyed by a variant", {"a{vs}": {}}, "must be a basic type"),
            ("dictionary entry of three types", {"a{sss}": {}}, "exactly a key and a value"),
            ("dictionary entry outside an array", {"{sv}": {}}, "is not a D-Bus type"),
            ("empty structure", {"()": []}, "empty structure"),
            ("array of nothing", {"a": []}, "ends inside a type"),
            ("unclosed structure", {"(ss": ["a", "b"]}, "ends inside a type"),
            ("two types", {"ss": "a"}, "not one complete type"),
            ("unknown type code", {"z": 1}, "is not a D-Bus type"),
            ("object path ending in a slash", {"o": "/a/"}, "not an object path"),
            ("signature value that is not one", {"g": "a{"}, "must be a basic type"),
            ("byte out of range", {"y": 256}, "from 0 to 255"),
            ("boolean given as a number", {"b": 1}, "true or false"),
            ("structure with a member missing", {"(si)": ["a"]}, "list of 2 members"),
        ]
        for name, typed, reason in cases:
            with self.subTest(name):
                with self.assertRaises(FixtureError) as caught:
                    parse({"properties": {"DrmKey": typed}})
                self.assertIn("properties/DrmKey", str(caught.exception))
                self.assertIn(reason, str(caught.exception))


class Read(unittest.TestCase):
    def test_variants_and_containers_as_written(self):
        answer = parse({"properties": {
            "Deep": {"v": {"a{sv}": {"k": {"(id)": [-1, "-0"]}}}},
            "Keys": {"a{yb}": {"7": True}},
        }})
        self.assertEqual((answer.mode, answer.signature), ("reply", "a{sv}"))
        self.assertEqual(answer.body, [{
            "Deep": Variant("v", Variant("a{sv}", {"k": Variant("(id)", (-1, -0.0))})),
            "Keys": Variant("a{yb}", {7: True}),
        }])

    def test_reply_body_takes_each_values_own_type(self):
        answer = parse({"reply": [{"s": "x"}, {"v": {"u": 7}}]})
        self.assertEqual((answer.signature, answer.body), ("sv", ["x", Variant("u", 7)]))


if __name__ == "__main__":
    unittest.main()
