#!/usr/bin/env bash
# The Java-side test of libzentharo_jni: the test tree's
# com.drovane.zentharo.ZentharoUtil and its driver, compiled with javac and
# run under -Xcheck:jni, first in an empty working directory (no models),
# then in one holding the fixture (write_face_unlock_fixture). Fails on a
# failed case, a JVM that does not finish, or any "WARNING in native method".
#
#   jvm-test.sh [BUILD_DIR]   (default build/host, built beforehand)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="$(cd "${1:-$root/build/host}" && pwd)"
java_dir="$root/libraries/ZentharoLibrary/java_test"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/classes" "$work/empty" "$work/fixture"
javac -d "$work/classes" "$java_dir"/com/drovane/zentharo/*.java
"$build_dir/write_face_unlock_fixture" "$work/fixture"

status=0
for run in "empty --no-models" "fixture"; do
  set -- $run
  directory="$1"
  shift
  echo "== driver in the $directory directory"
  (cd "$work/$directory" &&
    java -Xcheck:jni -Djava.library.path="$build_dir" \
      -cp "$work/classes" com.drovane.zentharo.Driver "$@") \
    >"$work/$directory.out" 2>&1 || status=1
  cat "$work/$directory.out"
  if grep -q "WARNING in native method" "$work/$directory.out"; then
    echo "jvm-test: JNI warnings in the $directory run" >&2
    status=1
  fi
done
exit "$status"
