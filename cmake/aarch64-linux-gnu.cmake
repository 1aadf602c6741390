# Cross-builds the Linux arm64 form with Debian's aarch64-linux-gnu GCC
# (crossbuild-essential-arm64) against the arm64 builds of the libraries
# (multiarch: libcurl4-openssl-dev:arm64 and the others that
# scripts/build-arm64.sh installs).
#
#   cmake -S . -B build-arm64 -G Ninja \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Programs of the build (the tests) run under qemu-aarch64 with the arm64
# libraries as its sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VORNICK_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VORNICK_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORNICK_CROSS_TRIPLE}-g++)
find_program(CMAKE_AR ${VORNICK_CROSS_TRIPLE}-gcc-ar)
find_program(CMAKE_RANLIB ${VORNICK_CROSS_TRIPLE}-gcc-ranlib)
find_program(CMAKE_STRIP ${VORNICK_CROSS_TRIPLE}-strip)

# Multiarch keeps the arm64 libraries under /usr/lib/aarch64-linux-gnu and
# shares /usr/include with the host; CMake's own search knows that layout
# from CMAKE_LIBRARY_ARCHITECTURE. Programs come from the build machine;
# libraries, headers and package files only from the arm64 locations.
set(CMAKE_LIBRARY_ARCHITECTURE ${VORNICK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH /usr/${VORNICK_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config sees only the arm64 .pc files and the architecture-independent
# ones, never the host's.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${VORNICK_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})

# arm64 programs run under the user-mode emulator, with the arm64 dynamic
# loader and libraries from the multiarch sysroot. The full path is named so
# that nothing depends on binfmt_misc being registered on this machine.
find_program(VORNICK_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VORNICK_QEMU_AARCH64)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNICK_QEMU_AARCH64} -L /usr/${VORNICK_CROSS_TRIPLE})
endif()

# The programs name the dynamic loader by its multiarch path, where Debian's
# arm64 libc6 keeps the file itself (/lib/ld-linux-aarch64.so.1 is a symlink
# to it). On an arm64 machine that is the same loader. Under qemu with
# /usr/aarch64-linux-gnu as its sysroot (QEMU_LD_PREFIX) on a machine that
# also has the multiarch arm64 libraries, the usual path would find the
# cross toolchain's loader in the sysroot while the library cache leads to
# the multiarch libc, a different build of glibc: the two do not work
# together (the first thread start hangs). The multiarch path is absent
# from the sysroot, so loader and libc both come from libc6:arm64.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=/lib/${VORNICK_CROSS_TRIPLE}/ld-linux-aarch64.so.1")
