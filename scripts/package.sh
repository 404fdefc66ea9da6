#!/usr/bin/env bash
# Checks the Debian package job for job as Debian's CI for packages does:
#
#   source       the source package (.dsc) from a copy of the tree, and
#                lintian on it
#   sbuild       the binary package built from that source package by sbuild
#                in a minimal chroot (scripts/debian-tarball.sh) with only
#                the declared Build-Depends and no network, the package's
#                test suite running inside it: the proof that Build-Depends
#                are complete
#   lintian      on the .changes, the packages and the .buildinfo
#   blhc         the build log: every compile and link has the hardening flags
#   build twice  dpkg-buildpackage twice in a row in one tree
#   hardening    of the packaged ctl (scripts/check_hardening.py), learning
#                what the compiler fortifies from that build's flags
#   clean        debian/rules clean must leave the tree as it found it
#   installed    the package's own checks (tests/e2e/test_install.py)
#   piuparts     install, remove and purge in a clean chroot
#   autopkgtest  debian/tests, with the package installed in a clean chroot
#                (the unshare testbed)
#   cross        the source package cross-built by sbuild for each
#                architecture of CTL_DEB_CROSS (default arm64) with the
#                cross and nocheck profiles
#
#   scripts/package.sh
#   CTL_DEB_CROSS="arm64 armhf s390x" scripts/package.sh   # any release architectures
#   CTL_DEB_CROSS="" scripts/package.sh                    # no cross build
#
# Everything lands in build-deb/. The chroots come from one tarball per
# machine, made in a user namespace; sbuild and autopkgtest run in user
# namespaces too (their unshare backends), piuparts as root. On a host
# without user namespaces (host feature userns) the package is built and
# tested on the host instead: dpkg-buildpackage with its tests, and
# autopkgtest with the null runner; each such fallback is logged.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/host-features.sh
bash scripts/install-deps.sh autopkgtest sbuild mmdebstrap uidmap piuparts blhc

release=bookworm
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
read -r -a cross <<<"${CTL_DEB_CROSS-arm64}"
out=$PWD/build-deb
rm -rf "$out"
mkdir -p "$out"
# Where the jobs leave what later jobs read: the native build's log, the
# tree built twice, and the native package unpacked.
build_log=$out/sbuild/ctl_${version}_$arch.build
tree=$out/twice/ctl
root=$out/root
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# The tests ran inside the package build; the host's builds need not run them.
options_without_nocheck=$(echo " ${DEB_BUILD_OPTIONS:-} " | sed 's/ nocheck / /g; s/^ *//; s/ *$//')

# part NAME COMMAND...: runs one job and says how long it took.
part() {
  local name=$1 start=$SECONDS
  shift
  echo "package: $name"
  "$@"
  echo "package: $name: $((SECONDS - start)) s"
}

# logged LOG COMMAND...: runs COMMAND with its output in LOG; when it fails,
# prints the end of LOG and returns its status.
logged() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || tail -n 60 "$log"
  return "$status"
}

# Subordinate user and group ids for the user namespaces of sbuild and
# autopkgtest: a range for this user, added when it has none.
subordinate_ids() {
  local user file
  user=$(id -un)
  for file in /etc/subuid /etc/subgid; do
    grep -q "^$user:" "$file" 2>/dev/null ||
      echo "$user:100000:65536" | "${as_root[@]}" tee -a "$file" >/dev/null
  done
}

source_package() {
  bash scripts/copy-tree.sh "$out/ctl"
  (cd "$out" && dpkg-source --build ctl >/dev/null)
  dsc=$out/ctl_$version.dsc
  lintian --display-info --fail-on error,warning "$dsc"
}

# sbuild HOST DIR [OPTION...]: the binary package for HOST from the source package.
sbuild_package() {
  local host=$1 dir=$2
  shift 2
  mkdir -p "$dir"
  local status=0
  sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$release" --build="$arch" --host="$host" \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --build-dir="$dir" "$@" "$dsc" \
    >"$dir/sbuild.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 150 "$dir/ctl_${version}_$host.build" 2>/dev/null || cat "$dir/sbuild.out"
    echo "package: sbuild for $host failed; its log: $dir/ctl_${version}_$host.build" >&2
    return 1
  fi
}

native_build() {
  DEB_BUILD_OPTIONS=$options_without_nocheck sbuild_package "$arch" "$out/sbuild"
  # The suite's own skips inside the chroot, each with its reason.
  grep -o '\bskip: .*' "$build_log" | sed 's/^skip: //' | sort -u |
    while IFS= read -r line; do host_fallback package "sbuild build" "$line"; done
  grep -E '^[0-9]+% tests passed' "$build_log"
}

# The host's own build, where no chroot can be made: tests included.
host_build() {
  mkdir -p "$out/sbuild"
  cp -a "$out/ctl" "$out/sbuild/ctl"
  (cd "$out/sbuild/ctl" && DEB_BUILD_OPTIONS=$options_without_nocheck dpkg-buildpackage -us -uc -b)
}

binary_lintian() {
  lintian --display-info --fail-on error,warning "$out/sbuild/ctl_${version}_$arch.changes"
}

