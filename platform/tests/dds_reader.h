// A small DDS reader for the tests and the measurements, written from the format's public
// description (the DDS_HEADER, DDS_PIXELFORMAT and DDS_HEADER_DXT10 structures and the BC1, BC3
// and BC4/BC5 block layouts) and sharing no code with the encoder: it parses the headers and
// decodes every level of BC1, BC3, BC5 (DX10 BC5_UNORM or ATI2) and 32-bit RGBA files to
// channel values in [0, 1], interpolated as Direct3D defines them (exact fractions, no rounding
// to bytes).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvane::ddsread {

// Turns the bytes of a DDS file into header fields and decoded levels, throwing std::runtime_error
// on input it does not accept. Control starts in read: parseHeader picks fields at fixed offsets
// through le32, formatOf reduces them to one of four formats, and a loop then walks one byte
// offset through the levels. The header has to come first, since both the format and the start of
// the data depend on it. The texel functions keep no state, so a block is unpacked again for each
// of its texels.
struct Header {
    std::uint32_t size = 0, flags = 0, height = 0, width = 0, pitchOrLinearSize = 0, depth = 0,
                  mipMapCount = 0;
    std::uint32_t pfSize = 0, pfFlags = 0, fourCc = 0, rgbBitCount = 0;
    std::uint32_t masks[4] = {};  // red, green, blue, alpha
    std::uint32_t caps = 0, caps2 = 0;
    bool dx10 = false;
    std::uint32_t dxgiFormat = 0, resourceDimension = 0, miscFlag = 0, arraySize = 0,
                  miscFlags2 = 0;
    // Where level 0 starts: 128, or 148 when the 20-byte DX10 header follows the plain one.
    std::size_t dataOffset = 0;
};

enum class Format { Bc1, Bc3, Bc5, Rgba8 };

// One level: width * height texels of red, green, blue, alpha in [0, 1].
struct Level {
    int width = 0, height = 0;
    // Rows follow one another without padding, so a 3 x 2 level holds 24 values.
    std::vector<double> rgba;
    const double* at(int x, int y) const
    {
        // The coordinates are not checked. In a level 5 wide, texel (2, 1) starts at 4 * (1 * 5 +
        // 2) = 28.
        return rgba.data() + 4 * (static_cast<std::size_t>(y) * width + x);
    }
};

