#!/usr/bin/env bash
# Face unlock from the Java side, end to end: sets up a fresh machine (the
# JDK included), builds the library, writes the fixture's models and frames
# into a temporary directory and runs the enrol-then-unlock driver there
# through the JVM (scripts/jvm-test.sh), printing each step: the enrolment
# codes, the gallery written and read, the models loaded, the owner's
# and the other face's score, confidence and decision, the refused frames
# and the gallery statistics. No trained models exist: the fixture's are
# small hand-made ones. Exits nonzero where a step departs from what the
# fixture gives: a failed check of the driver, or a printed value other
# than the fixture's below.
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
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
bash scripts/jvm-test.sh "$build_dir" | tee "$log"

# The fixture's values as the driver prints them (Java's shortest float
# text): four enrolments of the owner, the last one filling the gallery;
# the owner matches at the threshold 2.2 and the other face, found with the
# owner's face and landmarks (the same confidence) but templates of its
# own, does not; the gallery's statistics after its first write.
expected="$(cat <<'LINES'
enrolment 1: 0
enrolment 2: 0
enrolment 3: 0
enrolment 4: 4
owner: decision 0, score 2.8134766, confidence 2.2495
other face: decision 2, score 2.128418, confidence 2.2495
statistics: n 1, mean 2.8134766, var 0.0
LINES
)"
status=0
while IFS= read -r line; do
  if ! grep -Fxq -- "$line" "$log"; then
    echo "demo: expected the line \"$line\"" >&2
    status=1
  fi
done <<<"$expected"
if [ "$status" -ne 0 ]; then
  exit 1
fi
echo "demo: face unlock over the fixture ok"
