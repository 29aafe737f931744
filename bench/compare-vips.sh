#!/bin/sh
# Whole-process comparison of `orvane convert` with a libvips program (vips_normalmap.cpp: load,
# Sobel convolution in float, normalise, save PNG) on a 4096 x 4096 heightmap of 32-bit floats,
# as a TIFF, an OpenEXR file and a RAW .r32 file, written as an 8-bit PNG normal map, run side
# by side (ours, libvips, ours, libvips...): wall seconds, CPU seconds (user + system) and peak
# memory (max RSS), medians of RUNS runs, and libvips' wall time over ours. (libvips reads
# OpenEXR through its RGBA interface, in half floats.)
#
#   sh bench/compare-vips.sh [ORVANE] [RUNS]
#
# ORVANE defaults to build/app/orvane, RUNS to 5. Needs the Debian packages libvips-dev,
# imagemagick and time. The heightmap (a blurred plasma fractal in floats) is made once, by
# ImageMagick, and kept in ${ORVANE_BENCH_DIR:-/tmp/orvane-bench} with the libvips program.
set -eu
orvane=${1:-build/app/orvane}
runs=${2:-5}
here=$(dirname "$0")
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-bench}
mkdir -p "$dir"
for tool in convert pkg-config c++ /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install libvips-dev imagemagick time)" >&2; exit 2; }
done
vips="$dir/vips_normalmap"
if [ ! -x "$vips" ] || [ "$here/vips_normalmap.cpp" -nt "$vips" ]; then
    # shellcheck disable=SC2046 # pkg-config's flags are a list
    c++ -O2 -std=c++20 "$here/vips_normalmap.cpp" $(pkg-config --cflags --libs vips) -o "$vips"
fi
height="$dir/height32.tif"
if [ ! -s "$height" ]; then
    echo "making $height ..."
    convert -seed 7 -size 4096x4096 plasma:fractal -blur 0x3 -colorspace gray -depth 32 \
        -define quantum:format=floating-point -compress none "$height" 2>/dev/null || true
    # (ImageMagick warns of a tag it cannot set, and says so in its status: the file is whole.)
    [ -s "$height" ] || { echo "ImageMagick did not make $height" >&2; exit 1; }
fi
raw="$dir/height32.r32"
if [ ! -s "$raw" ]; then
    # The same floats, little-endian, top row first.
    convert "$height" -depth 32 -define quantum:format=floating-point -endian LSB "gray:$raw"
fi
exr="$dir/height32.exr"
if [ ! -s "$exr" ]; then
    # The same floats as an OpenEXR file of one float channel Y, ZIP-compressed in blocks of 16
    # rows (as terrain tools export them), written by the tests' own EXR writer.
    python3 - "$raw" "$exr" "$here/../testsupport" <<'EOF'
import array, math, sys
sys.path.insert(0, sys.argv[3])
import exr_files
values = array.array("f")
with open(sys.argv[1], "rb") as f:
    values.frombytes(f.read())
side = math.isqrt(len(values))
exr_files.write(sys.argv[2], {"Y": (exr_files.FLOAT, values)}, side, side, exr_files.ZIP)
EOF
fi
strength=1000

measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/stderr.txt" ||
        { cat "$dir/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$dir/time.txt"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for input in "$height" "$exr" "$raw"; do
    kind=${input##*.}
    : >"$dir/ours-$kind.txt"
    : >"$dir/vips-$kind.txt"
    measure "$orvane" convert "$input" "$dir/ours.png" --strength $strength >/dev/null
    measure "$vips" "$input" "$dir/vips.png" $strength >/dev/null
    i=0
    while [ $i -lt "$runs" ]; do
        measure "$orvane" convert "$input" "$dir/ours.png" --strength $strength >>"$dir/ours-$kind.txt"
        measure "$vips" "$input" "$dir/vips.png" $strength >>"$dir/vips-$kind.txt"
        i=$((i + 1))
    done
    for who in ours vips; do
        printf '%s %s: wall %s s, CPU %s s, peak %s KiB\n' "$kind" "$who" \
            "$(cut -d' ' -f1 "$dir/$who-$kind.txt" | median)" \
            "$(cut -d' ' -f2 "$dir/$who-$kind.txt" | median)" \
            "$(cut -d' ' -f3 "$dir/$who-$kind.txt" | median)"
    done
    printf '%s: libvips wall / ours %s\n' "$kind" \
        "$(echo "$(cut -d' ' -f1 "$dir/vips-$kind.txt" | median) $(cut -d' ' -f1 "$dir/ours-$kind.txt" | median)" |
            awk '{ printf "%.2f", $1 / $2 }')"
done
