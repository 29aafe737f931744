// The TGA decoder and encoder, and recognising a file by its first bytes. The decoder checks
// the header, then every size against the length of the file, before it allocates the image;
// run-length packets are followed one by one and may cross rows (many writers do that), never
// the end of the image or of the file.
#include "bitmap.h"
#include "file_bytes.h"
#include "format_table.h"
#include "huge_pages.h"
#include "image.h"
#include "pixel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace orvane {

TgaError::TgaError(TgaErrorCode code, const std::string& file, const std::string& what)
    : EInvalidGraphic(ErrorKind::DamagedImage, file, what), code_(code)
{
}

namespace {

constexpr std::size_t kHeaderSize = 18;

std::string str(std::uint64_t v)
{
    return std::to_string(v);
}

struct Header {
    unsigned idLength, mapType, imageType;
    unsigned mapFirst, mapLength, mapEntryBits;
    unsigned width, height, pixelBits, descriptor;

    explicit Header(const std::uint8_t* p)
        : idLength(p[0]),
          mapType(p[1]),
          imageType(p[2]),
          mapFirst(le16(p + 3)),
          mapLength(le16(p + 5)),
          mapEntryBits(p[7]),
          width(le16(p + 12)),
          height(le16(p + 14)),
          pixelBits(p[16]),
          descriptor(p[17])
    {
    }
    unsigned baseType() const { return imageType & 7u; }  // 1 mapped, 2 truecolour, 3 grey
    bool runLength() const { return imageType >= 9; }
    std::uint64_t mapBytes() const
    {
        return mapType == 1 ? std::uint64_t{mapLength} * ((mapEntryBits + 7) / 8) : 0;
    }
};

bool knownType(unsigned t)
{
    return t == 1 || t == 2 || t == 3 || t == 9 || t == 10 || t == 11;
}
bool colourBits(unsigned b)
{
    return b == 15 || b == 16 || b == 24 || b == 32;
}

// round(v * 255 / 31), for 5-bit fields.
std::uint16_t expand5(unsigned v)
{
    return static_cast<std::uint16_t>((v * 510 + 31) / 62);
}

// One pixel of `Bits` bits (15, 16, 24, 32 colour or 8 grey) to its channels.
template <unsigned Bits>
void colourSamples(const std::uint8_t* p, std::uint16_t* dst)
{
    if constexpr (Bits == 8) {
        dst[0] = p[0];
    } else if constexpr (Bits == 15 || Bits == 16) {
        const unsigned v = le16(p);
        dst[0] = expand5((v >> 10) & 31u);
        dst[1] = expand5((v >> 5) & 31u);
        dst[2] = expand5(v & 31u);
    } else {
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        if constexpr (Bits == 32)
            dst[3] = p[3];
    }
}

void colourSamples(const std::uint8_t* p, unsigned bits, std::uint16_t* dst)
{
    switch (bits) {
        case 8:
            return colourSamples<8>(p, dst);
        case 15:
        case 16:
            return colourSamples<16>(p, dst);
        case 24:
            return colourSamples<24>(p, dst);
        default:
            return colourSamples<32>(p, dst);
    }
}

int channelsOf(unsigned bits)
{
    return bits == 8 ? 1 : bits == 32 ? 4 : 3;
}

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, const std::string& name)
        : bytes_(bytes), name_(name)
    {
    }
    SampleImage run();

private:
    [[noreturn]] void fail(TgaErrorCode code, const std::string& what) const
    {
        throw TgaError(code, name_, what);
    }
    // Sets the place of the first pixel of stored row r (rows and pixels counted in file order).
    void startRow(std::uint64_t r);
    // Writes the next n pixels of file order, from their bytes at p, p + advance, ...: advance
    // is 0 for a run of one colour. The rows they fill are found by counting, never by dividing.
    void putPixels(std::uint64_t n, const std::uint8_t* p, std::size_t advance);
    // n pixels from their bytes at p, p + advance, ..., to the samples at at, at + step_, ...
    template <unsigned Bits>
    void colours(std::ptrdiff_t at, std::size_t n, const std::uint8_t* p, std::size_t advance);
    void indices(std::ptrdiff_t at, std::size_t n, const std::uint8_t* p, std::size_t advance);

    std::span<const std::uint8_t> bytes_;
    const std::string& name_;
    SampleImage out_;
    bool mapped_ = false, topDown_ = false, rightToLeft_ = false;
    unsigned pixelBits_ = 0;
    unsigned mapFirst_ = 0, mapLength_ = 0;
    std::vector<std::uint16_t> map_;  // the colour map's entries as channels
    // The next pixel of file order: where its samples start, the step to the pixel after it in
    // its row, how many pixels its row has left, and its row's number in file order. Counted in
    // samples rather than kept as a pointer: after a row read right to left the count may stand
    // before the first sample.
    std::ptrdiff_t next_ = 0;
    std::ptrdiff_t step_ = 0;
    std::uint64_t rowLeft_ = 0, row_ = 0;
};

