#!/usr/bin/python3
"""Stand-in for the Karsell daemon, written with dbus-python.

It owns org.talvik.Karsell on one bus, and answers
org.freedesktop.DBus.Properties.GetAll for the interface org.talvik.Karsell on
/org/talvik/Karsell as its fixture file says (see fixture.py for the format).
It prints "ready" on standard output once it owns the name (waiting in the
bus's queue while another owner leaves), and exits when its bus goes away.

Exit statuses: 0 when the bus went away, 2 for a malformed fixture or bad
arguments, 3 when the bus cannot be reached.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import dbus_values  # noqa: E402  (needs the path above)
import fixture  # noqa: E402

BUS_NAME = "org.talvik.Karsell"
OBJECT_PATH = "/org/talvik/Karsell"
PROPERTIES_INTERFACE = "org.freedesktop.DBus.Properties"
DEFAULT_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "example_a.json")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default=os.environ.get("DBUS_SYSTEM_BUS_ADDRESS"),
                        help="bus address (default: $DBUS_SYSTEM_BUS_ADDRESS)")
    parser.add_argument("--fixture", default=DEFAULT_FIXTURE, help="fixture file (default: %(default)s)")
    parser.add_argument("--record", help="append each method call received, as one JSON line, to this file")
    parser.add_argument("--reload", action="store_true",
                        help="read the fixture again for every call, so one stand-in can serve many "
                             "(a fixture gone bad then gives an error reply and a line on stderr)")
    arguments = parser.parse_args()
    if not arguments.address:
        parser.error("no bus address: give --address or set DBUS_SYSTEM_BUS_ADDRESS")
    return arguments


def describe(message):
    """The attributes of a received method call, as the bus delivered them."""
    return {
        "type": "method_call",
        "path": message.get_path(),
        "interface": message.get_interface(),
        "member": message.get_member(),
        "destination": message.get_destination(),
        "sender": message.get_sender(),
        "serial": message.get_serial(),
        "signature": message.get_signature(),
        "args": [_plain(arg) for arg in message.get_args_list()],
        "no_reply": bool(message.get_no_reply()),
        "auto_start": bool(message.get_auto_start()),
        "allow_interactive_authorization": bool(message.get_allow_interactive_authorization()),
    }


def _plain(value):
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (bool, int, float)):
        return value
    return str(value)


class StandIn:
    def __init__(self, connection, answer, record_path, reload_path=None):
        import dbus.lowlevel

        self.lowlevel = dbus.lowlevel
        self.connection = connection
        self.answer = answer
        self.reload_path = reload_path
        self.record_path = record_path
        self.unanswered = []  # calls of the hang mode, kept so nothing answers them
        self.ready = False

    def on_signal(self, message):
        # The bus says NameAcquired once the name is ours, whether at once or
        # after an earlier owner (a stand-in just stopped) has left the bus.
        if (not self.ready and message.get_sender() == "org.freedesktop.DBus"
                and message.get_member() == "NameAcquired" and message.get_args_list() == [BUS_NAME]):
            self.ready = True
            print("ready", flush=True)

    def on_message(self, connection, message):
        lowlevel = self.lowlevel
        if message.get_type() == lowlevel.MESSAGE_TYPE_SIGNAL:
            self.on_signal(message)
        if message.get_type() != lowlevel.MESSAGE_TYPE_METHOD_CALL:
            return lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        if self.record_path:
            with open(self.record_path, "a", encoding="utf-8") as record:
                record.write(json.dumps(describe(message)) + "\n")
        args = message.get_args_list()
        if (message.get_path() != OBJECT_PATH or message.get_interface() != PROPERTIES_INTERFACE
                or message.get_member() != "GetAll" or message.get_signature() != "s"
                or args != [BUS_NAME]):
            # Anything else is not ours to answer; libdbus sends the usual error.
            return lowlevel.HANDLER_RESULT_NOT_YET_HANDLED
        answer = self.answer
        if self.reload_path:
            try:
                answer = dbus_values.load(self.reload_path)
            except fixture.FixtureError as error:
                print(f"karsell_standin: malformed fixture: {error}", file=sys.stderr, flush=True)
                answer = fixture.Answer("error", error_name="org.talvik.KarsellStandin.Error.BadFixture",
                                        error_message=str(error))
        if answer.mode == "hang":
            self.unanswered.append(message)
        elif answer.mode == "error":
            connection.send_message(lowlevel.ErrorMessage(message, answer.error_name, answer.error_message))
        else:
            reply = lowlevel.MethodReturnMessage(message)
            if answer.body:
                reply.append(signature=answer.signature, *answer.body)
            connection.send_message(reply)
        return lowlevel.HANDLER_RESULT_HANDLED


def main():
    arguments = parse_arguments()
    try:
        answer = dbus_values.load(arguments.fixture)
    except fixture.FixtureError as error:
        print(f"karsell_standin: malformed fixture: {error}", file=sys.stderr)
        return 2

    import dbus
    import dbus.bus
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    loop = GLib.MainLoop()
    try:
        connection = dbus.bus.BusConnection(arguments.address, mainloop=DBusGMainLoop())
        connection.set_exit_on_disconnect(False)
        connection.call_on_disconnection(lambda _connection: loop.quit())
        stand_in = StandIn(connection, answer, arguments.record,
                           arguments.fixture if arguments.reload else None)
        connection.add_message_filter(stand_in.on_message)
        # Queued behind an owner that is leaving; "ready" comes with NameAcquired.
        connection.request_name(BUS_NAME, 0)
    except dbus.exceptions.DBusException as error:
        print(f"karsell_standin: {arguments.address}: {error}", file=sys.stderr)
        return 3

    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
