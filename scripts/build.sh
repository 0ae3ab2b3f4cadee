#!/usr/bin/env bash
# Sets up a fresh machine and builds the shared library libzentharo_jni.so
# into build/release, then checks that it exports the JNI functions only and
# carries no static symbol table (scripts/check-library.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZENTHARO_BUILD_TESTS=OFF
cmake --build build/release --target zentharo_jni
bash scripts/check-library.sh --stripped build/release/libzentharo_jni.so
echo "built $(pwd)/build/release/libzentharo_jni.so"
