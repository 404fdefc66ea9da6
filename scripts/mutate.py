#!/usr/bin/env python3
"""Mutation testing: which small deliberate faults in src/ the release suite misses.

A developer's tool, not a CI step. It lists the simple mutations of the chosen
folders (a comparison flipped, a constant off by one, && against ||, a
condition negated, a call removed, true against false, + against -), takes a
seeded sample of them, and applies each in turn to a scratch copy of the tree,
never to the working tree. Each mutant is built incrementally in the copy's
own Release build and put through the CTest suite in stages, cheapest first
(STAGES): the unit tests and corpus replays, then the end-to-end suites, then
the fault sweep and the loopback-only run. A stage runs only when the ones
before it passed, and is ended at its first failing test. A test that times
out notices the mutant; so does a stage that runs far longer than it did on
the unmutated tree (the mutant hung). A mutant after which every program of
the build comes out byte for byte as before (it compiled to the same code, or
to code the linker leaves out) changes nothing the suite could see: it is
reported as unchanged and not tested.

Mutants that change nothing observable are listed once, each with its reason,
in scripts/mutants-equivalent.tsv. Survivors found there are reported apart
from new survivors, and every score is given with and without the equivalents
(the listed ones and the unchanged ones). The same file lists two other kinds
of known survivor, by how their reason begins: "noticed by" one of the suites
the stages leave out (memcheck, the sanitizers: checked by hand, and counted
as noticed), and "survives:" for a fault that no test on this machine can
reach (counted as survived, but not reported as new).

  scripts/mutate.py                                  # 15 mutants from each folder of src/, seed 1
  nice -n 10 scripts/mutate.py --seeds 1,2 --sample 45 --head   # 554 mutants over all of src/
  scripts/mutate.py --seeds 7 --sample 30 src/client
  scripts/mutate.py --rerun mutants.tsv              # the survivors of an earlier run only
  ... --resume --log mutants.tsv                     # go on with a run that was stopped

A folder means the sources directly in it. The sample is taken per folder and
seed, and no mutant is drawn twice, so each folder and seed gets its own score.
The mutants then run sorted by file: a file is compiled once per mutant, and
once more only when the next mutant is in another file. Results are appended,
one line per mutant, to the --log file as they come.
"""

import argparse
import contextlib
import hashlib
import json
import os
import random
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FOLDERS = sorted(os.path.join("src", name) for name in os.listdir(os.path.join(ROOT, "src"))
                         if os.path.isdir(os.path.join(ROOT, "src", name)))
EQUIVALENTS = os.path.join(ROOT, "scripts", "mutants-equivalent.tsv")
# Labels of tests that cannot see a change to a .cpp file: the layer probes
# compile headers alone, the hardening check reads compiler flags off the binary.
DEFAULT_EXCLUDE = "layers|hardening"
# The suite in stages, cheapest first, by label: (name, CTest -L, CTest -LE).
# Most mutants fail a unit test, and those take two seconds in all; the fault
# sweep takes half a minute (its tests hold the ptrace lock, so they run one
# after the other). Together the stages run each test of the suite once
# (checked before the first mutant), a new test in the stage of its labels.
STAGES = [
    ("unit", None, "e2e|fault"),
    ("e2e", "e2e", "fault"),
    ("sweep", "fault", None),
]
# A stage that runs HANG_FACTOR times as long as it did on the unmutated tree,
# and at least HANG_FLOOR seconds, is stopped and the mutant counted as hung
# (noticed): a correct run of ctl takes milliseconds, so a stage that lasts
# that long waits for something that never comes. The suite's own limits (30 s
# a run of ctl, 300 s an end-to-end suite) would notice it too, much later.
HANG_FACTOR = 4
HANG_FLOOR = 60


@dataclass(frozen=True)
class Mutant:
    path: str  # relative to the tree
    line: int  # 1-based
    column: int  # 0-based, in the line
    old: str
    new: str
    kind: str
    text: str = ""  # the line as it was, to find it again once lines have moved

    def describe(self):
        return f"{self.path}:{self.line}:{self.column + 1}: {self.kind}: `{self.old}` -> `{self.new}`"

    def key(self):
        return f"{self.path}\t{self.line}\t{self.column}\t{self.old}\t{self.new}\t{self.kind}\t{self.text}"

    def identity(self):
        """What names the mutant whatever the lines around it: its file, the line's text
        without its indentation, where in that text it is, and the change."""
        indent = len(self.text) - len(self.text.lstrip())
        return (self.path, self.kind, self.old, self.new, self.column - indent + 1, self.text.strip())

    def relocated(self, lines):
        """The same mutant in the file as it is now: the line with the same text nearest to the old place."""
        if not self.text:
            return self
        places = [i + 1 for i, line in enumerate(lines) if line == self.text]
        if not places:
            return None
        line = min(places, key=lambda n: abs(n - self.line))
        return Mutant(self.path, line, self.column, self.old, self.new, self.kind, self.text)
