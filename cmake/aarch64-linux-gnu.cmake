# Cross build for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu.
#
#   cmake -S . -B build/arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries: Debian's arm64 multiarch packages (libprotobuf-dev:arm64,
# libgtest-dev:arm64, libgmock-dev:arm64, libfftw3-dev:arm64, which pull in
# libc6:arm64 and libstdc++6:arm64) install into /usr/lib/aarch64-linux-gnu;
# their headers in /usr/include are the same files as the host's. protoc is
# the build machine's own: it only writes C++ sources.
#
# Loader and library path at run time: the multiarch root, exactly as on an
# arm64 Debian machine. The ELF interpreter is /lib/ld-linux-aarch64.so.1
# from libc6:arm64 and every shared library (libc, libstdc++, protobuf-lite,
# fftw3f) is found in /usr/lib/aarch64-linux-gnu through /etc/ld.so.cache.
# The cross toolchain's own copies under /usr/aarch64-linux-gnu are used at
# link time only. qemu-aarch64 gets "-L /", which takes precedence over
# Debian's built-in prefix (/etc/qemu-binfmt/aarch64) and over a
# QEMU_LD_PREFIX in the environment, so that nothing swaps in another libc.
#
# qemu-aarch64 runs the one program ctest starts; the build machines have
# no binfmt_misc entry for arm64, so a test program cannot execute another arm64
# program (execve fails with "Exec format error"). GoogleTest's default
# death-test style forks without executing anything and works; the
# "threadsafe" style re-executes the test program and does not.
#
# Compile flags are the root CMakeLists.txt's, the same as on the host; in
# particular -ffp-contract=off, since GCC fuses multiply-adds on ARM by
# default and the results must match x86-64 bit for bit.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

find_program(ZENTHARO_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZENTHARO_QEMU_AARCH64} -L /)

# Programs (protoc) come from the build machine; libraries, headers and
# package configurations only from the target's multiarch directories.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake)
