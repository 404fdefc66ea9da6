#!/usr/bin/env bash
# Builds ctl, the unit tests and the fuzz corpus replays with Debian's cross
# compilers and runs the whole suite under qemu-user, one architecture after
# the other, each in build-ARCH/: CTest runs the unit tests and the replays
# through the emulator, and the end-to-end suites run the foreign ctl under
# it against the host's own private bus, stand-in daemon and fake server.
# s390x is big-endian, i686 32-bit with x87 floating point; armhf is 32-bit
# ARM, arm64 64-bit ARM.
#
#   scripts/cross.sh               # s390x and i686 (what CI runs)
#   scripts/cross.sh all           # s390x, i686, armhf and arm64
#   scripts/cross.sh armhf arm64
#
# The compilers, qemu-user and GoogleTest's sources (built for each target:
# the installed GoogleTest is the host's) are installed with apt-get when
# missing. On an x86-64 host the i686 unit tests also run on the processor's
# own x87, besides qemu's emulation of it.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A compilers=([s390x]=g++-s390x-linux-gnu [i686]=g++-i686-linux-gnu
                      [armhf]=g++-arm-linux-gnueabihf [arm64]=g++-aarch64-linux-gnu)
arches=("$@")
[ ${#arches[@]} -ne 0 ] || arches=(s390x i686)
[ "${arches[*]}" != all ] || arches=(s390x i686 armhf arm64)
packages=(qemu-user googletest)
for arch in "${arches[@]}"; do
  [ -n "${compilers[$arch]:-}" ] || { echo "cross: unknown architecture '$arch' (s390x, i686, armhf, arm64 or all)" >&2; exit 2; }
  packages+=("${compilers[$arch]}")
done
bash scripts/install-deps.sh "${packages[@]}"

failed=()
for arch in "${arches[@]}"; do
  dir=build-$arch
  echo "cross: $arch"
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$arch.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=ON >/dev/null
  cmake --build "$dir" -j2
  status=0
  ctest --test-dir "$dir" --output-on-failure -j2 || status=1
  if [ "$arch" = i686 ] && [ "$(uname -m)" = x86_64 ]; then
    "$dir"/tests/unit_tests --gtest_brief=1 || status=1
  fi
  [ "$status" -eq 0 ] || failed+=("$arch")
done

[ ${#failed[@]} -eq 0 ] || echo "cross: failures on ${failed[*]}" >&2
echo "cross: $((${#arches[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
