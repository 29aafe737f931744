#!/usr/bin/env python3
"""Terrain heightmaps through the real program: RAW and PFM files written here with struct (an
independent writer), their normal maps read back from 24-bit TGA files and checked against each
other, against 16-bit PNG files of the same heights, and against the filter's definition worked
out in exact decimal arithmetic."""
import decimal
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

EXE = sys.argv[1]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def run(*args):
    return subprocess.run([EXE, "convert", *args], capture_output=True, text=True)


def tga_pixels(path):
    """(width, height, [(r, g, b)] top row first) of an uncompressed 24-bit TGA."""
    data = open(path, "rb").read()
    idlen, w, h, bpp, desc = data[0], *struct.unpack("<HH", data[12:16]), data[16], data[17]
    assert data[2] == 2 and bpp == 24, path
    rows = []
    at = 18 + idlen
    for _ in range(h):
        row = [(data[at + 3 * x + 2], data[at + 3 * x + 1], data[at + 3 * x]) for x in range(w)]
        rows.append(row)
        at += 3 * w
    if not desc & 0x20:
        rows.reverse()
    return w, h, [p for row in rows for p in row]


def png16(path, w, h, samples):
    raw = b"".join(b"\0" + struct.pack(">%dH" % w, *samples[y * w:(y + 1) * w]) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def convert_ok(args, what):
    r = run(*args)
    check(r.returncode == 0, "%s: %s" % (what, r.stderr.strip()))


def exact_map(heights, w, h, pixel=1, strength=1, nodata=None):
    """The normal map of float heights by the filter's definition, in 40-digit decimal, wrapping
    at the edges; None marks a pixel whose exact channel lies too near an integer to tell."""
    D = decimal.Decimal
    decimal.getcontext().prec = 40
    out = []
    for y in range(h):
        for x in range(w):
            c = heights[y * w + x]
            if nodata is not None and c == nodata:
                out.append((128, 128, 255))
                continue

            def at(dx, dy):
                v = heights[((y + dy) % h) * w + (x + dx) % w]
                return D(c if nodata is not None and v == nodata else v)
            gv = -at(-1, 1) - 2 * at(0, 1) - at(1, 1) + at(-1, -1) + 2 * at(0, -1) + at(1, -1)
            gh = -at(-1, -1) - 2 * at(-1, 0) - at(-1, 1) + at(1, -1) + 2 * at(1, 0) + at(1, 1)
            f = D(1) / (8 * D(pixel)) * D(strength) if pixel != 1 else D(strength)
            nx, ny = -gh * f, -gv * f
            length = (nx * nx + ny * ny + 1).sqrt()
            px = []
            for comp in (nx / length, ny / length, 1 / length):
                v = comp * 127 + 128
                px.append(None if abs(v - round(v)) < D("1e-12") else int(v))
            out.append(tuple(px))
    return out


def same_map(got, want):
    return all(any(w is None for w in b) or a == b for a, b in zip(got, want)) and \
        len(got) == len(want)


with tempfile.TemporaryDirectory() as d:
    p = lambda name: os.path.join(d, name)
    rng = random.Random(5)

    # 16-bit RAW: little- and big-endian, bottom row first, the size given or guessed; each the
    # map of a 16-bit PNG of the same samples.
    w = h = 9
    samples = [rng.randrange(65536) for _ in range(w * h)]
    rows_up = [v for y in reversed(range(h)) for v in samples[y * w:(y + 1) * w]]
    open(p("le.r16"), "wb").write(struct.pack("<%dH" % (w * h), *samples))
    open(p("be.raw"), "wb").write(struct.pack(">%dH" % (w * h), *samples))
    open(p("up.r16"), "wb").write(struct.pack("<%dH" % (w * h), *rows_up))
    png16(p("same.png"), w, h, samples)
    convert_ok([p("same.png"), p("png.tga")], "16-bit PNG")
    want = tga_pixels(p("png.tga"))
    for args in ([p("le.r16")], [p("be.raw"), "--byte-order", "big"],
                 [p("up.r16"), "--flip-rows", "--size", "9x9"]):
        convert_ok(args + [p("out.tga")], " ".join(args))
        check(tga_pixels(p("out.tga")) == want, "RAW map differs: %s" % args)

    # A non-square 16-bit RAW with --size.
    open(p("wide.r16"), "wb").write(struct.pack("<%dH" % 12, *samples[:12]))
    convert_ok([p("wide.r16"), "--size", "4x3", p("wide.tga")], "--size 4x3")
    check(tga_pixels(p("wide.tga"))[:2] == (4, 3), "RAW --size 4x3 size")

    # Float heights: RAW .r32 in both byte orders, PFM grey in both, against the exact map.
    w, h = 7, 6
    floats = [float(rng.randrange(-20, 21)) / 4 for _ in range(w * h)]
    open(p("f.r32"), "wb").write(struct.pack("<%df" % (w * h), *floats))
    bottom_first = [v for y in reversed(range(h)) for v in floats[y * w:(y + 1) * w]]
    open(p("le.pfm"), "wb").write(b"Pf\n7 6\n-1.0\n" + struct.pack("<%df" % (w * h), *bottom_first))
    open(p("be.pfm"), "wb").write(b"Pf\n7 6\n1.0\n" + struct.pack(">%df" % (w * h), *bottom_first))
    colour = [c for v in bottom_first for c in (v, 0.0, -v)]
    open(p("rgb.pfm"), "wb").write(b"PF\n7 6\n-1.0\n" + struct.pack("<%df" % (3 * w * h), *colour))
    exact = exact_map(floats, w, h)
    convert_ok([p("f.r32"), "--size", "7x6", p("f.tga")], "r32")
    check(same_map(tga_pixels(p("f.tga"))[2], exact), "r32 map is not the definition's")
    for name in ("le.pfm", "be.pfm", "rgb.pfm"):
        convert_ok([p(name), p("pfm.tga")], name)
        check(tga_pixels(p("pfm.tga")) == tga_pixels(p("f.tga")), "%s map differs" % name)

    # Units: a pixel of 0.5 units makes slopes 1 / (8 * 0.5) of the sums; strength on top.
    convert_ok([p("f.r32"), "--size", "7x6", "--pixel-size", "0.5", "--strength", "3",
                p("u.tga")], "--pixel-size")
    check(same_map(tga_pixels(p("u.tga"))[2], exact_map(floats, w, h, 0.5, 3)),
          "--pixel-size 0.5 --strength 3 map is not the definition's")

    # NoData: --nodata on float heights.
    holes = list(floats)
    holes[10] = holes[30] = -9999.0
    open(p("holes.r32"), "wb").write(struct.pack("<%df" % (w * h), *holes))
    convert_ok([p("holes.r32"), "--size", "7x6", "--nodata", "-9999", p("holes.tga")], "--nodata")
    check(same_map(tga_pixels(p("holes.tga"))[2], exact_map(holes, w, h, nodata=-9999.0)),
          "--nodata map is not the definition's")

    # RAW lengths that fit no size, and bad options.
    open(p("odd.r16"), "wb").write(b"\0" * 60)
    cases = [
        ([p("odd.r16"), p("o.tga")],
         "its length, 60 bytes, is no square image of 16-bit samples: the nearest are 5 x 5 "
         "(50 bytes) and 6 x 6 (72 bytes)"),
        ([p("odd.r16"), "--size", "6x6", p("o.tga")], "is not that of 6 x 6 16-bit samples (72 bytes)"),
        ([p("odd.r16"), "--size", "5by6", p("o.tga")], "--size: \"5by6\" is not an image size"),
        ([p("odd.r16"), "--byte-order", "middle", p("o.tga")], "is not one of little, big"),
        ([p("odd.r16"), "--pixel-size", "1,0", p("o.tga")], "is not a pixel size"),
        ([p("odd.r16"), "--nodata", "x", p("o.tga")], "is not a decimal number"),
    ]
    for args, message in cases:
        r = run(*args)
        check(r.returncode != 0 and message in r.stderr, "%s: %r" % (args[1:], r.stderr))
        check(not os.path.exists(p("o.tga")), "an output was written for %s" % args[1:])

sys.exit(1 if failures else 0)
