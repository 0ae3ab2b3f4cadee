#!/usr/bin/env bash
# Sets up a fresh machine (with the benchmark peers FFTW and OpenCV), builds
# the Google Benchmark programs bench/*_bench.cc in Release (build/bench),
# runs every one and prints one line per benchmark: our time, the peer's
# time measured in the same run and the ratio ours/peer. A benchmark
# "ours/<Case>" is paired with "<peer>/<Case>" of the same program;
# benchmarks without a partner are printed alone.
#
#   bench.sh [extra Google Benchmark flags, e.g. --benchmark_filter=Fft]
#   bench.sh --smoke    for CI: builds the benchmarks with the peers the
#                       host build installs (FFTW, not OpenCV) and runs each
#                       benchmark for a moment, only to show that it builds
#                       and runs; its times mean nothing
#
# Times are real (wall-clock) times per iteration; with
# --benchmark_repetitions=N the median is taken. The full output of each
# program is kept in build/bench/results/<program>.json and .log.
# ZENTHARO_BUILD_DIR overrides the build directory, ZENTHARO_JOBS the number
# of parallel build jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${ZENTHARO_BUILD_DIR:-build/bench}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"

shopt -s nullglob
sources=(bench/*_bench.cc)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no benchmarks under bench/: nothing to run"
  exit 0
fi

profile=bench
if [ "${1:-}" = --smoke ]; then
  shift
  profile=host
  set -- --benchmark_min_time=0.0001 "$@"
  echo "smoke run: the times below are no measurements"
fi

bash scripts/install-deps.sh "$profile"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZENTHARO_BUILD_TESTS=OFF -DZENTHARO_BUILD_BENCHMARKS=ON
cmake --build "$build_dir" --parallel "$jobs"

results="$build_dir/results"
rm -rf "$results"
mkdir -p "$results"
status=0
for source in "${sources[@]}"; do
  name="$(basename "$source" .cc)"
  echo "running $name" >&2
  # One program at a time, so that no two measurements share the machine.
  if ! "$build_dir/bench/$name" --benchmark_color=false \
      --benchmark_out="$results/$name.json" --benchmark_out_format=json \
      "$@" >"$results/$name.log" 2>&1; then
    echo "$name: FAILED, last lines of $results/$name.log:"
    tail -n 30 "$results/$name.log"
    status=1
    continue
  fi
  bash scripts/bench-report.sh "$name" "$results/$name.json"
done
exit "$status"
