#!/usr/bin/env bash
# The bench, in one command: installs what it needs with apt-get when missing,
# builds ctl in Release (build-bench/) and the C peers (build-bench/peers/),
# then measures ctl against its peers on a private bus with the fast stand-in
# (bench/bench.py) and writes bench/results/results.md and chart.png.
#
#   bench/run.sh [--rev REV] [--rounds N] [--rss-runs N] [--only KEY,KEY] [--out DIR]
#
# --rev REV measures the committed tree of REV (exported with git archive into
# build-bench-src/, built in build-bench-rev/) instead of the working tree.
# Other arguments go to bench/bench.py. Not part of CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,/^set /p' "$0" | grep '^#' | sed 's/^# \{0,1\}//'
  exit 0
fi
rev=""
if [ "${1:-}" = "--rev" ]; then
  [ $# -ge 2 ] || { echo "bench: --rev needs a revision" >&2; exit 2; }
  rev=$2
  shift 2
fi

# ---- what the bench needs, beyond what the tests need ----
needs=(
  gcc                               # the C peers
  libdbus-1-dev libsystemd-dev      # the C one-shots on libdbus and sd-bus
  hyperfine gnuplot-nox time        # wall time, the chart, peak RSS
  # Tools found by command, with the packages that may hold them.
  gdbus=libglib2.0-bin busctl=systemd "pkg-config=pkgconf pkg-config"
)
bash scripts/install-deps.sh "${needs[@]}"

# ---- builds ----
if [ -n "$rev" ]; then
  commit=$(git rev-parse --short "$rev^{commit}")
  source="build-bench-src"
  build="build-bench-rev"
  rm -rf "$source"
  mkdir -p "$source"
  git archive "$commit" | tar -x -C "$source"
  revision="$commit (committed tree)"
else
  source=.
  build="build-bench"
  revision="$(git rev-parse --short HEAD 2>/dev/null || echo '?')"
  if [ -n "$(git status --porcelain -- src CMakeLists.txt 2>/dev/null)" ]; then
    revision="$revision plus uncommitted changes under src/ or CMakeLists.txt"
  fi
fi
echo "bench: building ctl (Release) in $build/ from $revision" >&2
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCTL_TESTS=OFF >/dev/null
cmake --build "$build" --target ctl >/dev/null

echo "bench: building the C peers in build-bench/peers/" >&2
peers="build-bench/peers"
mkdir -p "$peers"
cflags=(-O2 -Wall -Wextra)
gcc "${cflags[@]}" -o "$peers/floor" bench/floor.c
gcc "${cflags[@]}" -static -o "$peers/floor_static" bench/floor.c
gcc "${cflags[@]}" -DWAIT_FOR_EACH_ANSWER -o "$peers/floor_stepwise" bench/floor.c
gcc "${cflags[@]}" -DTHREADS_LIKE_CTL -pthread -o "$peers/floor_threads" bench/floor.c
# shellcheck disable=SC2046  # pkg-config prints words meant to be split
gcc "${cflags[@]}" $(pkg-config --cflags dbus-1) -o "$peers/oneshot_libdbus" bench/oneshot_libdbus.c \
  $(pkg-config --libs dbus-1)
# shellcheck disable=SC2046
gcc "${cflags[@]}" $(pkg-config --cflags libsystemd) -o "$peers/oneshot_sdbus" bench/oneshot_sdbus.c \
  $(pkg-config --libs libsystemd)
# The empty program: --no-as-needed keeps libstdc++ loaded, as in any C++ program that uses it.
g++ -O2 -Wl,--no-as-needed -o "$peers/empty_cxx" bench/empty.cpp
g++ -O2 -static-libstdc++ -static-libgcc -o "$peers/empty_cxx_static_runtime" bench/empty.cpp
g++ -O2 -static -o "$peers/empty_cxx_static" bench/empty.cpp

# ---- measurements ----
exec "$python" bench/bench.py --ctl "$build/ctl" --peers "$peers" --revision "$revision" \
  --work build-bench/bench-work --out bench/results "$@"
