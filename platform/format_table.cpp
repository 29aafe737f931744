#include "format_table.h"

#include "bitmap.h"
#include "bmp.h"
#include "file_bytes.h"
#include "raw.h"
#if ORVANE_TIFF
#include "tiff.h"
#endif
#if ORVANE_EXR
#include "exr.h"
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

std::uint64_t pixels(const HeaderFacts& f)
{
    return static_cast<std::uint64_t>(f.width) * static_cast<std::uint64_t>(f.height);
}

bool isBmp(std::span<const std::uint8_t> head, std::uint64_t)
{
    return head.size() >= 2 && head[0] == 'B' && head[1] == 'M';
}

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

bool isPng(std::span<const std::uint8_t> head, std::uint64_t)
{
    return head.size() >= kPngSignature.size() &&
           std::memcmp(head.data(), kPngSignature.data(), kPngSignature.size()) == 0;
}

// A bitmap of 32-bit words; the file is read a block at a time.
std::uint64_t bmpDecodeBytes(const HeaderFacts& f, std::uint64_t)
{
    return 4 * pixels(f);
}

// The file, then the height's 16-bit samples alone (the decoder keeps one sample of each pixel):
// 8-bit images inflate into a buffer of their own first, 16-bit ones into the samples' buffer,
// which then has room for every sample.
std::uint64_t pngDecodeBytes(const HeaderFacts& f, std::uint64_t fileSize)
{
    const auto channels = static_cast<std::uint64_t>(f.channels);
    if (f.depth == 16)
        return fileSize + 2 * channels * pixels(f);
    return fileSize + 2 * pixels(f) +
           (static_cast<std::uint64_t>(f.width) * channels + 1) *
               static_cast<std::uint64_t>(f.height);
}

// The file, then 16-bit samples.
std::uint64_t tgaDecodeBytes(const HeaderFacts& f, std::uint64_t fileSize)
{
    return fileSize + 2 * static_cast<std::uint64_t>(f.channels) * pixels(f);
}

// A bitmap of the map beside the heights, then the file's bytes made from it.
std::uint64_t bmpWriteBytes(std::uint64_t pixels, std::uint64_t heights, int)
{
    return std::max(heights + 4 * pixels, 8 * pixels);
}

// The heights, and the compressed bands: their size depends on the map (a smooth terrain's).
std::uint64_t pngWriteBytes(std::uint64_t pixels, std::uint64_t heights, int depth)
{
    return heights + (depth == 16 ? pixels * 15 / 4 : pixels * 3 / 2);
}

// A bitmap of the map beside the heights, then the file's 3 bytes a pixel made from it.
std::uint64_t tgaWriteBytes(std::uint64_t pixels, std::uint64_t heights, int)
{
    return std::max(heights + 4 * pixels, 7 * pixels);
}

// The heights, the 16-bit map, and the levels' vectors and blocks.
std::uint64_t ddsWriteBytes(std::uint64_t pixels, std::uint64_t heights, int)
{
    return heights + 10 * pixels;
}

// The file read straight into the samples.
std::uint64_t rawDecodeBytes(const HeaderFacts& f, std::uint64_t)
{
    return (f.depth / 8) * static_cast<std::uint64_t>(f.channels) * pixels(f);
}

// The file, then float samples.
std::uint64_t pfmDecodeBytes(const HeaderFacts& f, std::uint64_t fileSize)
{
    return fileSize + 4 * static_cast<std::uint64_t>(f.channels) * pixels(f);
}

#if ORVANE_TIFF
// The file (for a file read by libtiff: its strips as they come), then the samples at their
// stored size, and 8-bit or 16-bit float ones once more as they are widened.
std::uint64_t tiffDecodeBytes(const HeaderFacts& f, std::uint64_t fileSize)
{
    const std::uint64_t n = static_cast<std::uint64_t>(f.channels) * pixels(f);
    return fileSize + (f.depth / 8) * n + (f.depth == 8 ? 2 * n : f.depth == 16 ? 4 * n : 0);
}

// The heights, and the deflated file, which a map that does not compress makes as large as its
// samples.
std::uint64_t tiffWriteBytes(std::uint64_t pixels, std::uint64_t heights, int depth)
{
    return heights + 3 * static_cast<std::uint64_t>(depth / 8) * pixels;
}
#endif

#if ORVANE_EXR
// The file, then the channel read as 32-bit samples.
std::uint64_t exrDecodeBytes(const HeaderFacts& f, std::uint64_t fileSize)
{
    return fileSize + 4 * pixels(f);
}

// The heights, and the compressed file: three floats a pixel when they do not compress.
std::uint64_t exrWriteBytes(std::uint64_t pixels, std::uint64_t heights, int)
{
    return heights + 12 * pixels;
}
#endif

