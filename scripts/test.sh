#!/usr/bin/env bash
# Sets up a fresh machine, builds everything, checks that the shared library
# exports the JNI functions only (scripts/check-library.sh), runs all unit
# tests on this machine (build/host) and tries detect_faces on its
# demonstration files (scripts/try-detect-faces.sh), then the face-unlock
# demonstration through the JVM (scripts/demo.sh).
#
# ZENTHARO_BUILD_DIR overrides the build directory, ZENTHARO_JOBS the number
# of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${ZENTHARO_BUILD_DIR:-build/host}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"

bash scripts/install-deps.sh host
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$jobs"
bash scripts/check-library.sh "$build_dir/libzentharo_jni.so"
ctest --test-dir "$build_dir" --output-on-failure --parallel "$jobs"
bash scripts/try-detect-faces.sh "$build_dir/detect_faces"
bash scripts/demo.sh
