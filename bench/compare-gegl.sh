#!/bin/sh
# Whole-process comparison of `orvane convert` with GEGL's normal-map operation on a 4096 x 4096
# 16-bit grey PNG heightmap written as a PNG normal map, run side by side (ours, GEGL, ours,
# GEGL...), with the size of our PNG against ImageMagick's default PNG of the same pixels.
#
#   sh bench/compare-gegl.sh [ORVANE] [RUNS]
#
# ORVANE defaults to build/app/orvane, RUNS to 5. Needs the Debian packages gegl and imagemagick
# (and GNU time, /usr/bin/time, package time). The heightmap is made once, by ImageMagick
# (a blurred plasma fractal: smooth hills with fine detail, like a terrain), and kept in
# ${ORVANE_BENCH_DIR:-/tmp/orvane-bench}.
set -eu
orvane=${1:-build/app/orvane}
runs=${2:-5}
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-bench}
mkdir -p "$dir"
for tool in gegl convert identify /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install gegl imagemagick time)" >&2; exit 2; }
done

height="$dir/height16.png"
if [ ! -s "$height" ]; then
    echo "making $height ..."
    convert -seed 7 -size 4096x4096 plasma:fractal -blur 0x3 -colorspace gray -depth 16 \
        -define png:color-type=0 -define png:bit-depth=16 "$height"
fi
identify "$height"

# One run: "<wall seconds> <user+sys seconds> <max RSS KiB>".
measure() {
    /usr/bin/time -f "%e %U %S %M" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/stderr.txt" ||
        { cat "$dir/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$dir/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$dir/ours.txt"
: >"$dir/gegl.txt"
# A first run of each, not counted, so that both start with the file in the page cache.
measure "$orvane" convert "$height" "$dir/ours.png" >/dev/null
measure gegl "$height" -o "$dir/gegl.png" -- normal-map tileable=true >/dev/null
i=0
while [ "$i" -lt "$runs" ]; do
    measure "$orvane" convert "$height" "$dir/ours.png" >>"$dir/ours.txt"
    measure gegl "$height" -o "$dir/gegl.png" -- normal-map tileable=true >>"$dir/gegl.txt"
    i=$((i + 1))
done

ow=$(cut -d' ' -f1 "$dir/ours.txt" | median)
oc=$(cut -d' ' -f2 "$dir/ours.txt" | median)
om=$(cut -d' ' -f3 "$dir/ours.txt" | sort -n | tail -1)
gw=$(cut -d' ' -f1 "$dir/gegl.txt" | median)
gc=$(cut -d' ' -f2 "$dir/gegl.txt" | median)
gm=$(cut -d' ' -f3 "$dir/gegl.txt" | sort -n | tail -1)

convert "$dir/ours.png" "$dir/imagemagick.png"
os=$(stat -c %s "$dir/ours.png")
is=$(stat -c %s "$dir/imagemagick.png")

awk -v ow="$ow" -v oc="$oc" -v om="$om" -v gw="$gw" -v gc="$gc" -v gm="$gm" -v os="$os" \
    -v is="$is" -v runs="$runs" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" -v cpus="$(nproc)" 'BEGIN {
    printf "load average: %s, %s processors, %s runs each (medians; memory: largest)\n", load, cpus, runs
    printf "%-8s %10s %10s %14s\n", "", "wall (s)", "cpu (s)", "max RSS (MiB)"
    printf "%-8s %10.2f %10.2f %14.1f\n", "orvane", ow, oc, om / 1024
    printf "%-8s %10.2f %10.2f %14.1f\n", "gegl", gw, gc, gm / 1024
    printf "GEGL / orvane: wall %.1fx, cpu %.1fx (target: at least 20x)\n", gw / ow, gc / oc
    printf "our PNG %d bytes, ImageMagick'"'"'s PNG of the same pixels %d bytes: %.1f %% (target: at most 115 %%)\n", os, is, 100 * os / is
    printf "peak memory %.1f MiB, target at most 3 x 48 MiB = 144 MiB\n", om / 1024
}'
