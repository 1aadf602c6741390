#!/bin/sh
# Provides what cross-building the Windows form needs on Debian 12: the
# mingw-w64 toolchain, Wine, the MSI tools and the signing tool
# (osslsigncode, with openssl for test certificates) from Debian's packages, and
# static libcurl (TLS through Schannel), libzip (Windows crypto) and
# googletest cross-built from Debian's own sources, the versions the Linux
# build links. The libraries go into a cache outside the checkout, one prefix
# per key; the key changes with the versions and with this recipe, and a run
# that finds the stamp of its key does nothing more.
#
#   scripts/windows-deps.sh
#       installs and builds what is missing, then prints the prefix (the only
#       line on standard output; progress goes to standard error)
#   scripts/windows-deps.sh --regenerate-curl-cache
#       configures curl without cmake/curl-mingw-cache.cmake and writes that
#       file anew from the configure checks' results (after a curl update)
#
# Environment:
#   VORNICK_WINDOWS_DEPS       the prefix to use, instead of ROOT/KEY
#   VORNICK_WINDOWS_DEPS_ROOT  where the keyed prefixes live (default
#                              /var/cache/vornick-windows-deps, or
#                              ~/.cache/vornick-windows-deps when that cannot
#                              be written)
set -eu

# Source versions of the libraries: those of libzip-dev and
# libcurl4-openssl-dev that the Linux build uses. Only the main archive is
# used; the security archive's sources were not reachable from here.
libzip_version=1.7.3-1
curl_version=7.88.1-10+deb12u15

packages="g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev
  wine wine64 wixl msitools osslsigncode openssl
  cmake ninja-build dpkg-dev xz-utils libgtest-dev"

here=$(cd "$(dirname "$0")" && pwd)
root_dir=$(cd "$here/.." && pwd)
toolchain=$root_dir/cmake/mingw-w64.cmake
curl_cache=$root_dir/cmake/curl-mingw-cache.cmake
jobs=$(nproc)

regenerate=0
case "${1-}" in
    "") ;;
    --regenerate-curl-cache) regenerate=1 ;;
    *)
        echo "usage: $0 [--regenerate-curl-cache]" >&2
        exit 2
        ;;
esac

# Standard output carries only the prefix, for the caller to capture.
exec 3>&1 1>&2

say() { echo "windows-deps: $*"; }
die() {
    echo "windows-deps: $*"
    exit 1
}

as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        die "needs root for: $*"
    fi
}

apt() {
    as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 "$@"
}

installed_version() {
    dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true
}

updated=0
apt_update_once() {
    if [ "$updated" -eq 0 ]; then
        apt update
        updated=1
    fi
}

