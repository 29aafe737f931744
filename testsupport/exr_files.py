#!/usr/bin/env python3
"""OpenEXR files written and read with struct and zlib alone, an independent writer and reader
for the tests: scanline files without compression, with run-length, ZIPS or ZIP; tiled files of
one level; half, float and uint channels; any data window. Run as a program it writes the files
the C++ tests read into the folder it is given (see `fixtures`)."""
import os
import struct
import sys
import zlib

UINT, HALF, FLOAT = 0, 1, 2
NONE, RLE, ZIPS, ZIP = 0, 1, 2, 3
ROWS = {NONE: 1, RLE: 1, ZIPS: 1, ZIP: 16}
PACK = {UINT: "I", HALF: "e", FLOAT: "f"}


def attribute(name, kind, body):
    return name.encode() + b"\0" + kind.encode() + b"\0" + struct.pack("<i", len(body)) + body


def zip_encode(raw):
    """ZIP's preprocessing (even bytes, then odd bytes; then differences plus 128), deflated."""
    t = raw[0::2] + raw[1::2]
    d = bytearray(t)
    for i in range(len(t) - 1, 0, -1):
        d[i] = (t[i] - t[i - 1] + 128) & 0xFF
    return zlib.compress(bytes(d))


def zip_decode(data, size):
    d = bytearray(zlib.decompress(data))
    assert len(d) == size, (len(d), size)
    for i in range(1, len(d)):
        d[i] = (d[i - 1] + d[i] - 128) & 0xFF
    half = (len(d) + 1) // 2
    out = bytearray(len(d))
    out[0::2] = d[:half]
    out[1::2] = d[half:]
    return bytes(out)


def rle_encode(raw):
    """Runs of 3 to 128 equal bytes as (count - 1, byte); other bytes as (-count, bytes...)."""
    t = raw[0::2] + raw[1::2]
    d = bytearray(t)
    for i in range(len(t) - 1, 0, -1):
        d[i] = (t[i] - t[i - 1] + 128) & 0xFF
    out = bytearray()
    i = 0
    while i < len(d):
        j = i
        while j + 1 < len(d) and d[j + 1] == d[i] and j + 1 - i < 127:
            j += 1
        if j - i >= 2:
            out += struct.pack("<bB", j - i, d[i])
            i = j + 1
            continue
        k = i
        while k < len(d) and k - i < 127 and not (k + 2 < len(d) and d[k] == d[k + 1] == d[k + 2]):
            k += 1
        out += struct.pack("<b", -(k - i)) + d[i:k]
        i = k
    return bytes(out)


