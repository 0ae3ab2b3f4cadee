#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs all unit tests on this
# machine (build/host).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/host --parallel "$(nproc)"
ctest --test-dir build/host --output-on-failure --parallel "$(nproc)"
