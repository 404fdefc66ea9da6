#!/usr/bin/env bash
# What hardening and the link options cost at start-up: builds ctl (Release)
# without hardening, hardened but linked -static (not a PIE), hardened
# -static-pie without and with the options that shrink its start-up
# relocation work (packed relative relocations, unused sections dropped; the
# shipped build has both), relinking where only the link differs; then
# bench/link_options.py measures each on the small reply and writes
# bench/results/link_options.md.
#
#   bench/link_options.sh [--rss-runs N]
#
# Builds go to build-link/ (four builds of ctl alone). Not part of CI;
# run bench/run.sh first once, for the tools it installs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
root=build-link

build() {  # name, cmake arguments...
  local name=$1
  shift
  cmake -S . -B "$root/$name" -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=OFF "$@" >/dev/null
  cmake --build "$root/$name" --target ctl >/dev/null
}

# Links ctl of a build again into OUTPUT, its link command edited by a sed
# expression: the objects are the same, only the link differs.
relink() {  # name, output, sed expression
  local name=$1 output=$2 edit=$3
  (cd "$root/$name" && $(sed -e "s| -o ctl | -o $output |" -e "$edit" CMakeFiles/ctl.dir/link.txt))
}

echo "link_options: building the variants in $root/" >&2
build unhardened -DCTL_HARDEN=OFF
build hardened-static -DCTL_CAN_LINK_STATIC_PIE=OFF 2>/dev/null
build hardened-plain -DCTL_LD_HAS_GC_SECTIONS=OFF -DCTL_LD_HAS_PACK_RELATIVE_RELOCS=OFF
build hardened
relink hardened-plain ctl-relr "s|-static-pie|-static-pie -Wl,-z,pack-relative-relocs|"
relink hardened ctl-gc "s|-Wl,-z,pack-relative-relocs||"

exec "$python" bench/link_options.py --out bench/results/link_options.md "$@" \
  "no hardening (-static, as before)=$root/unhardened/ctl" \
  "hardening flags, -static (no PIE)=$root/hardened-static/ctl" \
  "hardening flags, -static-pie=$root/hardened-plain/ctl" \
  "the same, -z pack-relative-relocs=$root/hardened-plain/ctl-relr" \
  "the same, --gc-sections (-ffunction-sections -fdata-sections)=$root/hardened/ctl-gc" \
  "the same, both (as shipped)=$root/hardened/ctl"
