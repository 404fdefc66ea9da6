"""The report as a real run writes it: the worked examples, and a reader that leaves."""

import errno
import fcntl
import os
import unittest

import support
from support import FIXTURES, run_ctl

EXAMPLE_A = (
    b"=== Talvik Karsell Status ===\n"
    b"Daemon:           running\n"
    b"DRM key:          226:0\n"
    b"VRAM total:       8589934592 (8192 MiB, 8.00 GiB)\n"
    b"Boost ratio:      19%\n"
    b"Boosted bytes:    1610612736 (1536 MiB, 1.50 GiB) (18% of total)\n"
    b"Session low:      536870912 (512 MiB)\n"
    b"App ceiling:      6979321856 (6656 MiB, 6.50 GiB) (1536 MiB reserved)\n"
    b"Current unit:     game.scope\n"
    b"Boosted cgroup:   /user.slice/user-1000.slice/app.slice/game.scope\n"
)
EXAMPLE_B = (
    b"=== Talvik Karsell Status ===\n"
    b"Daemon:           running\n"
    b"DRM key:          ?\n"
    b"VRAM total:       0 (0 MiB)\n"
    b"Boost ratio:      0%\n"
    b"Boosted bytes:    0 (0 MiB) (0% of total)\n"
    b"Session low:      off\n"
    b"App ceiling:      off\n"
    b"Current unit:     (none)\n"
    b"Boosted cgroup:   (none)\n"
)
PAGE = 4096


class WorkedExamples(unittest.TestCase):
    def test_examples(self):
        for fixture, expected in (("example_a.json", EXAMPLE_A), ("example_b.json", EXAMPLE_B)):
            with self.subTest(fixture):
                with support.private_bus.PrivateBus(os.path.join(FIXTURES, fixture)) as bus:
                    result = run_ctl(support.ctl_env(bus.address))
                self.assertEqual(result, support.Result(expected, b"", 0))


def blocked_in_pipe_write(pid):
    """Whether a thread of process pid sleeps in a write to a full pipe, as the
    kernel function it sleeps in (/proc/PID/task/TID/wchan) names it: ctl's
    only pipe write that can block is to standard output."""
    try:
        threads = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    for thread in threads:
        try:
            with open(f"/proc/{pid}/task/{thread}/wchan", encoding="ascii") as wchan:
                if "pipe_write" in wchan.read():
                    return True
        except (FileNotFoundError, ProcessLookupError):
            # The thread ended after the listing: its folder is gone, or it
            # is still there and reading it fails with ESRCH.
            pass
    return False


class ReaderLeavesMidReport(unittest.TestCase):
    def test_lines_before_the_failing_write_stay_whole(self):
        """ctl fills a one-page pipe with two lines and blocks on the third;
        the reader takes the first line and leaves."""
        lines = EXAMPLE_A.splitlines(keepends=True)
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, PAGE)
        # Room for lines 1 and 2 but not for line 3, which a writer of whole
        # lines can then not start: a pipe takes a small write whole or not at all.
        room = len(lines[0]) + len(lines[1]) + len(lines[2]) - 1
        filler = b"#" * (PAGE - room)
        os.write(write_end, filler)
        expected = len(filler) + len(lines[0]) + len(lines[1])

        with support.private_bus.PrivateBus(os.path.join(FIXTURES, "example_a.json")) as bus:
            try:
                process = support.start_ctl(support.ctl_env(bus.address), stdout=write_end)
            finally:
                os.close(write_end)
            try:
                # Once ctl sleeps in a write the pipe has no room for, it has
                # written all it could: a writer of partial lines would have
                # put the start of line 3 in by then.
                support.wait_until(lambda: blocked_in_pipe_write(process.pid),
                                   "ctl blocked in a write to the full pipe", process=process)
                pending = support.pipe_content(read_end)
                received = os.read(read_end, len(filler) + len(lines[0]))
            finally:
                os.close(read_end)
            result = support.finish(process)

        self.assertEqual(pending, expected, "only whole lines reached the pipe")
        self.assertEqual(received, filler + lines[0])
        self.assertEqual((result.stdout, result.status), (b"", 101))
        self.assertIn(b"failed printing to stdout: " + support.os_error(errno.EPIPE).encode(), result.stderr)


if __name__ == "__main__":
    unittest.main()
