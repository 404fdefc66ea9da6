#!/usr/bin/env bash
# Makes the minimal Debian chroot that the package is built and tested in, as
# Debian's build daemons have it (mmdebstrap --variant=buildd: essential
# packages and build-essential, nothing else), and prints its path. One
# tarball serves sbuild, piuparts and autopkgtest: gzip, as piuparts unpacks
# with tar -z.
#
#   scripts/debian-tarball.sh [RELEASE [ARCH]]    # default: bookworm, this machine's
#
# It is made once per machine and kept outside the tree, in
# ${XDG_CACHE_HOME:-~/.cache}/sbuild/RELEASE-ARCH.tar.gz (where sbuild itself
# looks for one), and made anew when it is a week old, so that its packages
# stay close to the archive's. It is made in a user namespace
# (mmdebstrap --mode=unshare): no root on the host is needed.
set -euo pipefail
release=${1:-bookworm}
arch=${2:-$(dpkg --print-architecture)}
mirror=${CTL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
cache=${XDG_CACHE_HOME:-$HOME/.cache}/sbuild
tarball=$cache/$release-$arch.tar.gz

if ! [ -f "$tarball" ] || [ -z "$(find "$tarball" -mtime -7)" ]; then
  mkdir -p "$cache"
  echo "debian-tarball: making $tarball from $mirror" >&2
  # mmdebstrap takes the format from the name: it must end in .tar.gz.
  partial=$cache/$release-$arch.partial.tar.gz
  rm -rf "$partial"
  mmdebstrap --quiet --variant=buildd --mode=unshare --architectures="$arch" \
    "$release" "$partial" "$mirror" >&2
  rm -rf "$tarball"
  mv "$partial" "$tarball"
fi
echo "$tarball"
