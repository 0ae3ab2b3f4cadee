#!/usr/bin/env bash
# Builds the unit tests with sanitizers and runs them.
#
#   sanitize.sh address   AddressSanitizer with UndefinedBehaviorSanitizer,
#                         every test (build/asan)
#   sanitize.sh thread    ThreadSanitizer, every test (build/tsan): the
#                         threading tests and all code that uses threads;
#                         ZENTHARO_TSAN_TESTS=<ctest regex> runs fewer, as
#                         ZENTHARO_TSAN_TESTS=threading; then the tests of
#                         threads and locks 20 times over
#                         (scripts/repeat-threading-tests.sh)
#
# Every report ends the test program with a failure: nothing is only
# printed. A test that deadlocks is ended by ctest's timeout and fails.
# ZENTHARO_BUILD_DIR overrides the build directory, ZENTHARO_JOBS the number
# of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

mode="${1:-address}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"
test_filter=()
case "$mode" in
  address)
    build_dir="${ZENTHARO_BUILD_DIR:-build/asan}"
    sanitize="address,undefined"
    timeout=600
    export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:\
detect_stack_use_after_return=1:check_initialization_order=1:\
strict_string_checks=1:detect_odr_violation=2:print_summary=1"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:\
report_error_type=1"
    ;;
  thread)
    build_dir="${ZENTHARO_BUILD_DIR:-build/tsan}"
    sanitize="thread"
    # Short enough that a deadlock fails the stage quickly, long enough for
    # the slowed-down threading tests.
    timeout=300
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:\
report_signal_unsafe=1:print_summary=1"
    if [ -n "${ZENTHARO_TSAN_TESTS:-}" ]; then
      test_filter=(-R "$ZENTHARO_TSAN_TESTS")
    fi
    ;;
  *)
    echo "usage: $0 address|thread" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh host
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZENTHARO_SANITIZE="$sanitize" -DZENTHARO_TEST_TIMEOUT="$timeout"
cmake --build "$build_dir" --parallel "$jobs"

if [ ${#test_filter[@]} -gt 0 ] &&
    ! ctest --test-dir "$build_dir" -N "${test_filter[@]}" |
      grep '^ *Test *#' >/dev/null; then
  echo "no tests match ${test_filter[*]}: nothing to run under $mode"
  exit 0
fi
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" \
  --no-tests=error "${test_filter[@]}"
if [ "$mode" = thread ]; then
  ZENTHARO_JOBS="$jobs" bash scripts/repeat-threading-tests.sh "$build_dir" 20
fi
