#!/usr/bin/env bash
# Tries detect_faces as a new user would (the README's lines): writes the
# demonstration models and image into a temporary directory, runs the
# detector on them and checks the printed face and its landmarks, then the
# exit statuses of bad calls, unreadable images (2) and a missing models
# directory (1).
#
#   try-detect-faces.sh <detect_faces binary>
set -euo pipefail

tool="${1:?usage: try-detect-faces.sh <detect_faces binary>}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

"$tool" --write-demo "$work" >/dev/null
output="$("$tool" "$work/models" "$work/face.pgm")"
echo "$output"

# What the end-to-end test derives by hand for the demonstration image.
expected="$(cat <<'LINES'
face x=55 y=71 scale=2 confidence=2.24950004 yaw=0.25 pitch=0 roll=0.106936745
landmark RIGHT_EYE x=32.7702332 y=61.2069206 confidence=10
landmark LEFT_EYE x=73.443428 y=61.1310081 confidence=9
landmark NOSE_BASE x=53.0535164 y=85.1578751 confidence=10
LINES
)"
if [ "$output" != "$expected" ]; then
  echo "detect_faces printed something else; expected:" >&2
  echo "$expected" >&2
  exit 1
fi

# Usage errors and unreadable images: 2.
printf 'P5\n2 2\n255\nab' >"$work/short.pgm"
for call in "$work/models" "--threads 0 $work/models $work/face.pgm" \
            "--threshold nan $work/models $work/face.pgm" \
            "--bogus $work/models $work/face.pgm" \
            "$work/models $work/missing.pgm" "$work/models $work/short.pgm"; do
  status=0
  # shellcheck disable=SC2086  # the call is split into its words on purpose
  "$tool" $call 2>/dev/null || status=$?
  if [ "$status" -ne 2 ]; then
    echo "detect_faces $call gave exit status $status, not 2" >&2
    exit 1
  fi
done
status=0
"$tool" "$work/no-models" "$work/face.pgm" 2>/dev/null || status=$?
if [ "$status" -ne 1 ]; then
  echo "a missing models directory gave exit status $status, not 1" >&2
  exit 1
fi
echo "detect_faces: demonstration ok"
