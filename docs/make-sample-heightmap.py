#!/usr/bin/env python3
"""Writes data/samples/heightmap.bmp: a 256 x 256 tiling heightmap (domes, a crater, ripples),
as an 8-bit grey-palette BMP. Usage: docs/make-sample-heightmap.py [output.bmp]"""
import math
import struct
import sys

SIZE = 256


def wrapped(d):
    """The shorter way round a tile of SIZE pixels, so the map tiles seamlessly."""
    d = abs(d) % SIZE
    return min(d, SIZE - d)


def height(x, y):
    h = 0.18
    # domes of different sizes
    for cx, cy, r, a in [(64, 70, 38, 0.55), (190, 60, 24, 0.45), (150, 170, 30, 0.5),
                         (40, 200, 16, 0.4), (230, 230, 12, 0.35), (100, 130, 10, 0.3)]:
        d2 = (wrapped(x - cx) ** 2 + wrapped(y - cy) ** 2) / (r * r)
        h += a * math.exp(-2.0 * d2)
    # a crater: a raised rim around a sunken floor
    d = math.hypot(wrapped(x - 200), wrapped(y - 150)) / 26.0
    h += 0.45 * math.exp(-((d - 1.0) ** 2) * 18) - 0.25 * math.exp(-d * d * 3)
    # gentle ripples across the tile (whole periods, so they tile too)
    h += 0.05 * math.sin(2 * math.pi * (3 * x + 2 * y) / SIZE)
    return max(0.0, min(1.0, h))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "data/samples/heightmap.bmp"
    rows = []
    for y in range(SIZE - 1, -1, -1):  # BMP rows run bottom-up
        rows.append(bytes(int(round(height(x, y) * 255)) for x in range(SIZE)))
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    pixels = b"".join(rows)  # 256 bytes a row: already a multiple of 4
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE, 1, 8, 0, len(pixels), 0, 0, 256, 0)
    with open(out, "wb") as f:
        f.write(header + info + palette + pixels)


if __name__ == "__main__":
    main()
