#!/usr/bin/env bash
# Cross-builds the command line for 64-bit Windows and packs it as
# orvane-<version>-windows-x64.zip in the build folder.
#
#   sh scripts/install-windows-deps.sh     # once: mingw-w64, Wine, zip, googletest's sources
#   scripts/build-windows.sh [build folder] # default build-windows
#
# ORVANE_WINDOWS_TESTS=ON also builds the tests (run them with ctest under Wine, as .ci/run does).
#
# Debian has Windows builds of zlib (libz-mingw-w64-dev) but not of libdeflate or libsquish: their
# Debian source packages are fetched from the Debian mirror (through a scratch apt configuration
# inside the build folder; the system's is not touched), unpacked with their Debian patches, and
# compiled into static libraries there, once. Nothing of theirs enters the repository.
# Debian has no Windows build of libtiff or OpenEXR either, and their sources are left alone: the
# Windows build reads and writes no TIFF (ORVANE_TIFF=0) and no EXR (ORVANE_EXR=0), as
# platform/CMakeLists.txt sets for WIN32, and its --help says so.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$here/build-windows}")
tests=${ORVANE_WINDOWS_TESTS:-OFF}
jobs=${ORVANE_JOBS:-$(nproc)}
host=x86_64-w64-mingw32
cc=$host-gcc-posix
cxx=$host-g++-posix

for tool in "$cxx" $host-ar dpkg-source apt-get zip cmake; do
    command -v "$tool" >/dev/null || {
        echo "build-windows: $tool is missing: run sh scripts/install-windows-deps.sh" >&2
        exit 1
    }
done

deps=$build/deps
prefix=$deps/prefix
mkdir -p "$deps"

# ---- the sources of libdeflate and libsquish, from Debian ------------------------------------
fetch_sources() {
    local apt=$deps/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
    cat >"$apt/sources.sources" <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    local options=(-o "Dir::Etc::SourceList=$apt/sources.sources" -o "Dir::Etc::SourceParts=/nonexistent"
        -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1"
        -o "APT::Sandbox::User=$(id -un)")
    apt-get "${options[@]}" -qq update
    (cd "$deps/src" && apt-get "${options[@]}" -qq source --download-only libdeflate libsquish)
}

unpack() { # package name -> folder
    local dsc=("$deps/src/$1"_*.dsc)
    rm -rf "$deps/src/$1"
    # The files' checksums are checked against the .dsc, whose own checksums apt checked against
    # the mirror's signed index; the .dsc's signature needs debian-keyring, hence its quiet.
    if ! dpkg-source -x "${dsc[0]}" "$deps/src/$1" >/dev/null 2>&1; then
        rm -rf "$deps/src/$1"
        dpkg-source -x "${dsc[0]}" "$deps/src/$1" # again, to show why
    fi
}

build_libdeflate() {
    local src=$deps/src/libdeflate obj=$deps/obj/libdeflate
    rm -rf "$obj" && mkdir -p "$obj" "$prefix/lib/pkgconfig" "$prefix/include"
    # The library's own sources, as its Makefile lists them; -O2, as Debian's build.
    for c in "$src"/lib/*.c "$src"/lib/x86/*.c; do
        "$cc" -O2 -fomit-frame-pointer -std=c99 -I"$src" -c "$c" -o "$obj/$(basename "$c" .c).o"
    done
    rm -f "$prefix/lib/libdeflate.a"
    $host-ar rcs "$prefix/lib/libdeflate.a" "$obj"/*.o
    cp "$src/libdeflate.h" "$prefix/include/"
    local version
    version=$(sed -n 's/^#define LIBDEFLATE_VERSION_STRING[^"]*"\(.*\)"/\1/p' "$src/libdeflate.h")
    cat >"$prefix/lib/pkgconfig/libdeflate.pc" <<EOF
prefix=$prefix
Name: libdeflate
Description: Fast implementation of DEFLATE, zlib, and gzip
Version: $version
Libs: -L\${prefix}/lib -ldeflate
Cflags: -I\${prefix}/include
EOF
}

build_libsquish() {
    local src=$deps/src/libsquish obj=$deps/obj/libsquish
    rm -rf "$obj" && mkdir -p "$obj" "$prefix/lib" "$prefix/include"
    # As Debian builds it (its GNU make config: -O2, USE_SSE=0, the plain float code), so that the
    # colour blocks are the same bit for bit as the Linux program's. Without OpenMP, which only
    # spreads whole-image calls over threads: the program runs its own.
    for cpp in alpha clusterfit colourblock colourfit colourset maths rangefit singlecolourfit squish; do
        "$cxx" -O2 -I"$src" -c "$src/$cpp.cpp" -o "$obj/$cpp.o"
    done
    rm -f "$prefix/lib/libsquish.a"
    $host-ar rcs "$prefix/lib/libsquish.a" "$obj"/*.o
    cp "$src/squish.h" "$prefix/include/"
}

build_googletest() {
    local obj=$deps/obj/googletest
    rm -rf "$obj"
    cmake -S /usr/src/googletest -B "$obj" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=ON >/dev/null
    cmake --build "$obj" -j"$jobs" >/dev/null
    cmake --install "$obj" >/dev/null
}

if [ ! -e "$deps/libraries.done" ]; then
    echo "build-windows: building libdeflate and libsquish from Debian's sources in $deps"
    fetch_sources
    unpack libdeflate
    unpack libsquish
    build_libdeflate
    build_libsquish
    touch "$deps/libraries.done"
fi
if [ "$tests" = ON ] && [ ! -e "$deps/googletest.done" ]; then
    test -d /usr/src/googletest || {
        echo "build-windows: /usr/src/googletest is missing: install the googletest package" >&2
        exit 1
    }
    echo "build-windows: building googletest from /usr/src/googletest"
    build_googletest
    touch "$deps/googletest.done"
fi

# gtest_discover_tests lists the tests by running them under Wine, in a prefix of the build's own.
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-$build/wine}

# ---- the program -------------------------------------------------------------------------------
export ORVANE_WINDOWS_DEPS=$prefix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
export PKG_CONFIG_PATH=
cmake -S "$here" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DORVANE_GUI=OFF -DORVANE_BENCHMARKS=OFF -DORVANE_WERROR=ON \
    -DORVANE_TESTS="$tests" -DZLIB_ROOT=/usr/$host -DZLIB_USE_STATIC_LIBS=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON
cmake --build "$build" -j"$jobs"

# ---- the zip -----------------------------------------------------------------------------------
version=$(sed -n 's/^project(orvane VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
name=orvane-$version-windows-x64
stage=$build/$name
rm -rf "$stage" "$build/$name.zip"
mkdir -p "$stage/licences"
cp "$build/app/orvane.exe" "$stage/"
$host-strip "$stage/orvane.exe"
cp "$here/README.md" "$stage/README.md"
cp "$here/packaging/copyright" "$stage/licences/orvane.txt"
cp "$deps/src/libdeflate/COPYING" "$stage/licences/libdeflate.txt"
cp "$deps/src/libsquish/LICENSE.txt" "$stage/licences/libsquish.txt"
cp /usr/share/doc/libz-mingw-w64/copyright "$stage/licences/zlib.txt"
cp /usr/share/doc/mingw-w64-common/copyright "$stage/licences/mingw-w64.txt"
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$stage/licences/gcc-runtime.txt"
(cd "$build" && zip -qr "$name.zip" "$name")
echo "build-windows: $build/$name.zip"
