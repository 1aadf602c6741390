# The libraries of the Windows form, cross-built by scripts/windows-deps.sh
# into the prefix VORNICK_WINDOWS_DEPS, which cmake/mingw-w64.cmake puts on
# the search path. In the top-level CMakeLists.txt:
#
#   if(WIN32)
#       include(cmake/windows-deps.cmake)
#   endif()
#
# It defines, visible in every directory:
#   vornick::curl        static libcurl (TLS through Schannel) with
#                        CURL_STATICLIB and the Windows libraries it needs
#   vornick::zip         static libzip (Windows crypto) with static zlib
#   vornick::gtest       googletest, and vornick::gtest_main, vornick::gmock,
#                        vornick::gmock_main; only while VORNICK_BUILD_TESTS
#                        is ON or unset
#   VORNICK_WINDOWS_SYSTEM_LIBS  the Windows import libraries among them, for
#                        a target that calls those APIs itself
# The Linux build's counterparts are PkgConfig::CURL and PkgConfig::LIBZIP.
include_guard(GLOBAL)

if(NOT VORNICK_WINDOWS_DEPS)
    message(FATAL_ERROR "VORNICK_WINDOWS_DEPS is not set: configure with "
        "-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "
        "-DVORNICK_WINDOWS_DEPS=$(scripts/windows-deps.sh), as scripts/build-windows.sh does")
endif()

set(VORNICK_WINDOWS_SYSTEM_LIBS bcrypt crypt32 ws2_32 secur32 advapi32 winmm)

# libzip's package file leaves finding zlib to its user; the static zlib
# keeps zlib1.dll away from the executable.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(libzip CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)

# The package targets live in this directory only; the project's libraries
# are defined in subdirectories.
set_target_properties(ZLIB::ZLIB libzip::zip CURL::libcurl PROPERTIES IMPORTED_GLOBAL TRUE)

add_library(vornick::curl INTERFACE IMPORTED GLOBAL)
target_compile_definitions(vornick::curl INTERFACE CURL_STATICLIB)
target_link_libraries(vornick::curl INTERFACE CURL::libcurl ${VORNICK_WINDOWS_SYSTEM_LIBS})

add_library(vornick::zip INTERFACE IMPORTED GLOBAL)
target_link_libraries(vornick::zip INTERFACE libzip::zip ZLIB::ZLIB bcrypt advapi32)

if(NOT DEFINED VORNICK_BUILD_TESTS OR VORNICK_BUILD_TESTS)
    find_package(GTest CONFIG REQUIRED)
    foreach(name gtest gtest_main gmock gmock_main)
        set_target_properties(GTest::${name} PROPERTIES IMPORTED_GLOBAL TRUE)
        add_library(vornick::${name} INTERFACE IMPORTED GLOBAL)
        target_link_libraries(vornick::${name} INTERFACE GTest::${name})
    endforeach()
endif()
