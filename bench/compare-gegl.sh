#!/bin/sh
# Whole-process comparison of `orvane convert` with GEGL's normal-map operation on a set of
# 4096 x 4096 16-bit grey PNG heightmaps, each written as an 8-bit PNG normal map, run side by
# side (ours, GEGL, ours, GEGL...), with page faults and peak memory, and the size of our PNG
# against ImageMagick's default PNG of the same pixels.
#
#   sh bench/compare-gegl.sh [ORVANE] [RUNS] [MAP ...]
#
# OUTPUT=png16, OUTPUT=tga or OUTPUT=bmp in the environment writes our normal map as a 16-bit PNG
# (--depth 16), a TGA or a BMP instead of the default 8-bit PNG (GEGL writes its own default, a
# 16-bit RGBA PNG, every time), and adds the time of reading the heightmap and copying our output
# with `cat` and `cp`, the same bytes read and written, and ours over it.
#
# ORVANE defaults to build/app/orvane, RUNS to 5; the maps to all of: plasma (ImageMagick's
# blurred plasma fractal, 694 IDAT chunks), and those bench/png_terrain.cpp writes (next to
# ORVANE's folder, in ../bench/orvane_png_terrain): smooth-paeth-one, smooth-none-many,
# noisy-paeth-one, noisy-none-one, noisy-paeth-many, smooth-adam7 (smooth or noisy low bits;
# filter Paeth or None; one IDAT or chunks of 8 KiB; Adam7 interlaced). Needs the Debian
# packages gegl, imagemagick and time. The maps are kept in ${ORVANE_BENCH_DIR:-/tmp/orvane-bench}.
set -eu
orvane=${1:-build/app/orvane}
runs=${2:-5}
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-bench}
mkdir -p "$dir"
for tool in gegl convert identify /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (apt-get install gegl imagemagick time)" >&2; exit 2; }
done

terrain=$(dirname "$orvane")/../bench/orvane_png_terrain
shift $(($# < 2 ? $# : 2))
maps=${*:-plasma smooth-paeth-one smooth-none-many noisy-paeth-one noisy-none-one noisy-paeth-many smooth-adam7}

make_map() { # name -> $dir/name.png
    out="$dir/$1.png"
    [ -s "$out" ] && return
    echo "making $out ..." >&2
    case $1 in
    plasma)
        convert -seed 7 -size 4096x4096 plasma:fractal -blur 0x3 -colorspace gray -depth 16 \
            -define png:color-type=0 -define png:bit-depth=16 "$out" ;;
    smooth-adam7) "$terrain" "$out" smooth --interlace ;;
    *)
        set -- $(echo "$1" | tr - ' ')
        "$terrain" "$out" "$1" --filter "$2" --idat "$3" ;;
    esac
}

# One run: "<wall seconds> <user+sys seconds> <max RSS KiB> <minor page faults>".
measure() {
    /usr/bin/time -f "%e %U %S %M %R" -o "$dir/time.txt" "$@" >/dev/null 2>"$dir/stderr.txt" ||
        { cat "$dir/stderr.txt" >&2; exit 1; }
    awk '{ printf "%s %.2f %s %s\n", $1, $2 + $3, $4, $5 }' "$dir/time.txt"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

output=${OUTPUT:-png8}
case $output in
png8) ext=png; ours_options="" ;;
png16) ext=png; ours_options="--depth 16" ;;
tga | bmp) ext=$output; ours_options="" ;;
*) echo "OUTPUT: png8, png16, tga or bmp, not $output" >&2; exit 2 ;;
esac

printf 'load average: %s, %s processors, %s runs each (medians; memory: largest); our output: %s\n' \
    "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" "$runs" "$output"
printf '%-18s %9s %8s %9s %8s %8s %8s %9s %7s %9s %7s\n' map "ours (s)" "cpu (s)" "GEGL (s)" "cpu (s)" \
    "wall x" "faults" "peak MiB" "PNG/IM" "cat+cp s" "x cat"
for map in $maps; do
    make_map "$map"
    height="$dir/$map.png"
    ours="$dir/ours.$ext"
    : >"$dir/ours.txt"
    : >"$dir/gegl.txt"
    : >"$dir/copy.txt"
    # A first run of each, not counted, so that both start with the file in the page cache.
    # shellcheck disable=SC2086 # the options are a list
    measure "$orvane" convert "$height" "$ours" $ours_options >/dev/null
    measure gegl "$height" -o "$dir/gegl.png" -- normal-map tileable=true >/dev/null
    i=0
    while [ "$i" -lt "$runs" ]; do
        # shellcheck disable=SC2086
        measure "$orvane" convert "$height" "$ours" $ours_options >>"$dir/ours.txt"
        measure gegl "$height" -o "$dir/gegl.png" -- normal-map tileable=true >>"$dir/gegl.txt"
        if [ "$output" != png8 ]; then
            rm -f "$dir/copy.$ext"
            # shellcheck disable=SC2016 # the script's own arguments
            measure sh -c 'cat "$1" >/dev/null && cp "$2" "$3"' sh "$height" "$ours" \
                "$dir/copy.$ext" >>"$dir/copy.txt"
        fi
        i=$((i + 1))
    done
    ow=$(cut -d' ' -f1 "$dir/ours.txt" | median)
    oc=$(cut -d' ' -f2 "$dir/ours.txt" | median)
    om=$(cut -d' ' -f3 "$dir/ours.txt" | sort -n | tail -1)
    of=$(cut -d' ' -f4 "$dir/ours.txt" | median)
    gw=$(cut -d' ' -f1 "$dir/gegl.txt" | median)
    gc=$(cut -d' ' -f2 "$dir/gegl.txt" | median)
    os=0
    is=0
    if [ "$ext" = png ]; then
        convert "$ours" "$dir/imagemagick.png"
        os=$(stat -c %s "$ours")
        is=$(stat -c %s "$dir/imagemagick.png")
    fi
    cw=0
    [ -s "$dir/copy.txt" ] && cw=$(cut -d' ' -f1 "$dir/copy.txt" | median)
    awk -v m="$map" -v ow="$ow" -v oc="$oc" -v gw="$gw" -v gc="$gc" -v of="$of" -v om="$om" \
        -v os="$os" -v is="$is" -v cw="$cw" 'BEGIN {
        printf "%-18s %9.2f %8.2f %9.2f %8.2f %8.1f %8d %9.1f", m, ow, oc, gw, gc, gw / ow, of, om / 1024
        if (is > 0) printf " %7.2f", os / is; else printf " %7s", "-"
        if (cw > 0) printf " %9.2f %7.1f\n", cw, ow / cw; else printf " %9s %7s\n", "-", "-"
    }'
done
echo "wall x: GEGL's wall time over ours (target: at least 20); faults: minor page faults of one"
echo "conversion (target: under 2,000); PNG/IM: our PNG's size over ImageMagick's of the same pixels;"
echo "x cat: our wall time over that of cat and cp reading the heightmap and copying our output"
