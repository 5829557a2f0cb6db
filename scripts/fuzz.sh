#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# in $FUZZ_BUILD_DIR (default build-fuzz/), installing clang and its libFuzzer runtime when missing,
# then runs one of them. Never part of the test run.
#   ./scripts/fuzz.sh                                 build, list the targets
#   ./scripts/fuzz.sh TARGET [SECONDS] [OPTIONS...]   run fuzz_TARGET for SECONDS (default 300);
#                                                     OPTIONS go to libFuzzer (e.g. -jobs=2 -workers=2,
#                                                     or -fork=1 -ignore_crashes=1 to go on past crashes)
#   ./scripts/fuzz.sh TARGET FILE...                  replay inputs (a crash file) once each
# The corpus grows in $FUZZ_BUILD_DIR/corpus/TARGET (seeded from fuzz/corpus/TARGET); a crashing
# input is written to $FUZZ_BUILD_DIR/crashes/TARGET/ and the run stops with its report.
set -euo pipefail
CALLER_DIR=$(pwd)
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# Everything the normal build needs, then the compiler and the fuzzer runtime.
./scripts/setup.sh --packages-only clang libclang-rt-dev

FUZZ_BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
if [ ! -f "$FUZZ_BUILD_DIR/build.ninja" ]; then
  CXX=clang++ cmake -S . -B "$FUZZ_BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIRN_FUZZ=ON -DMIRN_SANITIZE=address,undefined -DMIRN_BUILD_TESTS=OFF -DMIRN_BUILD_BENCH=OFF >&2
fi
cmake --build "$FUZZ_BUILD_DIR" -j"$(nproc)" >&2

targets=$(cd "$ROOT/fuzz" && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||')
if [ $# -eq 0 ]; then
  echo "Fuzz targets (./scripts/fuzz.sh TARGET [SECONDS]):"
  for t in $targets; do echo "  $t"; done
  exit 0
fi

target=$1
shift
bin="$ROOT/$FUZZ_BUILD_DIR/fuzz/fuzz_$target"
[ -x "$bin" ] || { echo "fuzz.sh: no target '$target' (one of: $(echo $targets))" >&2; exit 2; }

# The dictionary: JSON tokens for the targets that read JSON, plus the HTTP tokens and every
# method name served for the connection target.
dict_args=()
dict="$ROOT/$FUZZ_BUILD_DIR/$target.dict"
: >"$dict"
case "$target" in
  json_body | parse_input) cat fuzz/json.dict >>"$dict" ;;
  http_connection)
    cat fuzz/json.dict fuzz/http.dict >>"$dict"
    grep -oE '"name": "[a-z_]+(\.[a-z_]+)+"' src/openrpc.json | sed -E 's/.*: "(.*)"/"\1"/' | sort -u >>"$dict" ;;
esac
[ -s "$dict" ] && dict_args=(-dict="$dict")

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ $# -gt 0 ] && (cd "$CALLER_DIR" && [ -e "$1" ]); then
  cd "$CALLER_DIR"
  exec "$bin" "${dict_args[@]}" "$@"
fi

seconds=300
if [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
corpus="$ROOT/$FUZZ_BUILD_DIR/corpus/$target"
crashes="$ROOT/$FUZZ_BUILD_DIR/crashes/$target"
mkdir -p "$corpus" "$crashes"
seeds=()
[ -d "fuzz/corpus/$target" ] && seeds=("$ROOT/fuzz/corpus/$target")
# Requests with bodies above the 4 KiB that are parsed on the I/O thread take the worker pool.
defaults=(-timeout=10 -rss_limit_mb=4096)
[ "$target" = http_connection ] && defaults+=(-max_len=12288)
cd "$crashes"
exec "$bin" "${dict_args[@]}" -max_total_time="$seconds" "${defaults[@]}" \
  -artifact_prefix="$crashes/" -print_final_stats=1 "$@" "$corpus" "${seeds[@]}"
