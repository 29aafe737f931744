#!/usr/bin/env bash
# Runs orvane.exe under Wine beside the Linux build on a table of inputs and options and fails
# unless every normal map is the same byte for byte; then the Windows-only behaviour of the
# program as a whole: a name outside the ANSI code page, NUL as the output, a reserved name, an
# output that is its input under another case, a wildcard, and the exit statuses.
#
#   scripts/windows-end-to-end.sh LINUX_ORVANE WINDOWS_ORVANE_EXE
#
# Needs ImageMagick's convert (the inputs in other formats are made from data/samples) and Wine;
# WINEPREFIX and WINEDEBUG are taken from the environment.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
linux=$(realpath "$1")
exe=$(realpath "$2")
wine=${WINE:-/usr/lib/wine/wine64}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# The inputs: the sample heightmap as an 8-bit palette BMP, 8- and 16-bit grey PNG, RGB TGA, and
# an odd-sized crop (edges and DDS blocks that do not divide it).
cp "$here/data/samples/heightmap.bmp" h.bmp
convert h.bmp -colorspace Gray -depth 8 PNG8:h8.png 2>/dev/null || convert h.bmp -depth 8 h8.png
convert h.bmp -colorspace Gray -depth 16 -evaluate multiply 1.003 h16.png
convert h.bmp -type TrueColor h.tga
convert h.bmp -crop 77x53+10+20 +repage -type TrueColor -compress None BMP3:odd.bmp

# input | output extension | options
table="h.bmp|bmp|
h.bmp|png|--strength 2
h.bmp|tga|--directx --edges clamp
h8.png|png|--depth 16 --strength 0.37
h16.png|png|--depth 16 --edges clamp
h16.png|bmp|--channel green --strength 12.5
h.tga|dds|
h.tga|dds|--dds bc1 --directx
h.bmp|dds|--dds bc3n --dds-legacy
odd.bmp|dds|--dds rgba8
odd.bmp|dds|--dds bc5 --no-mipmaps --edges clamp
odd.bmp|png|--compression small --strength 3"

failed=0
n=0
while IFS='|' read -r input ext options; do
    n=$((n + 1))
    # shellcheck disable=SC2086 # the options are a list
    "$linux" convert "$input" "linux$n.$ext" $options
    # shellcheck disable=SC2086
    "$wine" "$exe" convert "$input" "win$n.$ext" $options
    if cmp -s "linux$n.$ext" "win$n.$ext"; then
        echo "same: $input -> .$ext $options"
    else
        echo "DIFFERENT: $input -> .$ext $options" >&2
        failed=1
    fi
done <<<"$table"

# Several heightmaps into a folder, and a batch over numbered files.
"$linux" convert h.bmp h16.png -o linux-out --suffix _n --format png
"$wine" "$exe" convert h.bmp h16.png -o win-out --suffix _n --format png
for name in h_n.png h16_n.png; do
    n=$((n + 1))
    if cmp -s "linux-out/$name" "win-out/$name"; then
        echo "same: convert ... -o FOLDER: $name"
    else
        echo "DIFFERENT: convert ... -o FOLDER: $name" >&2
        failed=1
    fi
done
mkdir -p linux-batch win-batch
for i in 1 2 3; do cp h.bmp "linux-batch/test_$i.bmp" && cp h.bmp "win-batch/test_$i.bmp"; done
cp odd.bmp linux-batch/test_2.bmp && cp odd.bmp win-batch/test_2.bmp
"$linux" batch linux-batch --last 3 --strength 4
"$wine" "$exe" batch win-batch --last 3 --strength 4
for i in 1 2 3; do
    n=$((n + 1))
    if cmp -s "linux-batch/normalmap$i.bmp" "win-batch/normalmap$i.bmp"; then
        echo "same: batch: normalmap$i.bmp"
    else
        echo "DIFFERENT: batch: normalmap$i.bmp" >&2
        failed=1
    fi
done

check() { # what, expected status, then the command
    local what=$1 expected=$2 status=0
    shift 2
    "$@" >out.txt 2>err.txt || status=$?
    if [ "$status" -ne "$expected" ]; then
        echo "FAILED: $what: exit status $status, expected $expected" >&2
        cat err.txt >&2
        failed=1
    else
        echo "as expected: $what (status $status)"
    fi
}

# A name outside the ANSI code page, in and out.
cp h.bmp "höhe-高さ.bmp"
check "non-ASCII names" 0 "$wine" "$exe" convert "höhe-高さ.bmp" "normal-法線.png"
"$linux" convert h.bmp ref.png
cmp -s ref.png "normal-法線.png" || { echo "FAILED: the non-ASCII output differs" >&2; failed=1; }
check "NUL as the output" 0 "$wine" "$exe" convert h.bmp NUL
check "a reserved name" 1 "$wine" "$exe" convert h.bmp aux.png
grep -q "reserves this name" err.txt || { echo "FAILED: no word of the reserved name" >&2; failed=1; }
check "an output that is its input in another case" 2 "$wine" "$exe" convert h.bmp H.BMP
check "a missing input" 1 "$wine" "$exe" convert missing.bmp out.bmp
check "a bad option" 2 "$wine" "$exe" convert h.bmp out.bmp --strength -1
check "standard output into a file" 0 "$wine" "$exe" convert h.bmp -
cmp -s out.txt linux1.bmp || { echo "FAILED: standard output differs" >&2; failed=1; }
mkdir wild && cp h.bmp wild/a.bmp && cp odd.bmp "wild/ö.bmp"
check "a wildcard the program expands" 0 "$wine" "$exe" convert 'wild/*.bmp' -o wild-out --format png
[ -e wild-out/a.png ] && [ -e "wild-out/ö.png" ] || { echo "FAILED: wildcard outputs" >&2; failed=1; }
leftovers=$(find . -name '.orvane-*')
[ -z "$leftovers" ] || { echo "FAILED: temporary files left: $leftovers" >&2; failed=1; }

[ "$failed" -eq 0 ] && echo "windows-end-to-end: $n conversions the same as Linux's, checks passed"
exit "$failed"
