#!/usr/bin/env python3
"""Runs end-to-end cases on a host whose only network interface is loopback.

A build chroot or a container without a network has `lo` and nothing else,
and the C library's lookup counts no address family as configured there: it
takes no loopback interface into account. This program runs itself again in
a network namespace of its own (support.loopback_only_namespace, feature
netns), brings `lo` up in it and runs the unittest names it is given, as
`python3 -m unittest -v NAME...` would, with tests/fault on the module path
beside this folder:

  loopback_only.py test_transports.Tcp test_sweep.FaultSweep.test_tcp

Where the host cannot make such a namespace it runs nothing, notes why in
the skip log and exits with SKIPPED.
"""

import os
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "fault")]

import support  # noqa: E402

SKIPPED = 77  # the CTest entry's SKIP_RETURN_CODE
INSIDE = "CTL_LOOPBACK_ONLY"  # set in the namespace's run


def main(names):
    if not os.environ.get(INSIDE):
        prefix, reason = support.loopback_only_namespace()
        if prefix is None:
            support.log_skip("e2e.loopback_only", reason)
            return SKIPPED
        return subprocess.run(prefix + [sys.executable, os.path.abspath(__file__), *names],
                              env=dict(os.environ, **{INSIDE: "1"}), check=False).returncode
    support.bring_loopback_up()
    interfaces = sorted(name for _, name in socket.if_nameindex())
    if interfaces != ["lo"]:
        raise SystemExit(f"the namespace has interfaces {interfaces}, not `lo` alone")
    program = unittest.main(module=None, argv=[sys.argv[0], "-v", *names], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
