#!/usr/bin/env python3
"""OpenEXR heightmaps, --channel NAME, and TIFF and EXR normal maps through the real program.
The EXR files are written by testsupport/exr_files.py (struct and zlib: an independent writer),
and the normal maps read back here with struct and zlib (TIFF, EXR, PNG, TGA) and checked against
PFM heightmaps of the same heights and against the filter's definition worked out in exact
decimal arithmetic. libtiff's tiffinfo says what the TIFF files are."""
import decimal
import os
import struct
import subprocess
import sys
import tempfile
import zlib

EXE = sys.argv[1]
sys.path.insert(0, sys.argv[2])
import exr_files as exr  # noqa: E402

from cli_checks import check, convert_ok, failures, run, use_program  # noqa: E402

use_program(EXE)


def pfm(path, w, h, values):
    rows_up = [v for y in reversed(range(h)) for v in values[y * w:(y + 1) * w]]
    open(path, "wb").write(b"Pf\n%d %d\n-1.0\n" % (w, h) + struct.pack("<%df" % (w * h), *rows_up))


def tiff_pixels(path):
    """(width, height, bits, [samples] R, G, B a pixel, top row first) of a little-endian
    chunky RGB TIFF in deflated strips with or without the horizontal predictor."""
    data = open(path, "rb").read()
    assert data[:4] == b"II*\0", path
    at = struct.unpack_from("<I", data, 4)[0]
    n = struct.unpack_from("<H", data, at)[0]
    tags = {}
    for i in range(n):
        tag, kind, count, value = struct.unpack_from("<HHII", data, at + 2 + 12 * i)
        size = {3: 2, 4: 4}[kind] if kind in (3, 4) else 1
        if count * size <= 4:
            vals = struct.unpack_from("<%d%s" % (count, "H" if kind == 3 else "I"), data,
                                      at + 10 + 12 * i)
        else:
            vals = struct.unpack_from("<%d%s" % (count, "H" if kind == 3 else "I"), data, value)
        tags[tag] = vals
    w, h, bits = tags[256][0], tags[257][0], tags[258][0]
    assert tags[259][0] in (8, 32946) and tags[277][0] == 3, tags
    raw = b"".join(zlib.decompress(data[o:o + c]) for o, c in zip(tags[273], tags[279]))
    samples = list(struct.unpack("<%d%s" % (3 * w * h, "B" if bits == 8 else "H"), raw))
    if tags.get(317, (1,))[0] == 2:
        top = 1 << bits
        for y in range(h):
            for i in range(3, 3 * w):
                k = 3 * w * y + i
                samples[k] = (samples[k] + samples[k - 3]) % top
    return w, h, bits, samples


