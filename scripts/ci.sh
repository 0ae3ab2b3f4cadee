#!/usr/bin/env bash
# The full continuous-integration sequence, as .ci/run runs it on a clean
# clone; run it locally the same way: bash scripts/ci.sh
#
# Stages, in order, each in a fresh directory under build/ci/ and each
# installing what it needs itself:
#   host     build, the shared library's exports checked, all tests on
#            this machine (scripts/test.sh)
#   asan     AddressSanitizer + UndefinedBehaviorSanitizer, all tests
#   tsan     ThreadSanitizer, all tests (the threading tests above all),
#            then the tests of threads and locks 20 times over
#   arm64    cross build for 64-bit ARM, the shared library's exports and
#            16 KB segment alignment checked, all tests under qemu-aarch64,
#            then the tests of threads and locks 20 times over
#   fuzz     every fuzz target for a bounded time on its seed corpus
#   bench    the benchmarks built and each run for a moment (no timing)
#
# Every stage runs even after one has failed, so that one run shows every
# failure; the sequence fails if any stage failed. The output of each stage
# is also kept in build/ci/<stage>.log. ZENTHARO_CI_STAGES picks
# stages ("host arm64"), ZENTHARO_FUZZ_SECONDS the time per fuzz target
# (default 60), ZENTHARO_JOBS the parallel jobs (default: every core).
set -uo pipefail
cd "$(dirname "$0")/.."

stages=(${ZENTHARO_CI_STAGES:-host asan tsan arm64 fuzz bench})
fuzz_seconds="${ZENTHARO_FUZZ_SECONDS:-60}"
root=build/ci

run_stage() {
  local stage="$1"
  export ZENTHARO_BUILD_DIR="$root/$stage"
  case "$stage" in
    host) bash scripts/test.sh ;;
    asan) bash scripts/sanitize.sh address ;;
    tsan) bash scripts/sanitize.sh thread ;;
    arm64) bash scripts/arm64.sh ;;
    fuzz) bash scripts/fuzz.sh "$fuzz_seconds" ;;
    bench) bash scripts/bench.sh --smoke ;;
    *) echo "unknown stage $stage" >&2; return 2 ;;
  esac
}

summary=()
passed=0
failed=0
total_start=$SECONDS
for stage in "${stages[@]}"; do
  rm -rf "${root:?}/$stage" "$root/$stage.log"
  echo "=== $stage: start $(date -u +%H:%M:%S)"
  start=$SECONDS
  mkdir -p "$root"
  log="$root/$stage.log"
  if run_stage "$stage" 2>&1 | tee "$log"; then
    result=ok
    passed=$((passed + 1))
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  # Compiler warnings do not fail a stage, but they are counted: the code
  # is meant to build without any.
  warnings=$(grep -c ': warning: ' "$log" || true)
  line="$(printf '%-6s %-6s %5d s  %d compiler warnings' "$stage" "$result" \
          $((SECONDS - start)) "$warnings")"
  echo "=== $line"
  summary+=("$line")
done

echo
echo "=== summary ($((SECONDS - total_start)) s)"
printf '%s\n' "${summary[@]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