void Decoder::startRow(std::uint64_t r)
{
    const auto w = static_cast<std::size_t>(out_.width);
    const auto h = static_cast<std::size_t>(out_.height);
    const auto ch = static_cast<std::ptrdiff_t>(out_.channels);
    const std::size_t y = topDown_ ? r : h - 1 - r;
    const std::size_t x = rightToLeft_ ? w - 1 : 0;
    next_ = static_cast<std::ptrdiff_t>((y * w + x) * static_cast<std::size_t>(ch));
    step_ = rightToLeft_ ? -ch : ch;
    rowLeft_ = w;
    row_ = r;
}

void Decoder::putPixels(std::uint64_t n, const std::uint8_t* p, std::size_t advance)
{
    // The packets are checked against the image before they come here; this only keeps a
    // mistake in that check from writing past the samples.
    const std::uint64_t rowsAfter = static_cast<std::uint64_t>(out_.height) - 1 - row_;
    if (n > rowLeft_ + rowsAfter * static_cast<std::uint64_t>(out_.width))
        throw std::logic_error("TGA decoder: more pixels than the image has left");
    while (n > 0) {
        const auto k = static_cast<std::size_t>(std::min(n, rowLeft_));
        if (mapped_) {
            indices(next_, k, p, advance);
        } else {
            switch (pixelBits_) {
                case 8:
                    colours<8>(next_, k, p, advance);
                    break;
                case 15:
                case 16:
                    colours<16>(next_, k, p, advance);
                    break;
                case 24:
                    colours<24>(next_, k, p, advance);
                    break;
                default:
                    colours<32>(next_, k, p, advance);
                    break;
            }
        }
        p += k * advance;
        n -= k;
        rowLeft_ -= k;
        next_ += static_cast<std::ptrdiff_t>(k) * step_;
        // After the last row there is nothing to start.
        if (rowLeft_ == 0 && row_ + 1 < static_cast<std::uint64_t>(out_.height))
            startRow(row_ + 1);
    }
}

template <unsigned Bits>
void Decoder::colours(std::ptrdiff_t at, std::size_t n, const std::uint8_t* p, std::size_t advance)
{
    std::uint16_t* const samples = out_.samples.data();
    for (std::size_t i = 0; i < n; ++i, at += step_, p += advance)
        colourSamples<Bits>(p, samples + at);
}

void Decoder::indices(std::ptrdiff_t at, std::size_t n, const std::uint8_t* p, std::size_t advance)
{
    const auto ch = static_cast<std::size_t>(out_.channels);
    for (std::size_t i = 0; i < n; ++i, at += step_, p += advance) {
        const unsigned index = p[0];
        if (index < mapFirst_ || index - mapFirst_ >= mapLength_) {
            const auto pixel = static_cast<std::uint64_t>(at) / ch;
            const auto w = static_cast<std::uint64_t>(out_.width);
            fail(TgaErrorCode::BadColorMapIndex,
                 "pixel (" + str(pixel % w) + ", " + str(pixel / w) + ") uses colour map index " +
                     str(index) + " outside the map's indices " + str(mapFirst_) + " to " +
                     str(mapFirst_ + mapLength_ - 1));
        }
        std::memcpy(out_.samples.data() + at, map_.data() + (index - mapFirst_) * ch,
                    ch * sizeof(std::uint16_t));
    }
}

