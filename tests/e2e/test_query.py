"""The GetAll query against a real bus and the stand-in daemon.

Each row of a table is one dictionary served by the stand-in and the report
it must give; the whole report is compared, so a row also proves that nothing
else moved.
"""

import os
import signal
import unittest

import support
from support import HINT, properties, query_failure, report, run_ctl


class QueryCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = cls.enterClassContext(support.DaemonBus())

    def run_with(self, document):
        """Run ctl once against a stand-in answering as document says."""
        self.bus.answer(document)
        return run_ctl(self.bus.env())


class Snapshot(QueryCase):
    def test_properties_by_type(self):
        cases = [
            ("VramTotal as UINT32 is not read", {"VramTotal": {"u": 7}}, {"VRAM total": "0 (0 MiB)"}),
            ("VramTotal as INT64 is not read", {"VramTotal": {"x": 8}}, {"VRAM total": "0 (0 MiB)"}),
            ("VramTotal in a variant is read", {"VramTotal": {"v": {"t": 8}}}, {"VRAM total": "8 (0 MiB)"}),
            ("VramTotal in two variants is not", {"VramTotal": {"v": {"v": {"t": 8}}}}, {"VRAM total": "0 (0 MiB)"}),
            ("BoostRatio as DOUBLE", {"BoostRatio": {"d": 0.25}}, {"Boost ratio": "25%"}),
            ("BoostRatio in a variant", {"BoostRatio": {"v": {"d": 0.5}}}, {"Boost ratio": "50%"}),
            ("BoostRatio as UINT64 is not read", {"BoostRatio": {"t": 1}}, {"Boost ratio": "0%"}),
            ("byte counts reach the report",
             {"VramTotal": {"t": 3145728}, "BoostedBytes": {"t": 1048576}, "SessionSliceLow": {"t": 1},
              "AppSliceCeiling": {"v": {"t": 1048577}}},
             {"VRAM total": "3145728 (3 MiB)", "Boosted bytes": "1048576 (1 MiB) (33% of total)",
              "Session low": "1 (0 MiB)", "App ceiling": "1048577 (1 MiB) (1 MiB reserved)"}),
            ("empty DrmKey is (none), not ?", {"DrmKey": {"s": ""}}, {"DRM key": "(none)"}),
            ("empty CurrentUnit", {"CurrentUnit": {"s": ""}}, {"Current unit": "(none)"}),
            ("control characters removed", {"CurrentUnit": {"s": "game\n.\tsco\x1bpe\x7f"}},
             {"Current unit": "game.scope"}),
            ("only control characters leave the label and its spaces", {"CurrentUnit": {"s": "\n\t\x1b\r"}},
             {"Current unit": ""}),
            ("C1 control removed, other non-ASCII kept", {"PrevCgroup": {"s": "/caf\u00e9\u0085.slice\u009f"}},
             {"Boosted cgroup": "/caf\u00e9.slice"}),
            ("string in a variant", {"DrmKey": {"v": {"s": "226:\t1"}}}, {"DRM key": "226:1"}),
            ("UINT64 as text", {"PrevCgroup": {"t": 42}}, {"Boosted cgroup": "42"}),
            ("UINT64 in a variant as text", {"DrmKey": {"v": {"t": 18446744073709551615}}},
             {"DRM key": "18446744073709551615"}),
            ("DOUBLE as text", {"PrevCgroup": {"d": 1.5}}, {"Boosted cgroup": "1.50"}),
            ("DOUBLE tie goes to even", {"PrevCgroup": {"d": 0.125}}, {"Boosted cgroup": "0.12"}),
            ("negative zero keeps its sign", {"PrevCgroup": {"d": "-0"}}, {"Boosted cgroup": "-0.00"}),
            ("not a number", {"CurrentUnit": {"d": "nan"}}, {"Current unit": "NaN"}),
            ("negative infinity", {"CurrentUnit": {"d": "-inf"}}, {"Current unit": "-inf"}),
            ("UINT32 shown with its type", {"DrmKey": {"u": 7}}, {"DRM key": "UINT32 7"}),
            ("BOOLEAN shown with its type", {"DrmKey": {"b": True}}, {"DRM key": "BOOLEAN true"}),
            ("keys differing in case are not found",
             {"vramtotal": {"t": 5}, "DRMKEY": {"s": "x"}, "Currentunit": {"s": "y"}}, {}),
            ("other keys are ignored", {"Version": {"s": "2"}, "VramTotal": {"t": 1073741824}},
             {"VRAM total": "1073741824 (1024 MiB, 1.00 GiB)"}),
        ]
        for name, served, values in cases:
            with self.subTest(name):
                self.assertEqual(self.run_with(properties(**served)), support.Result(report(values), b"", 0))

    def test_other_types_give_one_line_naming_the_type(self):
        # Their rendering is free; it must name the type, show the content
        # and stay on its line, whatever the content holds.
        cases = [
            ("BYTE", {"y": 200}, ["BYTE", "200"]),
            ("INT16", {"n": -3}, ["INT16", "-3"]),
            ("UINT16", {"q": 65535}, ["UINT16", "65535"]),
            ("INT32", {"i": -2147483648}, ["INT32", "-2147483648"]),
            ("INT64", {"x": -5}, ["INT64", "-5"]),
            ("OBJECT_PATH", {"o": "/org/talvik/x"}, ["OBJECT_PATH", "/org/talvik/x"]),
            ("SIGNATURE", {"g": "a{sv}"}, ["SIGNATURE", "a{sv}"]),
            ("UNIX_FD", {"h": "/dev/null"}, ["UNIX_FD"]),
            ("array of strings with line breaks", {"as": ["one\ntwo", "three\r\n"]}, ["ARRAY"]),
            ("empty array", {"at": []}, ["ARRAY"]),
            ("structure", {"(sv)": ["a\nb", {"u": 1}]}, ["STRUCT"]),
            ("dictionary", {"a{sv}": {"key\n": {"s": "v\n"}}}, ["ARRAY", "key"]),
            ("variant in a variant", {"v": {"v": {"s": "x"}}}, ["VARIANT"]),
            ("variant holding UINT32", {"v": {"u": 9}}, ["VARIANT", "9"]),
        ]
        for name, typed, words in cases:
            with self.subTest(name):
                result = self.run_with(properties(DrmKey=typed))
                self.assertEqual((result.stderr, result.status), (b"", 0))
                self.assertEqual(result.stdout.count(b"\n"), 10, result.stdout)
                line = support.report_line(result.stdout, "DRM key")
                for word in words:
                    self.assertIn(word, line)
                # Everything else is untouched.
                self.assertEqual(result.stdout.replace(line.encode(), b"?", 1), report())


