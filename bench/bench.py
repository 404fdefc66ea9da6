#!/usr/bin/python3
"""Measures ctl against the programs that can make the same GetAll call.

Run by bench/run.sh, which installs the tools and builds ctl and the C peers
first. For each reply size (the eight properties, then 10,000 and 100,000
extra string entries) it starts a private bus (standin/private_bus.py) with
the fast stand-in (bench/fast_standin.py), checks that every program prints
the right answer, and measures:

  instructions  valgrind --tool=callgrind, whole process, every thread
  peak RSS      /usr/bin/time -v, median of several runs
  wall time     hyperfine, small reply only: one run of every program per
                round, the order turned round by round, so that run i of ctl
                and run i of each peer are taken moments apart (paired); the
                CPU time (user + system, every thread) of the same runs

and writes results.md, the chart data and chart.png into the output folder.
"""

import argparse
import datetime
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "standin"))
sys.path.insert(0, HERE)

import fast_standin  # noqa: E402
from private_bus import PrivateBus, die_with_parent, first_line, stop_process  # noqa: E402

PYTHON = sys.executable  # the system's own (scripts/lib.sh), whose dbus-python and gi are Debian's
SIZES = (0, 10000, 100000)
MIB = 1024 * 1024

# Targets, all for the hardened build: small reply, large replies, wall time.
MAX_INSTRUCTIONS = 140_000
MAX_RSS_KIB = 1.25 * 1024
MAX_PER_ENTRY = 350
RSS_BODY_FACTOR = 1.5
MAX_FLOOR_WALL_RATIO = 1.15  # median paired wall time, ctl / the dynamic floor
FLOOR = "floor"
# The peers ctl must stay ahead of, in instructions and in paired wall time.
PEERS = ("sd-bus", "libdbus", "dbus-send", "gdbus", "busctl")

REPORT = """=== Talvik Karsell Status ===
Daemon:           running
DRM key:          226:0
VRAM total:       8589934592 (8192 MiB, 8.00 GiB)
Boost ratio:      19%
Boosted bytes:    1610612736 (1536 MiB, 1.50 GiB) (18% of total)
Session low:      536870912 (512 MiB)
App ceiling:      6979321856 (6656 MiB, 6.50 GiB) (1536 MiB reserved)
Current unit:     game.scope
Boosted cgroup:   /user.slice/user-1000.slice/app.slice/game.scope
"""
PLAIN = """DrmKey=226:0
VramTotal=8589934592
BoostedBytes=1610612736
BoostRatio=0.1875
SessionSliceLow=536870912
AppSliceCeiling=6979321856
CurrentUnit=game.scope
PrevCgroup=/user.slice/user-1000.slice/app.slice/game.scope
"""
BUSCTL_HEAD = ('"DrmKey" s "226:0" "VramTotal" t 8589934592 "BoostedBytes" t 1610612736 '
               '"BoostRatio" d 0.1875 "SessionSliceLow" t 536870912 "AppSliceCeiling" t 6979321856 '
               '"CurrentUnit" s "game.scope" "PrevCgroup" s "/user.slice/user-1000.slice/app.slice/game.scope"')
GDBUS_HEAD = ("({'DrmKey': <'226:0'>, 'VramTotal': <uint64 8589934592>, 'BoostedBytes': <uint64 1610612736>, "
              "'BoostRatio': <0.1875>, 'SessionSliceLow': <uint64 536870912>, "
              "'AppSliceCeiling': <uint64 6979321856>, 'CurrentUnit': <'game.scope'>, "
              "'PrevCgroup': <'/user.slice/user-1000.slice/app.slice/game.scope'>")
DBUS_SEND_VALUES = ['string "DrmKey"', 'variant             string "226:0"',
                    'variant             uint64 8589934592', 'variant             uint64 1610612736',
                    'variant             double 0.1875', 'variant             uint64 536870912',
                    'variant             uint64 6979321856', 'variant             string "game.scope"',
                    'variant             string "/user.slice/user-1000.slice/app.slice/game.scope"']


def check_exact(expected):
    def check(out, extra):
        return None if out == expected else f"printed {out[:300]!r}"
    return check