SampleImage Decoder::run()
{
    if (bytes_.empty())
        fail(TgaErrorCode::EmptyFile, "empty file");
    if (bytes_.size() < kHeaderSize)
        fail(TgaErrorCode::Truncated, "file is truncated: " + str(bytes_.size()) +
                                          " bytes, shorter than the 18-byte header");
    const Header hd(bytes_.data());
    if (!knownType(hd.imageType))
        fail(TgaErrorCode::UnsupportedType, "unsupported image type " + str(hd.imageType) +
                                                " (1, 2, 3, 9, 10 and 11 are supported)");
    if (hd.mapType > 1)
        fail(TgaErrorCode::UnsupportedType, "unsupported colour map type " + str(hd.mapType));
    mapped_ = hd.baseType() == 1;
    if (mapped_ && hd.mapType != 1)
        fail(TgaErrorCode::BadColorMap, "a colour-mapped image without a colour map");
    if (hd.mapType == 1) {
        if (!colourBits(hd.mapEntryBits))
            fail(TgaErrorCode::BadColorMap, "colour map entries of " + str(hd.mapEntryBits) +
                                                " bits (15, 16, 24 or 32 are valid)");
        if (mapped_ && hd.mapLength == 0)
            fail(TgaErrorCode::BadColorMap, "the colour map is empty");
    }
    pixelBits_ = hd.pixelBits;
    const bool depthOk = hd.baseType() == 2 ? colourBits(pixelBits_) : pixelBits_ == 8;
    if (!depthOk)
        fail(TgaErrorCode::BadPixelDepth,
             str(pixelBits_) + " bits per pixel is not valid for image type " + str(hd.imageType) +
                 (hd.baseType() == 2 ? " (15, 16, 24 or 32 are)" : " (8 is)"));
    if (hd.width == 0 || hd.height == 0)
        fail(TgaErrorCode::BadDimensions,
             "invalid dimensions " + str(hd.width) + " x " + str(hd.height));
    if (!TBitmap::sizeAllowed(hd.width, hd.height))
        fail(TgaErrorCode::TooLarge,
             "image too large: " + str(hd.width) + " x " + str(hd.height) + " pixels");
    topDown_ = (hd.descriptor & 0x20u) != 0;
    rightToLeft_ = (hd.descriptor & 0x10u) != 0;

    // Every size against the file before anything of the image's size is allocated.
    const std::uint64_t fileSize = bytes_.size();
    const std::uint64_t mapOffset = kHeaderSize + hd.idLength;
    const std::uint64_t pixelOffset = mapOffset + hd.mapBytes();
    if (pixelOffset > fileSize)
        fail(TgaErrorCode::Truncated, "file is truncated: " + str(fileSize) +
                                          " bytes, shorter than its header, image ID and "
                                          "colour map (" +
                                          str(pixelOffset) + " bytes)");
    const std::uint64_t pixels = std::uint64_t{hd.width} * hd.height;
    const std::uint64_t pixelBytes = (pixelBits_ + 7) / 8;
    // Uncompressed: every pixel's bytes. Run-length: a packet holds at most 128 pixels in
    // 1 + pixelBytes bytes, so fewer than that many packets cannot cover the image.
    const std::uint64_t minData =
        hd.runLength() ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes;
    if (minData > fileSize - pixelOffset)
        fail(TgaErrorCode::Truncated, "file is truncated: " + str(fileSize - pixelOffset) +
                                          " bytes of pixel data for " + str(hd.width) + " x " +
                                          str(hd.height) + " pixels (at least " + str(minData) +
                                          " needed)");

    out_.width = static_cast<int>(hd.width);
    out_.height = static_cast<int>(hd.height);
    out_.depth = 8;
    if (mapped_) {
        out_.channels = channelsOf(hd.mapEntryBits);
        mapFirst_ = hd.mapFirst;
        mapLength_ = hd.mapLength;
        const std::size_t entryBytes = (hd.mapEntryBits + 7) / 8;
        map_.resize(std::size_t{mapLength_} * static_cast<std::size_t>(out_.channels));
        for (std::size_t i = 0; i < mapLength_; ++i)
            colourSamples(bytes_.data() + mapOffset + i * entryBytes, hd.mapEntryBits,
                          map_.data() + i * static_cast<std::size_t>(out_.channels));
    } else {
        out_.channels = channelsOf(pixelBits_);
    }
    resizeAdvised(out_.samples,
                  static_cast<std::size_t>(pixels) * static_cast<std::size_t>(out_.channels));

    const std::uint8_t* data = bytes_.data();
    startRow(0);
    if (!hd.runLength()) {
        putPixels(pixels, data + pixelOffset, static_cast<std::size_t>(pixelBytes));
        return std::move(out_);
    }
    std::uint64_t pos = pixelOffset, k = 0;
    while (k < pixels) {
        if (pos >= fileSize)
            fail(TgaErrorCode::BadRle,
                 "run-length data ends after " + str(k) + " of " + str(pixels) + " pixels");
        const unsigned packet = data[pos++];
        const std::uint64_t count = (packet & 0x7Fu) + 1;
        const bool run = (packet & 0x80u) != 0;
        if (count > pixels - k)
            fail(TgaErrorCode::BadRle, "a run-length packet of " + str(count) +
                                           " pixels at pixel " + str(k) + " runs past the " +
                                           str(pixels) + " pixels of the image");
        const std::uint64_t need = run ? pixelBytes : count * pixelBytes;
        if (need > fileSize - pos)
            fail(TgaErrorCode::BadRle,
                 "a run-length packet at byte " + str(pos - 1) + " runs past the end of the file");
        putPixels(count, data + pos, run ? 0 : static_cast<std::size_t>(pixelBytes));
        pos += need;
        k += count;
    }
    return std::move(out_);
}

}  // namespace

