#!/usr/bin/python3
"""Load and fault soak for ctl: not a CI test, a script to run by hand.

  /usr/bin/python3 scripts/soak.py [--ctl build/ctl] [--runs 10000] [--parallel 8]

1. Load: RUNS runs of ctl, PARALLEL at a time, against one private bus and
   one stand-in daemon; every run must exit 0 with the same ten lines.
2. Faults a user meets, each timed from the fault to ctl's exit:
   - the bus killed while ctl waits for its reply,
   - the daemon killed while it holds the call (the bus answers for it),
   - the daemon stopped before the call (no owner of the name),
   - SIGINT and SIGTERM while ctl waits (default action, no output of ours).
"""

import argparse
import concurrent.futures
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "standin"))
from private_bus import PrivateBus  # noqa: E402

HANG = '{"hang": true}'
HINT = b"Is talvik-karsell running?\n"


def run(ctl, address):
    p = subprocess.run([ctl], env={"DBUS_SYSTEM_BUS_ADDRESS": address},
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return p.returncode, p.stdout, p.stderr


def load(ctl, runs, parallel):
    with PrivateBus(fixture=os.path.join(ROOT, "standin/fixtures/example_a.json")) as bus:
        first = run(ctl, bus.address)
        assert first[0] == 0 and first[2] == b"", first
        started = time.monotonic()
        bad = 0
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            for outcome in pool.map(lambda _: run(ctl, bus.address), range(runs)):
                if outcome != first:
                    bad += 1
                    if bad <= 3:
                        print("differs:", outcome, file=sys.stderr)
        took = time.monotonic() - started
    print(f"load: {runs} runs, {parallel} at a time, {bad} differing, "
          f"{took:.1f} s, {runs / took:.0f} runs/s")
    return bad == 0


def waiting_ctl(ctl, bus):
    """ctl started against a stand-in that takes the call and never answers."""
    folder = tempfile.mkdtemp(prefix="ctl-soak-")
    fixture = os.path.join(folder, "hang.json")
    with open(fixture, "w") as f:
        f.write(HANG)
    standin = bus.start_standin(fixture)
    proc = subprocess.Popen([ctl], env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address},
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    time.sleep(0.5)  # let the call reach the stand-in
    assert proc.poll() is None, "ctl did not wait"
    return proc, standin


def finish(proc, fault_at):
    out, err = proc.communicate(timeout=30)
    return proc.returncode, out, err, time.monotonic() - fault_at


def faults(ctl):
    ok = True

    def show(name, outcome, expect):
        nonlocal ok
        rc, out, err, took = outcome
        good = expect(rc, out, err)
        ok &= good
        print(f"{name}: status {rc}, {took * 1000:.0f} ms after the fault, "
              f"stderr {err!r} {'ok' if good else 'UNEXPECTED'}")

    with PrivateBus() as bus:
        proc, _ = waiting_ctl(ctl, bus)
        at = time.monotonic()
        bus.kill()
        show("bus killed during the wait", finish(proc, at),
             lambda rc, out, err: rc == 1 and out == b"" and err.startswith(b"error: cannot query daemon: ")
             and err.endswith(HINT))

    with PrivateBus() as bus:
        proc, standin = waiting_ctl(ctl, bus)
        at = time.monotonic()
        standin.process.kill()
        show("daemon killed holding the call", finish(proc, at),
             lambda rc, out, err: rc == 1 and b"org.freedesktop.DBus.Error.NoReply" in err)

    with PrivateBus(fixture=os.path.join(ROOT, "standin/fixtures/example_a.json")) as bus:
        for s in bus.standins:
            s.stop()
        at = time.monotonic()
        proc = subprocess.Popen([ctl], env={"DBUS_SYSTEM_BUS_ADDRESS": bus.address},
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        show("daemon stopped before the call", finish(proc, at),
             lambda rc, out, err: rc == 1 and b"org.freedesktop.DBus.Error.ServiceUnknown" in err)

    for sig in (signal.SIGINT, signal.SIGTERM):
        with PrivateBus() as bus:
            proc, _ = waiting_ctl(ctl, bus)
            at = time.monotonic()
            proc.send_signal(sig)
            show(f"{signal.Signals(sig).name} during the wait", finish(proc, at),
                 lambda rc, out, err: rc == -sig and out == b"" and err == b"")
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctl", default=os.path.join(ROOT, "build", "ctl"))
    parser.add_argument("--runs", type=int, default=10000)
    parser.add_argument("--parallel", type=int, default=8)
    args = parser.parse_args()
    ok = load(args.ctl, args.runs, args.parallel)
    ok &= faults(args.ctl)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
