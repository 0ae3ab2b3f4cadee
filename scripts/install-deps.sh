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
set -euo pipefail

profile="${1:-host}"

# Tools that run on the build machine, whatever the target.
tools=(
  build-essential cmake ninja-build pkg-config
  protobuf-compiler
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
    # OpenCV is a benchmark peer only: nothing else installs it, and the
    # image-processing module comes without data files or trained models.
    packages=("${tools[@]}" "${libraries[@]}" libbenchmark-dev
              libopencv-imgproc-dev)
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
# instead of failing on its lock.
apt_options=(-o DPkg::Lock::Timeout=900)

need_update=0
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

if [ ${#missing[@]} -gt 0 ] || [ "$need_update" -eq 1 ]; then
  "${as_root[@]}" apt-get "${apt_options[@]}" update -q
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt_options[@]}" install -y -q --no-install-recommends \
    "${missing[@]}"
fi
