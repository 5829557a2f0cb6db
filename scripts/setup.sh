#!/usr/bin/env bash
# Installs the Debian packages the build needs (only what is missing), then configures and builds.
# Arguments are CMake cache settings for the build directory, e.g.
#   BUILD_DIR=build-asan ./scripts/setup.sh -DMIRN_SANITIZE=address,undefined
# The directory is configured when it is new or when a setting differs from its cache.
# `--packages-only [PACKAGE...]` installs (the named packages too) and stops; `--target NAME`
# (first) builds that target alone.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build pkg-config libboost1.81-dev nlohmann-json3-dev libsqlite3-dev libcli11-dev
          libspdlog-dev libfmt-dev libutf8proc-dev libssl-dev libgoogle-perftools-dev libgtest-dev libgmock-dev iproute2)
packages_only=0
if [ "${1:-}" = --packages-only ]; then
  packages_only=1
  shift
  PACKAGES+=("$@")
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "Installing: ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2
fi
[ "$packages_only" -eq 1 ] && exit 0
target=()
if [ "${1:-}" = --target ]; then
  target=(--target "$2")
  shift 2
fi

BUILD_DIR=${BUILD_DIR:-build}
configure=0
[ -f "$BUILD_DIR/build.ninja" ] || configure=1
for arg in "$@"; do
  case "$arg" in
    -D*=*)
      name=${arg#-D}; value=${name#*=}; name=${name%%=*}; name=${name%%:*}
      cached=$(sed -n "s/^$name:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || true)
      [ "$cached" = "$value" ] && grep -q "^$name:" "$BUILD_DIR/CMakeCache.txt" 2>/dev/null || configure=1 ;;
    *) echo "setup.sh: expected -DNAME=VALUE, got '$arg'" >&2; exit 2 ;;
  esac
done
if [ "$configure" -eq 1 ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >&2
fi
cmake --build "$BUILD_DIR" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${target[@]}" >&2