inline std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    if (at + 4 > b.size())
        throw std::runtime_error("DDS: file too short for its header");
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Puts the first character in the lowest byte, as le32 does, so the two compare as plain numbers:
// "DXT1" gives 0x31545844. The array size of 5 accepts only literals of four characters and their
// terminator.
inline constexpr std::uint32_t code(const char (&s)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

inline Header parseHeader(const std::vector<std::uint8_t>& b)
{
    if (le32(b, 0) != code("DDS "))
        throw std::runtime_error("DDS: no magic");
    Header h;
    // Offsets count from the start of the file, so they include the 4 bytes of the magic. The gap
    // between 28 and 76 is the header's reserved words.
    h.size = le32(b, 4);
    h.flags = le32(b, 8);
    h.height = le32(b, 12);
    h.width = le32(b, 16);
    h.pitchOrLinearSize = le32(b, 20);
    h.depth = le32(b, 24);
    h.mipMapCount = le32(b, 28);
    h.pfSize = le32(b, 76);
    h.pfFlags = le32(b, 80);
    h.fourCc = le32(b, 84);
    h.rgbBitCount = le32(b, 88);
    for (int i = 0; i < 4; ++i)
        h.masks[i] = le32(b, 92 + 4 * static_cast<std::size_t>(i));
    h.caps = le32(b, 108);
    h.caps2 = le32(b, 112);
    h.dataOffset = 128;
    if ((h.pfFlags & 0x4) && h.fourCc == code("DX10")) {
        h.dx10 = true;
        h.dxgiFormat = le32(b, 128);
        h.resourceDimension = le32(b, 132);
        h.miscFlag = le32(b, 136);
        h.arraySize = le32(b, 140);
        h.miscFlags2 = le32(b, 144);
        h.dataOffset = 148;
    }
    return h;
}

inline Format formatOf(const Header& h)
{
    if (h.dx10) {
        // Only the UNORM formats are accepted; the sRGB and signed variants have other numbers and
        // end in the throw.
        switch (h.dxgiFormat) {
            case 71:
                return Format::Bc1;
            case 77:
                return Format::Bc3;
            case 83:
                return Format::Bc5;
            case 28:
                return Format::Rgba8;
            default:
                throw std::runtime_error("DDS: DXGI format " + std::to_string(h.dxgiFormat));
        }
    }
    if (h.pfFlags & 0x4) {
        if (h.fourCc == code("DXT1"))
            return Format::Bc1;
        if (h.fourCc == code("DXT5"))
            return Format::Bc3;
        if (h.fourCc == code("ATI2") || h.fourCc == code("BC5U"))
            return Format::Bc5;
        throw std::runtime_error("DDS: unknown four-character code");
    }
    // With red in the lowest byte, the file's bytes already run red, green, blue, alpha, and read
    // can copy them in order. A file with red and blue swapped is refused here.
    if ((h.pfFlags & 0x40) && h.rgbBitCount == 32 && h.masks[0] == 0xff && h.masks[1] == 0xff00 &&
        h.masks[2] == 0xff0000 && h.masks[3] == 0xff000000u)
        return Format::Rgba8;
    throw std::runtime_error("DDS: unsupported pixel format");
}

// The eight values of a BC4 block (unsigned), in [0, 1].
inline void bc4Palette(const std::uint8_t* block, double p[8])
{
    const double e0 = block[0], e1 = block[1];
    p[0] = e0;
    p[1] = e1;
    // The order of the endpoints selects the palette. 200 then 60 gives six steps between them,
    // the first (6 * 200 + 60) / 7 = 180; 60 then 200 gives four, the first (4 * 60 + 200) / 5 =
    // 88, plus exact 0 and 255. Equal endpoints take the second form.
    if (block[0] > block[1]) {
        for (int i = 1; i <= 6; ++i)
            p[i + 1] = ((7 - i) * e0 + i * e1) / 7.0;
    } else {
        for (int i = 1; i <= 4; ++i)
            p[i + 1] = ((5 - i) * e0 + i * e1) / 5.0;
        p[6] = 0.0;
        p[7] = 255.0;
    }
    for (int i = 0; i < 8; ++i)
        p[i] /= 255.0;
}

// Texel k's (row k / 4, column k % 4) value of a BC4 block.
inline double bc4Texel(const std::uint8_t* block, int k)
{
    double p[8];
    bc4Palette(block, p);
    std::uint64_t bits = 0;
    // The indices are gathered into one 48-bit number because a 3-bit index can straddle bytes:
    // texel 5 uses bits 15 to 17.
    for (int i = 0; i < 6; ++i)
        bits |= static_cast<std::uint64_t>(block[2 + i]) << (8 * i);
    return p[bits >> (3 * k) & 7];
}

// Texel k's red, green, blue, alpha of a BC1 colour block; `fourColours` forces the four-colour
// reading, as BC3 does.
inline void bc1Texel(const std::uint8_t* block, int k, bool fourColours, double out[4])
{
    // The packed values are kept because their order as integers, not the colours, selects the
    // three- or four-colour reading below.
    const unsigned c0 = block[0] | block[1] << 8, c1 = block[2] | block[3] << 8;
    auto rgb = [](unsigned c, double v[3]) {
        v[0] = (c >> 11 & 31) / 31.0;
        v[1] = (c >> 5 & 63) / 63.0;
        v[2] = (c & 31) / 31.0;
    };
    double a[3], b[3];
    rgb(c0, a);
    rgb(c1, b);
    // One byte a row, two bits a texel from the low end: texel 6 is in byte 5, shifted by 4.
    const unsigned index = block[4 + k / 4] >> (2 * (k % 4)) & 3;
    out[3] = 1.0;
    for (int i = 0; i < 3; ++i) {
        if (index == 0)
            out[i] = a[i];
        else if (index == 1)
            out[i] = b[i];
        else if (fourColours || c0 > c1)
            out[i] = index == 2 ? (2 * a[i] + b[i]) / 3 : (a[i] + 2 * b[i]) / 3;
        else
            out[i] = index == 2 ? (a[i] + b[i]) / 2 : 0.0;
    }
    // In the three-colour reading index 3 is transparent black; the loop has already set its
    // colour to 0.
    if (!fourColours && c0 <= c1 && index == 3)
        out[3] = 0.0;
}

struct File {
    Header header;
    Format format = Format::Bc5;
    std::vector<Level> levels;
};

// Parses and decodes the whole file; the levels must fill it exactly.
inline File read(const std::vector<std::uint8_t>& b)
{
    File f;
    f.header = parseHeader(b);
    f.format = formatOf(f.header);
    const int count = f.header.mipMapCount == 0 ? 1 : static_cast<int>(f.header.mipMapCount);
    // Advances only as texels or blocks are consumed, so after the last level it must equal the
    // file size.
    std::size_t at = f.header.dataOffset;
    int w = static_cast<int>(f.header.width), h = static_cast<int>(f.header.height);
    for (int l = 0; l < count; ++l) {
        Level level;
        level.width = w;
        level.height = h;
        level.rgba.assign(4 * static_cast<std::size_t>(w) * h, 0.0);
        if (f.format == Format::Rgba8) {
            if (at + 4 * static_cast<std::size_t>(w) * h > b.size())
                throw std::runtime_error("DDS: level past the end of the file");
            for (std::size_t i = 0; i < 4 * static_cast<std::size_t>(w) * h; ++i)
                level.rgba[i] = b[at++] / 255.0;
        } else {
            const std::size_t bytes = f.format == Format::Bc1 ? 8 : 16;
            // Partial blocks are stored whole: a width of 5 takes two blocks, a width of 1 takes
            // one.
            const int bw = (w + 3) / 4, bh = (h + 3) / 4;
            if (at + bytes * bw * bh > b.size())
                throw std::runtime_error("DDS: level past the end of the file");
            for (int by = 0; by < bh; ++by) {
                for (int bx = 0; bx < bw; ++bx, at += bytes) {
                    const std::uint8_t* block = b.data() + at;
                    for (int k = 0; k < 16; ++k) {
                        const int x = 4 * bx + k % 4, y = 4 * by + k / 4;
                        // Texels of an edge block outside the level are dropped; storing them
                        // would overwrite the next row or run past the vector.
                        if (x >= w || y >= h)
                            continue;
                        double* t = level.rgba.data() + 4 * (static_cast<std::size_t>(y) * w + x);
                        if (f.format == Format::Bc1) {
                            bc1Texel(block, k, false, t);
                        } else if (f.format == Format::Bc3) {
                            // The alpha block comes first in a BC3 block. The colour has to be
                            // decoded before it, because bc1Texel sets t[3] to 1.
                            bc1Texel(block + 8, k, true, t);
                            t[3] = bc4Texel(block, k);
                        } else {
                            t[0] = bc4Texel(block, k);
                            t[1] = bc4Texel(block + 8, k);
                            // BC5 stores two channels; blue stays 0 and is not rebuilt from the
                            // other two.
                            t[2] = 0.0;
                            t[3] = 1.0;
                        }
                    }
                }
            }
        }
        f.levels.push_back(std::move(level));
        // Sides halve rounding down but stop at 1: 13 x 11, 6 x 5, 3 x 2, 1 x 1.
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    // The check in each level keeps the offset within the file, so the subtraction in the message
    // cannot wrap.
    if (at != b.size())
        throw std::runtime_error("DDS: " + std::to_string(b.size() - at) +
                                 " bytes after the last level");
    return f;
}

}  // namespace orvane::ddsread