# Twice in one tree, as a maintainer does: the second build starts with
# debian/rules clean on the first one's leftovers.
build_twice() {
  mkdir -p "$out/twice"
  cp -a "$out/ctl" "$tree"
  (cd "$tree" && export DEB_BUILD_OPTIONS="nocheck $options_without_nocheck" &&
    dpkg-buildpackage -us -uc -b >/dev/null && dpkg-buildpackage -us -uc -b >/dev/null)
}

# After the builds, debian/rules clean must leave the tree as it found it.
clean_tree() {
  (cd "$tree" && debian/rules clean >/dev/null)
  diff -r --no-dereference "$out/ctl" "$tree"
}

# The packaged ctl is stripped: its symbols are in the -dbgsym package, under
# the build ID.
hardening() {
  for deb in "$out/sbuild/ctl_${version}_$arch.deb" "$out/sbuild/ctl-dbgsym_${version}_$arch".*deb; do
    dpkg-deb -x "$deb" "$root"
  done
  local build_id symbols
  build_id=$(readelf -n "$root/usr/bin/ctl" | sed -n 's/^ *Build ID: //p')
  symbols="$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  /usr/bin/python3 scripts/check_hardening.py --static-pie --symbols "$symbols" \
    --compile-commands "$(ls "$tree"/obj-*/compile_commands.json)" "$root/usr/bin/ctl"
}

installed_suite() {
  (cd tests/e2e &&
    CTL_PACKAGE="$out/sbuild/ctl_${version}_$arch.deb" CTL_BINARY="$root/usr/bin/ctl" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 -m unittest -v test_install.DebianPackage)
}

piuparts_check() {
  logged "$out/piuparts.log" "${as_root[@]}" piuparts --basetgz="$tarball" --distribution="$release" \
    --keep-sources-list --no-upgrade-test "$out/sbuild/ctl_${version}_$arch.deb"
  tail -n 1 "$out/piuparts.log"
}

# Status 0 only: 8 (every test skipped) fails too. -U: the testbed's package
# lists are as old as the tarball, and the test's dependencies come from them.
autopkgtest_unshare() {
  logged "$out/autopkgtest.log" autopkgtest -U "$out/sbuild/ctl_${version}_$arch.deb" "$dsc" -- \
    unshare --release "$release" --arch "$arch" --tarball "$tarball"
  sed -n '/@@@@ summary/,$p' "$out/autopkgtest.log"
}

# The null runner installs the package on this machine, then removes it
# again unless it was installed before.
autopkgtest_null() {
  local installed status=0
  installed=$(dpkg-query -W -f='${db:Status-Status}' ctl 2>/dev/null || true)
  "${as_root[@]}" autopkgtest "$out/sbuild/ctl_${version}_$arch.deb" "$dsc" -- null || status=$?
  [ "$installed" = installed ] || "${as_root[@]}" dpkg --purge ctl >/dev/null
  return "$status"
}

cross_build() {
  local host=$1
  DEB_BUILD_OPTIONS="nocheck $options_without_nocheck" \
    sbuild_package "$host" "$out/cross-$host" --profiles=cross,nocheck
  local deb="$out/cross-$host/ctl_${version}_$host.deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$host" ] || { echo "package: $deb is not for $host" >&2; return 1; }
  dpkg-deb -x "$deb" "$out/cross-$host/root"
  readelf -h "$out/cross-$host/root/usr/bin/ctl" | sed -n 's/^ *\(Class\|Machine\): */package: cross ctl: /p'
}

cross_job=""
# A failed job ends the script; a cross build still running is waited for.
trap '[ -z "$cross_job" ] || wait "$cross_job" 2>/dev/null' EXIT
part source source_package
if host_has userns; then
  subordinate_ids
  tarball=$(bash scripts/debian-tarball.sh "$release" "$arch")
  part "sbuild build, tests inside" native_build
  # The cross builds need nothing of the jobs below: they run beside them,
  # and their output is printed when they end.
  if [ ${#cross[@]} -ne 0 ]; then
    (for host in "${cross[@]}"; do part "cross build for $host" cross_build "$host"; done) \
      >"$out/cross.log" 2>&1 &
    cross_job=$!
  fi
  part "lintian on the packages" binary_lintian
  part "blhc on the build log" blhc --debian --all --line-numbers "$build_log"
else
  host_fallback package "sbuild, piuparts, autopkgtest in a chroot" \
    "$(host_missing_reason userns): the package is built and tested on the host"
  part "host build, tests included" host_build
  part "lintian on the packages" binary_lintian
fi
part "build twice in one tree" build_twice
part "hardening of the packaged ctl" hardening
part "debian/rules clean" clean_tree
part "the installed package's checks" installed_suite
if host_has userns; then
  part "piuparts" piuparts_check
  part "autopkgtest, unshare testbed" autopkgtest_unshare
else
  part "autopkgtest, null runner" autopkgtest_null
fi
if [ -n "$cross_job" ]; then
  status=0
  wait "$cross_job" || status=$?
  cat "$out/cross.log"
  exit "$status"
fi
