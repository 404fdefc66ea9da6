#!/usr/bin/env bash
# Builds ctl, the unit tests and the fuzz corpus replays with Debian's cross
# compilers and runs the whole suite under qemu-user, each architecture in
# build-ARCH/: CTest runs the unit tests and the replays through the
# emulator, and the end-to-end suites run the foreign ctl under it against
# the host's own private bus, stand-in daemon and fake server.
#
# The architectures are Debian's release architectures besides amd64:
# i686 (Debian's i386: 32-bit, x87 floating point), armhf and armel (32-bit
# ARM, hardware and software floating point), arm64, mips64el (its own errno
# and signal numbers), ppc64el, s390x (big-endian) and riscv64.
#
#   scripts/cross.sh               # all eight (what CI runs, via scripts/test.sh)
#   scripts/cross.sh all           # the same
#   scripts/cross.sh armhf mips64el
#
# Each architecture is built once; while one's suite runs under the emulator
# the next one builds. The compilers, qemu-user and GoogleTest's sources
# (built for each target: the installed GoogleTest is the host's) are
# installed with apt-get when missing. Where the kernel runs 32-bit x86
# programs itself (host feature ia32), the i686 unit tests also run on the
# processor's own x87, besides qemu's emulation of it; elsewhere that run is
# a logged fallback (see scripts/host-features.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/host-features.sh

all=(s390x i686 armhf arm64 armel mips64el ppc64el riscv64)
declare -A compilers=([s390x]=g++-s390x-linux-gnu [i686]=g++-i686-linux-gnu
                      [armhf]=g++-arm-linux-gnueabihf [arm64]=g++-aarch64-linux-gnu
                      [armel]=g++-arm-linux-gnueabi [mips64el]=g++-mips64el-linux-gnuabi64
                      [ppc64el]=g++-powerpc64le-linux-gnu [riscv64]=g++-riscv64-linux-gnu)
arches=("$@")
[ ${#arches[@]} -ne 0 ] && [ "${arches[*]}" != all ] || arches=("${all[@]}")
packages=(qemu-user googletest)
for arch in "${arches[@]}"; do
  [ -n "${compilers[$arch]:-}" ] || { echo "cross: unknown architecture '$arch' (${all[*]} or all)" >&2; exit 2; }
  packages+=("${compilers[$arch]}")
done
bash scripts/install-deps.sh "${packages[@]}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# A unity build (the sources of a target compiled as one) takes about half
# the time: eight of them are most of this suite's time. The code is the
# same; only how much the compiler sees at once differs.
build() {
  local arch=$1 dir=build-$1
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=ON -DCMAKE_UNITY_BUILD=ON && cmake --build "$dir" -j2
}

# The suite of one architecture; its output goes to a log, printed when it ends.
run_suite() {
  local arch=$1 dir=build-$1 status=0 start=$SECONDS
  CTL_SUITE="cross $arch" ctest --test-dir "$dir" --output-on-failure -j2 || status=1
  if [ "$arch" = i686 ]; then
    if host_has ia32; then
      "$dir"/tests/unit_tests --gtest_brief=1 || status=1
    else
      host_fallback "cross" "i686 unit tests on the processor's own x87" \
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