# A deb-src entry for the main archive: the deb entry's URIs, suites,
# components and key, not the security archive's.
have_deb_src() {
    grep -Eqs '^[[:space:]]*Types:.*deb-src' /etc/apt/sources.list.d/*.sources ||
        grep -Eqs '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list
}

add_deb_src() {
    have_deb_src && return 0
    entry=$(mktemp)
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        awk '
            function flush() {
                if (is_deb && uris != "" && uris !~ /security/) {
                    print "Types: deb-src"
                    print uris; print suites; print comps
                    if (key != "") print key
                    print ""
                }
                is_deb = 0; uris = suites = comps = key = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^Types:/ { is_deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
            /^URIs:/ { uris = $0 }
            /^Suites:/ { suites = $0 }
            /^Components:/ { comps = $0 }
            /^Signed-By:/ { key = $0 }
            END { flush() }
        ' /etc/apt/sources.list.d/debian.sources >"$entry"
        target=/etc/apt/sources.list.d/debian-src.sources
    else
        grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null |
            grep -v security | sed 's/^[[:space:]]*deb[[:space:]]/deb-src /' >"$entry" || true
        target=/etc/apt/sources.list.d/debian-src.list
    fi
    if [ ! -s "$entry" ]; then
        rm -f "$entry"
        die "no deb entry for the main Debian archive to derive a deb-src entry from"
    fi
    say "adding $target"
    as_root install -m 0644 "$entry" "$target"
    rm -f "$entry"
    updated=0
}

# 1. Debian packages: install only what is absent.
missing=""
for p in $packages; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
    [ "$status" = installed ] || missing="$missing $p"
done
if [ -n "$missing" ]; then
    say "installing$missing"
    # The sources are needed too when the libraries are built; one update
    # serves both.
    add_deb_src
    apt_update_once
    # shellcheck disable=SC2086
    apt install -y --no-install-recommends $missing
fi

for dev in libzip-dev libcurl4-openssl-dev; do
    # The native package only: with a foreign architecture's twin installed
    # (the arm64 build's), the name alone would list both.
    linux=$(dpkg-query -W -f='${source:Version}' "$dev:$(dpkg --print-architecture)" 2>/dev/null || true)
    case "$dev" in
        libzip-dev) want=$libzip_version ;;
        *) want=$curl_version ;;
    esac
    if [ -n "$linux" ] && [ "$linux" != "$want" ]; then
        say "warning: the Linux build has $dev from source $linux, the Windows build uses $want"
    fi
done

# 2. The key: versions of the sources and the compilers, and the recipe.
[ -f "$curl_cache" ] || [ "$regenerate" -eq 1 ] || die "missing $curl_cache"
digest=$({
    echo "libzip $libzip_version"
    echo "curl $curl_version"
    for p in googletest libz-mingw-w64-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
        echo "$p $(installed_version "$p")"
    done
    cat "$here/windows-deps.sh" "$toolchain"
    [ ! -f "$curl_cache" ] || cat "$curl_cache"
} | sha256sum | cut -c1-12)
key="libzip-$libzip_version-curl-$curl_version-$digest"

if [ -n "${VORNICK_WINDOWS_DEPS-}" ]; then
    prefix=$VORNICK_WINDOWS_DEPS
else
    cache_root=${VORNICK_WINDOWS_DEPS_ROOT-}
    if [ -z "$cache_root" ]; then
        cache_root=/var/cache/vornick-windows-deps
        if ! mkdir -p "$cache_root" 2>/dev/null || [ ! -w "$cache_root" ]; then
            cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/vornick-windows-deps
        fi
    fi
    prefix=$cache_root/$key
fi
case "$prefix" in
    /*) ;;
    *) prefix=$(pwd)/$prefix ;;
esac
stamp=$prefix/.vornick-windows-deps-stamp

stamp_matches() {
    [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$key" ]
}

if [ "$regenerate" -eq 0 ] && stamp_matches; then
    say "up to date: $prefix"
    echo "$prefix" >&3
    exit 0
fi

# 3. Build, holding a lock so that two builds share the work instead of
# writing into one prefix at once.
mkdir -p "$(dirname "$prefix")"
exec 4>"$prefix.lock"
flock 4
if [ "$regenerate" -eq 0 ] && stamp_matches; then
    say "built meanwhile: $prefix"
    echo "$prefix" >&3
    exit 0
fi

if [ "$regenerate" -eq 0 ] && [ -e "$prefix" ]; then
    # Only a prefix this script made (an older stamp, or nothing in it) is
    # cleared: VORNICK_WINDOWS_DEPS may name any directory.
    if [ -f "$stamp" ] || [ -z "$(ls -A "$prefix")" ]; then
        say "replacing $prefix"
        rm -rf "$prefix"
    else
        die "$prefix exists and is not a prefix made by this script"
    fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vornick-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if ! apt-get source --print-uris "libzip=$libzip_version" "curl=$curl_version" >/dev/null 2>&1; then
    add_deb_src
    updated=0
    apt_update_once
fi
say "fetching the sources of libzip $libzip_version and curl $curl_version"
# The downloads are checked against the archive's signed index; running as
# root, apt cannot drop to its own user for them, which it only warns about.
apt-get source -q "libzip=$libzip_version" "curl=$curl_version" >fetch.log 2>&1 || {
    cat fetch.log
    die "apt-get source failed"
}
libzip_src=$(echo "$work"/libzip-*/)
curl_src=$(echo "$work"/curl-*/)
if [ ! -f "$libzip_src/CMakeLists.txt" ] || [ ! -f "$curl_src/CMakeLists.txt" ]; then
    die "sources not unpacked"
fi

common="-G Ninja -DCMAKE_TOOLCHAIN_FILE=$toolchain -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX=$prefix -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF"

build_libzip() {
    # shellcheck disable=SC2086
    cmake -S "$libzip_src" -B libzip-build $common \
        -DZLIB_USE_STATIC_LIBS=ON \
        -DENABLE_WINDOWS_CRYPTO=ON -DENABLE_OPENSSL=OFF -DENABLE_GNUTLS=OFF \
        -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
        -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
        -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF &&
        cmake --build libzip-build -j "$jobs" &&
        cmake --install libzip-build
}

