# Cross-builds the Windows (x86-64) form with Debian's mingw-w64 GCC.
#
#   cmake -S . -B build-windows -G Ninja \
#       -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#       -DVORNICK_WINDOWS_DEPS=<prefix printed by scripts/windows-deps.sh>
#
# VORNICK_WINDOWS_DEPS names the prefix holding the cross-built libcurl,
# libzip and googletest; it may also come from the environment variable of
# the same name.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers by name: the win32 thread model has no std::thread or
# std::mutex in GCC 12, and installing it repoints the plain
# x86_64-w64-mingw32-g++ name to it.
set(VORNICK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORNICK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORNICK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORNICK_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR ${VORNICK_MINGW_TRIPLE}-gcc-ar-posix)
find_program(CMAKE_RANLIB ${VORNICK_MINGW_TRIPLE}-gcc-ranlib-posix)

# try_compile projects read this file again without the main project's cache:
# pass the prefix on through the environment and the platform variables.
if(DEFINED VORNICK_WINDOWS_DEPS AND NOT VORNICK_WINDOWS_DEPS STREQUAL "")
    set(ENV{VORNICK_WINDOWS_DEPS} "${VORNICK_WINDOWS_DEPS}")
elseif(DEFINED ENV{VORNICK_WINDOWS_DEPS})
    set(VORNICK_WINDOWS_DEPS "$ENV{VORNICK_WINDOWS_DEPS}" CACHE PATH
        "Prefix of the cross-built Windows libraries")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNICK_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${VORNICK_MINGW_TRIPLE})
if(VORNICK_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH "${VORNICK_WINDOWS_DEPS}")
    list(APPEND CMAKE_PREFIX_PATH "${VORNICK_WINDOWS_DEPS}")
endif()

# Programs run on the build machine come from it; headers, libraries and
# package files only from the Windows roots, never from the Linux system.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config, where used at all, sees only the Windows libraries' .pc files,
# never the Linux packages (the libraries are meant to be found through their
# CMake package files, cmake/windows-deps.cmake).
set(VORNICK_PKG_CONFIG_LIBDIR /usr/${VORNICK_MINGW_TRIPLE}/lib/pkgconfig)
if(VORNICK_WINDOWS_DEPS)
    string(PREPEND VORNICK_PKG_CONFIG_LIBDIR "${VORNICK_WINDOWS_DEPS}/lib/pkgconfig:")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "${VORNICK_PKG_CONFIG_LIBDIR}")
unset(ENV{PKG_CONFIG_PATH})

# Windows executables (tests, generators) run under Wine on this machine.
# Debian 12's wine64 package has only the loader /usr/lib/wine/wine64; the
# wine package's /usr/bin/wine picks it and sets WINELOADER.
find_program(VORNICK_WINE NAMES wine PATHS /usr/bin NO_DEFAULT_PATH)
if(VORNICK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNICK_WINE})
endif()

# One self-contained .exe: with -static-libgcc -static-libstdc++ alone it
# would still need libwinpthread-1.dll beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
