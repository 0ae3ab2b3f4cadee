#!/usr/bin/env bash
# Checks a built libzentharo_jni.so for what the phone's loader and the Java
# side rely on; fails, listing what is wrong, when it does not hold.
#
#   check-library.sh [--segment-alignment BYTES] [--stripped] LIBRARY
#
# - Its dynamic symbol table (nm -D --defined-only) defines nothing but the
#   native methods of com.drovane.zentharo.ZentharoUtil, the names
#   Java_com_drovane_zentharo_ZentharoUtil_*: no engine symbol, no template
#   of the C++ library, and no JNI_OnLoad or JNI_OnUnload, since the natives
#   are found by name and nothing runs when the library is loaded. A library
#   without any such function yet passes.
# - --segment-alignment BYTES: every LOAD segment (readelf -lW) is aligned
#   to at least BYTES; 0x4000 for 64-bit ARM phones with 16 KB pages.
# - --stripped: the library has no static symbol table (.symtab), as the
#   release build is linked.
#
# NM names the nm to run (default nm; the ARM stage passes the cross
# toolchain's aarch64-linux-gnu-nm); readelf reads every ELF target.
set -euo pipefail

alignment=""
stripped=0
while [ $# -gt 1 ]; do
  case "$1" in
    --segment-alignment) alignment="$2"; shift 2 ;;
    --stripped) stripped=1; shift ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ]; then
  echo "usage: $0 [--segment-alignment BYTES] [--stripped] LIBRARY" >&2
  exit 2
fi
library="$1"
nm="${NM:-nm}"

if [ ! -f "$library" ]; then
  echo "check-library: $library: no such file" >&2
  exit 1
fi

failed=0

symbols="$("$nm" -D --defined-only "$library" | awk 'NF >= 2 { print $NF }')"
exports="$(grep -c '^Java_com_drovane_zentharo_ZentharoUtil_[A-Za-z0-9_]*$' \
  <<<"$symbols" || true)"
others="$(grep -v -e '^$' \
  -e '^Java_com_drovane_zentharo_ZentharoUtil_[A-Za-z0-9_]*$' \
  <<<"$symbols" || true)"
if [ -n "$others" ]; then
  echo "check-library: $library exports $(wc -l <<<"$others") symbols" \
    "besides the JNI functions of ZentharoUtil, among them:" >&2
  head -n 20 <<<"$others" | sed 's/^/  /' >&2
  failed=1
fi

if [ -n "$alignment" ]; then
  minimum=$((alignment))
  segments="$(readelf -lW "$library" | awk '$1 == "LOAD" { print $NF }')"
  if [ -z "$segments" ]; then
    echo "check-library: $library has no LOAD segment" >&2
    failed=1
  fi
  low=()
  for align in $segments; do
    [ $((align)) -ge "$minimum" ] || low+=("$align")
  done
  if [ ${#low[@]} -gt 0 ]; then
    echo "check-library: $library has LOAD segments aligned to ${low[*]}," \
      "below $alignment" >&2
    failed=1
  fi
fi

if [ "$stripped" -eq 1 ] &&
    readelf -SW "$library" | grep -q ' \.symtab '; then
  echo "check-library: $library still has its static symbol table" >&2
  failed=1
fi

if [ "$failed" -ne 0 ]; then
  exit 1
fi
passed="exports $exports JNI functions and nothing else"
[ -z "$alignment" ] || passed+=", LOAD segments aligned to $alignment or more"
[ "$stripped" -eq 0 ] || passed+=", no static symbol table"
echo "check-library: $library $passed"
