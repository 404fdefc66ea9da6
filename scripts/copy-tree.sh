#!/usr/bin/env bash
# Copies the working tree as it is now (tracked and new files, not the ignored
# build trees) into DEST, for builds that must not touch the tree itself; with
# --head, the last commit instead, leaving out edits not yet committed.
#
#   scripts/copy-tree.sh DEST [--head]
set -euo pipefail
dest=${1:?usage: scripts/copy-tree.sh DEST [--head]}
cd "$(dirname "$0")/.."
mkdir -p "$dest"
if [ "${2:-}" = --head ]; then
  git archive --format=tar HEAD | tar -xf - -C "$dest"
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # --ignore-failed-read: a tracked file deleted in the tree is simply left out.
  git ls-files -z --cached --others --exclude-standard |
    tar --null --files-from=- --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$dest"
else
  tar --exclude='./build*' --exclude=./.git -cf - . | tar -xf - -C "$dest"
fi
