#!/bin/sh
# Installs the Debian 12 packages the build, the tests and the fuzzers need, when any is missing.
# The fuzzers are built with clang; libclang-rt-14-dev holds its libFuzzer and sanitizer runtimes.
set -eu
packages="g++ make cmake pkg-config clang clang-format libclang-rt-14-dev git libgtest-dev libgmock-dev libbenchmark-dev libdeflate-dev zlib1g-dev libsquish-dev libtiff-dev libtiff-tools libopenexr-dev python3 libnvtt-bin imagemagick qt6-base-dev qt6-base-dev-tools libgl-dev libqt6svg6 libxcb1-dev xvfb xauth openbox dpkg-dev file man-db lintian desktop-file-utils appstream"
exec sh "$(dirname "$0")/install-missing.sh" $packages
