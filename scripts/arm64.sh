#!/usr/bin/env bash
# Cross-builds everything for 64-bit ARM Linux (cmake/aarch64-linux-gnu.cmake)
# and runs all unit tests under qemu-aarch64 (build/arm64). Same build type
# and compile flags as the host build.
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
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs" \
  --no-tests=error