def png_pixels(path):
    """(width, height, [samples]) of an RGB PNG of 8 or 16 bits, filters undone."""
    data = open(path, "rb").read()
    at, idat, w, h, bits = 8, b"", 0, 0, 8
    while at < len(data):
        n, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + n]
        if kind == b"IHDR":
            w, h, bits = struct.unpack_from(">IIB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + n
    raw = zlib.decompress(idat)
    bpp = 3 * bits // 8
    stride = w * bpp
    prev = bytearray(stride)
    out = bytearray()
    for y in range(h):
        f = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = row[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                row[i] = (row[i] + a) & 0xFF
            elif f == 2:
                row[i] = (row[i] + b) & 0xFF
            elif f == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        out += row
        prev = row
    fmt = ">%dH" % (3 * w * h) if bits == 16 else "%dB" % (3 * w * h)
    return w, h, list(struct.unpack(fmt, bytes(out)))


def float32(v):
    """The float nearest the decimal v (ties to even), as a Python float."""
    D = decimal.Decimal
    if v == 0:
        return 0.0
    e = 0
    a = abs(v)
    while a >= 2:
        a /= 2
        e += 1
    while a < 1:
        a *= 2
        e -= 1
    scale = D(2) ** (23 - e)
    q = (v * scale).quantize(D(1), rounding=decimal.ROUND_HALF_EVEN)
    return float(q) / float(scale)


def exact_vectors(heights, w, h, strength=1):
    """The unit normals of float heights by the filter's definition in 60-digit decimal,
    wrapping at the edges, each component rounded to the nearest float."""
    D = decimal.Decimal
    decimal.getcontext().prec = 60
    out = []
    for y in range(h):
        for x in range(w):
            def at(dx, dy):
                return D(heights[((y + dy) % h) * w + (x + dx) % w])
            gv = -at(-1, 1) - 2 * at(0, 1) - at(1, 1) + at(-1, -1) + 2 * at(0, -1) + at(1, -1)
            gh = -at(-1, -1) - 2 * at(-1, 0) - at(-1, 1) + at(1, -1) + 2 * at(1, 0) + at(1, 1)
            nx, ny = -gh * D(strength), -gv * D(strength)
            length = (nx * nx + ny * ny + 1).sqrt()
            out.append((float32(nx / length), float32(ny / length), float32(1 / length)))
    return out


with tempfile.TemporaryDirectory() as d:
    d = os.environ.get("KEEP", d)
    p = lambda name: os.path.join(d, name)
    w, h = 7, 5
    f = exr.field(w, h, exr.FLOAT)
    neg = [-v for v in f]
    exr.write(p("y.exr"), {"Y": (exr.FLOAT, f)}, w, h, exr.ZIP)
    exr.write(p("half-tiled.exr"), {"Y": (exr.HALF, f)}, w, h, exr.NONE, tile=(4, 2))
    exr.write(p("rgb.exr"), {"R": (exr.FLOAT, f), "G": (exr.FLOAT, neg), "B": (exr.HALF, f)},
              w, h, exr.ZIP)
    exr.write(p("depth.exr"), {"depth": (exr.FLOAT, neg), "R": (exr.FLOAT, f)}, w, h)
    pfm(p("f.pfm"), w, h, f)
    pfm(p("neg.pfm"), w, h, neg)
    convert_ok([p("f.pfm"), p("f.tga")], "PFM heights")
    convert_ok([p("neg.pfm"), p("neg.tga")], "PFM heights, negated")
    want = open(p("f.tga"), "rb").read()
    want_neg = open(p("neg.tga"), "rb").read()

    # Heights of every layout and channel choice: the map of the PFM of the same heights.
    cases = [
        ([p("y.exr")], want),
        ([p("half-tiled.exr")], want),
        ([p("rgb.exr")], want),  # R without Y
        ([p("rgb.exr"), "--channel", "G"], want_neg),
        ([p("rgb.exr"), "--channel", "green"], want_neg),  # a colour is its letter
        ([p("rgb.exr"), "--channel", "B"], want),
        ([p("y.exr"), "--channel", "blue"], want),  # no B: a grey Y is every colour
        ([p("depth.exr"), "--channel", "depth"], want_neg),
        ([p("depth.exr")], want),
    ]
    for args, expected in cases:
        if convert_ok(args + [p("out.tga")], " ".join(args)):
            check(open(p("out.tga"), "rb").read() == expected, "map differs: %s" % args)

    # Refusals: a channel the file lacks (its channels listed), an EXR name for a PFM, alpha.
    for args, says in (
            ([p("rgb.exr"), "--channel", "Z"], 'no channel "Z" (its channels: B, G, R)'),
            ([p("rgb.exr"), "--channel", "alpha"], 'no channel "A" (its channels: B, G, R)'),
            ([p("f.pfm"), "--channel", "Y"], '--channel "Y" names an EXR channel'),
            ([p("y.exr"), "--channel", ""], '"" is not one of')):
        r = run(*(args + [p("no.tga")]))
        check(r.returncode != 0 and says in r.stderr, "%s: %s" % (args, r.stderr.strip()))
        check(not os.path.exists(p("no.tga")), "%s wrote a map" % args)
    r = subprocess.run([EXE, "convert", "-", p("stdin.tga"), "--channel", "G"],
                       stdin=open(p("rgb.exr"), "rb"), capture_output=True, text=True)
    check(r.returncode == 0 and open(p("stdin.tga"), "rb").read() == want_neg,
          "EXR from standard input: %s" % r.stderr.strip())

    # EXR normal maps: R, G, B floats, the unit normal correctly rounded; from the float
    # heights, and from 16-bit heights through the plain filter.
    for strength in ("1", "3.5"):
        if convert_ok([p("y.exr"), p("n.exr"), "--strength", strength], "EXR out"):
            ow, oh, chans = exr.read_scanline(open(p("n.exr"), "rb").read())
            check((ow, oh) == (w, h) and sorted(chans) == ["B", "G", "R"], "EXR size, channels")
            got = list(zip(chans["R"], chans["G"], chans["B"]))
            check(got == exact_vectors(f, w, h, decimal.Decimal(strength)),
                  "EXR normals differ from the definition (strength %s)" % strength)
    # A map taller than the writer's band of 64 rows, and 65: one row past it.
    for th in (64, 65):
        tall = exr.field(3, th, exr.FLOAT)
        exr.write(p("tall.exr"), {"Y": (exr.FLOAT, tall)}, 3, th, exr.ZIP)
        if convert_ok([p("tall.exr"), p("tall-n.exr")], "tall EXR out"):
            _, oh, chans = exr.read_scanline(open(p("tall-n.exr"), "rb").read())
            got = list(zip(chans["R"], chans["G"], chans["B"]))
            check(oh == th and got == exact_vectors(tall, 3, th), "tall EXR normals (%d)" % th)
    check(run(p("y.exr"), p("n16.exr"), "--depth", "16").returncode == 2, "--depth 16 to .exr")

    # TIFF normal maps: 8 bits like the TGA, 16 bits like the 16-bit PNG, from float heights and
    # from 8-bit ones (a PNG).
    for src in (p("y.exr"), p("f.pfm")):
        if convert_ok([src, p("n.tif")], "TIFF out"):
            tw, th, bits, samples = tiff_pixels(p("n.tif"))
            tga = open(p("f.tga"), "rb").read()
            rows = [tga[18 + 3 * w * y:18 + 3 * w * (y + 1)] for y in range(h)]
            rgb = [v for row in reversed(rows) for i in range(0, 3 * w, 3)
                   for v in (row[i + 2], row[i + 1], row[i])]
            check((tw, th, bits) == (w, h, 8) and samples == rgb, "8-bit TIFF differs: %s" % src)
        if convert_ok([src, p("n16.tif"), "--depth", "16"], "16-bit TIFF out") and \
                convert_ok([src, p("n16.png"), "--depth", "16"], "16-bit PNG out"):
            _, _, bits, samples = tiff_pixels(p("n16.tif"))
            check(bits == 16 and samples == png_pixels(p("n16.png"))[2],
                  "16-bit TIFF differs from the PNG: %s" % src)
    info = subprocess.run(["tiffinfo", p("n16.tif")], capture_output=True, text=True).stdout
    check("Bits/Sample: 16" in info and "AdobeDeflate" in info and "RGB color" in info,
          "tiffinfo: " + info)

    # 8-bit heights with the plain filter's options (Scharr, flipped x) to TIFF and EXR.
    gray = bytes((x * 37 + y * 11) % 256 for y in range(9) for x in range(70))
    raw = b"".join(b"\0" + gray[y * 70:(y + 1) * 70] for y in range(9))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    open(p("g.png"), "wb").write(b"\x89PNG\r\n\x1a\n" +
                                 chunk(b"IHDR", struct.pack(">IIBBBBB", 70, 9, 8, 0, 0, 0, 0)) +
                                 chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    opts = ["--kernel", "scharr", "--flip-x"]
    if convert_ok([p("g.png"), p("g.tif")] + opts, "PNG to TIFF") and \
            convert_ok([p("g.png"), p("g8.png")] + opts, "PNG to PNG"):
        check(tiff_pixels(p("g.tif"))[3] == png_pixels(p("g8.png"))[2], "8-bit TIFF from PNG")
    if convert_ok([p("g.png"), p("g.exr")] + opts, "PNG to EXR"):
        _, _, chans = exr.read_scanline(open(p("g.exr"), "rb").read())
        D = decimal.Decimal
        ok = True
        for y in range(9):
            for x in range(70):
                def at(dx, dy):
                    return D(gray[((y + dy) % 9) * 70 + (x + dx) % 70]) / 255
                gh = (-3 * at(-1, -1) - 10 * at(-1, 0) - 3 * at(-1, 1) + 3 * at(1, -1) +
                      10 * at(1, 0) + 3 * at(1, 1)) / 4
                gv = (-3 * at(-1, 1) - 10 * at(0, 1) - 3 * at(1, 1) + 3 * at(-1, -1) +
                      10 * at(0, -1) + 3 * at(1, -1)) / 4
                length = (gh * gh + gv * gv + 1).sqrt()
                i = y * 70 + x
                want_v = (float(gh / length), float(-gv / length), float(1 / length))
                got_v = (chans["R"][i], chans["G"][i], chans["B"][i])
                # The heights are rounded to long double: within a few float units.
                ok = ok and all(abs(a - b) <= 2 ** -22 for a, b in zip(got_v, want_v))
        check(ok, "EXR normals of 8-bit heights differ from the definition")

print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