def check_dbus_send(out, extra):
    missing = [v for v in DBUS_SEND_VALUES if v not in out]
    if missing:
        return f"no {missing[0]!r} in {out[:300]!r}"
    entries = out.count("dict entry(")
    return None if entries == 8 + extra else f"{entries} dict entries, not {8 + extra}"


def check_gdbus(out, extra):
    if not out.startswith(GDBUS_HEAD):
        return f"printed {out[:300]!r}"
    entries = out.count("'Extra")
    return None if entries == extra else f"{entries} extra entries, not {extra}"


def check_busctl(out, extra):
    head = f"a{{sv}} {8 + extra} {BUSCTL_HEAD}"
    return None if out.startswith(head) else f"printed {out[:300]!r}"


class Program:
    def __init__(self, key, label, argv, check, on_bus=True):
        self.key, self.label, self.argv, self.check, self.on_bus = key, label, argv, check, on_bus


def programs(ctl, peers):
    def peer(name):
        return os.path.join(peers, name)

    return [
        Program("ctl", "`ctl` (Release, as built by CMake)", [ctl], check_exact(REPORT)),
        Program("floor", "raw-syscall C floor (bench/floor.c), dynamic",
                [peer("floor")], check_exact(PLAIN)),
        Program("floor-static", "the same, linked statically", [peer("floor_static")], check_exact(PLAIN)),
        Program("floor-stepwise", "the same, dynamic, waiting for each handshake answer as the D-Bus "
                "specification prescribes", [peer("floor_stepwise")], check_exact(PLAIN)),
        Program("floor-threads", "the same, stepwise, with ctl's threads (two workers, a connect thread, "
                "hand-overs, joins)", [peer("floor_threads")], check_exact(PLAIN)),
        Program("sd-bus", "C one-shot on sd-bus (bench/oneshot_sdbus.c)",
                [peer("oneshot_sdbus")], check_exact(PLAIN)),
        Program("libdbus", "C one-shot on libdbus (bench/oneshot_libdbus.c)",
                [peer("oneshot_libdbus")], check_exact(PLAIN)),
        Program("dbus-send", "`dbus-send --print-reply`",
                ["dbus-send", "--system", "--print-reply", "--dest=org.talvik.Karsell", "/org/talvik/Karsell",
                 "org.freedesktop.DBus.Properties.GetAll", "string:org.talvik.Karsell"], check_dbus_send),
        Program("gdbus", "`gdbus call` (introspects first)",
                ["gdbus", "call", "--system", "--dest", "org.talvik.Karsell", "--object-path",
                 "/org/talvik/Karsell", "--method", "org.freedesktop.DBus.Properties.GetAll",
                 "org.talvik.Karsell"], check_gdbus),
        Program("busctl", "`busctl call`",
                ["busctl", "call", "--system", "org.talvik.Karsell", "/org/talvik/Karsell",
                 "org.freedesktop.DBus.Properties", "GetAll", "s", "org.talvik.Karsell"], check_busctl),
        Program("empty-c++", "empty C++ program, shared libstdc++ (no bus)",
                [peer("empty_cxx")], check_exact(""), on_bus=False),
        Program("empty-c++-static-rt", "the same, `-static-libstdc++ -static-libgcc`",
                [peer("empty_cxx_static_runtime")], check_exact(""), on_bus=False),
        Program("empty-c++-static", "the same, fully static",
                [peer("empty_cxx_static")], check_exact(""), on_bus=False),
    ]


class FastStandIn:
    """bench/fast_standin.py on a bus, until stop()."""

    def __init__(self, address, extra):
        self.process = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "fast_standin.py"), "--address", address, "--extra", str(extra)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
        try:
            line = first_line(self.process, "the fast stand-in", 60.0)
            if line != "ready":
                raise RuntimeError(f"the fast stand-in said {line!r}")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        stop_process(self.process)
        self.process.stdout.close()


def log(text):
    print(f"bench: {text}", file=sys.stderr, flush=True)


def run(argv, env, timeout=600):
    return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, check=False)


def check_answer(program, env, extra):
    result = run(program.argv, env)
    if result.returncode != 0:
        return f"exit status {result.returncode}: {result.stderr.decode(errors='replace')[:300]}"
    return program.check(result.stdout.decode("utf-8", "replace"), extra)