SampleImage decodeTga(std::span<const std::uint8_t> bytes, const std::string& name)
{
    return Decoder(bytes, name).run();
}

SampleImage readTga(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = readFileBytes(path);
    return decodeTga(bytes, path);
}

std::array<std::uint8_t, 18> tga24Header(int width, int height)
{
    static_assert(kHeaderSize == 18);
    std::array<std::uint8_t, 18> p{};
    p[2] = 2;  // uncompressed truecolour; no image ID, no colour map
    p[12] = static_cast<std::uint8_t>(width & 0xFF);
    p[13] = static_cast<std::uint8_t>(width >> 8);
    p[14] = static_cast<std::uint8_t>(height & 0xFF);
    p[15] = static_cast<std::uint8_t>(height >> 8);
    p[16] = 24;
    p[17] = 0;  // bottom-left origin, no attribute bits
    return p;
}

void tga24Row(const std::uint32_t* words, int width, std::uint8_t* p)
{
    for (int x = 0; x < width; ++x, p += 3) {
        const std::uint32_t v = words[x];
        p[0] = static_cast<std::uint8_t>(v);
        p[1] = static_cast<std::uint8_t>(v >> 8);
        p[2] = static_cast<std::uint8_t>(v >> 16);
    }
}

std::vector<std::uint8_t> encodeTga24(const std::uint32_t* words, int width, int height)
{
    const auto w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    std::vector<std::uint8_t> out(kHeaderSize + w * h * 3);
    const auto header = tga24Header(width, height);
    std::copy(header.begin(), header.end(), out.begin());
    std::uint8_t* p = out.data() + kHeaderSize;
    for (std::size_t r = 0; r < h; ++r, p += 3 * w)
        tga24Row(words + (h - 1 - r) * w, width, p);
    return out;
}

bool looksLikeTga(std::span<const std::uint8_t> head, std::uint64_t fileSize)
{
    if (head.size() < kHeaderSize)
        return false;
    const Header hd(head.data());
    if (!knownType(hd.imageType) || hd.mapType > 1)
        return false;
    if (hd.baseType() == 1 && hd.mapType != 1)
        return false;
    // Without a colour map its fields mean nothing (some writers leave them set).
    if (hd.mapType == 1 && (!colourBits(hd.mapEntryBits) || hd.mapFirst + hd.mapLength > 65536))
        return false;
    const bool depthOk = hd.baseType() == 2 ? colourBits(hd.pixelBits) : hd.pixelBits == 8;
    if (!depthOk || hd.width == 0 || hd.height == 0 || (hd.descriptor & 0xC0u) != 0 ||
        (hd.descriptor & 0x0Fu) > hd.pixelBits)
        return false;
    return fileSize >= kHeaderSize + hd.idLength + hd.mapBytes();
}

std::optional<HeaderFacts> tgaHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize)
{
    if (!looksLikeTga(head, fileSize))
        return std::nullopt;
    const Header hd(head.data());
    const unsigned bits = hd.baseType() == 1 ? hd.mapEntryBits : hd.pixelBits;
    return HeaderFacts{hd.width, hd.height, hd.baseType() == 3 ? 1 : channelsOf(bits), 8};
}

}  // namespace orvane
