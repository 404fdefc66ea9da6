#!/usr/bin/env bash
# Builds ctl and runs it once against a private bus with the stand-in daemon
# serving the default fixture; ends with ctl's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j2 --target ctl >/dev/null

echo "--- ctl on a private bus, stand-in fixture standin/fixtures/example_a.json ---" >&2
exec /usr/bin/python3 standin/private_bus.py --fixture standin/fixtures/example_a.json -- build/ctl
