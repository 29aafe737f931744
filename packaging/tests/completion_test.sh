#!/usr/bin/env bash
# What Tab offers, as bash asks the completion: COMP_WORDS and COMP_CWORD set, the function
# called, COMPREPLY read.
#   completion_test.sh COMPLETION ORVANE
# The formats come from ORVANE's --help, which the completion runs as "orvane".
set -uo pipefail
completion=$(realpath "$1") || exit 1
PATH="$(dirname "$(realpath "$2")"):$PATH"
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir maps "two words"
touch a.bmp B.BMP "c d.bmp" e.png batch.bmp maps/inside.bmp

# shellcheck source=/dev/null
source "$completion"
failed=0
# expect "WANTED (sorted, one per line, | between)" WORDS...: the last word is the one completed.
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    _orvane 2>/dev/null
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort -u | paste -sd'|')
    if [[ $got != "$want" ]]; then
        echo "FAIL: orvane ${*:2} <Tab>: wanted [$want], got [$got]"
        failed=1
    fi
}

# The commands, and heightmaps (with folders to reach them) for "orvane FILE".
expect "B.BMP|a.bmp|batch|batch.bmp|c d.bmp|convert|maps|two words" orvane ""
expect "batch|batch.bmp" orvane ba
expect "--help|--preview|--version" orvane --
# After "--" only files: "batch" is a file name there.
expect "batch.bmp" orvane -- ba
expect "" orvane -- a.bmp ""
# convert: heightmap names (BMP, PNG, TGA), any number of them for --output-dir.
expect "B.BMP|a.bmp|batch.bmp|c d.bmp|e.png|maps|two words" orvane convert ""
expect "maps/inside.bmp" orvane convert a.bmp maps/
expect "B.BMP|a.bmp|batch.bmp|c d.bmp|e.png|maps|two words" orvane convert a.bmp e.png ""
expect "--byte-order|--channel|--compression|--dds|--dds-legacy|--depth|--directx|--edges|--flip-rows|--flip-x|--format|--height-range|--height-scale|--help|--invert|--jobs|--kernel|--memory|--mipmaps|--no-mipmaps|--nodata|--normal-z|--only|--output-dir|--pixel-size|--size|--strength|--suffix|--tile-overlap|--tiles|--two-channel" orvane convert --
expect "-o" orvane convert -o
expect "maps|two words" orvane convert a.bmp -o ""
expect "red" orvane convert a.bmp --channel r
expect "16|8" orvane convert a.bmp --depth ""
expect "sobel|sobel5" orvane convert a.bmp --kernel so
# Tile sets: the pattern and the place are text; the overlap is 0 or 1.
expect "" orvane convert --tiles ""
expect "" orvane convert --tiles "t_{x}_{y}.png" -o maps --only ""
expect "0|1" orvane convert --tiles "t_{x}_{y}.png" -o maps --tile-overlap ""
expect "--tile-overlap|--tiles|--two-channel" orvane convert --t
expect "central|prewitt|scharr|sobel|sobel5" orvane batch maps --kernel ""
expect "full|unsigned" orvane convert a.bmp --normal-z = ""
# Formats, as the program lists them.
expect "bmp|dds|exr|png|tga|tif" orvane convert a.bmp -o maps --format ""
expect "png" orvane convert a.bmp -o maps --format = p
expect "bmp|exr|pfm|png|r16|r32|raw|tga|tif|tiff" orvane batch maps --input-ext ""
# batch: a folder, its options, no suggestion for numbers or text.
expect "maps|two words" orvane batch ""
expect "--byte-order|--channel|--compression|--dds|--dds-legacy|--depth|--directx|--edges|--first|--flip-rows|--flip-x|--format|--height-range|--height-scale|--help|--input-ext|--invert|--jobs|--kernel|--last|--memory|--mipmaps|--no-mipmaps|--nodata|--normal-z|--pixel-size|--prefix|--size|--strength|--two-channel" orvane batch maps --
expect "--first|--flip-rows|--flip-x|--format" orvane batch maps --f
expect "" orvane batch maps --jobs ""
expect "" orvane batch maps --first = ""
# An option's value, separate or after "=", is not taken for the folder.
expect "--byte-order|--channel|--compression|--dds|--dds-legacy|--depth|--directx|--edges|--first|--flip-rows|--flip-x|--format|--height-range|--height-scale|--help|--input-ext|--invert|--jobs|--kernel|--last|--memory|--mipmaps|--no-mipmaps|--nodata|--normal-z|--pixel-size|--prefix|--size|--strength|--two-channel" orvane batch --first 3 maps --last=4 --
expect "" orvane batch --prefix = rock_ maps ""
expect "maps|two words" orvane batch --prefix = rock_ ""
expect "maps|two words" orvane batch --jobs 2 ""

# One line each to extend: a closed set of values, and an option that takes none.
_orvane_options[convert]+=" --flip"
_orvane_values[--edges]="wrap clamp mirror"
expect "mirror" orvane convert --edges m
expect "clamp|mirror|wrap" orvane convert --edges = ""
expect "B.BMP|a.bmp|batch.bmp|c d.bmp|e.png|maps|two words" orvane convert --flip ""
# A new extension for the window's file.
_orvane_image_extensions="bmp png"
expect "B.BMP|a.bmp|batch|batch.bmp|c d.bmp|convert|e.png|maps|two words" orvane ""

exit $failed
