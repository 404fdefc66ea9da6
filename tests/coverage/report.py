"""Reads gcovr's JSON report of the coverage build (scripts/coverage.sh).

Prints lines and branches, covered of total, for each folder of src/ and in
all. Then holds the branches that no test takes in the checked folders
against the list of those left untaken on purpose (untaken.txt beside this
file): an untaken branch the list does not hold is reported, and fails the
run unless --no-enforce; an entry whose branches are now taken, or whose line
is gone, is a warning, so that the list is pruned.

    report.py GCOVR_JSON UNTAKEN_LIST [--no-enforce]
"""

import argparse
import collections
import json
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


def read_list(path):
    """{key: (untaken, reason)}, and the problems of the list itself."""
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
            if key(file, text) in entries:
                problems.append(f"{path}:{number}: {file}: listed twice: {text}")
            entries[key(file, text)] = (int(untaken), reason)
    return entries, problems


def row(name, counts):
    """A line of the table: lines, then branches, covered of total and in percent."""
    cells = []
    for covered, total in (counts[:2], counts[2:]):
        share = f"{100 * covered / total:5.1f}%" if total else "     -"
        cells.append(f"{covered:>9}/{total:<5} {share}")
    return f"{name:16}" + "".join(cells)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("report")
    parser.add_argument("untaken")
    parser.add_argument("--no-enforce", action="store_true")
    args = parser.parse_args()

    with open(args.report, encoding="utf-8") as file:
        files = json.load(file)["files"]

    # Folder: [lines covered, lines, branches taken, branches].
    sums = collections.defaultdict(lambda: [0, 0, 0, 0])
    untaken = collections.defaultdict(lambda: [0, []])  # key: [branches, line numbers]
    texts = {}
    for entry in files:
        name = entry["file"]
        folder = name.split("/")[1] if name.startswith("src/") else None
        if folder not in FOLDERS:
            continue
        with open(name, encoding="utf-8") as source:
            texts[name] = source.read().split("\n")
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
                found = untaken[key(name, texts[name][number - 1])]
                found[0] += missed
                found[1].append(number)

    print(f"{'':16}{'lines':>22}{'branches':>22}")
    for folder in FOLDERS:
        print(row("src/" + folder, sums[folder]))
    print(row("total", [sum(column) for column in zip(*sums.values())]))

    listed, problems = read_list(args.untaken)
    unlisted = []
    by_place = sorted(untaken.items(), key=lambda item: (item[0][0], item[1][1]))
    for (name, text), (missed, numbers) in by_place:
        known, reason = listed.get((name, text), (0, ""))
        where = f"{name}:{','.join(map(str, numbers))}"
        if missed > known:
            unlisted.append(f"{where}: {missed - known} untaken branch(es) not in the list: {text}")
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
    if unlisted and args.no_enforce:
        print(f"{len(unlisted)} lines with unlisted untaken branches, not enforced on this host",
              file=sys.stderr)
        unlisted = []
    return 1 if problems or unlisted else 0


if __name__ == "__main__":
    sys.exit(main())