def instructions(program, env, out_file, timeout):
    """Instructions of the whole process, all threads, by callgrind."""
    result = run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}", "--"] + program.argv,
                 env, timeout)
    if result.returncode != 0:
        raise RuntimeError(f"{program.key} under callgrind: status {result.returncode}: "
                           f"{result.stderr.decode(errors='replace')[-500:]}")
    with open(out_file, encoding="utf-8", errors="replace") as file:
        text = file.read()
    match = re.search(r"^totals:\s+(\d+)", text, re.M) or re.search(r"^summary:\s+(\d+)", text, re.M)
    if not match:
        raise RuntimeError(f"{program.key}: no totals in {out_file}")
    return int(match.group(1))


def peak_rss_kib(program, env, runs):
    """Median of the peak resident set sizes of several runs, by /usr/bin/time -v."""
    values = []
    with tempfile.NamedTemporaryFile(prefix="bench-time-", suffix=".txt") as report:
        for _ in range(runs):
            result = run(["/usr/bin/time", "-v", "-o", report.name] + program.argv, env)
            if result.returncode != 0:
                raise RuntimeError(f"{program.key} under time: status {result.returncode}")
            with open(report.name, encoding="utf-8") as file:
                match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", file.read())
            values.append(int(match.group(1)))
    return statistics.median(values)


def wall_times(chosen, env, rounds, work):
    """Wall and CPU seconds of every run of every program, in rounds of one run each."""
    times = {p.key: [] for p in chosen}
    cpu = {p.key: [] for p in chosen}
    for i in range(rounds + 1):  # round 0 warms the caches and is dropped
        turn = i % len(chosen)
        order = chosen[turn:] + chosen[:turn]
        export = os.path.join(work, "hyperfine-round.json")
        command = ["hyperfine", "--shell=none", "--runs", "1", "--style", "none", "--export-json", export]
        for p in order:
            command += ["--command-name", p.key, " ".join(p.argv)]
        result = run(command, env, 600)
        if result.returncode != 0:
            raise RuntimeError(f"hyperfine: {result.stderr.decode(errors='replace')[-500:]}")
        if i == 0:
            continue
        with open(export, encoding="utf-8") as file:
            for entry in json.load(file)["results"]:
                times[entry["command"]].append(entry["times"][0])
                cpu[entry["command"]].append(entry["user"] + entry["system"])
    return times, cpu


def paired_ratio(mine, theirs):
    """Median of the ratios of run i of ctl to run i of a peer."""
    return statistics.median(a / b for a, b in zip(mine, theirs))


def loadavg():
    with open("/proc/loadavg", encoding="ascii") as file:
        return " ".join(file.read().split()[:3])


def tool_versions():
    def version_line(argv):
        try:
            out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False,
                                 timeout=30).stdout.decode(errors="replace")
            return out.strip().splitlines()[0] if out.strip() else "?"
        except OSError:
            return "?"

    def package(name):
        try:
            return subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, check=False).stdout.decode() or "?"
        except OSError:
            return "?"

    return {
        "valgrind": version_line(["valgrind", "--version"]),
        "hyperfine": version_line(["hyperfine", "--version"]),
        "gcc": version_line(["gcc", "--version"]),
        "dbus-send (dbus-bin)": package("dbus-bin"),
        "gdbus (libglib2.0-bin)": package("libglib2.0-bin"),
        "busctl, sd-bus (systemd)": package("systemd"),
        "libdbus (libdbus-1-3)": package("libdbus-1-3"),
        "dbus-daemon": package("dbus-daemon"),
    }


def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as file:
            for line in file:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} processors, Linux {platform.release()}"


