#!/bin/sh
# PNG sizes of the normal maps of three 4096 x 4096 heightmaps, with the fast and the small
# compression, beside ImageMagick's default PNG of the same pixels (zlib level 7, adaptive
# filters), with the times; each map's fast file is also checked against `orvane convert`'s, and
# the small file's pixels against the fast one's.
#   bench/png-size.sh [BUILD_DIR [WORK_DIR]]
# BUILD_DIR (default build) holds app/orvane and bench/orvane_png_size; WORK_DIR (default a new
# temporary folder) receives the maps. Needs ImageMagick's convert.
set -eu

build=$(cd "${1:-build}" && pwd)
work=${2:-$(mktemp -d)}
mkdir -p "$work"
cd "$work"
orvane=$build/app/orvane
sized=$build/bench/orvane_png_size

grey16="-colorspace gray -depth 16 -define png:color-type=0 -define png:bit-depth=16"
# The smooth plasma; a terrain with a fine regular pattern (bricks 16 pixels long, a fifth of the
# height a plasma); a brick texture (bricks 128 x 64, their edges softened).
[ -f plasma.png ] || convert -seed 7 -size 4096x4096 plasma:fractal -blur 0x3 $grey16 plasma.png
[ -f terrain.png ] || {
    convert -size 4096x4096 pattern:bricks -blur 0x1 -colorspace gray pattern.miff
    convert -seed 11 -size 4096x4096 plasma:fractal -blur 0x3 -colorspace gray hills.miff
    convert hills.miff pattern.miff -compose blend -define compose:args=20 -composite \
        $grey16 terrain.png
    rm -f pattern.miff hills.miff
}
[ -f bricks.png ] || convert -size 512x512 pattern:bricks -filter point -resize 800% -blur 0x2 \
    $grey16 bricks.png

seconds() { # runs the command, prints its wall time in seconds
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$start $end" | awk '{ printf "%.2f", $2 - $1 }'
}
size() { stat -c %s "$1"; }

printf '%-8s %-12s %10s %7s %8s\n' map encoder bytes "x IM" seconds
for map in plasma terrain bricks; do
    t_cli=$(seconds "$orvane" convert $map.png $map-cli.png)
    t_fast=$(seconds "$sized" $map.png $map-fast.png fast)
    cmp -s $map-cli.png $map-fast.png || { echo "$map: orvane_png_size fast differs from orvane convert" >&2; exit 1; }
    t_small=$(seconds "$sized" $map.png $map-small.png small)
    t_im=$(seconds convert $map-fast.png $map-im.png)
    convert $map-fast.png rgb:$map-fast.rgb
    convert $map-small.png rgb:$map-small.rgb
    cmp -s $map-fast.rgb $map-small.rgb || { echo "$map: small and fast pixels differ" >&2; exit 1; }
    rm -f $map-fast.rgb $map-small.rgb
    im=$(size $map-im.png)
    for row in "orvane-convert $map-cli.png $t_cli" "fast $map-fast.png $t_fast" \
               "small $map-small.png $t_small" "imagemagick $map-im.png $t_im"; do
        set -- $row
        printf '%-8s %-12s %10d %7.3f %8s\n' $map $1 $(size $2) \
            $(echo "$(size $2) $im" | awk '{ print $1 / $2 }') $3
    done
done
echo "(files in $work)"
