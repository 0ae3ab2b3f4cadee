#!/usr/bin/env bash
# Tries detect_faces as a new user would (the README's lines): writes the
# demonstration models and image into a temporary directory, runs the
# detector on them and checks the printed face, its landmarks and the exit
# statuses of a bad call and of a missing models directory.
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
face x=55 y=71 scale=2 confidence=2.24950004 yaw=0.25 pitch=0 roll=0
LINES
)"
if [ "$output" != "$expected" ]; then
  echo "detect_faces printed something else; expected:" >&2
  echo "$expected" >&2
  exit 1
fi

status=0
"$tool" "$work/models" 2>/dev/null || status=$?
if [ "$status" -ne 2 ]; then
  echo "a usage error gave exit status $status, not 2" >&2
  exit 1
fi
status=0
"$tool" "$work/no-models" "$work/face.pgm" 2>/dev/null || status=$?
if [ "$status" -ne 1 ]; then
  echo "a missing models directory gave exit status $status, not 1" >&2
  exit 1
fi
echo "detect_faces: demonstration ok"
