#!/usr/bin/env bash
# Builds ctl (the release preset, build/) and runs it once against a private
# bus with the stand-in daemon serving the default fixture; ends with ctl's
# exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ctl >/dev/null

echo "--- ctl on a private bus, stand-in fixture standin/fixtures/example_a.json ---" >&2
exec "$python" standin/private_bus.py --fixture standin/fixtures/example_a.json -- build/ctl
