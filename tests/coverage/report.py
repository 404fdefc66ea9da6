"""Reads gcovr's JSON report of the coverage build (scripts/coverage.sh).

Prints lines and branches, covered of total, for each folder of src/ and in
all. Then holds the branches that no test takes in the checked folders
against the list of those left untaken on purpose (untaken.txt beside this
file): an untaken branch the list does not hold is reported and fails the
run; an entry whose branches are now taken, or whose line is gone, is a
warning, so that the list is pruned.

A host that lacks a feature skips the tests that need it (their lines in the
skip log, SKIPS, name the feature). What only those tests take is listed by
feature in by-feature.txt beside this file: those branches, and no others,
drop out of the check on such a host, each feature with the skip that
excused it.

    report.py GCOVR_JSON UNTAKEN_LIST [--skips SKIPS --by-feature BY_FEATURE]
    report.py GCOVR_JSON UNTAKEN_LIST --compare FULL_JSON FEATURE
        # by-feature.txt's entries for FEATURE: the branches untaken in
        # GCOVR_JSON, a run without FEATURE, that FULL_JSON's run took
"""

import argparse
import collections
import json
import re
import sys

FOLDERS = ["bus_errors", "client", "common", "ctl", "dbus", "query", "report", "runtime"]
CHECKED = ("src/dbus/", "src/client/", "src/query/")


# An entry whose branches a run takes or not as its threads happen to be
# scheduled: its count is the most that may go untaken, and fewer is no news.
TIMING = "timing"

def key(file, text):
    """An entry's key: the file and its line's text, spaces squeezed, so that
    the entry outlives edits elsewhere in the file and a reflow of the line."""
    return file, " ".join(text.split())


