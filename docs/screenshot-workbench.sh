#!/bin/sh
# Takes docs/screenshot-workbench.png: writes a 16-bit grey PNG terrain, runs
# `orvane --preview` on it under Xvfb with a small window manager, sets a strength, a pixel size
# and a height range, and blends the normal map's colours into the lit surface from the keyboard
# (each control's Alt shortcut), then grabs the window with its frame.
# Needs the Debian packages xvfb, xauth, openbox, xdotool and imagemagick.
# Usage: docs/screenshot-workbench.sh [path/to/orvane]   (default: build/app/orvane)
set -eu
cd "$(dirname "$0")/.."
exe=$(realpath "${1:-build/app/orvane}")
out=$(pwd)/docs/screenshot-workbench.png

if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x800x24 -dpi 96" "$0" "$exe"
fi

scratch=$(mktemp -d /tmp/orvane-screenshot.XXXXXX)
terrain=$scratch/terrain.png
# Ridges and valleys over 512 x 512 pixels, 16-bit grey.
python3 - "$terrain" <<'EOF'
import math, struct, sys, zlib
n = 512
rows = bytearray()
for y in range(n):
    rows.append(0)
    for x in range(n):
        h = (0.5 + 0.22 * math.sin(x / 41.0) * math.cos(y / 53.0)
             + 0.12 * math.sin((x + 2 * y) / 17.0) + 0.08 * math.cos((3 * x - y) / 29.0)
             - 0.25 * math.exp(-((x - 330) ** 2 + (y - 190) ** 2) / 3000.0))
        rows += struct.pack('>H', max(0, min(65535, int(h * 65535))))
def chunk(kind, data):
    return (struct.pack('>I', len(data)) + kind + data
            + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', n, n, 16, 0, 0, 0, 0))
       + chunk(b'IDAT', zlib.compress(bytes(rows), 9)) + chunk(b'IEND', b''))
open(sys.argv[1], 'wb').write(png)
EOF

openbox >/dev/null 2>&1 &
wm=$!
sleep 1
"$exe" --preview "$terrain" >/dev/null 2>&1 &
app=$!
trap 'kill $app $wm 2>/dev/null || true; rm -rf "$scratch"' EXIT

window=$(xdotool search --sync --onlyvisible --name '^Lit preview$' | head -n 1)
xdotool windowactivate --sync "$window"
xdotool windowsize --sync "$window" 900 640
sleep 1
# Each box through its label's Alt key: select what is there, type the new value.
set_field() {
    xdotool key --window "$window" "alt+$1"
    sleep 0.3
    xdotool key --window "$window" ctrl+a
    xdotool type --delay 30 "$2"
    sleep 0.5
}
set_field s 0.4
set_field z 2
set_field r 600
# Blend in 25 % of the normal map's colours: the amount's slider, from 0, up by steps of 5.
xdotool key --window "$window" alt+a
sleep 0.3
for _ in 1 2 3 4 5; do
    xdotool key --window "$window" Right
done
sleep 0.5
# Drag the light to come from the upper left of the picture.
eval "$(xdotool getwindowgeometry --shell "$window")"
cx=$((WIDTH / 3))
cy=$((HEIGHT / 2))
xdotool mousemove --window "$window" $((cx + 60)) $((cy - 120)) mousedown 1
sleep 0.3
xdotool mousemove --window "$window" $((cx - 40)) $((cy - 100))
sleep 0.3
xdotool mousemove --window "$window" $((cx - 150)) $((cy - 110)) mouseup 1
sleep 0.3
# The pointer over the picture, so the status line names the pixel under it; grabbed before
# the picture's tooltip shows.
sleep 2
xdotool mousemove --window "$window" $((cx + 20)) $((cy + 30))
sleep 0.3
frame=$(xwininfo -id "$window" -tree | sed -n 's/.*Parent window id: \(0x[0-9a-f]*\).*/\1/p')
import -window "${frame:-$window}" "$out"
echo "wrote $out"