def top_functions(callgrind_file, count):
    """The functions with the most instructions of their own, by callgrind_annotate."""
    if not shutil.which("callgrind_annotate"):
        return []
    result = subprocess.run(["callgrind_annotate", "--inclusive=no", callgrind_file],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
    rows = []
    for line in result.stdout.decode(errors="replace").splitlines():
        match = re.match(r"\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.*)$", line)
        if match and "PROGRAM TOTALS" not in line and "file:function" not in line:
            rows.append((int(match.group(1).replace(",", "")), match.group(2), match.group(3).strip()))
    return rows[:count]


# ---- formatting ----

def function_name(annotated):
    """A callgrind_annotate function column without its object file and long template spellings."""
    name = re.sub(r"\s*\[[^\]]*\]$", "", annotated)
    name = re.sub(r"^\?\?\?:", "", name)
    name = name.replace("std::basic_string_view<char, std::char_traits<char> >", "std::string_view")
    return name.replace(", 18446744073709551615ul>", ">")


def thousands(n):
    return f"{n / 1000:,.0f} k" if n < 10_000_000 else f"{n / 1e6:,.1f} M"


def mib(kib):
    return f"{kib / 1024:.2f} MiB"


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def met(ok):
    return "**met**" if ok else "**not met**"


def write_chart(out_dir, work, chosen, figures, wall):
    """Four panels, each with ctl's target: instructions and peak RSS of the small reply,
    instructions per extra entry, and wall time paired with the dynamic floor."""
    files = {name: os.path.join(work, f"chart-{name}.dat") for name in ("small", "entry", "rss", "wall")}
    handles = {name: open(path, "w", encoding="utf-8") for name, path in files.items()}
    try:
        for p in chosen:
            f = figures[p.key]
            i0 = f.get("instructions", {}).get(0)
            per = f.get("per_entry", {}).get(SIZES[-1])
            rss = f.get("rss", {}).get(0)
            if i0:
                handles["small"].write(f'"{p.key}" {i0} "{thousands(i0)}"\n')
            if per:
                handles["entry"].write(f'"{p.key}" {per:.0f} "{per:,.0f}"\n')
            if rss:
                handles["rss"].write(f'"{p.key}" {rss / 1024:.3f} "{rss / 1024:.2f}"\n')
            if wall.get(p.key) and wall.get(FLOOR) and p.key != FLOOR:
                ratio = paired_ratio(wall[p.key], wall[FLOOR])
                handles["wall"].write(f'"{p.key}" {ratio:.3f} "{ratio:.2f}"\n')
    finally:
        for handle in handles.values():
            handle.close()
    script = os.path.join(HERE, "chart.gp")
    png = os.path.join(out_dir, "chart.png")
    settings = "; ".join(f"{name}='{path}'" for name, path in files.items())
    subprocess.run(["gnuplot", "-e", f"{settings}; outfile='{png}'; "
                    f"small_target={MAX_INSTRUCTIONS}; entry_target={MAX_PER_ENTRY}; "
                    f"rss_target={MAX_RSS_KIB / 1024}; wall_target={MAX_FLOOR_WALL_RATIO}; "
                    f"entries='{SIZES[-1]:,}'", script], check=True)


def write_results(out_dir, chosen, figures, body_sizes, wall, cpu, context):
    lines = []
    add = lines.append
    add("# ctl bench: latest results")
    add("")
    add(f"Taken {context['date']} by `bench/run.sh` on {context['machine']}; ctl at {context['revision']}.")
    add(f"The machine is shared with other developers' builds and fuzzers: load average "
        f"{context['load_before']} before the wall-time rounds and {context['load_after']} after them. "
        "Instruction counts are deterministic and decide; wall times are noisy and only ranked in pairs.")
    add("")
    add("Whole process from start to exit, on a private `dbus-daemon` with `bench/fast_standin.py` "
        "(reply body marshalled once at start-up). Instructions: `valgrind --tool=callgrind`, every thread. "
        f"Peak RSS: `/usr/bin/time -v`, median of {context['rss_runs']} runs. Wall time: `hyperfine`, "
        f"{context['rounds']} rounds of one run of every program, order turned each round; median. "
        "CPU time: user + system of the same runs, every thread; median.")
    add("")
    if "env_count" in context:
        add(f"Every program ran with the bench's environment of {context['env_count']} variables. The C "
            "library's start-up reads each one (about 560 instructions a variable in ctl's static start-up), "
            "so instruction counts move with the environment.")
        add("")
    add("## Small reply (the eight properties)")
    add("")
    add("| program | instructions | peak RSS | median wall time | median CPU time | ctl faster in | "
        "ctl / program, paired wall time |")
    add("|---|---:|---:|---:|---:|---:|---:|")
    ctl_times = wall.get("ctl", [])
    for p in chosen:
        f = figures[p.key]
        i0 = f.get("instructions", {}).get(0)
        rss = f.get("rss", {}).get(0)
        times = wall.get(p.key)
        cpu_times = cpu.get(p.key)
        paired = ratio = ""
        if times and p.key != "ctl" and ctl_times:
            wins = sum(1 for a, b in zip(ctl_times, times) if a < b)
            paired = f"{wins} of {len(times)} pairs"
            ratio = f"{paired_ratio(ctl_times, times):.2f}"
        add(f"| {p.label} | {thousands(i0) if i0 else '–'} | {mib(rss) if rss else '–'} | "
            f"{ms(statistics.median(times)) if times else '–'} | "
            f"{ms(statistics.median(cpu_times)) if cpu_times else '–'} | {paired} | {ratio} |")
    add("")
    add("## Large replies (extra string entries of 48 bytes of body each)")
    add("")
    add("Instructions per extra entry: (I(N) − I(0)) / N. Bound on peak RSS: "
        f"{RSS_BODY_FACTOR}× the reply body plus the program's small-reply figure.")
    add("")
    header = "| program |"
    rule = "|---|"
    for n in SIZES[1:]:
        header += f" instr./entry at {n:,} | peak RSS at {n:,} (body {body_sizes[n] / MIB:.2f} MiB) |"
        rule += "---:|---:|"
    add(header)
    add(rule)
    for p in chosen:
        f = figures[p.key]
        if not p.on_bus or not f.get("per_entry"):
            continue
        row = f"| {p.label} |"
        for n in SIZES[1:]:
            per = f["per_entry"].get(n)
            rss = f.get("rss", {}).get(n)
            row += f" {per:,.0f} |" if per is not None else " – |"
            row += f" {mib(rss)} |" if rss else " – |"
        add(row)
    add("")
    add("## Targets")
    add("")
    c = figures["ctl"]
    i0 = c["instructions"][0]
    rss0 = c["rss"][0]
    add(f"- Small reply, at most {MAX_INSTRUCTIONS // 1000} thousand instructions: {thousands(i0)} — "
        f"{met(i0 <= MAX_INSTRUCTIONS)} ({i0 / figures['floor']['instructions'][0]:.2f}× the dynamic floor, "
        f"{i0 / figures['floor-static']['instructions'][0]:.2f}× the static floor).")
    add(f"- Small reply, at most {mib(MAX_RSS_KIB)} peak RSS: {mib(rss0)} — {met(rss0 <= MAX_RSS_KIB)}.")
    for n in SIZES[1:]:
        per = c["per_entry"][n]
        add(f"- {n:,} extra entries, at most {MAX_PER_ENTRY} instructions per entry: {per:,.0f} — "
            f"{met(per <= MAX_PER_ENTRY)}.")
        bound = RSS_BODY_FACTOR * body_sizes[n] / 1024 + rss0
        rss = c["rss"][n]
        add(f"- {n:,} extra entries, peak RSS at most {RSS_BODY_FACTOR}× body + {mib(rss0)} = {mib(bound)}: "
            f"{mib(rss)}, i.e. {(rss - rss0) * 1024 / body_sizes[n]:.2f}× the body above the small-reply "
            f"figure — {met(rss <= bound)}.")
    floor_times = wall.get(FLOOR)
    if ctl_times and floor_times:
        ratio = paired_ratio(ctl_times, floor_times)
        cpu_ratio = paired_ratio(cpu["ctl"], cpu[FLOOR])
        add(f"- Wall time paired with the dynamic floor, median ratio at most {MAX_FLOOR_WALL_RATIO}: "
            f"{ratio:.2f} (ctl {ms(statistics.median(ctl_times))}, floor {ms(statistics.median(floor_times))}) — "
            f"{met(ratio <= MAX_FLOOR_WALL_RATIO)}. CPU time, median of the paired ratios: {cpu_ratio:.2f} "
            f"(ctl {ms(statistics.median(cpu['ctl']))}, floor {ms(statistics.median(cpu[FLOOR]))}).")
        stepwise = wall.get("floor-stepwise")
        if stepwise:
            add(f"  The floor sends its whole conversation in one write. Waiting for each handshake answer "
                f"as the D-Bus specification prescribes, as ctl does, it takes "
                f"{paired_ratio(stepwise, floor_times):.2f}× its own time; ctl takes "
                f"{paired_ratio(ctl_times, stepwise):.2f}× that stepwise floor's time (CPU time "
                f"{paired_ratio(cpu['ctl'], cpu['floor-stepwise']):.2f}×).")
        threaded = wall.get("floor-threads")
        if threaded:
            add(f"  With the threads ctl's run time must have, the stepwise floor takes "
                f"{paired_ratio(threaded, floor_times):.2f}× the floor's time (CPU time "
                f"{paired_ratio(cpu['floor-threads'], cpu[FLOOR]):.2f}×); ctl takes "
                f"{paired_ratio(ctl_times, threaded):.2f}× that threaded floor's time (CPU time "
                f"{paired_ratio(cpu['ctl'], cpu['floor-threads']):.2f}×).")
    else:
        add(f"- Wall time paired with the dynamic floor, median ratio at most {MAX_FLOOR_WALL_RATIO}: "
            "not measured.")
    for peer in PEERS:
        if peer not in figures:
            continue
        peer_i0 = figures[peer]["instructions"][0]
        times = wall.get(peer)
        if not times or not ctl_times:
            add(f"- Ahead of `{peer}`: instructions {thousands(i0)} against {thousands(peer_i0)}; "
                "wall time not measured.")
            continue
        ratio = paired_ratio(ctl_times, times)
        add(f"- Ahead of `{peer}` in instructions and in paired wall time: {thousands(i0)} against "
            f"{thousands(peer_i0)}; median paired ratio ctl/{peer} {ratio:.2f} "
            f"(ctl {ms(statistics.median(ctl_times))}, `{peer}` {ms(statistics.median(times))}) — "
            f"{met(i0 < peer_i0 and ratio < 1)}.")
    add("")
    for size, rows in context["top"].items():
        if not rows:
            continue
        add(f"## Where ctl's instructions go ({size:,} extra entries; own instructions, callgrind_annotate)")
        add("")
        add("| instructions | share | function |")
        add("|---:|---:|---|")
        for count, share, name in rows:
            name = function_name(name).replace("|", "\\|")
            add(f"| {count:,} | {share} % | `{name}` |")
        add("")
    add("What the hardening of the static PIE and its link options cost at start-up: "
        "[link_options.md](link_options.md) (`bench/link_options.sh`).")
    add("")
    add("## Tools")
    add("")
    for name, version in context["versions"].items():
        add(f"- {name}: {version}")
    add("")
    add("Reproduce with `bench/run.sh` (options: `bench/run.sh --help`).")
    with open(os.path.join(out_dir, "results.md"), "w", encoding="utf-8") as file:
        file.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ctl", required=True, help="the ctl to measure")
    parser.add_argument("--peers", required=True, help="folder of the built C peers")
    parser.add_argument("--out", default=os.path.join(HERE, "results"), help="results folder")
    parser.add_argument("--work", required=True, help="folder for callgrind files and scratch data")
    parser.add_argument("--rounds", type=int, default=60, help="wall-time rounds")
    parser.add_argument("--rss-runs", type=int, default=9, help="runs per peak RSS median")
    parser.add_argument("--revision", default="?", help="what ctl was built from, for the results")
    parser.add_argument("--render", metavar="FIGURES_JSON",
                        help="measure nothing: write results.md and chart.png again from a figures.json")
    parser.add_argument("--only", help="comma-separated program keys (default: all)")
    arguments = parser.parse_args()

    chosen = programs(os.path.abspath(arguments.ctl), os.path.abspath(arguments.peers))
    if arguments.only:
        keys = set(arguments.only.split(","))
        chosen = [p for p in chosen if p.key in keys or p.key in ("ctl", FLOOR, "floor-static", "floor-stepwise",
                                                                "floor-threads")]
    os.makedirs(arguments.out, exist_ok=True)
    os.makedirs(arguments.work, exist_ok=True)
    if arguments.render:
        with open(arguments.render, encoding="utf-8") as file:
            saved = json.load(file)
        figures = {key: {kind: {int(n): v for n, v in values.items()} for kind, values in f.items()}
                   for key, f in saved["figures"].items()}
        chosen = [p for p in chosen if p.key in figures]
        body_sizes = {int(n): v for n, v in saved["body_sizes"].items()}
        context = saved["context"]
        context["top"] = {int(n): rows for n, rows in context["top"].items()}
        write_results(arguments.out, chosen, figures, body_sizes, saved["wall"], saved.get("cpu", {}),
                      context)
        write_chart(arguments.out, arguments.work, chosen, figures, saved["wall"])
        return
    env_base = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_")}
    env_base["LC_ALL"] = "C.UTF-8"
    env_base["SYSTEMD_PAGER"] = "cat"
    properties = fast_standin.load_properties(fast_standin.DEFAULT_FIXTURE)
    body_sizes = {n: len(fast_standin.property_dict(properties, n)) for n in SIZES}
    figures = {p.key: {"instructions": {}, "rss": {}, "per_entry": {}} for p in chosen}
    wall = {}
    cpu = {}
    context = {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
               "machine": machine(), "revision": arguments.revision, "rounds": arguments.rounds,
               "rss_runs": arguments.rss_runs, "versions": tool_versions(), "top": {},
               "load_before": loadavg(), "load_after": loadavg(),
               "env_count": len(env_base) + 1}  # and DBUS_SYSTEM_BUS_ADDRESS

    for extra in SIZES:
        log(f"reply with {extra} extra entries ({body_sizes[extra]:,} bytes of body)")
        with PrivateBus() as bus:
            standin = FastStandIn(bus.address, extra)
            try:
                env = dict(env_base, DBUS_SYSTEM_BUS_ADDRESS=bus.address)
                here = [p for p in chosen if p.on_bus or extra == 0]
                failures = []
                for p in here:
                    problem = check_answer(p, env, extra)
                    if problem:
                        failures.append(f"{p.key}: {problem}")
                if failures:
                    raise SystemExit("bench: wrong answers:\n  " + "\n  ".join(failures))
                log("every program printed the right answer")
                if extra == 0:
                    context["load_before"] = loadavg()
                    log(f"wall times: {arguments.rounds} rounds (load {context['load_before']})")
                    wall, cpu = wall_times(here, env, arguments.rounds, arguments.work)
                    context["load_after"] = loadavg()
                runs = arguments.rss_runs if extra == 0 else max(3, arguments.rss_runs // 2)
                for p in here:
                    log(f"{p.key}: peak RSS")
                    figures[p.key]["rss"][extra] = peak_rss_kib(p, env, runs)
                    log(f"{p.key}: instructions")
                    out_file = os.path.join(arguments.work, f"callgrind.{p.key}.{extra}")
                    figures[p.key]["instructions"][extra] = instructions(p, env, out_file, 3600)
            finally:
                standin.stop()

    for p in chosen:
        f = figures[p.key]
        if 0 in f["instructions"]:
            for n in SIZES[1:]:
                if n in f["instructions"]:
                    f["per_entry"][n] = (f["instructions"][n] - f["instructions"][0]) / n
    for n in (0, SIZES[-1]):
        context["top"][n] = top_functions(os.path.join(arguments.work, f"callgrind.ctl.{n}"), 12)

    with open(os.path.join(arguments.work, "figures.json"), "w", encoding="utf-8") as file:
        json.dump({"figures": figures, "wall": wall, "cpu": cpu, "body_sizes": body_sizes, "context": context},
                  file,
                  indent=1, default=str)
    write_results(arguments.out, chosen, figures, body_sizes, wall, cpu, context)
    write_chart(arguments.out, arguments.work, chosen, figures, wall)
    log(f"wrote {os.path.join(arguments.out, 'results.md')} and chart.png")
    with open(os.path.join(arguments.out, "results.md"), encoding="utf-8") as file:
        print(file.read())


if __name__ == "__main__":
    main()
