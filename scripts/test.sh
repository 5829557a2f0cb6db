#!/usr/bin/env bash
# Sets up, builds and runs the tests in three passes, each in a build directory of its own:
#   plain      every test, in the normal build ($BUILD_DIR, default build/)
#   sanitize   every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer
#              ($ASAN_BUILD_DIR, default build-asan/; no benchmarks)
#   thread     the tests labelled "concurrency" (threads and concurrent callers: the database layer,
#              grouped commits, liveness, events, pool routes), built with ThreadSanitizer
#              ($TSAN_BUILD_DIR, default build-tsan/; only those tests, the server and the stand-in
#              proxy are built)
# In the sanitized passes every report (of a test, or of a server or stand-in proxy a test started)
# fails the run. Reports that come from uninstrumented libraries are silenced narrowly by
# scripts/tsan.supp.
#   ./scripts/test.sh              the three passes (what CI runs)
#   ./scripts/test.sh --plain      the normal build only
#   ./scripts/test.sh --sanitize   AddressSanitizer and UndefinedBehaviorSanitizer only
#   ./scripts/test.sh --thread     ThreadSanitizer only
# Further arguments go to ctest (e.g. -R UserMe). CMAKE_BUILD_PARALLEL_LEVEL and
# CTEST_PARALLEL_LEVEL cap the build and test jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

passes=(plain sanitize thread)
case "${1:-}" in
  --plain) passes=(plain); shift ;;
  --sanitize) passes=(sanitize); shift ;;
  --thread) passes=(thread); shift ;;
esac
BUILD_DIR=${BUILD_DIR:-build}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}

# Every pass is a unity build: batches of sources compile once what they share (the library
# templates they instantiate alike), about half the CPU time of one file at a time.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

passed=0
failed=0
status=0
# Runs ctest in build directory $1 and adds its counts to the totals.
run_ctest() {
  local dir=$1 log
  shift
  log=$(mktemp)
  local rc=0
  (cd "$dir" && ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300 "$@") 2>&1 | tee "$log" || rc=$?
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1 || true)
  rm -f "$log"
  if [ -z "$line" ]; then
    echo "test.sh: ctest in $dir gave no summary" >&2
    status=1
    return
  fi
  local f t
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + t - f))
  failed=$((failed + f))
  [ "$rc" -eq 0 ] && [ "$f" -eq 0 ] || status=1
}

# CPU seconds (user+sys) of every finished child so far: the cost of a phase, which wall-clock on
# a shared machine does not show.
# `times` must run in this shell (a subshell has no children of its own), hence the file.
cpu_file=$(mktemp)
trap 'rm -f "$cpu_file"' EXIT
cpu_seconds() {
  times >"$cpu_file"
  cpu=$(tail -1 "$cpu_file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.0f", t }')
}
cpu_seconds
phase_start=$cpu
wall_start=$SECONDS
# Prints the wall-clock and CPU time since the last call, for phase $1.
phase_done() {
  cpu_seconds
  echo "==> $1: $((SECONDS - wall_start)) s wall, $((cpu - phase_start)) s CPU" >&2
  phase_start=$cpu
  wall_start=$SECONDS
}

for pass in "${passes[@]}"; do
  if [ "$pass" = plain ]; then
    echo "==> Tests in $BUILD_DIR" >&2
    BUILD_DIR=$BUILD_DIR ./scripts/setup.sh -DMIRN_SANITIZE= -DMIRN_TEST_SET=all "${unity[@]}"
    phase_done "$pass build"
    run_ctest "$BUILD_DIR" "$@"
    phase_done "$pass tests"
  else
    if [ "$pass" = sanitize ]; then
      dir=$ASAN_BUILD_DIR
      echo "==> Tests in $dir (AddressSanitizer, UndefinedBehaviorSanitizer)" >&2
      BUILD_DIR=$dir ./scripts/setup.sh -DMIRN_SANITIZE=address,undefined -DMIRN_BUILD_BENCH=OFF -DMIRN_TEST_SET=all "${unity[@]}"
      selection=()
    else
      dir=$TSAN_BUILD_DIR
      echo "==> Concurrency tests in $dir (ThreadSanitizer)" >&2
      BUILD_DIR=$dir ./scripts/setup.sh -DMIRN_SANITIZE=thread -DMIRN_BUILD_BENCH=OFF -DMIRN_TEST_SET=concurrency "${unity[@]}"
      selection=(-L concurrency)
    fi
    phase_done "$pass build"
    logs="$(cd "$dir" && pwd)/sanitizer-logs"
    rm -rf "$logs"
    mkdir -p "$logs"
    # Reports go to files (one per process, children included) as well as ending the process, so
    # a report of a server that a test only killed afterwards still fails the run.
    export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$logs/asan"
    export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
    export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
    [ ! -f scripts/tsan.supp ] || TSAN_OPTIONS+=":suppressions=$PWD/scripts/tsan.supp"
    run_ctest "$dir" "${selection[@]}" "$@"
    phase_done "$pass tests"
    if compgen -G "$logs/*" >/dev/null; then
      echo "==> Sanitizer reports:" >&2
      for f in "$logs"/*; do
        echo "--- $f" >&2
        head -n 200 "$f" >&2
      done
      failed=$((failed + 1))
      status=1
    fi
  fi
done

echo "tests: $passed passed, $failed failed"
exit "$status"
