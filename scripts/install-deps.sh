#!/usr/bin/env bash
# Installs, with apt-get, what the machine lacks of:
#
#   - the package's build dependencies, read from debian/control (the only
#     list of them), those of every build profile: the tests need them all;
#   - what the workshop needs beyond the package: the compilers and tools of
#     the build, the demo and the suites of scripts/test.sh;
#   - what the arguments name: a package, or "TOOL=PACKAGE PACKAGE..." for a
#     command found by name whose package is the first of those apt can
#     install (bench/run.sh).
#
#   scripts/install-deps.sh          # the build, the demo, the release suite,
#                                    # and the clang, sanitizer, fuzzing and
#                                    # memcheck builds
#   scripts/install-deps.sh all      # everything any suite of scripts/test.sh
#                                    # needs: also coverage, the reproducible
#                                    # build, the Debian package's jobs and the
#                                    # cross builds (scripts/architectures.py)
#   scripts/install-deps.sh gcovr "gdbus=libglib2.0-bin"
#
# Quiet and quick when everything is already there: one dpkg-checkbuilddeps
# over the whole list, no apt-get update. Otherwise one apt-get update and
# one apt-get satisfy, which reads the list as debian/control writes it
# (versions, alternatives, :native, build profiles) and installs only what
# is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# Tools found by command, whose Debian package changed names across releases.
declare -A tool_packages=(
  [dbus-daemon]="dbus-daemon dbus"   # the private test bus
  [dbus-monitor]="dbus-bin dbus"     # dbus-monitor and dbus-send, to watch it
)
workshop=(
  build-essential dpkg-dev  # g++, make, dpkg-buildpackage
  util-linux          # unshare, setpriv, prlimit for the end-to-end tests
  man-db groff-base   # man -l and groff, to check the manual page
  binutils            # readelf, objdump and nm read the hardening of the binary
  lintian             # the package's own checks
  clang-14 libfuzzer-14-dev libclang-rt-14-dev  # fuzz targets and sanitizer builds
  valgrind            # the end-to-end suites under memcheck
  ccache              # every preset compiles through it
)
everything=(
  gcovr               # the coverage suite
  reprotest faketime disorderfs sudo locales  # the reproducible build's variations
  sbuild mmdebstrap uidmap piuparts autopkgtest blhc  # the package's jobs (scripts/package.sh)
  stress-ng           # a busy machine, for the suites run under load
  qemu-user googletest  # the cross suites: the emulator, GoogleTest built for each target
)

for argument in "$@"; do
  if [ "$argument" = all ]; then
    workshop+=("${everything[@]}")
    # One cross compiler for each architecture: "DEBIAN_ARCH TRIPLET QEMU".
    architectures=$("$python" scripts/architectures.py)
    while read -r _ triplet _; do
      workshop+=("g++-$triplet")
    done <<<"$architectures"
  elif [[ $argument == *=* ]]; then
    tool_packages[${argument%%=*}]=${argument#*=}
  else
    workshop+=("$argument")
  fi
done

# One dependency list in debian/control's syntax: the source package's
# Build-Depends (and -Arch, -Indep), the workshop's packages, and for each
# tool not found its packages as alternatives.
depends=$(awk '/^$/ { exit }
  /^[^ \t]/ { take = ($0 ~ /^Build-Depends(-Arch|-Indep)?:/); sub(/^Build-Depends[^:]*:/, "") }
  take { printf "%s ", $0 }' debian/control)
depends="$depends $(printf '%s, ' "${workshop[@]}")"
for tool in "${!tool_packages[@]}"; do
  command -v "$tool" >/dev/null || depends="$depends $(echo "${tool_packages[$tool]}" | sed 's/ \+/ | /g'),"
done
depends=$(echo "$depends" | tr -s ' ' | sed 's/^ //; s/[ ,]*$//')

# No build profile is named: the dependencies of every profile count.
if command -v dpkg-checkbuilddeps >/dev/null; then
  unmet=$(dpkg-checkbuilddeps -d "$depends" /dev/null 2>&1) && exit 0
  unmet=${unmet#*Unmet build dependencies: }
else
  unmet="dpkg-dev, and whatever else is missing of: $depends"
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install: $unmet" >&2; exit 1; }
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing $unmet" >&2
"${as_root[@]}" apt-get update -qq
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"${as_root[@]}" apt-get satisfy -y -q --no-install-recommends "$depends" >"$log" 2>&1 || {
  grep -E '^ |^E:' "$log" | tail -n 20 >&2
  echo "install-deps: apt-get cannot install: $unmet" >&2
  exit 1
}
