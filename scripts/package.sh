#!/usr/bin/env bash
# Checks the Debian package job for job as Debian's CI for packages does:
#
#   source       the source package (.dsc) from a copy of the tree, and
#                lintian on it
#   sbuild       the binary package built from that source package by sbuild
#                in a minimal chroot (scripts/debian-tarball.sh) of each
#                release of CTL_DEB_RELEASES, with only the declared
#                Build-Depends and no network, the package's test suite
#                running inside it: the proof that Build-Depends are
#                complete, and that the package builds and passes where it
#                is released
#   lintian      on the .changes, the packages and the .buildinfo
#   blhc         each build log: every compile and link has the hardening flags
#   build twice  dpkg-buildpackage twice in a row in one tree
#   clean        debian/rules clean must leave the tree as it found it
#   hardening    of the packaged ctl, stripped, its symbols in the -dbgsym
#                package (scripts/check_hardening.py); what the compiler
#                fortifies was probed inside each build (test hardening.ctl)
#   installed    the package's own checks (tests/e2e/test_install.py)
#   piuparts     install, remove and purge in a clean chroot
#   autopkgtest  debian/tests, with the package installed in a clean chroot
#                (the unshare testbed), beside piuparts
#   cross        the source package cross-built by sbuild for each
#                architecture of CTL_DEB_CROSS (default arm64; any of
#                scripts/architectures.py) with the cross and nocheck
#                profiles, beside every job above
#
#   scripts/package.sh
#   CTL_DEB_RELEASES="bookworm trixie unstable" scripts/package.sh
#   CTL_DEB_CROSS="arm64 armhf s390x" scripts/package.sh   # any release architectures
#   CTL_DEB_CROSS="" scripts/package.sh                    # no cross build
#
# CTL_DEB_RELEASES (default "trixie unstable": the current stable and
# unstable) names the releases whose chroots build the package with its
# tests; the first of them also serves lintian, the checks of the packages,
# piuparts, autopkgtest and the cross build.
#
# Everything lands in build-deb/. Each job is a function that is given its
# inputs and the paths of its outputs: none reads what another one set. The
# chroots come from one tarball per release and machine, made in a user
# namespace; sbuild and autopkgtest run in user namespaces too (their
# unshare backends), piuparts as root. On a host without user namespaces
# (host feature userns) the package is built and tested on the host instead:
# dpkg-buildpackage with its tests, and autopkgtest with the null runner;
# each such fallback is logged.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/host-features.sh
bash scripts/install-deps.sh autopkgtest sbuild mmdebstrap uidmap piuparts blhc

read -r -a releases <<<"${CTL_DEB_RELEASES-trixie unstable}"
[ ${#releases[@]} -ne 0 ] || { echo "package: CTL_DEB_RELEASES names no release" >&2; exit 2; }
read -r -a cross <<<"${CTL_DEB_CROSS-arm64}"
[ ${#cross[@]} -eq 0 ] || "$python" scripts/architectures.py "${cross[@]}" >/dev/null
arch=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
out=$PWD/build-deb
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
# The builds' options: those given, less nocheck and parallel=N, which are
# ours to set. The tests run inside the package builds; the host's builds
# and the cross builds need not run them.
options_with_tests="parallel=$jobs"
for option in ${DEB_BUILD_OPTIONS:-}; do
  case $option in
    nocheck | parallel=*) ;;
    *) options_with_tests+=" $option" ;;
  esac
done
options_without_tests="nocheck $options_with_tests"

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

# source_package COPY: the tree copied to COPY (a folder named ctl), the
# source package built beside it (ctl_VERSION.dsc), and lintian on that.
source_package() {
  local copy=$1
  bash scripts/copy-tree.sh "$copy"
  (cd "$(dirname "$copy")" && dpkg-source --build "$(basename "$copy")" >/dev/null)
  lintian --display-info --fail-on error,warning "$(dirname "$copy")/ctl_$version.dsc"
}

# sbuild_package TARBALL RELEASE HOST DSC DIR [OPTION...]: the binary package
# for HOST from DSC, built in RELEASE's chroot, into DIR.
sbuild_package() {
  local tarball=$1 release=$2 host=$3 dsc=$4 dir=$5
  shift 5
  mkdir -p "$dir"
  local status=0
  sbuild --chroot-mode=unshare --chroot="$tarball" --dist="$release" --build="$arch" --host="$host" \
    --no-run-lintian --no-run-piuparts --no-run-autopkgtest --build-dir="$dir" "$@" "$dsc" \
    >"$dir/sbuild.out" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 150 "$dir/ctl_${version}_$host.build" 2>/dev/null || cat "$dir/sbuild.out"
    echo "package: sbuild for $host in $release failed; its log: $dir/ctl_${version}_$host.build" >&2
    return 1
  fi
}

# native_build TARBALL RELEASE DSC DIR: the package built with its tests in
# RELEASE's chroot, into DIR; prints the suite's own skips (each with its
# reason, for the skip log) and its summary line.
native_build() {
  local release=$2 dir=$4 status=0
  DEB_BUILD_OPTIONS=$options_with_tests sbuild_package "$1" "$release" "$arch" "$3" "$dir" || status=$?
  local log=$dir/ctl_${version}_$arch.build
  grep -o '\bskip: .*' "$log" | sed 's/^skip: //' | sort -u |
    while IFS= read -r line; do host_fallback package "sbuild build in $release" "$line"; done
  grep -E '^[0-9]+% tests passed' "$log" | sed "s/^/package: $release: /" || true
  return "$status"
}

# host_build COPY DIR: where no chroot can be made, the host's own build of
# a copy of COPY in DIR, tests included.
host_build() {
  local copy=$1 dir=$2
  mkdir -p "$dir"
  cp -a "$copy" "$dir/ctl"
  (cd "$dir/ctl" && DEB_BUILD_OPTIONS=$options_with_tests dpkg-buildpackage -us -uc -b)
}

# binary_lintian CHANGES: lintian on the packages, the .changes and the .buildinfo.
binary_lintian() {
  lintian --display-info --fail-on error,warning "$1"
}

# build_twice COPY TREE: COPY copied to TREE and built there twice, as a
# maintainer does: the second build starts with debian/rules clean on the
# first one's leftovers. Both compile through ccache where it is installed
# (CMake takes the launcher from the environment), so the second compiles
# nothing anew. Its cache is named: debhelper points HOME and XDG_CACHE_HOME
# into the tree, where ccache would find an empty one.
build_twice() {
  local copy=$1 tree=$2
  mkdir -p "$(dirname "$tree")"
  cp -a "$copy" "$tree"
  local launcher=()
  ! command -v ccache >/dev/null ||
    launcher=(CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="$tree" CCACHE_DIR="$(ccache --get-config cache_dir)")
  (cd "$tree" && export DEB_BUILD_OPTIONS=$options_without_tests "${launcher[@]}" &&
    dpkg-buildpackage -us -uc -b >/dev/null && dpkg-buildpackage -us -uc -b >/dev/null)
}

# clean_tree COPY TREE: after the builds in TREE, debian/rules clean must
# leave it as COPY, the tree it started from.
clean_tree() {
  local copy=$1 tree=$2
  (cd "$tree" && debian/rules clean >/dev/null)
  diff -r --no-dereference "$copy" "$tree"
}

# hardening DEB DBGSYM ROOT: the packages unpacked in ROOT, and the packaged
# ctl checked. It is stripped: its symbols are in the -dbgsym package, under
# the build ID.
hardening() {
  local deb=$1 dbgsym=$2 root=$3
  rm -rf "$root"
  dpkg-deb -x "$deb" "$root"
  dpkg-deb -x "$dbgsym" "$root"
  local build_id symbols
  build_id=$(readelf -n "$root/usr/bin/ctl" | sed -n 's/^ *Build ID: //p')
  symbols="$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
  "$python" scripts/check_hardening.py --static-pie --symbols "$symbols" "$root/usr/bin/ctl"
}

# installed_suite DEB: the package's own checks; they unpack it themselves.
installed_suite() {
  (cd tests/e2e && CTL_PACKAGE=$1 PYTHONDONTWRITEBYTECODE=1 "$python" -m unittest -v test_install.DebianPackage)
}

# piuparts_check TARBALL RELEASE DEB LOG. The folder where debconf keeps the
# templates that apt-utils extracts is made by the first install in the
# chroot, and is debconf's, not the package's.
piuparts_check() {
  logged "$4" "${as_root[@]}" piuparts --basetgz="$1" --distribution="$2" \
    --keep-sources-list --no-upgrade-test --ignore=/var/cache/debconf/tmp.ci/ "$3"
  tail -n 1 "$4"
}

# autopkgtest_unshare TARBALL RELEASE DEB DSC LOG: status 0 only: 8 (every
# test skipped) fails too. -U: the testbed's package lists are as old as the
# tarball, and the test's dependencies come from them.
autopkgtest_unshare() {
  logged "$5" autopkgtest -U "$3" "$4" -- unshare --release "$2" --arch "$arch" --tarball "$1"
  sed -n '/@@@@ summary/,$p' "$5"
}

# autopkgtest_null DEB DSC: the null runner installs the package on this
# machine, then removes it again unless it was installed before.
autopkgtest_null() {
  local installed status=0
  installed=$(dpkg-query -W -f='${db:Status-Status}' ctl 2>/dev/null || true)
  "${as_root[@]}" autopkgtest "$1" "$2" -- null || status=$?
  [ "$installed" = installed ] || "${as_root[@]}" dpkg --purge ctl >/dev/null
  return "$status"
}

# cross_build TARBALL RELEASE DSC HOST DIR: the package for HOST, into DIR,
# and the architecture its ctl is built for.
cross_build() {
  local host=$4 dir=$5
  DEB_BUILD_OPTIONS=$options_without_tests sbuild_package "$1" "$2" "$host" "$3" "$dir" --profiles=cross,nocheck
  local deb="$dir/ctl_${version}_$host.deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$host" ] || { echo "package: $deb is not for $host" >&2; return 1; }
  dpkg-deb -x "$deb" "$dir/root"
  readelf -h "$dir/root/usr/bin/ctl" | sed -n "s/^ *\(Class\|Machine\): */package: cross ctl for $host: /p"
}

# cross_builds TARBALL RELEASE DSC OUT HOST...: cross_build for each HOST,
# into OUT/cross-HOST, one after the other.
cross_builds() {
  local tarball=$1 release=$2 dsc=$3 dir=$4 host
  shift 4
  for host; do
    part "cross build for $host in $release" cross_build "$tarball" "$release" "$dsc" "$host" "$dir/cross-$host"
  done
}

# release_build RELEASE DSC DIR: RELEASE's chroot (made once per machine),
# the package built with its tests in it, into DIR, and blhc on its log.
release_build() {
  local tarball
  tarball=$(bash scripts/debian-tarball.sh "$1" "$arch")
  part "sbuild build in $1, tests inside" native_build "$tarball" "$1" "$2" "$3"
  part "blhc on the build log of $1" blhc --debian --all --line-numbers "$3/ctl_${version}_$arch.build"
}

# beside LOG COMMAND...: COMMAND started in the background, its output in
# LOG; its process id lands in the array background, LOG in logs.
background=() logs=()
beside() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  background+=($!)
  logs+=("$log")
}

