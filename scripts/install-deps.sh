#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the demo and the tests need and
# the machine lacks, and what the arguments name: a package (scripts/cross.sh
# names its cross compilers), or "TOOL=PACKAGE PACKAGE..." for a command found
# by name whose package is the first of those apt can install (bench/run.sh).
# Quiet and quick when everything is already there.
set -euo pipefail

extra_packages=()
declare -A tool_packages=(
  # Tools whose Debian package changed names across releases: checked by command.
  [dbus-daemon]="dbus-daemon dbus"   # the private test bus
  [dbus-monitor]="dbus-bin dbus"     # dbus-monitor and dbus-send, to watch it
)
for argument in "$@"; do
  if [[ $argument == *=* ]]; then
    tool_packages[${argument%%=*}]=${argument#*=}
  else
    extra_packages+=("$argument")
  fi
done

packages=(
  cmake make g++      # the build
  libasio-dev         # the run time
  libgtest-dev        # unit tests
  python3 python3-dbus python3-gi  # the stand-in daemon (/usr/bin/python3)
  util-linux          # unshare, setpriv, prlimit for the end-to-end tests
  strace              # which thread makes a system call, for the end-to-end tests
  man-db groff-base   # man -l and groff, to check the manual page
  build-essential dpkg-dev debhelper lintian  # the Debian package: dpkg-buildpackage, dh, lintian
  binutils            # readelf, objdump and nm read the hardening of the binary
  clang-14 libfuzzer-14-dev libclang-rt-14-dev  # fuzz targets and sanitizer builds
  libdbus-1-dev       # the differential fuzz target's judge (never linked by ctl)
  valgrind            # the end-to-end suites under memcheck
  "${extra_packages[@]}"
)

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
missing_tools=()
for tool in "${!tool_packages[@]}"; do
  command -v "$tool" >/dev/null || missing_tools+=("$tool")
done
[ ${#missing[@]} -eq 0 ] && [ ${#missing_tools[@]} -eq 0 ] && exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root (or sudo) to install: ${missing[*]} ${missing_tools[*]}" >&2; exit 1; }
  as_root=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
has_candidate() {
  local candidate
  candidate=$(apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$candidate" ] && [ "$candidate" != "(none)" ]
}
for tool in "${missing_tools[@]}"; do
  found=""
  for candidate in ${tool_packages[$tool]}; do
    if has_candidate "$candidate"; then
      missing+=("$candidate")
      found=yes
      break
    fi
  done
  [ -n "$found" ] || { echo "install-deps: no package provides $tool (tried ${tool_packages[$tool]})" >&2; exit 1; }
done
for package in "${missing[@]}"; do
  has_candidate "$package" || { echo "install-deps: package $package cannot be installed here" >&2; exit 1; }
done
echo "install-deps: installing ${missing[*]}" >&2
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
