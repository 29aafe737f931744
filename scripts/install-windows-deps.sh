#!/bin/sh
# Installs the Debian 12 packages that scripts/build-windows.sh and its tests under Wine need, when
# any is missing: the mingw-w64 cross compiler (POSIX threads, for std::thread), zlib built for
# Windows, googletest's sources (built for Windows by the script), dpkg-dev (dpkg-source unpacks
# libdeflate's and libsquish's source packages), zip, and Wine to run the .exe files.
set -eu
packages="g++-mingw-w64-x86-64-posix libz-mingw-w64-dev googletest dpkg-dev zip cmake pkg-config wine64 ca-certificates"
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing:$missing"
$sudo apt-get update
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing
