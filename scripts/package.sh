#!/usr/bin/env bash
# Builds the Debian package as a distribution does, `dpkg-buildpackage -us -uc
# -b`, then checks what it built: lintian (any error or warning fails), the
# hardening of the packaged ctl (scripts/check_hardening.py, with the symbols
# of the -dbgsym package and the compiler flags of the package build), the
# installed package's suite (tests/e2e/test_install.py, DebianPackage) and
# the package's autopkgtest (debian/tests), run by autopkgtest on this
# machine (the null runner): the package is installed, then removed again
# unless it was installed before.
#
#   scripts/package.sh                          # tests included (dh_auto_test)
#   DEB_BUILD_OPTIONS=nocheck scripts/package.sh
#
# dpkg-buildpackage works in the tree it is given and writes the packages
# beside it, so it runs on a copy of the working tree in build-deb/ctl/: the
# packages land in build-deb/, and neither the tree nor its parent changes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh autopkgtest

out=build-deb
rm -rf "$out"
bash scripts/copy-tree.sh "$out/ctl"

(cd "$out/ctl" && dpkg-buildpackage -us -uc -b)

changes=$(ls "$out"/ctl_*.changes)
echo "package: lintian $changes"
# Not --show-overrides: with it, lintian counts the overridden tags too.
lintian --display-info --fail-on error,warning "$changes"

# The packaged ctl is stripped: its symbols are in the -dbgsym package,
# under the build ID.
root="$out/root"
for deb in "$out"/ctl_*.deb "$out"/ctl-dbgsym_*.*deb; do
  dpkg-deb -x "$deb" "$root"
done
build_id=$(readelf -n "$root/usr/bin/ctl" | sed -n 's/^ *Build ID: //p')
symbols="$root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug"
echo "package: hardening of the packaged ctl"
/usr/bin/python3 scripts/check_hardening.py --static-pie --symbols "$symbols" \
  --compile-commands "$(ls "$out"/ctl/obj-*/compile_commands.json)" "$root/usr/bin/ctl"

echo "package: the installed package's suite"
(cd tests/e2e &&
  CTL_PACKAGE=$(ls "../../$out"/ctl_*.deb) CTL_BINARY="../../$root/usr/bin/ctl" PYTHONDONTWRITEBYTECODE=1 \
    /usr/bin/python3 -m unittest -v test_install.DebianPackage)

echo "package: autopkgtest of the installed package (debian/tests)"
installed=$(dpkg-query -W -f='${db:Status-Status}' ctl 2>/dev/null || true)
as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
status=0
"${as_root[@]}" autopkgtest "$out"/ctl_*.deb "$out/ctl/" -- null || status=$?
[ "$installed" = installed ] || "${as_root[@]}" dpkg --purge ctl >/dev/null
# Any status but 0 fails, 8 (every test skipped) included.
exit "$status"