curl_options="-DCURL_USE_SCHANNEL=ON -DCURL_WINDOWS_SSPI=ON -DCURL_USE_OPENSSL=OFF
  -DHTTP_ONLY=ON -DBUILD_CURL_EXE=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF
  -DUSE_WIN32_IDN=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF
  -DENABLE_UNIX_SOCKETS=OFF -DUSE_MANUAL=OFF -DENABLE_MANUAL=OFF
  -DCURL_USE_LIBPSL=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none"

build_curl() {
    # Schannel takes the trust anchors from the Windows certificate store;
    # no CA file path of this machine is built in.
    # shellcheck disable=SC2086
    cmake -S "$curl_src" -B curl-build -C "$curl_cache" $common $curl_options &&
        cmake --build curl-build -j "$jobs" &&
        cmake --install curl-build
}

build_gtest() {
    # Windows' own threads and locks; googletest needs no pthreads there.
    # shellcheck disable=SC2086
    cmake -S /usr/src/googletest -B gtest-build $common \
        -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON &&
        cmake --build gtest-build -j "$jobs" &&
        cmake --install gtest-build
}

if [ "$regenerate" -eq 1 ]; then
    say "configuring curl without cached checks"
    # shellcheck disable=SC2086
    cmake -S "$curl_src" -B curl-build $common $curl_options >curl.log 2>&1 || {
        tail -n 50 curl.log
        die "curl configure failed"
    }
    sed -n 's/^\(CMAKE_HAVE_[A-Za-z0-9_]*\):INTERNAL=\(.*\)$/\1 \2/p' \
        curl-build/CMakeCache.txt >curl-build/cmake-have.txt
    {
        echo "# Results of curl $curl_version's configure checks for x86_64-w64-mingw32"
        echo "# (GCC $(installed_version g++-mingw-w64-x86-64-posix), mingw-w64"
        echo "# $(installed_version mingw-w64-x86-64-dev)), loaded with -C so that the checks are"
        echo "# not run again. Made by scripts/windows-deps.sh --regenerate-curl-cache."
        # Every internal entry is a check's result (header, symbol, type
        # size, compiler flag, test program) except CMake's own bookkeeping
        # and curl's internal manual switch.
        sed -n 's/^\([A-Za-z0-9_]*\):INTERNAL=\(.*\)$/\1 \2/p' curl-build/CMakeCache.txt |
            grep -Ev '^(CMAKE_|_CMAKE|_GNUInstallDirs|FIND_PACKAGE_MESSAGE_DETAILS_|ENABLE_MANUAL )' |
            cat - curl-build/cmake-have.txt |
            LC_ALL=C sort |
            while read -r name value; do
                printf 'set(%s "%s" CACHE INTERNAL "")\n' "$name" "$value"
            done
    } >"$curl_cache.new"
    mv "$curl_cache.new" "$curl_cache"
    say "wrote $curl_cache ($(grep -c '^set' "$curl_cache") results)"
    exit 0
fi

say "building libzip, curl and googletest into $prefix ($jobs jobs each)"
mkdir -p "$prefix"
start=$(date +%s)
# curl's configure runs its checks one after another; the other two builds
# use the idle cores meanwhile.
build_libzip >libzip.log 2>&1 &
libzip_pid=$!
build_curl >curl.log 2>&1 &
curl_pid=$!
build_gtest >gtest.log 2>&1 &
gtest_pid=$!
failed=""
wait "$libzip_pid" || failed="$failed libzip"
wait "$curl_pid" || failed="$failed curl"
wait "$gtest_pid" || failed="$failed gtest"
for name in $failed; do
    echo "---- $name.log (end) ----"
    tail -n 60 "$name.log"
done
[ -z "$failed" ] || die "build failed:$failed"

{
    echo "$key"
    echo "libzip $libzip_version"
    echo "curl $curl_version"
    for p in googletest libz-mingw-w64-dev g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev; do
        echo "$p $(installed_version "$p")"
    done
} >"$stamp.new"
mv "$stamp.new" "$stamp"
say "built in $(($(date +%s) - start)) s: $prefix"
echo "$prefix" >&3
