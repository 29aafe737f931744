#include "bmp.h"

#include "file_writer.h"

#include <array>
#include <bit>
#include <cstring>

namespace orvane {

namespace {

constexpr std::size_t kFileHeader = 14;
constexpr std::size_t kInfoHeader = 40;
constexpr std::size_t kPixelOffset = kFileHeader + kInfoHeader;

void put16(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, v & 0xFFFFu);
    put16(p + 2, v >> 16);
}

}  // namespace

// 32-bit rows need no padding.
std::array<std::uint8_t, 54> bmp32Header(int width, int height)
{
    static_assert(kPixelOffset == 54);
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // TBitmap's pixel limit keeps this far below 4 GiB.
    const std::uint32_t imageBytes = w * h * 4u;
    std::array<std::uint8_t, kPixelOffset> b{};
    b[0] = 'B';
    b[1] = 'M';
    put32(&b[2], static_cast<std::uint32_t>(kPixelOffset) + imageBytes);  // file size
    put32(&b[10], static_cast<std::uint32_t>(kPixelOffset));              // pixel data offset
    put32(&b[14], static_cast<std::uint32_t>(kInfoHeader));
    put32(&b[18], w);
    put32(&b[22], h);   // positive: rows bottom-up
    put16(&b[26], 1);   // planes
    put16(&b[28], 32);  // bits per pixel
    put32(&b[30], 0);   // no compression
    put32(&b[34], imageBytes);
    // resolution, colours used and important colours stay 0
    return b;
}

namespace {

std::array<std::uint8_t, kPixelOffset> header(const TBitmap& bitmap)
{
    return bmp32Header(bitmap.Width(), bitmap.Height());
}

}  // namespace

std::vector<std::uint8_t> encodeBmp(const TBitmap& bitmap)
{
    const auto head = header(bitmap);
    std::vector<std::uint8_t> out(head.begin(), head.end());
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.Width()) * 4;
    out.resize(kPixelOffset + rowBytes * static_cast<std::size_t>(bitmap.Height()));
    std::uint8_t* dst = out.data() + kPixelOffset;
    // The words are 0x00RRGGBB, so on a little-endian machine a row is already B, G, R, X.
    static_assert(std::endian::native == std::endian::little);
    for (int y = bitmap.Height() - 1; y >= 0; --y, dst += rowBytes)
        std::memcpy(dst, bitmap.row(y), rowBytes);
    return out;
}

void writeBmp(const TBitmap& bitmap, const std::string& path)
{
    // The rows go to the writer straight from the bitmap's memory, bottom-up, many per call.
    const auto head = header(bitmap);
    const std::size_t rowBytes = static_cast<std::size_t>(bitmap.Width()) * 4;
    std::vector<std::span<const std::uint8_t>> pieces;
    pieces.reserve(static_cast<std::size_t>(bitmap.Height()) + 1);
    pieces.emplace_back(head);
    for (int y = bitmap.Height() - 1; y >= 0; --y)
        pieces.emplace_back(reinterpret_cast<const std::uint8_t*>(bitmap.row(y)), rowBytes);
    writeFileReplacing(path, pieces);
}

}  // namespace orvane
