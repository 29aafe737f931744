#!/bin/sh
# BC5 DDS of a 4096 x 4096 16-bit heightmap's normal map, without and with mipmaps: ours (the
# whole job, as `orvane convert HEIGHTMAP.png OUT.dds` does it when the app is built: reading
# the heightmap, the normal map, the mip chain, the blocks, the file) beside nvtt's nvcompress of
# the same normal map as an 8-bit PNG (reading it, the mip chain, the blocks, the file), run side
# by side (ours, nvcompress, ours, ...); then the error of each file's decoded x and y against
# the exact map (RMS, worst block, largest), and our BC4 blocks beside libsquish's in one
# process.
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

# One comparison: ours (the command line's whole conversion when the app is built, else the
# measuring program's) against nvcompress, in turn, RUNS times after one run of each not
# counted (so that both start with their input in the page cache); prints the medians.
orvane=$(dirname "$tool")/../app/orvane
compare() {
    label=$1 ourflag=$2 nvflag=$3
    if [ -x "$orvane" ]; then
        set -- "$orvane" convert "$height" "$dir/ours.dds" $ourflag
    else
        [ -z "$ourflag" ] || return 0
        set -- "$tool" encode "$height" "$dir/ours.dds"
    fi
    : >"$dir/ours.txt"
    : >"$dir/nv.txt"
    measure "$@" >/dev/null
    # shellcheck disable=SC2086
    measure nvcompress -nocuda -bc5 -normal -repeat $nvflag "$dir/normal8.png" "$dir/nv.dds" >/dev/null
    i=0
    while [ "$i" -lt "$runs" ]; do
        measure "$@" >>"$dir/ours.txt"
        # shellcheck disable=SC2086
        measure nvcompress -nocuda -bc5 -normal -repeat $nvflag "$dir/normal8.png" "$dir/nv.dds" >>"$dir/nv.txt"
        i=$((i + 1))
    done
    ow=$(cut -d' ' -f1 "$dir/ours.txt" | median)
    oc=$(cut -d' ' -f2 "$dir/ours.txt" | median)
    nw=$(cut -d' ' -f1 "$dir/nv.txt" | median)
    nc=$(cut -d' ' -f2 "$dir/nv.txt" | median)
    echo "BC5 $label, 4096 x 4096, median of $runs runs ($(nproc) cores):"
    printf "  ours        %6.2f s wall  %6.2f s processor\n" "$ow" "$oc"
    printf "  nvcompress  %6.2f s wall  %6.2f s processor\n" "$nw" "$nc"
    awk -v a="$nw" -v b="$ow" -v c="$nc" -v d="$oc" \
        'BEGIN { printf "  ours is %.1fx faster in wall time, %.1fx in processor time\n", a / b, c / d }'
}
compare "without mipmaps" --no-mipmaps -nomips
cp "$dir/ours.dds" "$dir/ours-flat.dds" 2>/dev/null || true
compare "with mipmaps" "" ""

# The same with orvane's own 8-bit PNG as nvcompress's input, once, for its error.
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