constexpr std::string_view kBmpExtensions[] = {"bmp"};
constexpr std::string_view kPngExtensions[] = {"png"};
constexpr std::string_view kTgaExtensions[] = {"tga"};
constexpr std::string_view kDdsExtensions[] = {"dds"};
constexpr std::string_view kRawExtensions[] = {"r16", "raw", "r32"};
constexpr std::string_view kPfmExtensions[] = {"pfm"};
#if ORVANE_TIFF
constexpr std::string_view kTiffExtensions[] = {"tif", "tiff"};
#endif
#if ORVANE_EXR
constexpr std::string_view kExrExtensions[] = {"exr"};
constexpr int kDepth32[] = {32};
#endif
constexpr int kDepth8[] = {8};
constexpr int kDepth8And16[] = {8, 16};
constexpr std::span<const int> kReadOnly;

const FormatRow kTable[] = {
    {ImageFormat::Bmp, "BMP", kBmpExtensions, isBmp, bmpHeaderFacts, nullptr, nullptr, kDepth8,
     "every kind: 1 to 32 bits, palettes, bit fields, run-length, OS/2", "32-bit", bmpDecodeBytes,
     bmpWriteBytes},
    {ImageFormat::Png, "PNG", kPngExtensions, isPng, pngHeaderFacts, decodePng, readPng,
     kDepth8And16, "every colour type and depth, interlaced or not; 16 bits kept",
     "RGB, 8 bits a channel, or 16 with --depth 16", pngDecodeBytes, pngWriteBytes},
    {ImageFormat::Tga, "TGA", kTgaExtensions, looksLikeTga, tgaHeaderFacts, decodeTga, readTga,
     kDepth8, "colour-mapped, truecolour or grey, run-length or not, any origin", "24-bit",
     tgaDecodeBytes, tgaWriteBytes},
    {ImageFormat::Dds, "DDS", kDdsExtensions, nullptr, nullptr, nullptr, nullptr, kDepth8, "",
     "BC5 (--dds bc3n|bc1|rgba8 for others), mipmaps unless --no-mipmaps", nullptr, ddsWriteBytes},
    // RAW has no header to recognise: it is read by its name, with --size, --byte-order and
    // --flip-rows.
    {ImageFormat::Raw, "RAW", kRawExtensions, nullptr, nullptr, nullptr, readRawDefault, kReadOnly,
     "16-bit unsigned (.r16, .raw) or 32-bit float (.r32) samples, no header", "", rawDecodeBytes,
     nullptr},
    {ImageFormat::Pfm, "PFM", kPfmExtensions, isPfm, pfmHeaderFacts, decodePfm, readPfm, kReadOnly,
     "grey (Pf) or colour (PF) floats, either byte order", "", pfmDecodeBytes, nullptr},
#if ORVANE_TIFF
    {ImageFormat::Tiff, "TIFF", kTiffExtensions, isTiff, tiffHeaderFacts, decodeTiff, readTiff,
     kDepth8And16,
     "8/16/32-bit unsigned, 16/32-bit float; grey or RGB(A); strips or tiles; GeoTIFF",
     "RGB, 8 bits a channel, or 16 with --depth 16; deflated", tiffDecodeBytes, tiffWriteBytes},
#endif
#if ORVANE_EXR
    {ImageFormat::Exr, "EXR", kExrExtensions, isExr, exrHeaderFacts, decodeExrDefault,
     readExrDefault, kDepth32,
     "half, float or uint channel Y, else R, else the only one (--channel NAME); scanline or tiled",
     "RGB, 32-bit floats: the unit normal's x, y, z in [-1, 1]; ZIP", exrDecodeBytes,
     exrWriteBytes},
#endif
};

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::span<const FormatRow> formatTable()
{
    return kTable;
}

const FormatRow& formatRow(ImageFormat format)
{
    for (const FormatRow& row : kTable)
        if (row.format == format)
            return row;
    throw std::invalid_argument("formatRow: no row for this format");
}

const FormatRow* formatByExtension(std::string_view extension)
{
    if (extension.starts_with('.'))
        extension.remove_prefix(1);
    const std::string ext = lower(extension);
    for (const FormatRow& row : kTable)
        for (std::string_view e : row.extensions)
            if (e == ext)
                return &row;
    return nullptr;
}

std::span<const FormatRow* const> outputFormats()
{
    static const auto rows = [] {
        std::vector<const FormatRow*> written;
        for (const FormatRow& row : kTable)
            if (!row.outputDepths.empty())
                written.push_back(&row);
        return written;
    }();
    return rows;
}

ImageFormat sniffFormat(std::span<const std::uint8_t> head, std::uint64_t fileSize)
{
    for (const FormatRow& row : kTable)
        if (row.recognise != nullptr && row.recognise(head, fileSize))
            return row.format;
    return ImageFormat::Unknown;
}

ImageFormat sniffFile(const std::string& path)
{
    std::uint64_t size = 0;
    const std::vector<std::uint8_t> head = readFileHead(path, kHeadBytes, size);
    return sniffFormat(head, size);
}

}  // namespace orvane
