#!/usr/bin/env bash
# Makes the minimal Debian chroot that the package is built and tested in, as
# Debian's build daemons have it (mmdebstrap --variant=buildd: essential
# packages and build-essential, nothing else), and prints its path. One
# tarball per release serves sbuild, piuparts and autopkgtest: gzip, as
# piuparts unpacks with tar -z.
#
#   scripts/debian-tarball.sh [RELEASE [ARCH]]
#
# RELEASE is bookworm (Debian 12), trixie (Debian 13, the default) or
# unstable (sid); ARCH is this machine's by default. The packages come from
# the mirror this machine's apt uses for its own release
# (/etc/apt/sources.list and sources.list.d), or CTL_DEBIAN_MIRROR.
#
# It is made once per machine and kept outside the tree, in
# ${XDG_CACHE_HOME:-~/.cache}/sbuild/RELEASE-ARCH.tar.gz (where sbuild itself
# looks for one), and made anew when it is a week old, so that its packages
# stay close to the archive's. It is made in a user namespace
# (mmdebstrap --mode=unshare): no root on the host is needed.
set -euo pipefail
release=${1:-trixie}
arch=${2:-$(dpkg --print-architecture)}
case $release in
  bookworm | trixie | unstable) ;;
  sid) release=unstable ;;
  *) echo "debian-tarball: unknown release '$release' (bookworm, trixie or unstable)" >&2; exit 2 ;;
esac

# The first URI of this machine's sources that serves its own release, in
# either format (one-line or deb822).
host_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || return 0
  local sources=(/etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources)
  cat "${sources[@]}" 2>/dev/null | awk -v codename="$codename" '
      /^[[:space:]]*#/ { next }
      $1 == "deb" { for (i = 2; i < NF; i++) if ($i ~ /^[a-z]+:\/\//) { if ($(i + 1) == codename) { print $i; exit } break } }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == codename && uri != "") { print uri; exit } }
      /^[[:space:]]*$/ { uri = "" }' || true
}
mirror=${CTL_DEBIAN_MIRROR:-$(host_mirror)}
mirror=${mirror:-http://deb.debian.org/debian}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
tarball=$cache/$release-$arch.tar.gz

# A mirror may serve a release from a snapshot whose Release file is past
# its Valid-Until date (unstable's is valid for a week). The option also
# stays in the chroot (/etc/apt/apt.conf.d/99mmdebstrap), for the apt-get
# update that sbuild, piuparts and autopkgtest run in it. apt-utils holds
# apt's own solver, which sbuild's cross builds call: without it sbuild
# copies this machine's one in, which needs this machine's libapt-pkg.
options=(--variant=buildd --include=apt-utils --aptopt='Acquire::Check-Valid-Until "false"')
# A tarball made with other options (an older version of this script) is
# made anew too.
stamp=$cache/$release-$arch.options
if ! [ -f "$tarball" ] || [ -z "$(find "$tarball" -mtime -7)" ] ||
  [ "$(cat "$stamp" 2>/dev/null)" != "${options[*]}" ]; then
  mkdir -p "$cache"
  echo "debian-tarball: making $tarball from $mirror" >&2
  start=$SECONDS
  # mmdebstrap takes the format from the name: it must end in .tar.gz.
  partial=$cache/$release-$arch.partial.tar.gz
  rm -rf "$partial"
  mmdebstrap --quiet --mode=unshare --architectures="$arch" "${options[@]}" \
    "$release" "$partial" "$mirror" >&2
  rm -rf "$tarball"
  mv "$partial" "$tarball"
  echo "${options[*]}" >"$stamp"
  echo "debian-tarball: $tarball made in $((SECONDS - start)) s" >&2
fi
echo "$tarball"
