#!/usr/bin/env bash
# Installs, from Debian's archive, every package one kind of build needs.
# Works as root and, for other users, through sudo. Packages already
# installed are left alone, so a second call costs nothing.
#
#   install-deps.sh [host]   the host build and its tests (the default)
#   install-deps.sh arm64    the cross build for 64-bit ARM and its tests
#                            under qemu-aarch64
#   install-deps.sh fuzz     the clang build of the fuzz targets
#   install-deps.sh bench    the benchmarks and their peers (FFTW, OpenCV)
#
# Another package installation under way (apt-get, apt, dpkg) is waited for,
# up to ZENTHARO_APT_LOCK_TIMEOUT seconds (default 900), with one message
# while waiting. ZENTHARO_APT_UPDATE=1 fetches the package lists even when
# every package is installed already.
set -euo pipefail

profile="${1:-host}"

# Tools that run on the build machine, whatever the target. The JDK gives
# every build of the library its JNI headers (the ARM build uses the
# host's) and runs the Java-side tests.
tools=(
  build-essential cmake ninja-build pkg-config
  protobuf-compiler
  openjdk-17-jdk-headless
)
# Libraries that the engine and its tests link. The ARM build takes the
# arm64 builds of exactly these from Debian's multiarch, so that a library
# added here is on both targets.
libraries=(
  libgtest-dev libgmock-dev
  libprotobuf-dev
  libfftw3-dev
)

case "$profile" in
  host)
    packages=("${tools[@]}" "${libraries[@]}" libbenchmark-dev)
    ;;
  arm64)
    packages=("${tools[@]}" g++-aarch64-linux-gnu qemu-user)
    for library in "${libraries[@]}"; do
      packages+=("$library:arm64")
    done
    ;;
  fuzz)
    packages=("${tools[@]}" clang-14 libclang-rt-14-dev libprotobuf-dev)
    ;;
  bench)
    # OpenCV is a benchmark peer only: nothing else installs it. The
    # image-processing module comes without data files or trained models;
    # the face detector's peer, the cascade classifier, reads the frontal
    # face cascade that opencv-data ships.
    packages=("${tools[@]}" "${libraries[@]}" libbenchmark-dev
              libopencv-imgproc-dev libopencv-objdetect-dev opencv-data)
    ;;
  *)
    echo "usage: $0 [host|arm64|fuzz|bench]" >&2
    exit 2
    ;;
esac

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi
# Several builds may share one machine: wait for another apt run to finish
# instead of failing on its lock. apt itself waits for dpkg's locks
# (DPkg::Lock::Timeout) but not for the package lists' lock that apt-get
# update takes (/var/lib/apt/lists/lock) nor the downloads' lock
# (/var/cache/apt/archives/lock): a run refused one of those did nothing
# yet, so it is repeated until it gets the lock or the time is up. apt takes
# its locks with fcntl, which flock(1) neither sees nor blocks, so the locks
# cannot be waited for from outside.
lock_timeout="${ZENTHARO_APT_LOCK_TIMEOUT:-900}"
apt_options=(-o DPkg::Lock::Timeout="$lock_timeout")

apt_get() {
  local output errors status deadline=$((SECONDS + lock_timeout)) waited=0
  output="$(mktemp)"
  errors="$(mktemp)"
  while :; do
    status=0
    # English messages, so that a lock refusal can be told from any other
    # failure. Once waiting, the output of each try is held back until it
    # is known not to be another refusal.
    if [ "$waited" -eq 0 ]; then
      "${as_root[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get "${apt_options[@]}" "$@" 2>"$errors" || status=$?
    else
      "${as_root[@]}" env LC_ALL=C DEBIAN_FRONTEND=noninteractive \
        apt-get "${apt_options[@]}" "$@" >"$output" 2>"$errors" ||
        status=$?
    fi
    if [ "$status" -eq 0 ] || ! grep -q '^E: Could not get lock' "$errors" ||
        [ "$SECONDS" -ge "$deadline" ]; then
      break
    fi
    if [ "$waited" -eq 0 ]; then
      echo "waiting up to $lock_timeout s for another package installation:" \
        "$(grep -m 1 -o 'Could not get lock.*' "$errors")"
      waited=1
    fi
    sleep 5
  done
  cat "$output"
  cat "$errors" >&2
  rm -f "$output" "$errors"
  if [ "$status" -ne 0 ] && [ "$waited" -eq 1 ]; then
    echo "gave up waiting for the package lock after $lock_timeout s" >&2
  fi
  return "$status"
}

need_update="${ZENTHARO_APT_UPDATE:-0}"
if [ "$profile" = arm64 ] &&
    ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
  need_update=1
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
      grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" = 1 ]; then
  apt_get update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_get install -y -q --no-install-recommends "${missing[@]}"
fi