def read_list(path, by_feature=False):
    """{key: (untaken, reason)}, and the problems of the list itself; by
    feature, each key is (feature, file, text): a line may be listed for
    several features."""
    entries, problems = {}, []
    with open(path, encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if not line.strip() or line.startswith("#"):
                continue
            parts = [part.strip() for part in line.rstrip("\n").split(" | ", 3)]
            if len(parts) != 4 or not parts[1].isdigit() or ":" not in parts[2]:
                problems.append(f"{path}:{number}: not FILE | UNTAKEN | CATEGORY: REASON | LINE")
                continue
            file, untaken, reason, text = parts
            entry = (reason.split(":", 1)[0], *key(file, text)) if by_feature else key(file, text)
            if entry in entries:
                problems.append(f"{path}:{number}: {file}: listed twice: {text}")
            entries[entry] = (int(untaken), reason)
    return entries, problems


def row(name, counts):
    """A line of the table: lines, then branches, covered of total and in percent."""
    cells = []
    for covered, total in (counts[:2], counts[2:]):
        share = f"{100 * covered / total:5.1f}%" if total else "     -"
        cells.append(f"{covered:>9}/{total:<5} {share}")
    return f"{name:16}" + "".join(cells)


TEXTS = {}  # each source file read, by name: its lines


def read_report(path):
    """{folder: [lines covered, lines, branches taken, branches]}, and the
    untaken branches of the checked folders: {key: [branches, line numbers]}."""
    with open(path, encoding="utf-8") as file:
        files = json.load(file)["files"]
    sums = collections.defaultdict(lambda: [0, 0, 0, 0])
    untaken = collections.defaultdict(lambda: [0, []])
    for entry in files:
        name = entry["file"]
        folder = name.split("/")[1] if name.startswith("src/") else None
        if folder not in FOLDERS:
            continue
        with open(name, encoding="utf-8") as source:
            TEXTS[name] = source.read().split("\n")
        counts = sums[folder]
        for line in entry["lines"]:
            if line.get("gcovr/noncode") or line.get("gcovr/excluded"):
                continue
            counts[0] += line["count"] > 0
            counts[1] += 1
            branches = line["branches"]
            counts[2] += sum(b["count"] > 0 for b in branches)
            counts[3] += len(branches)
            missed = sum(b["count"] == 0 for b in branches)
            if missed and name.startswith(CHECKED):
                number = line["line_number"]
                found = untaken[key(name, TEXTS[name][number - 1])]
                found[0] += missed
                found[1].append(number)
    return sums, untaken


# How a skip line names the feature the host lacks (scripts/host_features.py's missing()).
MISSING = re.compile(r"this host lacks (\w+)|(\w+) treated as missing \(CTL_WITHOUT\)")


def compare(report, full, untaken_list, feature):
    """Print by-feature.txt's entries for feature. Lines whose branches a run
    takes or not as its threads happen to run (untaken.txt's timing entries)
    are left out: a difference there says nothing of the feature."""
    _, without = read_report(report)
    _, everything = read_report(full)
    listed, _ = read_list(untaken_list)
    for (name, text), (missed, _) in sorted(without.items()):
        if listed.get((name, text), (0, ""))[1].startswith(TIMING):
            continue
        more = missed - everything.get((name, text), [0])[0]
        if more > 0:
            print(f"{name} | {more} | {feature}: only tests that need it take them | {text}")
    return 0


def excused_by_skips(skips, by_feature):
    """The allowance of untaken branches that the host's skips excuse:
    {key: branches}, printed feature by feature with the skip that named it."""
    missing = {}
    with open(skips, encoding="utf-8") as log:
        for line in log:
            found = MISSING.search(line)
            if found:
                missing.setdefault(found.group(1) or found.group(2), line.strip())
            else:
                print(f"skipped, for no host feature (its branches stay checked): {line.strip()}")
    entries, problems = read_list(by_feature, by_feature=True)
    allowance = collections.Counter()
    for feature, line in sorted(missing.items()):
        count = 0
        for (entry_feature, *entry_key), (branches, _) in entries.items():
            if entry_feature == feature:
                allowance[tuple(entry_key)] += branches
                count += branches
        print(f"not checked on this host: {count} branches that only tests needing {feature} take ({line})")
    return allowance, problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("report")
    parser.add_argument("untaken", nargs="?")
    parser.add_argument("--skips")
    parser.add_argument("--by-feature")
    parser.add_argument("--compare", nargs=2, metavar=("FULL_JSON", "FEATURE"))
    args = parser.parse_args()
    if args.compare:
        return compare(args.report, args.compare[0], args.untaken, args.compare[1])

    sums, untaken = read_report(args.report)
    texts = TEXTS

    print(f"{'':16}{'lines':>22}{'branches':>22}")
    for folder in FOLDERS:
        print(row("src/" + folder, sums[folder]))
    print(row("total", [sum(column) for column in zip(*sums.values())]))

    listed, problems = read_list(args.untaken)
    excused = collections.Counter()
    if args.skips and args.by_feature:
        excused, more_problems = excused_by_skips(args.skips, args.by_feature)
        problems += more_problems
    unlisted = []
    by_place = sorted(untaken.items(), key=lambda item: (item[0][0], item[1][1]))
    for (name, text), (missed, numbers) in by_place:
        known, reason = listed.get((name, text), (0, ""))
        where = f"{name}:{','.join(map(str, numbers))}"
        allowed = known + excused[(name, text)]
        if missed > allowed:
            unlisted.append(f"{where}: {missed - allowed} untaken branch(es) not in the list: {text}")
        elif missed < known and not reason.startswith(TIMING):
            print(f"warning: {where}: listed with {known} untaken, now {missed}: {text}")
    for (name, text), (known, reason) in sorted(listed.items()):
        if (name, text) in untaken or reason.startswith(TIMING):
            continue
        lines = texts.get(name, [])
        if any(" ".join(line.split()) == text for line in lines):
            print(f"warning: {name}: listed, but every branch is taken now: {text}")
        else:
            print(f"warning: {name}: listed, but no such line is left: {text}")

    by_reason = collections.Counter()
    for known, reason in listed.values():
        by_reason[reason.split(":", 1)[0]] += known
    print(f"listed as untaken on purpose: {sum(by_reason.values())} branches ("
          + ", ".join(f"{reason} {n}" for reason, n in sorted(by_reason.items())) + ")")

    for problem in problems:
        print(problem, file=sys.stderr)
    for line in unlisted:
        print(line, file=sys.stderr)
    return 1 if problems or unlisted else 0


if __name__ == "__main__":
    sys.exit(main())