def code_mask(line, in_block_comment):
    """Which characters of line are code, not string, character literal or comment."""
    mask = [False] * len(line)
    i = 0
    quote = None
    while i < len(line):
        c = line[i]
        if in_block_comment:
            if line.startswith("*/", i):
                in_block_comment = False
                i += 2
                continue
            i += 1
            continue
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
            i += 1
            continue
        if line.startswith("//", i):
            break
        if line.startswith("/*", i):
            in_block_comment = True
            i += 2
            continue
        if c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i > 0 and line[i - 1].isalnum() and i + 1 < len(line) and line[i + 1].isalnum():
                mask[i] = True
                i += 1
                continue
            quote = c
            i += 1
            continue
        mask[i] = True
        i += 1
    return mask, in_block_comment


# (kind, pattern, replacement function); patterns match code only. Binary
# operators are matched with the spaces the house format puts around them, so
# template brackets, shifts and includes are left alone.
OPERATORS = [
    ("comparison flipped", re.compile(r" (==|!=) "), {"==": "!=", "!=": "=="}),
    ("boundary moved", re.compile(r" (<=|>=|<|>) "), {"<": "<=", "<=": "<", ">": ">=", ">=": ">"}),
    ("logic swapped", re.compile(r" (&&|\|\|) "), {"&&": "||", "||": "&&"}),
    ("arithmetic swapped", re.compile(r" (\+|-) "), {"+": "-", "-": "+"}),
    ("boolean flipped", re.compile(r"\b(true|false)\b"), {"true": "false", "false": "true"}),
]
INTEGER = re.compile(r"(?<![\w.])(\d+)(u|U|ull|ULL|ul|UL|z)?(?![\w.'])")
CALL_STATEMENT = re.compile(r"^(\s*)((?:[A-Za-z_][\w:]*(?:\.|->|::))*[A-Za-z_]\w*\(.*\);)\s*$")
NOT_A_CALL = re.compile(r"^\s*(return|if|for|while|switch|case|static_assert|using|typedef|throw|co_return|co_await|delete)\b")
CONDITION = re.compile(r"\b(if|while) \(")


def matching_paren(text, open_index):
    depth = 0
    for i in range(open_index, len(text)):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return None


def mutants_of(path):
    with open(os.path.join(ROOT, path)) as f:
        lines = f.read().split("\n")
    found = []
    in_block = False
    continues = False  # the code line before left its statement open
    for number, line in enumerate(lines, 1):
        mask, in_block = code_mask(line, in_block)
        stripped = line.lstrip()
        code = "".join(c for c, is_code in zip(line, mask) if is_code).strip()
        if not code or stripped.startswith("#"):
            continue
        starts_statement = not continues
        continues = not code.endswith((";", "{", "}", ":", ")"))
        # Declarations of limits and tables are fair game; static_assert is not.
        if stripped.startswith("static_assert"):
            continue

        def add(start, old, new, kind):
            if all(mask[start:start + len(old)]):
                found.append(Mutant(path, number, start, old, new, kind, line))

        for kind, pattern, table in OPERATORS:
            for m in pattern.finditer(line):
                op = m.group(1)
                # A + beside a string literal joins strings: - would not compile.
                if op == "+" and (line[:m.start()].endswith('"') or line[m.end():].startswith('"')):
                    continue
                add(m.start(1), op, table[op], kind)
        for m in INTEGER.finditer(line):
            value = int(m.group(1))
            suffix = m.group(2) or ""
            add(m.start(), m.group(0), f"{value + 1}{suffix}", "constant plus one")
            if value > 0:
                add(m.start(), m.group(0), f"{value - 1}{suffix}", "constant minus one")
        for m in CONDITION.finditer(line):
            open_index = m.end() - 1
            close = matching_paren(line, open_index)
            if close is None or "constexpr" in line[m.start():open_index]:
                continue
            inner = line[open_index + 1:close]
            # A declaration in the condition (if (auto x = ...)) cannot be negated whole.
            if re.match(r"\s*(const\s+)?(auto|[A-Za-z_][\w:<>]*\s+[A-Za-z_]\w*\s*=)", inner) or ";" in inner:
                continue
            add(open_index + 1, inner, f"!({inner})", "condition negated")
        # A call that ends a statement begun on an earlier line is not a statement of its own.
        call = CALL_STATEMENT.match(line)
        if call and starts_statement and not NOT_A_CALL.match(line) and " = " not in call.group(2):
            start = len(call.group(1))
            add(start, call.group(2), "/* removed */;", "call removed")
    return found


