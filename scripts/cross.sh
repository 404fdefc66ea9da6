#!/usr/bin/env bash
# Builds ctl, the unit tests and the fuzz corpus replays with Debian's cross
# compilers and runs the whole suite under qemu-user, one preset per
# architecture (CMakePresets.json, build-ARCH/): CTest runs the unit tests and
# the replays through the emulator, and the end-to-end suites run the foreign
# ctl under it against the host's own private bus, stand-in daemon and fake
# server. `ctest --preset s390x -R e2e.test_query` reruns one of them.
#
# The architectures are the presets that inherit "cross", Debian's release
# architectures besides amd64 (scripts/architectures.py lists them).
#
#   scripts/cross.sh               # all of them (what CI runs, via scripts/test.sh)
#   scripts/cross.sh all           # the same
#   scripts/cross.sh armhf mips64el
#
# Each architecture is built once; while one's suite runs under the emulator
# the next one builds. The compilers, qemu-user and GoogleTest's sources are
# installed with apt-get when missing. GoogleTest is built once for each
# architecture and kept outside the tree, where its preset looks for it
# (~/.cache/ctl/googletest/ARCH, made anew when the googletest package
# changes). Where the kernel runs 32-bit x86 programs itself (host feature
# ia32), the i386 unit tests also run on the processor's own x87, besides
# qemu's emulation of it; elsewhere that run is a logged fallback (see
# scripts/host-features.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/host-features.sh

named=("$@")
[ "${named[*]}" != all ] || named=()
listing=$("$python" scripts/architectures.py "${named[@]}")
arches=()
declare -A triplets=()
while read -r arch triplet _; do
  arches+=("$arch") triplets[$arch]=$triplet
done <<<"$listing"
packages=(qemu-user googletest)
for arch in "${arches[@]}"; do
  packages+=("g++-${triplets[$arch]}")
done
bash scripts/install-deps.sh "${packages[@]}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# GoogleTest for ARCH, built with its preset's toolchain and installed where
# the preset looks, unless the same version is there already.
googletest() {
  local arch=$1 version prefix work
  version=$(dpkg-query -W -f='${Version}' googletest)
  prefix=$HOME/.cache/ctl/googletest/$arch
  [ "$(cat "$prefix/version" 2>/dev/null)" != "$version" ] || return 0
  work=$(mktemp -d)
  rm -rf "$prefix"
  # shellcheck disable=SC2046 # one word an option
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/linux-cross.cmake" \
    $("$python" scripts/architectures.py --toolchain "$arch") -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib \
    -DCMAKE_CXX_FLAGS=-w >/dev/null &&
    cmake --build "$work" && cmake --install "$work" >/dev/null && echo "$version" >"$prefix/version"
  local status=$?
  rm -rf "$work"
  return "$status"
}

build() {
  local arch=$1
  googletest "$arch" && cmake --preset "$arch" && cmake --build --preset "$arch"
}

# The suite of one architecture; its output goes to a log, printed when it ends.
run_suite() {
  local arch=$1 status=0 start=$SECONDS
  CTL_SUITE="cross $arch" ctest --preset "$arch" || status=1
  if [ "$arch" = i386 ]; then
    if host_has ia32; then
      build-i386/tests/unit_tests --gtest_brief=1 || status=1
    else
      host_fallback "cross" "i386 unit tests on the processor's own x87" \
        "$(host_missing_reason ia32); they run under qemu-i386 alone"
    fi
  fi
  echo "cross: $arch suite: $((SECONDS - start)) s"
  return "$status"
}

failed=() times=()
testing='' tester=''
# Waits for the suite running in the background and reports it.
finish_suite() {
  [ -n "$testing" ] || return 0
  local status=0
  wait "$tester" || status=$?
  cat "$logs/$testing.test"
  [ "$status" -eq 0 ] || failed+=("$testing")
  times+=("$testing: build ${build_time[$testing]} s, suite $(sed -n "s/^cross: $testing suite: //p" "$logs/$testing.test")")
  testing=''
}

declare -A build_time=()
for arch in "${arches[@]}"; do
  echo "cross: building $arch"
  start=$SECONDS
  if ! build "$arch" >"$logs/$arch.build" 2>&1; then
    tail -n 40 "$logs/$arch.build" >&2
    echo "cross: $arch does not build" >&2
    finish_suite
    failed+=("$arch")
    continue
  fi
  build_time[$arch]=$((SECONDS - start))
  finish_suite
  echo "cross: testing $arch under qemu-user"
  run_suite "$arch" >"$logs/$arch.test" 2>&1 &
  tester=$! testing=$arch
done
finish_suite

[ ${#times[@]} -eq 0 ] || printf 'cross: %s\n' "${times[@]}"
[ ${#failed[@]} -eq 0 ] || echo "cross: failures on ${failed[*]}" >&2
echo "cross: $((${#arches[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
