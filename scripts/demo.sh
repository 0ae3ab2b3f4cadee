#!/usr/bin/env bash
# Face unlock from the Java side, end to end: sets up a fresh machine (the
# JDK included), builds the library, writes the fixture's models and frames
# into a temporary directory and runs the enrol-then-unlock driver there
# through the JVM (scripts/jvm-test.sh), printing each step: the enrolment
# codes, the gallery written and read, the models loaded, the owner's
# score, confidence and decision, the refused frames and the gallery
# statistics. No trained models exist: the fixture's are small hand-made
# ones. Exits nonzero where a step departs from what the fixture gives.
#
# ZENTHARO_BUILD_DIR overrides the build directory, ZENTHARO_JOBS the number
# of parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${ZENTHARO_BUILD_DIR:-build/host}"
jobs="${ZENTHARO_JOBS:-$(nproc)}"

bash scripts/install-deps.sh host
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build_dir" --parallel "$jobs" \
  --target zentharo_jni write_face_unlock_fixture
bash scripts/check-library.sh "$build_dir/libzentharo_jni.so"
bash scripts/jvm-test.sh "$build_dir"
