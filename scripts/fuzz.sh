#!/usr/bin/env bash
# Builds every fuzz target fuzz/<name>_fuzz.cc with clang (libFuzzer, the
# engine with AddressSanitizer and UndefinedBehaviorSanitizer) and runs each
# for a bounded time on its seed corpus fuzz/corpus/<name>/ (build/fuzz).
#
#   fuzz.sh [seconds]    seconds per target (default 60)
#
# New inputs go to build/fuzz/corpus/<name>/, never into the committed seeds;
# a crash, a leak, a sanitizer report, an input that runs longer than 10 s
# or takes over 2 GiB fails the target and its input is kept under
# build/fuzz/artifacts/. ZENTHARO_BUILD_DIR overrides the build directory,
# ZENTHARO_JOBS the number of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
build_dir="${ZENTHARO_BUILD_DIR:-build/fuzz}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"

shopt -s nullglob
sources=(fuzz/*_fuzz.cc)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no fuzz targets under fuzz/: nothing to run"
  exit 0
fi

bash scripts/install-deps.sh fuzz
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTHARO_BUILD_TESTS=OFF \
  -DZENTHARO_BUILD_FUZZERS=ON -DZENTHARO_SANITIZE=address,undefined
cmake --build "$build_dir" --parallel "$jobs"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:\
detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1"

# The targets run side by side, one process each, at most one per core.
names=()
for source in "${sources[@]}"; do
  names+=("$(basename "$source" .cc)")
done
run_one() {
  local name="$1" seeds="fuzz/corpus/${1%_fuzz}"
  [ -d "$seeds" ] || [ ! -d "fuzz/corpus/$name" ] || seeds="fuzz/corpus/$name"
  local corpus="$build_dir/corpus/$name" log="$build_dir/logs/$name.log"
  local seed_dirs=()
  if [ -d "$seeds" ]; then
    seed_dirs=("$seeds")
  else
    echo "warning: $name has no seed corpus $seeds/" >"$log"
  fi
  local status=0
  "$build_dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build_dir/artifacts/$name-" \
    "$corpus" "${seed_dirs[@]}" >>"$log" 2>&1 || status=$?
  echo "$status" >"$build_dir/logs/$name.status"
}

rm -rf "$build_dir/logs"
mkdir -p "$build_dir/logs" "$build_dir/artifacts"
running=0
for name in "${names[@]}"; do
  mkdir -p "$build_dir/corpus/$name"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${names[@]}"; do
  log="$build_dir/logs/$name.log"
  status=$(cat "$build_dir/logs/$name.status" 2>/dev/null || echo missing)
  if [ "$status" = 0 ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" |
           grep -o '[0-9]*$' || true)
    seeds=$(grep -o 'seed corpus: files: [0-9]*' "$log" | grep -o '[0-9]*$' ||
            true)
    echo "fuzz $name: ok, ${runs:-?} inputs in $seconds s from ${seeds:-0} seeds"
  else
    echo "fuzz $name: FAILED (exit status $status), last lines of $log:"
    tail -n 60 "$log"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failed: ${failed[*]}"
  exit 1
fi
