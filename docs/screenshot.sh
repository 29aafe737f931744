#!/bin/sh
# Takes docs/screenshot.png: runs the program under Xvfb with a small window manager, loads
# data/samples/heightmap.bmp through the open dialog, converts it and grabs the window.
# Needs the Debian packages xvfb, xauth, openbox, xdotool, x11-apps and netpbm.
# Usage: docs/screenshot.sh [path/to/orvane]   (default: build/app/orvane)
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/app/orvane}")
sample=$(realpath data/samples/heightmap.bmp)
out=$(pwd)/docs/screenshot.png

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" "$0" "$exe"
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
# The window manager's frame around the window, so the title bar shows too.
frame=$(xwininfo -id "$window" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
xwd -silent -id "${frame:-$window}" | xwdtopnm 2>/dev/null | pnmtopng > "$out"
echo "wrote $out"
