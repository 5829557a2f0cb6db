#!/usr/bin/env bash
# Sets up, builds and runs the tests in three passes, each in a build directory of its own:
#   plain      every test, in the normal build ($BUILD_DIR, default build/)
#   sanitize   every test again, built with AddressSanitizer and UndefinedBehaviorSanitizer
#              ($ASAN_BUILD_DIR, default build-asan/; no benchmarks)
#   thread     the tests labelled "concurrency" (threads and concurrent callers: the database layer,
#              grouped commits, liveness, events, pool routes), built with ThreadSanitizer
#              ($TSAN_BUILD_DIR, default build-tsan/; only those tests, the server and the stand-in
#              proxy are built)
# A pass's tests run while the next pass builds; their output is printed once they end, pass by
# pass, and every phase's wall-clock and CPU time is printed too.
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

# The sanitized passes are unity builds: a batch of sources compiles once what they share (the
# library templates they instantiate alike), a third less CPU. The plain pass compiles every file on
# its own, as a plain CMake build does, so a file that leans on what an earlier one of its batch
# declared fails here too.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

passed=0
failed=0
status=0
work=$(mktemp -d)
# A build that fails ends the script; tests still running in the background finish first.
trap 'wait; rm -rf "$work"' EXIT

# CPU seconds (user+sys) of every finished child of the calling shell: the cost of a phase, which
# wall-clock on a shared machine does not show. `times` must run in that shell (not in a $(...)),
# hence the file.
cpu_seconds() {
  local file=$work/times.$BASHPID
  times >"$file"
  cpu=$(tail -1 "$file" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 60 + p[2] } printf "%.0f", t }')
}

# Configures and builds pass $1's directory.
build_pass() {
  local wall=$SECONDS cpu
  cpu_seconds
  local start=$cpu
  case "$1" in
    plain)
      echo "==> Tests in $BUILD_DIR" >&2
      BUILD_DIR=$BUILD_DIR ./scripts/setup.sh -DMIRN_SANITIZE= -DMIRN_TEST_SET=all -DCMAKE_UNITY_BUILD=OFF ;;
    sanitize)
      echo "==> Tests in $ASAN_BUILD_DIR (AddressSanitizer, UndefinedBehaviorSanitizer)" >&2
      BUILD_DIR=$ASAN_BUILD_DIR ./scripts/setup.sh -DMIRN_SANITIZE=address,undefined -DMIRN_BUILD_BENCH=OFF \
        -DMIRN_TEST_SET=all "${unity[@]}" ;;
    thread)
      echo "==> Concurrency tests in $TSAN_BUILD_DIR (ThreadSanitizer)" >&2
      BUILD_DIR=$TSAN_BUILD_DIR ./scripts/setup.sh -DMIRN_SANITIZE=thread -DMIRN_BUILD_BENCH=OFF \
        -DMIRN_TEST_SET=concurrency "${unity[@]}" ;;
  esac
  cpu_seconds
  echo "==> $1 build: $((SECONDS - wall)) s wall, $((cpu - start)) s CPU" >&2
}

# Starts pass $1's tests in the background (further arguments go to ctest); their output, exit
# status and times land in $work/$1.* for collect_tests.
start_tests() {
  local pass=$1 dir=$BUILD_DIR selection=()
  shift
  case "$pass" in
    sanitize) dir=$ASAN_BUILD_DIR ;;
    thread) dir=$TSAN_BUILD_DIR; selection=(-L concurrency) ;;
  esac
  (
    wall=$SECONDS
    cpu_seconds
    start=$cpu
    if [ "$pass" != plain ]; then
      logs="$(cd "$dir" && pwd)/sanitizer-logs"
      rm -rf "$logs"
      mkdir -p "$logs"
      # Reports go to files (one per process, children included) as well as ending the process, so
      # a report of a server that a test only killed afterwards still fails the run.
      export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1:log_path=$logs/asan"
      export UBSAN_OPTIONS="abort_on_error=1:halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"
      export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1:log_path=$logs/tsan"
      [ ! -f scripts/tsan.supp ] || TSAN_OPTIONS+=":suppressions=$PWD/scripts/tsan.supp"
    fi
    rc=0
    (cd "$dir" && ctest --output-on-failure -j"${CTEST_PARALLEL_LEVEL:-$(nproc)}" --timeout 300 "${selection[@]}" "$@") \
      >"$work/$pass.log" 2>&1 || rc=$?
    echo "$rc" >"$work/$pass.rc"
    cpu_seconds
    echo "==> $pass tests: $((SECONDS - wall)) s wall, $((cpu - start)) s CPU" >"$work/$pass.time"
  ) &
  tests_pid=$!
}

# Waits for pass $1's tests, prints their output and adds their counts (and any sanitizer report)
# to the totals.
collect_tests() {
  local pass=$1 dir=$BUILD_DIR
  case "$pass" in
    sanitize) dir=$ASAN_BUILD_DIR ;;
    thread) dir=$TSAN_BUILD_DIR ;;
  esac
  wait "$tests_pid" || true
  cat "$work/$pass.log"
  cat "$work/$pass.time" >&2
  local line rc
  rc=$(cat "$work/$pass.rc" 2>/dev/null || echo 1)
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$work/$pass.log" | tail -1 || true)
  if [ -z "$line" ]; then
    echo "test.sh: ctest in $dir gave no summary" >&2
    status=1
  else
    local f t
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    t=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + t - f))
    failed=$((failed + f))
    [ "$rc" -eq 0 ] && [ "$f" -eq 0 ] || status=1
  fi
  local logs="$dir/sanitizer-logs"
  if [ "$pass" != plain ] && compgen -G "$logs/*" >/dev/null; then
    echo "==> Sanitizer reports:" >&2
    for f in "$logs"/*; do
      echo "--- $f" >&2
      head -n 200 "$f" >&2
    done
    failed=$((failed + 1))
    status=1
  fi
}

# A pass's tests run while the next pass builds: black-box tests spend much of their time waiting
# on the servers they start, which leaves cores to the compiler.
pending=
for pass in "${passes[@]}"; do
  build_pass "$pass"
  [ -z "$pending" ] || collect_tests "$pending"
  start_tests "$pass" "$@"
  pending=$pass
done
collect_tests "$pending"

echo "tests: $passed passed, $failed failed"
exit "$status"
