#!/bin/sh
# Takes docs/screenshot.png and docs/screenshot-preview.png: runs the program under Xvfb with a
# small window manager, loads data/samples/heightmap.bmp through the open dialog, converts it and
# grabs the window; then opens the lit preview with a double click on the normal map, drags the
# light and grabs both windows side by side.
# Needs the Debian packages xvfb, xauth, openbox, xdotool, x11-apps and netpbm.
# Usage: docs/screenshot.sh [path/to/orvane]   (default: build/app/orvane)
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/app/orvane}")
sample=$(realpath data/samples/heightmap.bmp)
out=$(pwd)/docs/screenshot.png
out_preview=$(pwd)/docs/screenshot-preview.png

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$0" "$exe"
fi

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
"$exe" >/dev/null 2>&1 &
app=$!
trap 'kill $app $wm 2>/dev/null || true' EXIT

window=$(xdotool search --sync --onlyvisible --name '^Orvane$' | head -n 1)
sleep 1
# Load: the open dialog starts with its name field focused.
xdotool mousemove --window "$window" 49 490 click 1
dialog=$(xdotool search --sync --onlyvisible --name '^Open$' | head -n 1)
sleep 1
xdotool type --delay 20 "$sample"
sleep 0.5
xdotool key Return
sleep 0.5
# A completion popup may have taken the first Return.
if xdotool search --onlyvisible --name '^Open$' >/dev/null 2>&1; then
    xdotool key --window "$dialog" Return
fi
sleep 1
# Convert.
xdotool mousemove --window "$window" 296 372 click 1
sleep 1
xdotool mousemove 0 0
# The window manager's frame around a window, so the title bar shows too.
frame_of() {
    f=$(xwininfo -id "$1" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$f" ] && [ "$f" != "$(xwininfo -root | sed -n 's/.*Window id: \(0x[0-9a-f]*\).*/\1/p')" ] \
        && echo "$f" || echo "$1"
}
xwd -silent -id "$(frame_of "$window")" | xwdtopnm 2>/dev/null | pnmtopng > "$out"
echo "wrote $out"

# The lit preview opens to the right of the main window: make room for it first.
xdotool windowmove "$window" 0 0
sleep 1
# Double click on the normal-map view (Panel2 at 326, 247; Image2 inside it at 1, 2).
xdotool mousemove --window "$window" 455 377 click --repeat 2 --delay 100 1
preview=$(xdotool search --sync --onlyvisible --name '^Lit preview$' | head -n 1)
sleep 1
# Drag the light to come from the upper left of the picture.
eval "$(xdotool getwindowgeometry --shell "$preview")"
cx=$((WIDTH / 2))
cy=$(((HEIGHT - 30) / 2))
xdotool mousemove --window "$preview" $((cx + 60)) $((cy - 120)) mousedown 1
sleep 0.3
xdotool mousemove --window "$preview" $((cx - 40)) $((cy - 100))
sleep 0.3
xdotool mousemove --window "$preview" $((cx - 150)) $((cy - 110)) mouseup 1
sleep 0.5
xdotool mousemove 1279 799
sleep 0.5
# Both frames, cut out of the whole screen.
geometry() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
        /Width:/ {w=$NF} /Height:/ {h=$NF} END {print x, y, x + w, y + h}'
}
set -- $(geometry "$(frame_of "$window")") $(geometry "$(frame_of "$preview")")
left=$(( $1 < $5 ? $1 : $5 ))
top=$(( $2 < $6 ? $2 : $6 ))
right=$(( $3 > $7 ? $3 : $7 ))
bottom=$(( $4 > $8 ? $4 : $8 ))
xwd -silent -root | xwdtopnm 2>/dev/null |
    pnmcut -left "$left" -top "$top" -width $((right - left)) -height $((bottom - top)) |
    pnmtopng > "$out_preview"
echo "wrote $out_preview"
