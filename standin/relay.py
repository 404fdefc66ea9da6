#!/usr/bin/python3
"""A byte relay to a bus's unix socket, for the ways in a bus cannot offer itself.

A private dbus-daemon can listen on tcp and nonce-tcp, but it cannot take
EXTERNAL authentication there: a TCP peer has no credentials. Relayed, the
client's bytes reach the bus over a unix socket from a process of the same
user, so its EXTERNAL line is checked against the relay's credentials, which
are the client's own. The bus and the stand-in on it stay the real peers; the
relay only copies bytes (descriptors do not pass).

    relay.py --to SOCKET --listen tcp|nonce-tcp   prints its address, serves until ended
    relay.py --to SOCKET --stdio                  one connection on standard input and output
                                                  (a unixexec address runs it this way)

Standard library only.
"""

import argparse
import os
import selectors
import shutil
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pywire"))
from dbus_wire import NONCE_SIZE, listen_tcp, stop_listening  # noqa: E402

CHUNK = 65536


def pump(ends):
    """Copy bytes between the pairs of ends until either side ends or fails.

    ends: [(read_fd, write_fd), ...], one pair per direction.
    """
    selector = selectors.DefaultSelector()
    for source, sink in ends:
        selector.register(source, selectors.EVENT_READ, sink)
    try:
        while True:
            for key, _ in selector.select():
                try:
                    data = os.read(key.fd, CHUNK)
                except OSError:
                    return
                if not data:
                    return
                view = memoryview(data)
                while view:
                    try:
                        view = view[os.write(key.data, view):]
                    except OSError:
                        return
    finally:
        selector.close()


def connect_bus(path):
    bus = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    bus.connect(path)
    return bus


def serve_stdio(path):
    with connect_bus(path) as bus:
        pump([(0, bus.fileno()), (bus.fileno(), 1)])


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Relay:
    """Listens on 127.0.0.1 (with a nonce file for nonce-tcp) and relays each
    connection it takes, on a thread of its own, to the bus at path."""

    def __init__(self, path, transport="tcp"):
        if transport not in ("tcp", "nonce-tcp"):
            raise ValueError(f"unknown transport {transport!r}")
        self.path = path
        self.folder = tempfile.mkdtemp(prefix="ctl-relay-") if transport == "nonce-tcp" else None
        self.listener, self.address, self.nonce = listen_tcp(
            transport, self.folder and os.path.join(self.folder, "nonce"))
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        with client:
            # A client whose nonce is missing or wrong never reaches the bus.
            if self.nonce is not None and read_exact(client, NONCE_SIZE) != self.nonce:
                return
            try:
                bus = connect_bus(self.path)
            except OSError:
                return
            with bus:
                pump([(client.fileno(), bus.fileno()), (bus.fileno(), client.fileno())])

    def close(self):
        stop_listening(self.listener)
        self.thread.join(5)
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Relay bytes to a bus's unix socket.")
    parser.add_argument("--to", required=True, help="the bus's socket path")
    way = parser.add_mutually_exclusive_group(required=True)
    way.add_argument("--listen", choices=("tcp", "nonce-tcp"), help="listen on 127.0.0.1")
    way.add_argument("--stdio", action="store_true", help="relay standard input and output")
    args = parser.parse_args(argv)
    if args.stdio:
        serve_stdio(args.to)
        return 0
    with Relay(args.to, args.listen) as relay:
        print(relay.address, flush=True)
        try:
            relay.thread.join()
        except KeyboardInterrupt:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
