#!/usr/bin/env bash
# Checks that the build is reproducible: ctl built twice from copies of the
# working tree at two different paths, in the default build type (debug
# information included), must be the same byte for byte.
#
# The first build is plain: its build tree `build` inside its source tree.
# The second is reprotest's, with that first ctl as its control: its build
# tree `out` beside the source tree, and every variation reprotest can apply
# on this machine: build path, time (faketime), time zone, locale, umask,
# environment, PATH, HOME, the build user (nobody, through sudo), the kernel
# personality (setarch), address randomisation, the processors, the order of
# directory entries (disorderfs) and the host and domain names (a UTS
# namespace). A variation this machine cannot apply is left out, with the
# reason on the output (and in CTL_SKIP_LOG when that is set).
#
#   scripts/check-reproducible.sh
#   CTL_WITHOUT="setuid unshare" scripts/check-reproducible.sh  # without the user and the host names
#
# ctl alone is built (no tests), in build-repro/.
#
# Both are the reproducible preset's, which leaves ccache out, so that both compile.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
bash scripts/install-deps.sh reprotest faketime disorderfs sudo locales

root=$PWD/build-repro
rm -rf "$root"
one=$root/one/ctl
bash scripts/copy-tree.sh "$one"
bash scripts/copy-tree.sh "$root/input/ctl"

echo "reproducible: first build, in $one/build"
cmake -S "$one" --preset reproducible -B "$one/build" >/dev/null
cmake --build "$one/build" --target ctl >/dev/null
# reprotest keeps a build's artifacts under source-root/, by their path in the tree.
mkdir -p "$root/control/source-root/out"
cp "$one/build/ctl" "$root/control/source-root/out/ctl"

source scripts/host-features.sh
skip() { host_fallback reproducible "$1" "$2"; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo -n)
variations=(environment build_path home locales exec_path timezone umask aslr num_cpus)
# The locale: reprotest's Estonian one (its collation orders ASCII
# differently), compiled into the system's locales when it is missing.
locale=et_EE.UTF-8
if ! locale -a 2>/dev/null | grep -q -i -x 'et_EE\.utf-\?8'; then
  "${as_root[@]}" localedef -c -i et_EE -f UTF-8 "$locale" 2>/dev/null || true
fi
locale -a 2>/dev/null | grep -q -i -x 'et_EE\.utf-\?8' ||
  skip "locale" "$locale cannot be installed here: LC_ALL names it, the C library falls back to C"
variations+=("locales.locale=$locale")
if [ "$(faketime -f +400d date +%Y 2>/dev/null)" != "$(date +%Y)" ]; then
  variations+=(time)
else
  skip "time" "faketime does not move the clock here"
fi
if setarch linux64 true 2>/dev/null; then
  variations+=(kernel)
else
  skip "kernel" "setarch cannot change the personality here"
fi
if host_forced_without setuid; then
  skip "build user" "CTL_WITHOUT names setuid: no build as another user"
elif "${as_root[@]}" sudo -n -u nobody -g nogroup true 2>/dev/null; then
  variations+=(user_group "user_group.available+=nobody:nogroup")
else
  skip "build user" "sudo cannot run a program as nobody here without a password"
fi
# disorderfs runs as the build user when that varies.
mounter=()
[[ " ${variations[*]} " != *" user_group "* ]] || mounter=("${as_root[@]}" sudo -n -u nobody -g nogroup)
probe=$root/probe
mkdir -p "$probe/from" "$probe/to"
[ ${#mounter[@]} -eq 0 ] || "${as_root[@]}" chown -R nobody:nogroup "$probe"
if "${mounter[@]}" disorderfs -q "$probe/from" "$probe/to" 2>/dev/null; then
  "${mounter[@]}" fusermount -u "$probe/to"
  variations+=(fileordering)
else
  skip "file order" "disorderfs cannot mount a FUSE file system here${mounter:+ as the build user nobody}"
fi
if host_forced_without unshare; then
  skip "host name" "CTL_WITHOUT names unshare: no UTS namespace"
elif "${as_root[@]}" unshare --uts true 2>/dev/null; then
  variations+=(domain_host domain_host.use_sudo=1)
else
  skip "host name" "no UTS namespace can be made here (unshare --uts)"
fi
[ "$(nproc)" -gt 1 ] || skip "processors" "one processor: nothing to vary"

# reprotest runs `sudo -h localhost ...`, which sudo refuses from 1.9.13 on
# ("a remote host may only be specified when listing privileges"): a sudo of
# our own, first on its PATH, drops that option.
mkdir -p "$root/bin"
cat >"$root/bin/sudo" <<'SUDO'
#!/bin/sh
if [ "${1:-}" = -h ] && [ "${2:-}" = localhost ]; then shift 2; fi
exec /usr/bin/sudo "$@"
SUDO
chmod +x "$root/bin/sudo"

spec=$(IFS=,; echo "${variations[*]}")
echo "reproducible: second build, by reprotest, varying: $spec"
if PATH=$root/bin:$PATH reprotest --no-diffoscope --min-cpus=1 --variations="$spec" --control-build "$root/control" \
    --store-dir "$root/store" --source-root "$root/input" \
    "cmake -S ctl --preset reproducible -B out >/dev/null && cmake --build out -j$jobs --target ctl >/dev/null" \
    out/ctl >"$root/reprotest.log" 2>&1; then
  echo "reproducible: the two builds of ctl are identical ($(sha256sum <"$one/build/ctl" | cut -c1-16)...)"
  rm -rf "$root"
  exit 0
fi
tail -n 30 "$root/reprotest.log" >&2
echo "reproducible: reprotest failed, or the two builds of ctl differ (whole log: $root/reprotest.log)" >&2
# The usual cause: a path of the build machine left in the binary.
for built in "$root/control/source-root/out/ctl" "$root"/store/experiment-*/source-root/out/ctl; do
  [ -f "$built" ] && echo "  paths of the build in $built: $(grep -c -a -E "$root|/tmp/" "$built" || true)" >&2
done
exit 1