# Waits for the jobs started beside the others, prints their output, and
# returns 1 when one failed.
wait_beside() {
  local i status=0
  for i in "${!background[@]}"; do
    wait "${background[$i]}" || status=1
    cat "${logs[$i]}"
  done
  background=() logs=()
  return "$status"
}

rm -rf "$out"
mkdir -p "$out"
# A failed job ends the script; the jobs still running beside are waited
# for, and their output printed.
trap 'wait_beside || true' EXIT

copy=$out/ctl
dsc=$out/ctl_$version.dsc
part source source_package "$copy"
if host_has userns; then
  subordinate_ids
  main=${releases[0]}
  tarball=$(bash scripts/debian-tarball.sh "$main" "$arch")
  # The cross builds and the other releases' builds need nothing of the
  # jobs below: they run beside them, their output printed at the end.
  [ ${#cross[@]} -eq 0 ] ||
    beside "$out/cross.log" cross_builds "$tarball" "$main" "$dsc" "$out" "${cross[@]}"
  for release in "${releases[@]:1}"; do
    beside "$out/sbuild-$release.log" release_build "$release" "$dsc" "$out/sbuild-$release"
  done
  packages=$out/sbuild-$main
  release_build "$main" "$dsc" "$packages"
else
  host_fallback package "sbuild, piuparts, autopkgtest in a chroot" \
    "$(host_missing_reason userns): the package is built and tested on the host"
  packages=$out/host
  part "host build, tests included" host_build "$copy" "$packages"
fi
deb=$packages/ctl_${version}_$arch.deb
part "lintian on the packages" binary_lintian "$packages/ctl_${version}_$arch.changes"
part "build twice in one tree" build_twice "$copy" "$out/twice/ctl"
part "debian/rules clean" clean_tree "$copy" "$out/twice/ctl"
part "hardening of the packaged ctl" hardening "$deb" "$(ls "$packages/ctl-dbgsym_${version}_$arch".*deb)" "$out/root"
part "the installed package's checks" installed_suite "$deb"
if host_has userns; then
  # Each in a clean chroot of its own: side by side.
  beside "$out/piuparts.out" part piuparts piuparts_check "$tarball" "$main" "$deb" "$out/piuparts.log"
  beside "$out/autopkgtest.out" part "autopkgtest, unshare testbed" \
    autopkgtest_unshare "$tarball" "$main" "$deb" "$dsc" "$out/autopkgtest.log"
else
  part "autopkgtest, null runner" autopkgtest_null "$deb" "$dsc"
fi
wait_beside
