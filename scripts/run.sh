#!/usr/bin/env bash
# Sets up, builds and starts the server; arguments go to the server (e.g. --auth-mode dev).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
exec "${BUILD_DIR:-build}/mirn_tavrin" "$@"
