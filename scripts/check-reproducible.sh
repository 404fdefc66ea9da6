#!/usr/bin/env bash
# Checks that the build is reproducible: the working tree, copied to two
# different paths, built in the default build type (debug information
# included) in build trees of different names, one inside its source tree
# and one beside it, must give the same ctl byte for byte.
#
#   scripts/check-reproducible.sh
#
# Two builds of ctl alone (no tests), in build-repro/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

root=$PWD/build-repro
rm -rf "$root"
one=$root/one/ctl
two=$root/second-place/src/ctl
bash scripts/copy-tree.sh "$one"
bash scripts/copy-tree.sh "$two"
cmake -S "$one" -B "$one/build" -DCTL_TESTS=OFF >/dev/null
cmake -S "$two" -B "$root/second-place/out" -DCTL_TESTS=OFF >/dev/null
for build in "$one/build" "$root/second-place/out"; do
  cmake --build "$build" -j2 --target ctl >/dev/null
done

first=$one/build/ctl second=$root/second-place/out/ctl
if cmp -s "$first" "$second"; then
  echo "reproducible: the two builds of ctl are identical ($(sha256sum <"$first" | cut -c1-16)...)"
  rm -rf "$root"
  exit 0
fi
echo "reproducible: the two builds of ctl differ: $first $second" >&2
# The usual cause: a path of the build machine left in the binary.
grep -c -a -F "$root" "$first" "$second" | sed "s|^|  mentions of $root in |" >&2 || true
exit 1
