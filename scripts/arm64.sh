#!/usr/bin/env bash
# Cross-builds everything for 64-bit ARM Linux (cmake/aarch64-linux-gnu.cmake),
# checks that the shared library exports the JNI functions only and that its
# LOAD segments are aligned for 16 KB pages (scripts/check-library.sh), runs
# all unit tests under qemu-aarch64 (build/arm64), then the tests of threads
# and locks 20 times over (scripts/repeat-threading-tests.sh). Same build
# type and compile flags as the host build.
#
# ZENTHARO_BUILD_DIR overrides the build directory, ZENTHARO_JOBS the number
# of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${ZENTHARO_BUILD_DIR:-build/arm64}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"

bash scripts/install-deps.sh arm64
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
cmake --build "$build_dir" --parallel "$jobs"
NM=aarch64-linux-gnu-nm bash scripts/check-library.sh \
  --segment-alignment 0x4000 "$build_dir/libzentharo_jni.so"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" \
  --no-tests=error
ZENTHARO_JOBS="$jobs" bash scripts/repeat-threading-tests.sh "$build_dir" 20
