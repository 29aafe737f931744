#!/usr/bin/env python3
"""Tile sets through the real program, with the terrain inputs the in-process tests do not write:
RAW tiles of 16-bit integers and of 32-bit floats with NoData, named tile_{row}_{col} from 1.
Each tile's normal map, read back from a 24-bit TGA, must be the whole mosaic's (converted as one
RAW file) cropped to the tile; and the exit statuses of a set that converts (0), of one that is
malformed (1) and of a command line that cannot be used (2)."""
import os
import random
import struct
import sys
import tempfile

EXE = sys.argv[1]
sys.path.insert(0, sys.argv[2])
from cli_checks import check, failures, run, use_program  # noqa: E402

use_program(EXE)


def tga_pixels(path):
    """(width, height, [(r, g, b)] top row first) of an uncompressed 24-bit TGA."""
    data = open(path, "rb").read()
    idlen, w, h, bpp, desc = data[0], *struct.unpack("<HH", data[12:16]), data[16], data[17]
    assert data[2] == 2 and bpp == 24, path
    rows = []
    at = 18 + idlen
    for _ in range(h):
        rows.append([data[at + 3 * x:at + 3 * x + 3] for x in range(w)])
        at += 3 * w
    if not desc & 0x20:
        rows.reverse()
    return w, h, rows


def mosaic_case(folder, ext, pack, values, widths, heights, options):
    """Writes the mosaic and its tiles, converts both, and compares every tile with the crop."""
    width, height = sum(widths), sum(heights)
    open(os.path.join(folder, "mosaic" + ext), "wb").write(pack(values))
    r = run("mosaic" + ext, "whole.tga", "--size", "%dx%d" % (width, height), *options, cwd=folder)
    check(r.returncode == 0, "the mosaic converts: " + r.stderr)
    top = 0
    for row, h in enumerate(heights):
        left = 0
        for col, w in enumerate(widths):
            tile = [values[(top + y) * width + left + x] for y in range(h) for x in range(w)]
            name = "tile_%d_%d%s" % (row + 1, col + 1, ext)
            open(os.path.join(folder, name), "wb").write(pack(tile))
            left += w
        top += h
    # RAW tiles of one size each here: --size is every tile's.
    assert len(set(widths)) == 1 and len(set(heights)) == 1
    r = run("--tiles", "tile_{row}_{col}" + ext, "-o", "out", "--format", "tga", "--size",
            "%dx%d" % (widths[0], heights[0]), *options, cwd=folder)
    check(r.returncode == 0 and r.stderr == "", "the tiles convert: " + r.stderr)
    _, _, whole = tga_pixels(os.path.join(folder, "whole.tga"))
    top = 0
    for row, h in enumerate(heights):
        left = 0
        for col, w in enumerate(widths):
            path = os.path.join(folder, "out", "tile_%d_%d.tga" % (row + 1, col + 1))
            tw, th, pixels = tga_pixels(path)
            crop = [line[left:left + w] for line in whole[top:top + h]]
            check((tw, th) == (w, h) and pixels == crop, "%s %s is the mosaic's crop" % (ext, path))
            left += w
        top += h


def main():
    rng = random.Random(21)
    with tempfile.TemporaryDirectory() as folder:
        # 16-bit RAW, wrapped, the 5 x 5 kernel: every tile reads two pixels into each neighbour.
        values = [rng.randrange(65536) for _ in range(21 * 15)]
        mosaic_case(folder, ".r16", lambda v: struct.pack("<%dH" % len(v), *v), values,
                    [7, 7, 7], [5, 5, 5], ["--kernel", "sobel5", "--strength", "4"])
    with tempfile.TemporaryDirectory() as folder:
        # Float metres with NoData, clamped, physical slopes.
        values = [rng.uniform(-50.0, 900.0) for _ in range(12 * 18)]
        for i in rng.sample(range(len(values)), 20):
            values[i] = -9999.0
        mosaic_case(folder, ".r32", lambda v: struct.pack("<%df" % len(v), *v), values,
                    [4, 4, 4], [6, 6, 6],
                    ["--edges", "clamp", "--nodata", "-9999", "--pixel-size", "30"])

    with tempfile.TemporaryDirectory() as folder:
        open(os.path.join(folder, "tile_1_1.r16"), "wb").write(bytes(8))
        open(os.path.join(folder, "tile_1_2.r16"), "wb").write(bytes(18))
        open(os.path.join(folder, "t_1_1.tga"), "wb").write(bytes(20))
        statuses = [
            (["--tiles", "tile_{row}_{col}.r16", "-o", "out"], 1,
             'orvane: tile "tile_1_2.r16" is 3 x 3 pixels and does not fit the grid: '
             '"tile_1_1.r16", in its row, is 2 pixels high; nothing was written\n'),
            (["--tiles", "none_{row}_{col}.r16", "-o", "out"], 1,
             'orvane: no tile matches "none_{row}_{col}.r16"; nothing was written\n'),
            (["--tiles", "tile_{row}_{col}.r16", "-o", "out", "--only", "3,1"], 1,
             'orvane: --only 3,1: no tile of "tile_{row}_{col}.r16" is column 3, row 1\n'),
            (["--tiles", "t_{row}_{col}.tga", "-o", "."], 2,
             'orvane: refused: the output "./t_1_1.tga" would replace the input "t_1_1.tga"; '
             'nothing was written\n'),
            (["--tiles", "tile.r16", "-o", "out"], 2, None),
        ]
        for args, status, report in statuses:
            r = run(*args, cwd=folder)
            check(r.returncode == status, "%s: status %d, wanted %d" % (args, r.returncode, status))
            if report is not None:
                check(r.stderr == report, "%s: report %r" % (args, r.stderr))
        check(not os.path.exists(os.path.join(folder, "out")), "nothing written")

    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("tile sets through the program: ok")
    return 0


sys.exit(main())
