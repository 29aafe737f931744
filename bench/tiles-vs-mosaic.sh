#!/bin/sh
# A tile set against the same mosaic converted whole: wall time, CPU time (user + system) and
# peak memory (GNU time's maximum resident set) of
#   - the mosaic, one 16-bit grey PNG, to an 8-bit PNG normal map;
#   - its tiles, 16-bit grey PNGs, to a folder of 8-bit PNG normal maps (convert --tiles);
#   - one inner tile alone (--only), as one job of a job runner would convert it.
#
#   sh bench/tiles-vs-mosaic.sh [BUILD] [TILES] [SIDE]
#
# BUILD defaults to build, TILES (tiles a side) to 16, SIDE (a tile's width and height) to 1024:
# a 16 x 16 set of 1024 x 1024 tiles and their 16384 x 16384 mosaic, a smooth terrain written by
# bench/png_terrain.cpp and cut by bench/cut_tiles.cpp (both zlib level 6, Paeth). The files are
# made in ${ORVANE_BENCH_DIR:-/tmp/orvane-tiles}. Needs GNU time (/usr/bin/time).
set -eu
build=${1:-build}
tiles=${2:-16}
side=${3:-1024}
orvane=$build/app/orvane
dir=${ORVANE_BENCH_DIR:-/tmp/orvane-tiles}
mkdir -p "$dir/set"
size=$((tiles * side))
mosaic=$dir/mosaic$size.png
[ -s "$mosaic" ] || "$build/bench/orvane_png_terrain" "$mosaic" smooth --size "$size"
[ -s "$dir/set/t_x0_y0.png" ] || "$build/bench/orvane_cut_tiles" "$mosaic" "$side" "$dir/set/t"

# measure NAME COMMAND...: one line of the table.
measure() {
    name=$1
    shift
    /usr/bin/time -f '%e %U %S %M' -o "$dir/time.txt" "$@" >/dev/null
    read -r wall user system kib <"$dir/time.txt"
    awk -v n="$name" -v w="$wall" -v u="$user" -v s="$system" -v k="$kib" \
        'BEGIN { printf "%-34s %8.2f %8.2f %10.1f\n", n, w, u + s, k / 1024 }'
}

printf '%s: %d x %d, %d x %d tiles of %d x %d, %s cores\n' "$(date -u +%FT%TZ)" "$size" "$size" \
    "$tiles" "$tiles" "$side" "$side" "$(nproc)"
printf '%-34s %8s %8s %10s\n' "" "wall s" "CPU s" "peak MiB"
rm -rf "$dir/out-set" "$dir/out-one"
measure "mosaic whole -> png" "$orvane" convert "$mosaic" "$dir/mosaic_n.png"
measure "tile set -> folder" "$orvane" convert --tiles "$dir/set/t_x{x}_y{y}.png" -o "$dir/out-set"
inner=$((tiles / 2))
measure "one tile alone (--only $inner,$inner)" "$orvane" convert --tiles "$dir/set/t_x{x}_y{y}.png" \
    -o "$dir/out-one" --only "$inner,$inner"
cmp "$dir/out-one/t_x${inner}_y$inner.png" "$dir/out-set/t_x${inner}_y$inner.png" &&
    echo "--only $inner,$inner gives the set's bytes"