def sources_in(folder):
    base = os.path.join(ROOT, folder)
    return sorted(
        os.path.join(folder, name)
        for name in os.listdir(base)
        if name.endswith(".cpp") and os.path.isfile(os.path.join(base, name))
    )


def apply(text, mutant):
    lines = text.split("\n")
    line = lines[mutant.line - 1]
    assert line[mutant.column:mutant.column + len(mutant.old)] == mutant.old, mutant.describe()
    lines[mutant.line - 1] = line[:mutant.column] + mutant.new + line[mutant.column + len(mutant.old):]
    return "\n".join(lines)


def descendants(pid):
    """pid and every process it started, and they started, sessions of their own included."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue  # ended meanwhile
        children.setdefault(parent, []).append(int(entry))
    found, waiting = [], [pid]
    while waiting:
        found.append(waiting.pop())
        waiting += children.get(found[-1], [])
    return found


def end_all(pid):
    """Ends a process and all it started: each is stopped until none is left to
    start another, then killed (a fault sweep's tracer and the ctl it traces
    live in sessions of their own)."""
    stopped = set()
    while True:
        fresh = [p for p in descendants(pid) if p not in stopped]
        if not fresh:
            break
        for p in fresh:
            with contextlib.suppress(ProcessLookupError):
                os.kill(p, signal.SIGSTOP)
        stopped.update(fresh)
    for p in stopped:
        with contextlib.suppress(ProcessLookupError):
            os.kill(p, signal.SIGKILL)


def run(command, cwd, timeout, log):
    """The command's exit status, or None when it outlasted timeout and was ended."""
    with open(log, "ab") as out:
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT)
        try:
            return process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            end_all(process.pid)
            process.wait()
            return None
        except BaseException:
            end_all(process.pid)
            raise


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha1(f.read()).hexdigest()


def files_in(folder):
    """{path relative to folder: digest} of every file under folder."""
    found = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            found[os.path.relpath(path, folder)] = digest(path)
    return found


def copy_tree(tree, head):
    """Brings tree to the working tree as it is now, tests included, or to
    the last commit. What an earlier run of the same scratch folder built is
    reused, and make goes by times: so a file is rewritten (and stamped now)
    only when its content differs, and one that is gone is removed."""
    with tempfile.TemporaryDirectory(prefix="ctl-mutate-copy-") as fresh:
        subprocess.run(["bash", os.path.join(ROOT, "scripts/copy-tree.sh"), fresh] + (["--head"] if head else []),
                       check=True)
        wanted = files_in(fresh)
        present = files_in(tree) if os.path.isdir(tree) else {}
        for path, sha in wanted.items():
            if present.get(path) != sha:
                os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
                shutil.copy(os.path.join(fresh, path), os.path.join(tree, path))
        for path in present.keys() - wanted.keys():
            os.remove(os.path.join(tree, path))


def objects_of(build, tree):
    """The object file(s) each source of src/ compiles to, from the build's compile commands."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    objects = {}
    for entry in commands:
        source = os.path.relpath(entry["file"], tree)
        words = entry.get("arguments") or shlex.split(entry["command"])
        if source.startswith("src" + os.sep) and "-o" in words:
            output = os.path.join(entry["directory"], words[words.index("-o") + 1])
            objects.setdefault(source, []).append(output)
    return objects


def programs(build):
    """{path: digest} of every program the build links, which is all the suite runs of it."""
    found = {}
    for base, folders, names in os.walk(build):
        folders[:] = [name for name in folders if name != "CMakeFiles"]  # CMake's own probes
        for name in names:
            path = os.path.join(base, name)
            if os.path.isfile(path) and os.access(path, os.X_OK):
                with open(path, "rb") as f:
                    if f.read(4) == b"\x7fELF":
                        found[path] = digest(path)
    return found


def outdate(objects, source):
    """Makes each object older than its source, so that make compiles it again
    whatever the resolution of the file system's clock."""
    mtime = os.stat(source).st_mtime_ns - 1_000_000_000
    for path in objects:
        if os.path.exists(path):
            os.utime(path, ns=(mtime, mtime))


