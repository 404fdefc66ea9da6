#!/usr/bin/env python3
"""Mutation testing: which small deliberate faults in src/ the release suite misses.

A developer's tool, not a CI step (each mutant costs a rebuild and a suite run).
It lists the simple mutations of the chosen folders (a comparison flipped, a
constant off by one, && against ||, a condition negated, a call removed,
true against false, + against -), takes a seeded sample of them, and applies
each in turn to a scratch copy of the tree, never to the working tree. Each
mutant is built incrementally in the copy's own Release build and the CTest
suite runs on it, stopping at the first failure; a test that times out counts
as noticing the mutant. Survivors are listed with file:line and the mutation.

  scripts/mutate.py                                  # 15 mutants from each default folder
  scripts/mutate.py --seed 7 --sample 30 src/client
  scripts/mutate.py --rerun mutants.tsv              # the survivors of an earlier run only

A folder means the sources directly in it. The sample is taken per folder, so each gets its own score.
Results are appended, one line per mutant, to the --log file as they come.
"""

import argparse
import os
import hashlib
import random
import re
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_FOLDERS = ["src/dbus", "src/client", "src/runtime", "src/query"]
# Tests that cannot see a change to a .cpp file: the layer probes compile
# headers alone, the hardening check reads compiler flags off the binary.
DEFAULT_EXCLUDE = r"^(layers\.|hardening\.)"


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
        return f"{self.path}:{self.line}: {self.kind}: `{self.old}` -> `{self.new}`"

    def key(self):
        return f"{self.path}\t{self.line}\t{self.column}\t{self.old}\t{self.new}\t{self.kind}\t{self.text}"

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
    for number, line in enumerate(lines, 1):
        mask, in_block = code_mask(line, in_block)
        stripped = line.lstrip()
        if not stripped or stripped.startswith("#") or not any(mask):
            continue
        # Declarations of limits and tables are fair game; static_assert is not.
        if stripped.startswith("static_assert"):
            continue

        def add(start, old, new, kind):
            if all(mask[start:start + len(old)]):
                found.append(Mutant(path, number, start, old, new, kind, line))

        for kind, pattern, table in OPERATORS:
            for m in pattern.finditer(line):
                op = m.group(1)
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
        call = CALL_STATEMENT.match(line)
        if call and not NOT_A_CALL.match(line) and " = " not in call.group(2):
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


def run(command, cwd, timeout, log):
    with open(log, "ab") as out:
        try:
            return subprocess.run(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, timeout=timeout).returncode
        except subprocess.TimeoutExpired:
            return None


def contents(tree):
    """The digest and time of every source and test file under tree."""
    digests = {}
    for folder in ("src", "tests"):
        for base, _, names in os.walk(os.path.join(tree, folder)):
            for name in names:
                path = os.path.join(base, name)
                with open(path, "rb") as f:
                    digests[path] = (hashlib.sha1(f.read()).hexdigest(), os.stat(path).st_mtime)
    return digests