class Failures(QueryCase):
    def test_error_replies(self):
        cases = [
            ("name and message", {"name": "org.talvik.Karsell.Error.Busy", "message": "try later"},
             "org.talvik.Karsell.Error.Busy: try later"),
            ("no message", {"name": "org.talvik.Karsell.Error.Busy"}, "org.talvik.Karsell.Error.Busy: no details"),
            ("message printed as received", {"name": "org.freedesktop.DBus.Error.AccessDenied",
                                              "message": "line one\nline two"},
             "org.freedesktop.DBus.Error.AccessDenied: line one\nline two"),
        ]
        for name, error, text in cases:
            with self.subTest(name):
                self.assertEqual(self.run_with({"error": error}), support.Result(b"", query_failure(text), 1))

    def test_reply_that_is_not_a_dictionary_of_variants(self):
        cases = [
            ("strings as values", [{"a{ss}": {"DrmKey": "226:0"}}], "a{ss}"),
            ("no body", [], ""),
            ("two strings", [{"s": "a"}, {"s": "b"}], "(ss)"),
        ]
        for name, body, signature in cases:
            with self.subTest(name):
                self.assertEqual(
                    self.run_with({"reply": body}),
                    support.Result(b"", query_failure(f"Signature mismatch: got `{signature}`, expected `a{{sv}}`"), 1))

    def test_name_without_owner_and_no_activation(self):
        with support.DaemonBus() as bus:  # no stand-in has ever been on it
            result = run_ctl(bus.env())
        self.assertEqual((result.stdout, result.status), (b"", 1))
        self.assertTrue(result.stderr.startswith(
            b"error: cannot query daemon: org.freedesktop.DBus.Error.ServiceUnknown: "), result.stderr)
        self.assertTrue(result.stderr.endswith(b"\n" + HINT), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 2)

    def test_stderr_without_reader_on_query_failure(self):
        self.bus.answer({"error": {"name": "org.talvik.Karsell.Error.Busy", "message": "try later"}})
        write_end = support.broken_pipe()
        try:
            process = support.start_ctl(self.bus.env(), stderr=write_end)
        finally:
            os.close(write_end)
        self.assertEqual(support.finish(process), support.Result(b"", b"", 101))


class TheCall(QueryCase):
    def test_getall_as_the_daemon_receives_it(self):
        monitor = self.bus.bus.monitor()
        standin = self.bus.serve(properties())
        try:
            self.assertEqual(run_ctl(self.bus.env()).status, 0)
        finally:
            standin.stop()
        received = support.calls(standin)
        self.assertEqual(len(received), 1, received)
        call = received[0]
        sender = call.pop("sender")
        self.assertNotEqual(call.pop("serial"), 0)
        self.assertEqual(call, {
            "type": "method_call",
            "path": "/org/talvik/Karsell",
            "interface": "org.freedesktop.DBus.Properties",
            "member": "GetAll",
            "destination": "org.talvik.Karsell",
            "signature": "s",
            "args": ["org.talvik.Karsell"],
            "no_reply": False,
            "auto_start": True,
            "allow_interactive_authorization": False,
        })
        # Everything ctl's connection sent: Hello first, then the one call.
        self.assertEqual(monitor.sent_by(sender), [
            ("mc", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"),
            ("mc", "org.talvik.Karsell", "/org/talvik/Karsell", "org.freedesktop.DBus.Properties", "GetAll"),
        ])


class UnansweredCall(unittest.TestCase):
    """The stand-in takes the call and never answers; ctl waits without a limit of its own."""

    def setUp(self):
        self.bus = self.enterContext(support.DaemonBus())
        self.standin = self.bus.serve({"hang": True})
        self.ctl = support.start_ctl(self.bus.env(), preexec_fn=support.default_signals)
        self.addCleanup(self.ctl.kill)
        support.wait_for_call(self.standin)

    def test_bus_gone_while_waiting(self):
        self.bus.bus.kill()
        result = support.finish(self.ctl)
        self.assertEqual((result.stdout, result.status), (b"", 1))
        self.assertTrue(result.stderr.startswith(b"error: cannot query daemon: I/O error: "), result.stderr)
        self.assertTrue(result.stderr.endswith(b"\n" + HINT), result.stderr)
        self.assertEqual(result.stderr.count(b"\n"), 2, result.stderr)

    def test_interrupt_while_waiting(self):
        self.ctl.send_signal(signal.SIGINT)
        self.assertEqual(support.finish(self.ctl), support.Result(b"", b"", -signal.SIGINT))


if __name__ == "__main__":
    unittest.main()
