#!/bin/sh
# Installs the Debian 12 packages that scripts/build-windows.sh and its tests under Wine need, when
# any is missing: the mingw-w64 cross compiler (POSIX threads, for std::thread), zlib built for
# Windows, googletest's sources (built for Windows by the script), dpkg-dev (dpkg-source unpacks
# libdeflate's and libsquish's source packages), zip, and Wine to run the .exe files.
set -eu
packages="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest dpkg-dev zip cmake pkg-config wine64 ca-certificates"
exec sh "$(dirname "$0")/install-missing.sh" $packages
