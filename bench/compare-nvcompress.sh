#!/bin/sh
# BC5 DDS with mipmaps of a 4096 x 4096 16-bit heightmap's normal map: ours (the whole job:
# reading the heightmap, the normal map, the mip chain, the blocks, the file) beside nvtt's
# nvcompress of the same normal map as an 8-bit PNG (reading it, the mip chain, the blocks, the
# file), run side by side (ours, nvcompress, ours, ...); then the RMS error of each file's
# decoded x and y against the exact map, and our BC4 blocks beside libsquish's in one process.
#
#   sh bench/compare-nvcompress.sh [DDS_COMPARE] [RUNS]
#
# DDS_COMPARE defaults to build/bench/orvane_dds_compare, RUNS to 5. Needs the Debian packages
# libnvtt-bin (nvcompress), imagemagick (the heightmap) and time (/usr/bin/time). nvcompress gets
# two PNGs: orvane's own 8-bit normal map (bytes trunc(c * 127 + 128)) and the nearest bytes to
# the exact map (round((c + 1) * 127.5)), its best possible 8-bit input. Times are the median
# wall time and processor time (user + system: nvcompress uses one core, ours every core).
set -eu
tool=${1:-build/bench/orvane_dds_compare}
runs=${2:-5}
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-bench}
mkdir -p "$dir"
for t in nvcompress convert /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "missing: $t (apt-get install libnvtt-bin imagemagick time)" >&2; exit 2; }
done

height="$dir/height16.png"
if [ ! -s "$height" ]; then
    echo "making $height ..."
    convert -seed 7 -size 4096x4096 plasma:fractal -blur 0x3 -colorspace gray -depth 16 \
        -define png:color-type=0 -define png:bit-depth=16 "$height"
fi
"$tool" png8 "$height" "$dir/normal8.png"

measure() {
    /usr/bin/time -f "%e %U %S" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/stderr.txt" ||
        { cat "$dir/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f\n", $1, $2 + $3 }' "$dir/time.txt"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$dir/ours.txt"
: >"$dir/nv.txt"
# A first run of each, not counted, so that both start with their input in the page cache.
measure "$tool" encode "$height" "$dir/ours.dds" >/dev/null
measure nvcompress -nocuda -bc5 -normal -repeat "$dir/normal8.png" "$dir/nv.dds" >/dev/null
i=0
while [ "$i" -lt "$runs" ]; do
    measure "$tool" encode "$height" "$dir/ours.dds" >>"$dir/ours.txt"
    measure nvcompress -nocuda -bc5 -normal -repeat "$dir/normal8.png" "$dir/nv.dds" >>"$dir/nv.txt"
    i=$((i + 1))
done
ow=$(cut -d' ' -f1 "$dir/ours.txt" | median)
oc=$(cut -d' ' -f2 "$dir/ours.txt" | median)
nw=$(cut -d' ' -f1 "$dir/nv.txt" | median)
nc=$(cut -d' ' -f2 "$dir/nv.txt" | median)
echo "BC5 with mipmaps, 4096 x 4096, median of $runs runs ($(nproc) cores):"
printf "  ours        %6.2f s wall  %6.2f s processor\n" "$ow" "$oc"
printf "  nvcompress  %6.2f s wall  %6.2f s processor\n" "$nw" "$nc"
awk -v a="$nw" -v b="$ow" -v c="$nc" -v d="$oc" \
    'BEGIN { printf "  ours is %.1fx faster in wall time, %.1fx in processor time\n", a / b, c / d }'

# The same with orvane's own 8-bit PNG as nvcompress's input, once, for its error.
orvane=$(dirname "$tool")/../app/orvane
if [ -x "$orvane" ]; then
    "$orvane" convert "$height" "$dir/orvane8.png" >/dev/null
    nvcompress -nocuda -bc5 -normal -repeat "$dir/orvane8.png" "$dir/nv-orvane8.dds" >/dev/null 2>&1
    extra="$dir/nv-orvane8.dds"
else
    extra=""
fi
echo "Level 0 against the exact map:"
# shellcheck disable=SC2086
"$tool" error "$height" "$dir/ours.dds" "$dir/nv.dds" $extra
"$tool" blocks "$height"
