#!/usr/bin/python3
"""Measures builds of ctl that differ in hardening and link options.

    bench/link_options.py --out FILE LABEL=BINARY...

On a private bus with the fast stand-in (as in bench/bench.py): instructions
of the whole process (callgrind) on the small reply and per extra entry of a
reply with 10,000 more, peak RSS on the small reply (/usr/bin/time -v, median
of several runs), wall time on the small reply (hyperfine, one run of every
build and of dbus-send per round, as in bench/bench.py, so that the ratios
are of runs taken moments apart), and from the binary itself the start-up
relocations the C library applies (readelf) and the file size. Writes a
Markdown table.
Run by bench/link_options.sh, which builds the variants.
"""

import argparse
import datetime
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import bench  # noqa: E402

EXTRA = 10000


def relocations(binary):
    """(RELA entries, RELR words): what start-up relocation has to read."""
    sections = subprocess.run(["readelf", "-SW", binary], stdout=subprocess.PIPE, check=True).stdout.decode()
    sizes = {m.group(1): int(m.group(2), 16) for m in re.finditer(
        r"\]\s+(\.rela?\.dyn|\.relr\.dyn|\.rela\.plt|\.rela\.iplt)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)",
        sections)}
    rela = sum(size for name, size in sizes.items() if name.startswith(".rela")) // 24
    return rela, sizes.get(".relr.dyn", 0) // 8


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", required=True)
    parser.add_argument("--rss-runs", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=100, help="wall-time rounds")
    parser.add_argument("variants", nargs="+", metavar="LABEL=BINARY")
    arguments = parser.parse_args()
    variants = [v.rsplit("=", 1) for v in arguments.variants]

    env_base = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env_base["LC_ALL"] = "C.UTF-8"
    programs = [bench.Program(label, label, [os.path.abspath(binary)], bench.check_exact(bench.REPORT))
                for label, binary in variants]
    figures = {label: {} for label, _ in variants}
    dbus_send = next(p for p in bench.programs("ctl", "peers") if p.key == "dbus-send")
    wall = {}
    with tempfile.TemporaryDirectory(prefix="link-options-") as work:
        for extra in (0, EXTRA):
            with bench.PrivateBus() as bus:
                standin = bench.FastStandIn(bus.address, extra)
                try:
                    env = dict(env_base, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
                    for program in programs:
                        if extra == 0:
                            problem = bench.check_answer(program, env, 0)
                            if problem:
                                raise SystemExit(f"link_options: {program.key}: {problem}")
                            bench.log(f"{program.key}: peak RSS")
                            figures[program.key]["rss"] = bench.peak_rss_kib(program, env, arguments.rss_runs)
                        bench.log(f"{program.key}: instructions, {extra} extra entries")
                        figures[program.key][extra] = bench.instructions(
                            program, env, os.path.join(work, "callgrind.out"), 600)
                    if extra == 0:
                        bench.log(f"wall times: {arguments.rounds} rounds (load {bench.loadavg()})")
                        wall, _ = bench.wall_times(programs + [dbus_send], env, arguments.rounds, work)
                finally:
                    standin.stop()
    def ratio(key, other):
        return statistics.median(a / b for a, b in zip(wall[key], wall[other]))

    first = variants[0][0]
    rows = [(label, figures[label][0], (figures[label][EXTRA] - figures[label][0]) / EXTRA, figures[label]["rss"],
             statistics.median(wall[label]), ratio(label, first), ratio(label, "dbus-send"),
             *relocations(binary), os.path.getsize(binary)) for label, binary in variants]

    base_count, base_rss = rows[0][1], rows[0][3]
    load = bench.loadavg()
    lines = [
        "# ctl bench: hardening and link options",
        "",
        f"Taken {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M UTC} by `bench/link_options.sh` "
        f"on {bench.machine()}; Release builds of ctl, on a private `dbus-daemon` with "
        "`bench/fast_standin.py`, as in results.md. Instructions: `valgrind --tool=callgrind`, whole process, "
        f"small reply, and per extra entry of a reply with {EXTRA:,} more. "
        f"Peak RSS: `/usr/bin/time -v`, median of {arguments.rss_runs} runs. Relocations: the entries of "
        "`.rela.dyn` (and `.rela.plt`, `.rela.iplt`) and the words of `.relr.dyn` that the C library "
        "applies at start-up. Differences are against the first row. Wall time: `hyperfine`, "
        f"{arguments.rounds} rounds of one run of every build and of `dbus-send --print-reply`, order turned each "
        f"round; median, and medians of the paired ratios (load average {load} after the rounds).",
        "",
        "| build | instructions | difference | instr./entry at 10,000 | peak RSS | difference "
        "| median wall time | against the first row | against `dbus-send` | RELA entries | RELR words | file size |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for label, count, per_entry, rss, seconds, to_first, to_dbus_send, rela, relr, size in rows:
        lines.append(f"| {label} | {count:,} | {count - base_count:+,} | {per_entry:.0f} | {rss / 1024:.2f} MiB | "
                     f"{(rss - base_rss):+,.0f} KiB | {seconds * 1000:.2f} ms | {to_first:.2f} | {to_dbus_send:.2f} | "
                     f"{rela:,} | {relr:,} | {size:,} |")
    lines += ["", f"`dbus-send --print-reply`: median wall time {statistics.median(wall['dbus-send']) * 1000:.2f} ms."]
    with open(arguments.out, "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")
    print("\n".join(lines))


if __name__ == "__main__":
    main()