def failed_tests(build):
    """The tests the last CTest run saw fail (those that ran before it stopped)."""
    try:
        with open(os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")) as f:
            return " ".join(line.strip().split(":", 1)[-1] for line in f if line.strip())
    except OSError:
        return "?"


def ctest(build, args, include=None, exclude=None):
    command = ["ctest", "--test-dir", build, f"-j{args.jobs}", "--stop-on-failure",
               "--timeout", str(args.test_timeout)]
    excluded = "|".join(labels for labels in (args.exclude, exclude) if labels)
    return command + (["-L", include] if include else []) + (["-LE", excluded] if excluded else [])


def test_names(command):
    listing = subprocess.run(command + ["-N"], check=True, stdout=subprocess.PIPE, text=True).stdout
    return sorted(re.findall(r"^\s*Test\s+#\d+: (.*)$", listing, re.M))


# CTest's line for a test that failed, timed out or crashed.
FAILED_TEST = re.compile(rb"^\s*\d+/\d+ Test\s+#\d+: (.+?) \.*\s*\*\*\*(Failed|Timeout|Exception)")
# run_tests's answer for a run it stopped because it outlasted its time.
HUNG = object()


def run_tests(command, build, timeout, log):
    """Runs a CTest command and ends it at the first test that fails: CTest's
    own --stop-on-failure waits for the tests already running, such as one
    that a mutant made hang. None when all passed, else the failed tests, or
    HUNG when it outlasted timeout."""
    deadline = time.monotonic() + timeout if timeout else None
    with open(log, "ab") as out:
        process = subprocess.Popen(command, cwd=build, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            pending = b""
            while True:
                left = deadline - time.monotonic() if deadline else None
                if left is not None and left <= 0:
                    end_all(process.pid)
                    process.wait()
                    return HUNG
                if not select.select([process.stdout], [], [], left)[0]:
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                out.write(chunk)
                *lines, pending = (pending + chunk).split(b"\n")
                failed = [m.group(1).decode(errors="replace") for m in map(FAILED_TEST.match, lines) if m]
                if failed:
                    end_all(process.pid)
                    process.wait()
                    return " ".join(failed)
            return None if process.wait() == 0 else failed_tests(build)
        except BaseException:
            end_all(process.pid)
            raise
        finally:
            process.stdout.close()


def run_stages(build, args, log, limits):
    """Runs the suite stage by stage, each within its limit in seconds (None:
    the tests' own): (outcome, the stage that noticed the mutant, what noticed
    it, {stage: seconds}); outcome is killed, hung or survived."""
    seconds = {}
    for name, include, exclude in STAGES:
        began = time.monotonic()
        failed = run_tests(ctest(build, args, include, exclude), build, limits.get(name), log)
        seconds[name] = time.monotonic() - began
        if failed is HUNG:
            return "hung", name, f"(the {name} stage stopped after {seconds[name]:.0f} s)", seconds
        if failed is not None:
            return "killed", name, failed, seconds
    return "survived", None, "", seconds


# The equivalents file: one mutant a line, tab-separated, '#' starts a comment.
EQUIVALENT_FIELDS = ("file", "kind", "old", "new", "column", "line", "reason")


def load_equivalents(path):
    """{identity: reason} of the mutants known to change nothing observable."""
    equivalents = {}
    if not os.path.exists(path):
        return equivalents
    with open(path) as f:
        for number, row in enumerate(f, 1):
            if not row.strip() or row.startswith("#"):
                continue
            fields = row.rstrip("\n").split("\t")
            if len(fields) != len(EQUIVALENT_FIELDS) or not fields[4].isdigit() or not fields[6].strip():
                sys.exit(f"{path}:{number}: expected {len(EQUIVALENT_FIELDS)} tab-separated fields "
                         f"({', '.join(EQUIVALENT_FIELDS)}), the reason not empty")
            file, kind, old, new, column, line, reason = fields
            equivalents[(file, kind, old, new, int(column), line)] = reason
    return equivalents


def listed_outcome(reason):
    """How a listed survivor counts, by its reason: noticed by a suite the
    stages leave out ("noticed by ..."), a fault no test here can reach
    ("survives: ..."), or else equivalent."""
    if reason.startswith("noticed by "):
        return "elsewhere"
    if reason.startswith("survives: "):
        return "survived"
    return "equivalent"


def equivalent_entry(mutant, reason="REASON"):
    path, kind, old, new, column, line = mutant.identity()
    return "\t".join((path, kind, old, new, str(column), line, reason))


def check_equivalents(equivalents, listing):
    """Warns of the entries that match no mutation of the tree as it is now, and
    of those that match several (the same line in more than one place: the
    entry covers them all)."""
    files = {identity[0] for identity in equivalents}
    places = {}
    for path in files:
        if os.path.exists(os.path.join(ROOT, path)):
            for m in mutants_of(path):
                places.setdefault(m.identity(), []).append(m.line)
    for identity in equivalents:
        file, kind, old, new, column, line = identity
        found = places.get(identity, [])
        if len(found) != 1:
            where = (f"{len(found)} places (lines {', '.join(map(str, found))}), each of them" if found
                     else "no mutation of the tree now")
            print(f"{listing}: {file}: {kind}: `{old}` -> `{new}` at {column} of `{line}` matches {where}",
                  file=sys.stderr)


def draw(folders, seeds, per_folder):
    """[(seed, mutant)]: per_folder mutants of each folder for each seed, none drawn twice."""
    sample = []
    for folder in folders:
        candidates = [m for path in sources_in(folder) for m in mutants_of(path)]
        left = candidates
        for seed in seeds:
            drawn = random.Random(seed).sample(left, min(per_folder, len(left)))
            sample += [(seed, m) for m in drawn]
            taken = set(drawn)
            left = [m for m in left if m not in taken]
        print(f"{folder}: {len(candidates)} mutations, {len(candidates) - len(left)} sampled", file=sys.stderr)
    return sample


def read_outcomes(path):
    """[(seed, mutant, outcome)] of an earlier run's log."""
    rows = []
    with open(path) as f:
        for row in f:
            parts = row.rstrip("\n").split("\t")
            if len(parts) >= 8:
                path_, line, column, old, new, kind, text = parts[1:8]
                seed = int(parts[9]) if len(parts) >= 10 and parts[9].isdigit() else 0
                rows.append((seed, Mutant(path_, int(line), int(column), old, new, kind, text), parts[0]))
    return rows


def read_log(path, outcome):
    """[(seed, mutant)] of an earlier run's log whose outcome is the one asked for."""
    return [(seed, mutant) for seed, mutant, logged in read_outcomes(path) if logged == outcome]


class Tally:
    """Outcomes by seed and folder, for the score table."""

    COLUMNS = ("killed", "hung", "elsewhere", "survived", "equivalent", "unchanged", "unbuilt")

    def __init__(self):
        self.rows = {}

    def add(self, seed, folder, outcome):
        counts = self.rows.setdefault((seed, folder), dict.fromkeys(self.COLUMNS, 0))
        counts[outcome] += 1

    def total(self, seed=None, folder=None):
        counts = dict.fromkeys(self.COLUMNS, 0)
        for (s, f), row in self.rows.items():
            if seed in (None, s) and folder in (None, f):
                for column in self.COLUMNS:
                    counts[column] += row[column]
        return counts

    def print(self):
        def score(noticed, built):
            return f"{noticed}/{built} ({100 * noticed / built:.0f} %)" if built else "-"

        def line(seed, folder, c):
            noticed = c["killed"] + c["hung"] + c["elsewhere"]
            built = noticed + c["survived"] + c["equivalent"] + c["unchanged"]
            print(f"  {seed:<5} {folder:<15}" + "".join(f"{c[column]:>11}" for column in self.COLUMNS)
                  + f"   {score(noticed, built):<16} {score(noticed, noticed + c['survived'])}")

        seeds = sorted({s for s, _ in self.rows})
        folders = sorted({f for _, f in self.rows})
        print("\nscore: noticed (killed, hung, or listed as noticed by another suite) / built, "
              "and without the equivalents (listed or unchanged)")
        print(f"  {'seed':<5} {'folder':<15}" + "".join(f"{column:>11}" for column in self.COLUMNS)
              + f"   {'score':<16} without equivalents")
        for seed in seeds:
            for folder in folders:
                if (seed, folder) in self.rows:
                    line(seed, folder, self.rows[(seed, folder)])
            line(seed, "all", self.total(seed=seed))
        if len(seeds) > 1:
            for folder in folders:
                line("all", folder, self.total(folder=folder))
            line("all", "all", self.total())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folders", nargs="*", default=DEFAULT_FOLDERS,
                        help="folders whose sources are mutated (default: every folder of src/)")
    parser.add_argument("--seeds", default="1", help="seeds, comma-separated, e.g. 1,2 (default: %(default)s)")
    parser.add_argument("--sample", type=int, default=15, help="mutants per folder and seed")
    parser.add_argument("--scratch", help="scratch tree and build (default: a new temporary folder); "
                        "an existing one is reused and only brought up to date")
    parser.add_argument("--head", action="store_true",
                        help="copy the last commit, not the working tree (leaves others' unfinished edits out)")
    parser.add_argument("--log", help="where each mutant's outcome is appended "
                        "(default: mutants.tsv in the scratch folder)")
    parser.add_argument("--equivalents", default=EQUIVALENTS,
                        help="the list of equivalent mutants (default: %(default)s)")
    parser.add_argument("--resume", action="store_true",
                        help="go on with a stopped run: the mutants already in the --log file are not run again")
    parser.add_argument("--rerun", help="a log of an earlier run: only its survivors are tried again")
    parser.add_argument("--rerun-outcome", default="survived",
                        help="which of the earlier run's mutants --rerun tries (e.g. killed, against older tests)")
    parser.add_argument("--exclude", default=DEFAULT_EXCLUDE, help="CTest regex of the labels of tests not run")
    parser.add_argument("--test-timeout", type=int, default=120,
                        help="seconds for a test that sets no limit of its own")
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--list", action="store_true", help="print the sample and stop")
    args = parser.parse_args()
    seeds = list(dict.fromkeys(int(s) for s in args.seeds.split(",") if s.strip())) or [1]

    equivalents = load_equivalents(args.equivalents)
    check_equivalents(equivalents, args.equivalents)
    if args.rerun:
        sample = read_log(args.rerun, args.rerun_outcome)
    else:
        sample = draw(args.folders, seeds, args.sample)
    sample.sort(key=lambda drawn: (drawn[1].path, drawn[1].line, drawn[1].column, drawn[0]))
    if args.list:
        for seed, m in sample:
            print(f"seed {seed}: {m.describe()}" + (" (listed equivalent)" if m.identity() in equivalents else ""))
        return 0

    scratch = args.scratch or tempfile.mkdtemp(prefix="ctl-mutate-")
    tree = os.path.join(scratch, "tree")
    build = os.path.join(scratch, "build")
    build_log = os.path.join(scratch, "build.log")
    log_path = args.log or os.path.join(scratch, "mutants.tsv")
    copy_tree(tree, args.head)
    # Stopped half-way, the mutated file is still put back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print(f"scratch tree {tree}; building it once", file=sys.stderr)
    build_command = ["cmake", "--build", build, f"-j{args.jobs}"]
    # The release preset, but a mutant that only adds a warning still builds.
    if run(["cmake", "-S", tree, "--preset", "release", "-B", build, "-DCTL_WERROR=OFF"], scratch, None, build_log) != 0 \
            or run(build_command, scratch, None, build_log) != 0:
        print(f"the unmutated tree does not build: see {build_log}", file=sys.stderr)
        return 2
    whole = test_names(ctest(build, args))
    staged = sorted(name for stage in STAGES for name in test_names(ctest(build, args, *stage[1:])))
    if staged != whole:
        print(f"the stages do not run each test of the suite once: {len(whole)} tests, {len(staged)} staged",
              file=sys.stderr)
        return 2
    outcome, _, noticed_by, unmutated = run_stages(build, args, build_log, {})
    if outcome != "survived":
        print(f"the unmutated tree fails its suite ({noticed_by}): see {build_log}", file=sys.stderr)
        return 2
    limits = {stage: max(HANG_FLOOR, HANG_FACTOR * took) for stage, took in unmutated.items()}
    print(f"the unmutated tree passes its {len(whole)} tests in "
          + ", ".join(f"{took:.0f} s ({stage})" for stage, took in unmutated.items())
          + f"; {len(sample)} mutants, log in {log_path}", file=sys.stderr)
    objects = objects_of(build, tree)
    unmutated_programs = programs(build)

    tally = Tally()
    seconds = {}  # {(outcome, stage): [seconds each mutant took]}
    survivors, listed, unchanged, hung, wrongly_listed = [], [], [], [], []

    def record(seed, mutant, outcome):
        reason = equivalents.get(mutant.identity())
        if outcome == "survived" and reason:
            listed.append((mutant, reason))
            tally.add(seed, os.path.dirname(mutant.path), listed_outcome(reason))
        else:
            tally.add(seed, os.path.dirname(mutant.path), outcome)
            {"survived": survivors, "unchanged": unchanged, "hung": hung}.get(outcome, []).append(mutant)
            if outcome in ("killed", "hung") and reason:
                wrongly_listed.append(mutant)
        return reason

    if args.resume and os.path.exists(log_path):
        # A run stopped half-way goes on where it stopped: the mutants its log
        # already has count with their logged outcome and are not run again.
        done = {(seed, mutant.key()): outcome for seed, mutant, outcome in read_outcomes(log_path)}
        left = [(seed, m) for seed, m in sample if (seed, m.key()) not in done]
        for seed, mutant in sample:
            if (seed, mutant.key()) in done:
                record(seed, mutant, done[(seed, mutant.key())])
        print(f"resuming: {len(sample) - len(left)} mutants already in {log_path}, {len(left)} to go", file=sys.stderr)
        sample = left
    with open(log_path, "a") as log:
        for index, (seed, mutant) in enumerate(sample, 1):
            source = os.path.join(tree, mutant.path)
            with open(source) as f:
                original = f.read()
            moved = mutant.relocated(original.split("\n"))
            if moved is None:
                print(f"[{index}/{len(sample)}] its line is gone: {mutant.describe()}", file=sys.stderr)
                continue
            mutant = moved
            mutant_objects = objects.get(mutant.path, [])
            with open(source, "w") as f:
                f.write(apply(original, mutant))
            outdate(mutant_objects, source)
            began = time.monotonic()
            stage, noticed_by = None, ""
            try:
                if run(build_command, scratch, None, build_log) != 0:
                    outcome = "unbuilt"
                elif programs(build) == unmutated_programs:
                    outcome = "unchanged"
                else:
                    outcome, stage, noticed_by, _ = run_stages(build, args, build_log, limits)
            finally:
                with open(source, "w") as f:
                    f.write(original)
                outdate(mutant_objects, source)
            took = time.monotonic() - began
            seconds.setdefault((outcome, stage), []).append(took)
            reason = record(seed, mutant, outcome)
            log.write(f"{outcome}\t{mutant.key()}\t{noticed_by}\t{seed}\t{took:.1f}\n")
            log.flush()
            print(f"[{index}/{len(sample)}] {outcome} ({took:.0f} s) {mutant.describe()}"
                  + (f" by {noticed_by}" if noticed_by else "") + (" (listed equivalent)" if reason else ""),
                  file=sys.stderr)

    tally.print()
    print("\nseconds per mutant, building included:")
    for (outcome, stage), times in sorted(seconds.items(), key=lambda item: (item[0][0], str(item[0][1]))):
        print(f"  {outcome}{f' in stage {stage}' if stage else ''}: {len(times)}, "
              f"{sum(times) / len(times):.1f} s each, {sum(times) / 60:.1f} min in all")
    everything = [took for times in seconds.values() for took in times]
    if everything:
        print(f"  all: {len(everything)}, {sum(everything) / len(everything):.1f} s each, "
              f"{sum(everything) / 60:.1f} min in all")
    print(f"\nnew survivors ({len(survivors)}):")
    for m in survivors:
        print(f"  {m.describe()}")
    if survivors:
        print(f"  each as a line of {os.path.relpath(args.equivalents)}, once its reason is known:")
        for m in survivors:
            print(f"  {equivalent_entry(m)}")
    for title, mutants in (
            ("listed survivors, each with its reason",
             [f"{m.describe()}: {listed_outcome(reason)}: {reason}" for m, reason in listed]),
            ("unchanged object code, not tested", [m.describe() for m in unchanged]),
            ("hung, counted as noticed (a busy machine can stop a slow stage too: "
             f"--rerun {log_path} --rerun-outcome hung tries them again)", [m.describe() for m in hung]),
            ("listed as equivalent, yet noticed: the entry is wrong", [m.describe() for m in wrongly_listed])):
        if mutants:
            print(f"\n{title}: {len(mutants)}")
            for m in mutants:
                print(f"  {m}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
