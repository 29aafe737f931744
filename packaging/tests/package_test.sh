#!/usr/bin/env bash
# Builds the Debian package from the build folder, unpacks it into a scratch folder and runs the
# unpacked program: its version, a conversion (compared with the build's own program), and its
# window module found from where the package puts it.
#   package_test.sh CPACK BUILD_DIR BUILT_ORVANE HEIGHTMAP VERSION
set -uo pipefail
cpack=$1 build=$2 built=$3 heightmap=$4 version=$5
for tool in dpkg-deb dpkg-shlibdeps; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed (Debian package dpkg-dev): skipped"
        exit 77
    fi
done
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

if ! "$cpack" --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log"
    fail "cpack failed"
    exit 1
fi
debs=("$scratch"/out/orvane_"$version"_*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
    ls -l "$scratch/out"
    fail "no single orvane_${version}_<arch>.deb"
    exit 1
fi
deb=${debs[0]}
[[ $(basename "$deb") == "orvane_${version}_$(dpkg-deb -f "$deb" Architecture).deb" ]] ||
    fail "package name $(basename "$deb") does not end in its architecture"

root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
for f in usr/bin/orvane usr/libexec/orvane/orvane-window.so usr/share/applications/orvane.desktop \
    usr/share/icons/hicolor/scalable/apps/orvane.svg usr/share/man/man1/orvane.1.gz \
    usr/share/bash-completion/completions/orvane usr/share/metainfo/org.example.orvane.metainfo.xml \
    usr/share/doc/orvane/copyright usr/share/doc/orvane/changelog.gz; do
    [[ -f $root/$f ]] || fail "the package lacks /$f"
done
stray=$(cd "$root" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $stray ]] || fail "the package installs outside /usr: $stray"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libqt6widgets6* && $depends == *libc6* ]] ||
    fail "Depends does not come from the libraries: '$depends'"
for f in usr/bin/orvane usr/libexec/orvane/orvane-window.so; do
    file_type=$(LC_ALL=C readelf -S "$root/$f" 2>/dev/null | grep -c '\.symtab')
    [[ $file_type -eq 0 ]] || fail "/$f is not stripped"
done

program=$root/usr/bin/orvane
got=$("$program" --version) || fail "orvane --version failed"
[[ $got == "orvane $version" ]] || fail "orvane --version printed '$got'"
"$program" convert "$heightmap" "$scratch/packaged.bmp" || fail "the packaged conversion failed"
"$built" convert "$heightmap" "$scratch/built.bmp" || fail "the built conversion failed"
cmp "$scratch/packaged.bmp" "$scratch/built.bmp" || fail "the packaged program converts differently"

# The window: without a display it must get as far as Qt, which proves that the program found
# its module in the unpacked tree.
if command -v timeout >/dev/null; then
    QT_QPA_PLATFORM=offscreen timeout 3 "$program" >"$scratch/window.log" 2>&1
    status=$?
    if grep -q "cannot open the window" "$scratch/window.log"; then
        cat "$scratch/window.log"
        fail "the packaged program cannot load its window module"
    fi
    [[ $status -eq 124 ]] || fail "the packaged window ended with status $status instead of staying open"
fi

exit $failed
