#!/usr/bin/env bash
# Sets up, builds the server alone (tests and benchmarks are test.sh's) and starts it; arguments go to
# the server (e.g. --auth-mode dev).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh --target mirn_tavrin
exec "${BUILD_DIR:-build}/mirn_tavrin" "$@"