def failed_tests(build):
    """The tests the last CTest run saw fail (those that ran before it stopped)."""
    try:
        with open(os.path.join(build, "Testing", "Temporary", "LastTestsFailed.log")) as f:
            return " ".join(line.strip().split(":", 1)[-1] for line in f if line.strip())
    except OSError:
        return "?"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("folders", nargs="*", default=DEFAULT_FOLDERS,
                        help="folders whose sources are mutated (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sample", type=int, default=15, help="mutants per folder")
    parser.add_argument("--scratch", help="scratch tree and build (default: a new temporary folder); "
                        "an existing one is reused and only brought up to date")
    parser.add_argument("--log", default="mutants.tsv", help="where each mutant's outcome is appended")
    parser.add_argument("--rerun", help="a log of an earlier run: only its survivors are tried again")
    parser.add_argument("--rerun-outcome", default="survived",
                        help="which of the earlier run's mutants --rerun tries (e.g. killed, against older tests)")
    parser.add_argument("--exclude", default=DEFAULT_EXCLUDE, help="CTest regex of tests not run")
    parser.add_argument("--test-timeout", type=int, default=120, help="seconds for one test")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--list", action="store_true", help="print the sample and stop")
    args = parser.parse_args()

    if args.rerun:
        sample = []
        with open(args.rerun) as f:
            for row in f:
                parts = row.rstrip("\n").split("\t")
                if len(parts) >= 7 and parts[0] == args.rerun_outcome:
                    path, line, column, old, new, kind = parts[1:7]
                    text = parts[7] if len(parts) >= 8 else ""
                    sample.append(Mutant(path, int(line), int(column), old, new, kind, text))
    else:
        rng = random.Random(args.seed)
        sample = []
        for folder in args.folders:
            candidates = [m for path in sources_in(folder) for m in mutants_of(path)]
            sample += sorted(rng.sample(candidates, min(args.sample, len(candidates))),
                             key=lambda m: (m.path, m.line, m.column))
            print(f"{folder}: {len(candidates)} mutations, {min(args.sample, len(candidates))} sampled",
                  file=sys.stderr)
    if args.list:
        for m in sample:
            print(m.describe())
        return 0

    scratch = args.scratch or tempfile.mkdtemp(prefix="ctl-mutate-")
    tree = os.path.join(scratch, "tree")
    build = os.path.join(scratch, "build")
    build_log = os.path.join(scratch, "build.log")
    # The tree as it is now, tests included; the build reuses what an earlier
    # run of the same scratch folder left. The copy keeps each file's time, so
    # a file whose content changed, or whose time went back (a mutated file
    # put back after its build), is touched, or make would keep its object.
    before = contents(tree)
    subprocess.run(["bash", os.path.join(ROOT, "scripts/copy-tree.sh"), tree], check=True)
    for path, (digest, mtime) in contents(tree).items():
        old_digest, old_mtime = before.get(path, (digest, mtime))
        if old_digest != digest or mtime < old_mtime:
            os.utime(path)
    # Stopped half-way, the mutated file is still put back.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    print(f"scratch tree {tree}; building it once", file=sys.stderr)
    if run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DCTL_TESTS=ON"], scratch, None, build_log) != 0 \
            or run(["cmake", "--build", build, f"-j{args.jobs}"], scratch, None, build_log) != 0:
        print(f"the unmutated tree does not build: see {build_log}", file=sys.stderr)
        return 2
    ctest = ["ctest", "--test-dir", build, f"-j{args.jobs}", "--stop-on-failure",
             "--timeout", str(args.test_timeout), "-E", args.exclude]
    if run(ctest, scratch, None, build_log) != 0:
        print(f"the unmutated tree fails its suite: see {build_log}", file=sys.stderr)
        return 2

    counts = {}
    survivors = []
    with open(args.log, "a") as log:
        for index, mutant in enumerate(sample, 1):
            source = os.path.join(tree, mutant.path)
            with open(source) as f:
                original = f.read()
            mutant = mutant.relocated(original.split("\n"))
            if mutant is None:
                print(f"[{index}/{len(sample)}] its line is gone: {sample[index - 1].describe()}", file=sys.stderr)
                continue
            with open(source, "w") as f:
                f.write(apply(original, mutant))
            started = time.monotonic()
            noticed_by = ""
            try:
                if run(["cmake", "--build", build, f"-j{args.jobs}"], scratch, None, build_log) != 0:
                    outcome = "unbuilt"
                else:
                    code = run(ctest, scratch, args.test_timeout * 4, build_log)
                    outcome = "survived" if code == 0 else "killed"
                    if code is None:
                        noticed_by = "(the suite timed out)"
                    elif code != 0:
                        noticed_by = failed_tests(build)
            finally:
                with open(source, "w") as f:
                    f.write(original)
            folder = os.path.dirname(mutant.path)
            counts.setdefault(folder, {"killed": 0, "survived": 0, "unbuilt": 0})[outcome] += 1
            if outcome == "survived":
                survivors.append(mutant)
            log.write(f"{outcome}\t{mutant.key()}\t{noticed_by}\n")
            log.flush()
            print(f"[{index}/{len(sample)}] {outcome} ({time.monotonic() - started:.0f} s) {mutant.describe()}"
                  + (f" by {noticed_by}" if noticed_by else ""), file=sys.stderr)

    print("\nscore (killed / built):")
    for folder, c in sorted(counts.items()):
        built = c["killed"] + c["survived"]
        score = f"{100 * c['killed'] / built:.0f} %" if built else "-"
        print(f"  {folder}: {c['killed']} / {built} ({score}); {c['unbuilt']} did not build")
    print("\nsurvivors:")
    for m in survivors:
        print(f"  {m.describe()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