def write(path, channels, width, height, compression=NONE, origin=(0, 0), tile=None):
    """channels: {name: (type, values)} with width * height values each, rows top first.
    tile: (tw, th) for a tiled file of one level (no compression or ZIP). Returns the bytes."""
    names = sorted(channels)
    chlist = b"".join(n.encode() + b"\0" + struct.pack("<iB3xii", channels[n][0], 0, 1, 1)
                      for n in names) + b"\0"
    x0, y0 = origin
    box = struct.pack("<iiii", x0, y0, x0 + width - 1, y0 + height - 1)
    header = attribute("channels", "chlist", chlist)
    header += attribute("compression", "compression", bytes([compression]))
    header += attribute("dataWindow", "box2i", box)
    header += attribute("displayWindow", "box2i", box)
    header += attribute("lineOrder", "lineOrder", b"\0")
    header += attribute("pixelAspectRatio", "float", struct.pack("<f", 1))
    header += attribute("screenWindowCenter", "v2f", struct.pack("<ff", 0, 0))
    header += attribute("screenWindowWidth", "float", struct.pack("<f", 1))
    flags = 2
    if tile:
        header += attribute("tiles", "tiledesc", struct.pack("<IIB", tile[0], tile[1], 0))
        flags |= 0x200
    header += b"\0"

    def block(xs, ys):
        raw = b""
        for y in ys:
            for n in names:
                kind, values = channels[n]
                raw += struct.pack("<%d%s" % (len(xs), PACK[kind]),
                                   *[values[y * width + x] for x in xs])
        if compression in (ZIP, ZIPS):
            packed = zip_encode(raw)
        elif compression == RLE:
            packed = rle_encode(raw)
        else:
            packed = raw
        return packed if len(packed) < len(raw) else raw

    chunks = []
    if tile:
        tw, th = tile
        for ty in range((height + th - 1) // th):
            for tx in range((width + tw - 1) // tw):
                xs = range(tx * tw, min(width, (tx + 1) * tw))
                ys = range(ty * th, min(height, (ty + 1) * th))
                data = block(xs, ys)
                chunks.append(struct.pack("<iiiii", tx, ty, 0, 0, len(data)) + data)
    else:
        rows = ROWS[compression]
        for y in range(0, height, rows):
            data = block(range(width), range(y, min(height, y + rows)))
            chunks.append(struct.pack("<ii", y0 + y, len(data)) + data)
    start = 8 + len(header) + 8 * len(chunks)
    offsets = []
    for c in chunks:
        offsets.append(start)
        start += len(c)
    data = (bytes([0x76, 0x2F, 0x31, 0x01]) + struct.pack("<I", flags) + header +
            b"".join(struct.pack("<Q", o) for o in offsets) + b"".join(chunks))
    if path:
        with open(path, "wb") as f:
            f.write(data)
    return data


def header_of(data):
    """{name: (type, value bytes)} of a single-part file's header, and where the header ends."""
    assert data[:4] == bytes([0x76, 0x2F, 0x31, 0x01]), "not an EXR"
    at = 8
    attrs = {}
    while data[at] != 0:
        end = data.index(b"\0", at)
        name = data[at:end].decode()
        end2 = data.index(b"\0", end + 1)
        kind = data[end + 1:end2].decode()
        size = struct.unpack_from("<i", data, end2 + 1)[0]
        attrs[name] = (kind, data[end2 + 5:end2 + 5 + size])
        at = end2 + 5 + size
    return attrs, at + 1


def read_scanline(data):
    """(width, height, {channel: [values]}) of a scanline file without compression or with
    ZIPS or ZIP, each channel half, float or uint, as the program writes its normal maps."""
    attrs, at = header_of(data)
    x0, y0, x1, y1 = struct.unpack("<iiii", attrs["dataWindow"][1])
    w, h = x1 - x0 + 1, y1 - y0 + 1
    compression = attrs["compression"][1][0]
    body = attrs["channels"][1]
    chans = []
    i = 0
    while body[i] != 0:
        end = body.index(b"\0", i)
        chans.append((body[i:end].decode(), struct.unpack_from("<i", body, end + 1)[0]))
        i = end + 17
    rows = ROWS[compression]
    count = (h + rows - 1) // rows
    offsets = struct.unpack_from("<%dQ" % count, data, at)
    out = {n: [] for n, _ in chans}
    for o in offsets:
        y, size = struct.unpack_from("<ii", data, o)
        n_rows = min(rows, y0 + h - y)
        raw_size = n_rows * w * sum(2 if t == HALF else 4 for _, t in chans)
        block = data[o + 8:o + 8 + size]
        if size < raw_size:
            assert compression in (ZIP, ZIPS), compression
            block = zip_decode(block, raw_size)
        p = 0
        for _ in range(n_rows):
            for n, t in chans:
                step = 2 if t == HALF else 4
                out[n] += struct.unpack_from("<%d%s" % (w, PACK[t]), block, p)
                p += w * step
    return w, h, out


def field(width, height, kind):
    """The test's heights: exact in half (quarters below 64) and float, or spread over 32 bits."""
    if kind == UINT:
        return [(x * 1000003 + y * 40000019) % 4294967296 for y in range(height)
                for x in range(width)]
    return [((x * 7 + y * 13) % 37 - 18) * 0.25 for y in range(height) for x in range(width)]


def fixtures(folder):
    """The files the C++ tests read: good ones of every kind, and damaged ones."""
    os.makedirs(folder, exist_ok=True)
    w, h = 5, 3
    f, hv, u = field(w, h, FLOAT), field(w, h, HALF), field(w, h, UINT)
    p = lambda n: os.path.join(folder, n)
    write(p("half-none.exr"), {"Y": (HALF, hv)}, w, h)
    write(p("float-zip.exr"), {"Y": (FLOAT, f)}, w, h, ZIP)
    write(p("float-zips.exr"), {"Y": (FLOAT, f)}, w, h, ZIPS)
    write(p("half-rle.exr"), {"Y": (HALF, hv)}, w, h, RLE)
    write(p("uint-none.exr"), {"Y": (UINT, u)}, w, h)
    # Rows of 17, past ZIP's block of 16 by one, and a window away from the origin.
    write(p("float-zip-17.exr"), {"Y": (FLOAT, field(3, 17, FLOAT))}, 3, 17, ZIP, (-4, 9))
    write(p("float-zip-16.exr"), {"Y": (FLOAT, field(3, 16, FLOAT))}, 3, 16, ZIP)
    # Tiles of 2 x 2 over 5 x 3: the last column and row of tiles are cut by the image's edge.
    write(p("float-tiled.exr"), {"Y": (FLOAT, f)}, w, h, NONE, tile=(2, 2))
    write(p("half-tiled-zip.exr"), {"Y": (HALF, hv)}, w, h, ZIP, tile=(4, 4))
    # Several channels: R taken without Y; the only channel; none of Y or R.
    neg = [-v for v in f]
    write(p("rgb.exr"), {"R": (FLOAT, f), "G": (FLOAT, neg), "B": (HALF, hv)}, w, h, ZIP)
    write(p("yrgb.exr"), {"Y": (FLOAT, neg), "R": (FLOAT, f)}, w, h)
    write(p("z.exr"), {"Z": (FLOAT, f)}, w, h)
    write(p("uv.exr"), {"U": (FLOAT, f), "V": (FLOAT, neg)}, w, h)
    # Damaged: cut within the header, the offsets, a block; a block's offset past the end; an
    # absurd data window; more blocks than the file holds offsets for.
    good = write(None, {"Y": (FLOAT, f)}, w, h)
    attrs, end = header_of(good)
    open(p("cut-header.exr"), "wb").write(good[:40])
    open(p("cut-offsets.exr"), "wb").write(good[:end + 12])
    open(p("cut-block.exr"), "wb").write(good[:-5])
    bad = bytearray(good)
    struct.pack_into("<Q", bad, end + 8, len(good) + 1000)
    open(p("bad-offset.exr"), "wb").write(bad)
    bad = bytearray(good)
    struct.pack_into("<Q", bad, end + 8, 3)
    open(p("offset-in-header.exr"), "wb").write(bad)
    # The second row's offset giving the first row's block: a block of another row.
    bad = bytearray(good)
    struct.pack_into("<Q", bad, end + 8, struct.unpack_from("<Q", good, end)[0])
    open(p("offset-other-row.exr"), "wb").write(bad)
    window = good.index(b"dataWindow\0box2i\0") + len("dataWindow\0box2i\0") + 4
    bad = bytearray(good)
    struct.pack_into("<iiii", bad, window, 0, 0, 2147483646, 2147483646)
    open(p("absurd-window.exr"), "wb").write(bad)
    bad = bytearray(good)
    struct.pack_into("<iiii", bad, window, 0, 0, 60000, 60000)
    open(p("window-beyond-limits.exr"), "wb").write(bad)
    bad = bytearray(good)
    struct.pack_into("<iiii", bad, window, 0, 0, 15999, 15999)
    open(p("window-beyond-file.exr"), "wb").write(bad)
    # An attribute claiming 256 MiB in a file of a few hundred bytes.
    bad = bytearray(good)
    size_at = good.index(b"pixelAspectRatio\0float\0") + len("pixelAspectRatio\0float\0")
    struct.pack_into("<i", bad, size_at, 1 << 28)
    open(p("attribute-too-long.exr"), "wb").write(bad)
    # A channel list without its closing empty name, its size one less: the next attribute's
    # name would be read as a channel's.
    at = good.index(b"chlist\0") + len(b"chlist\0")
    size = struct.unpack_from("<i", good, at)[0]
    bad = bytearray(good[:at]) + struct.pack("<i", size - 1) + good[at + 4:at + 3 + size] + \
        good[at + 4 + size:]
    open(p("channels-unended.exr"), "wb").write(bad)
    # A data window declared of 20 bytes: the library reads a box of 16 whatever its size.
    at = good.index(b"dataWindow\0box2i\0") + len(b"dataWindow\0box2i\0")
    bad = good[:at] + struct.pack("<i", 20) + good[at + 4:at + 20] + b"\0" * 4 + good[at + 20:]
    open(p("window-size-wrong.exr"), "wb").write(bad)
    # Marked as of several parts, with no second header nor the empty one that ends them.
    bad = bytearray(good)
    bad[5] |= 0x10
    open(p("parts-unended.exr"), "wb").write(bad)
    # An attribute whose name is longer than the 31 bytes names may have.
    bad = good[:end - 1] + attribute("n" * 32, "string", b"") + good[end - 1:]
    open(p("name-too-long.exr"), "wb").write(bad)
    # 65535 x 1 pixels in one block, but 1000 channels of them: more samples than it holds.
    many = {"c%03d" % i: (FLOAT, [0.0]) for i in range(1000)}
    wide = bytearray(write(None, many, 1, 1))
    at = wide.index(b"dataWindow\0box2i\0") + len("dataWindow\0box2i\0") + 4
    struct.pack_into("<iiii", wide, at, 0, 0, 65534, 0)
    open(p("many-channels.exr"), "wb").write(wide)
    bad = bytearray(good)
    struct.pack_into("<iiii", bad, window, 0, 0, 4, 9)
    open(p("window-taller.exr"), "wb").write(bad)
    bad = bytearray(good)
    struct.pack_into("<iiii", bad, window, 4, 0, 0, 2)
    open(p("window-inverted.exr"), "wb").write(bad)


if __name__ == "__main__":
    fixtures(sys.argv[1])
