#!/usr/bin/env python3
"""Terrain heightmaps through the real program: RAW, PFM and TIFF files written here with struct
(an independent writer; libtiff's tiffcp then lays TIFF files out in tiles, planes, other
compressions and byte orders), their normal maps read back from 24-bit TGA files and checked against each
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
sys.path.insert(0, sys.argv[2])
from cli_checks import check, convert_ok, failures, run, use_program  # noqa: E402

use_program(EXE)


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


def png8(path, w, h, samples):
    raw = b"".join(b"\0" + bytes(samples[y * w:(y + 1) * w]) for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", w, h, 8, 0, 0, 0, 0)
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def tiff(path, w, h, spp, bits, fmt, code, values, extra=(), planar=False, tile=0):
    """A little-endian baseline TIFF of interleaved `values`: one strip, or square tiles of side
    `tile`, a plane each when `planar`; `code` the struct code of a sample; `extra` more entries
    (tag, type, struct code, values)."""
    planes = spp if planar else 1
    per = 1 if planar else spp
    chunks = []
    for p in range(planes):
        plane = [values[i * spp + p * per:i * spp + p * per + per] for i in range(w * h)]
        if not tile:
            chunks.append([v for px in plane for v in px])
            continue
        for ty in range(0, h, tile):
            for tx in range(0, w, tile):
                chunk = []
                for y in range(ty, ty + tile):
                    for x in range(tx, tx + tile):
                        chunk += plane[y * w + x] if x < w and y < h else [0] * per
                chunks.append(chunk)
    packed_chunks = [struct.pack("<%d%s" % (len(c), code), *c) for c in chunks]
    data = b"".join(packed_chunks)
    offsets = [8 + sum(len(c) for c in packed_chunks[:i]) for i in range(len(chunks))]
    counts = [len(c) for c in packed_chunks]
    layout = [(322, 4, "I", [tile]), (323, 4, "I", [tile]), (324, 4, "I", offsets),
              (325, 4, "I", counts)] if tile else \
        [(273, 4, "I", offsets), (278, 4, "I", [h]), (279, 4, "I", counts)]
    entries = [(256, 4, "I", [w]), (257, 4, "I", [h]), (258, 3, "H", [bits] * spp),
               (259, 3, "H", [1]), (262, 3, "H", [2 if spp >= 3 else 1]),
               (277, 3, "H", [spp]), (284, 3, "H", [2 if planar else 1]),
               (339, 3, "H", [fmt] * spp)] + layout + list(extra)
    entries.sort()
    out_of_line = b""
    ifd_at = 8 + len(data) + (len(data) & 1)
    after_ifd = ifd_at + 2 + 12 * len(entries) + 4
    body = b""
    for tag, typ, c, vals in entries:
        packed = vals[0] if typ == 2 else struct.pack("<%d%s" % (len(vals), c), *vals)
        count = len(packed) if typ == 2 else len(vals)
        if len(packed) <= 4:
            body += struct.pack("<HHI", tag, typ, count) + packed.ljust(4, b"\0")
        else:
            body += struct.pack("<HHII", tag, typ, count, after_ifd + len(out_of_line))
            out_of_line += packed + (b"\0" if len(packed) & 1 else b"")
    open(path, "wb").write(b"II*\0" + struct.pack("<I", ifd_at) + data +
                           (b"\0" if len(data) & 1 else b"") + struct.pack("<H", len(entries)) +
                           body + b"\0\0\0\0" + out_of_line)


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
    d = os.environ.get("KEEP", d)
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

    # TIFF: float heights as the RAW file's, in every layout tiffcp makes.
    tiff(p("f.tif"), w, h, 1, 32, 3, "f", floats)
    colour_rows = [c for v in floats for c in (v, 0.0, -v)]
    tiff(p("rgb.tif"), w, h, 3, 32, 3, "f", colour_rows)
    tiff(p("half.tif"), w, h, 1, 16, 3, "e", floats)
    variants = [("f.tif", []), ("half.tif", []), ("rgb.tif", [])]
    for name, args in [("tiles", ["-t", "-w", "16", "-l", "16"]), ("lzw", ["-c", "lzw"]),
                       ("zip-float", ["-c", "zip:3"]), ("big", ["-B"]),
                       ("strips", ["-r", "1", "-c", "zip"])]:
        r = subprocess.run(["tiffcp", *args, p("f.tif"), p(name + ".tif")], capture_output=True)
        check(r.returncode == 0, "tiffcp %s: %r" % (name, r.stderr))
        variants.append((name + ".tif", []))
    tiff(p("planes.tif"), w, h, 3, 32, 3, "f", colour_rows, planar=True)
    # (tiffcp writes planar tiles of 32-bit samples as zeros: they are written here.)
    tiff(p("plane-tiles.tif"), w, h, 3, 32, 3, "f", colour_rows, planar=True, tile=16)
    tiff(p("small-tiles.tif"), w, h, 1, 32, 3, "f", floats, tile=16)
    variants += [("planes.tif", []), ("plane-tiles.tif", []), ("small-tiles.tif", [])]
    for name, args in variants:
        convert_ok([p(name), *args, p("tif.tga")], name)
        check(tga_pixels(p("tif.tga")) == tga_pixels(p("f.tga")), "%s map differs" % name)

    # TIFF integer heights: 16-bit grey as the 16-bit PNG; 32-bit k * 65537 is k / 65535 exactly,
    # so it too; 8-bit RGB's green as an 8-bit PNG of the same bytes.
    w = h = 9
    tiff(p("u16.tif"), w, h, 1, 16, 1, "H", samples)
    tiff(p("u32.tif"), w, h, 1, 32, 1, "I", [v * 65537 for v in samples])
    for name in ("u16.tif", "u32.tif"):
        convert_ok([p(name), p("u.tga")], name)
        check(tga_pixels(p("u.tga")) == want, "%s map differs from the PNG's" % name)
    grey8 = [v >> 8 for v in samples]
    tiff(p("rgb8.tif"), w, h, 3, 8, 1, "B", [c for v in grey8 for c in (255 - v, v, 0)])
    png8(p("g8.png"), w, h, grey8)
    convert_ok([p("g8.png"), p("g8.tga")], "8-bit PNG")
    convert_ok([p("rgb8.tif"), "--channel", "green", p("rgb8.tga")], "8-bit RGB TIFF")
    check(tga_pixels(p("rgb8.tga")) == tga_pixels(p("g8.tga")), "8-bit RGB TIFF map differs")

    # GeoTIFF: the pixel size from ModelPixelScale or ModelTransformation, GDAL's NoData, and a
    # geographic model that needs --pixel-size.
    w, h = 7, 6
    scale = (33550, 12, "d", [0.5, 0.5, 0.0])
    transform = (34264, 12, "d", [0.5, 0, 0, 500000, 0, -0.5, 0, 4e6, 0, 0, 0, 0, 0, 0, 0, 1])
    geographic = (34735, 3, "H", [1, 1, 0, 1, 1024, 0, 1, 2])
    projected = (34735, 3, "H", [1, 1, 0, 1, 1024, 0, 1, 1])
    nodata = (42113, 2, "s", [b"-9999\0"])
    tiff(p("scale.tif"), w, h, 1, 32, 3, "f", floats, [scale, projected])
    tiff(p("transform.tif"), w, h, 1, 32, 3, "f", floats, [transform])
    convert_ok([p("f.r32"), "--size", "7x6", "--pixel-size", "0.5", p("half-metre.tga")], "r32")
    for name in ("scale.tif", "transform.tif"):
        convert_ok([p(name), p("geo.tga")], name)
        check(tga_pixels(p("geo.tga")) == tga_pixels(p("half-metre.tga")),
              "%s: the file's pixel size is not used" % name)
    # --pixel-size wins over the file's.
    convert_ok([p("f.r32"), "--size", "7x6", "--pixel-size", "3", p("three.tga")], "r32")
    convert_ok([p("scale.tif"), "--pixel-size", "3", p("geo.tga")], "scale.tif --pixel-size 3")
    check(tga_pixels(p("geo.tga")) == tga_pixels(p("three.tga")), "--pixel-size does not win")
    tiff(p("holes.tif"), w, h, 1, 32, 3, "f", holes, [nodata])
    convert_ok([p("holes.tif"), p("holes-tif.tga")], "GDAL_NODATA")
    check(tga_pixels(p("holes-tif.tga")) == tga_pixels(p("holes.tga")), "GDAL_NODATA not used")
    tiff(p("degrees.tif"), w, h, 1, 32, 3, "f", floats, [scale, geographic])
    r = run(p("degrees.tif"), p("deg.tga"))
    check(r.returncode != 0 and "degrees" in r.stderr and "degrees.tif" in r.stderr,
          "geographic without --pixel-size: %r" % r.stderr)
    convert_ok([p("degrees.tif"), "--pixel-size", "0.5", p("deg.tga")], "degrees --pixel-size")
    check(tga_pixels(p("deg.tga")) == tga_pixels(p("half-metre.tga")), "degrees map differs")

    # A PNG's heights with units written as a DDS: the units count (before, they were dropped),
    # and the file is that of the same samples as a 16-bit RAW with the same units.
    convert_ok([p("same.png"), p("plain.dds")], "same.png to DDS")
    convert_ok([p("same.png"), "--pixel-size", "2", p("units.dds")], "same.png with units to DDS")
    convert_ok([p("le.r16"), "--pixel-size", "2", p("units-raw.dds")], "le.r16 with units to DDS")
    dds = {n: open(p(n), "rb").read() for n in ("plain.dds", "units.dds", "units-raw.dds")}
    check(dds["units.dds"] != dds["plain.dds"], "the units were dropped from the DDS")
    check(dds["units.dds"] == dds["units-raw.dds"], "a PNG's and a RAW's DDS with units differ")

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
        check(not os.path.exists(args[-1]), "an output was written for %s" % args[1:])

sys.exit(1 if failures else 0)
