#!/bin/sh
# The memory budget's figure for each kind of input and output beside the peak memory of the
# conversion measured (GNU time's maximum resident set), with their ratio.
#
#   sh bench/memory-budget.sh [BUILD] [SIDE]
#
# BUILD defaults to build, SIDE (the heightmaps' width and height) to 4096. Needs ImageMagick
# (convert) and GNU time (/usr/bin/time). The heightmaps are made in ${ORVANE_BENCH_DIR:-/tmp/orvane-memory}.
set -eu
build=${1:-build}
side=${2:-4096}
orvane=$build/app/orvane
figure=$build/bench/orvane_memory_figure
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-memory}
mkdir -p "$dir"

make_input() {  # NAME IMAGEMAGICK-ARGUMENTS...
    name=$1
    shift
    [ -s "$dir/$name" ] || convert -seed 3 -size "${side}x$side" plasma:fractal -blur 0x2 "$@" "$dir/$name"
}
make_input grey16.png -colorspace gray -depth 16 -define png:color-type=0
make_input grey8.png -colorspace gray -depth 8 -define png:color-type=0
make_input rgba8.png -depth 8 -alpha set -channel A -evaluate set 50% +channel -define png:color-type=6
make_input rgba16.png -depth 16 -alpha set -channel A -evaluate set 50% +channel -define png:color-type=6
make_input rgb24.bmp -depth 8 -type TrueColor
make_input rgb24.tga -depth 8 -type TrueColor -compress None
make_input rgba32.tga -depth 8 -alpha set -channel A -evaluate set 50% +channel -compress None

printf '%-12s %-4s %5s %10s %10s %6s\n' input out depth "budget MB" "peak MB" ratio
for input in grey16.png grey8.png rgba8.png rgba16.png rgb24.bmp rgb24.tga rgba32.tga; do
    for out in png:8 png:16 tga:8 bmp:8 dds:8; do
        format=${out%:*}
        depth=${out#*:}
        budget=$("$figure" "$dir/$input" "$format" "$depth")
        /usr/bin/time -f %M -o "$dir/time.txt" "$orvane" convert "$dir/$input" "$dir/out.$format" \
            --depth "$depth" >/dev/null
        peak=$(( $(cat "$dir/time.txt") * 1024 ))
        awk -v i="$input" -v f="$format" -v d="$depth" -v b="$budget" -v p="$peak" \
            'BEGIN { printf "%-12s %-4s %5s %10.1f %10.1f %6.2f\n", i, f, d, b / 1048576, p / 1048576, b / p }'
    done
done
rm -f "$dir"/out.*
