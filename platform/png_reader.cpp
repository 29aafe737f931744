// The PNG decoder on libspng, which reads every PNG; decodePng sends it only the interlaced ones
// (the others go the direct way, png_direct_reader.cpp, which is faster). libspng parses from our
// buffer (no copy), checks every CRC, refuses dimensions past the limits we give it, and decodes to
// the file's own sample format (SPNG_FMT_PNG: 16-bit samples host-endian, sub-byte samples packed,
// palette indices raw), so nothing is converted behind our back: no gamma, no transparency, no
// scaling. We expand the packed samples and look the palette up ourselves, which is also where a
// bad index is caught.
#include "bitmap.h"
#include "file_bytes.h"
#include "image.h"
#include "png_reader_paths.h"

#include <spng.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace orvane {

PngError::PngError(PngErrorCode code, const std::string& file, const std::string& what)
    : EInvalidGraphic(ErrorKind::DamagedImage, file, what), code_(code)
{
}

namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Ancillary chunks (text, profiles, EXIF) may not make us hold more than this.
constexpr std::size_t kChunkLimit = std::size_t{1} << 26;

// Deflate cannot shrink data by more than 1032:1 (a 258-byte match in two bits), so a file
// claiming more decoded bytes than that allows is truncated or lying, whatever its header says.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

struct CtxDeleter {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

class Decoder {
public:
    Decoder(std::span<const std::uint8_t> bytes, const std::string& name)
        : bytes_(bytes), name_(name)
    {
    }

    SampleImage run();

private:
    [[noreturn]] void fail(PngErrorCode code, const std::string& what) const
    {
        throw PngError(code, name_, what);
    }
    // A libspng error as one of our codes, with libspng's own words for the detail.
    [[noreturn]] void failSpng(int err) const;
    void check(int err) const
    {
        if (err != SPNG_OK)
            failSpng(err);
    }

    void expandRows(const std::vector<std::uint8_t>& packed, std::size_t rowBytes,
                    SampleImage& out) const;

    std::span<const std::uint8_t> bytes_;
    const std::string& name_;
    std::unique_ptr<spng_ctx, CtxDeleter> ctx_;
    spng_ihdr ihdr_{};
    spng_plte plte_{};
    spng_trns trns_{};
    bool hasTrns_ = false;
};

void Decoder::failSpng(int err) const
{
    const std::string text = spng_strerror(err);
    switch (err) {
        case SPNG_ESIGNATURE:
            fail(PngErrorCode::BadSignature, "not a PNG file (" + text + ")");
        case SPNG_EWIDTH:
        case SPNG_EHEIGHT:
        case SPNG_EBIT_DEPTH:
        case SPNG_ECOLOR_TYPE:
        case SPNG_ECOMPRESSION_METHOD:
        case SPNG_EFILTER_METHOD:
        case SPNG_EINTERLACE_METHOD:
        case SPNG_EIHDR_SIZE:
        case SPNG_ENOIHDR:
            fail(PngErrorCode::BadHeader, "bad image header: " + text);
        case SPNG_EUSER_WIDTH:
        case SPNG_EUSER_HEIGHT:
        case SPNG_EOVERFLOW:
            fail(PngErrorCode::TooLarge, "image too large: " + text);
        case SPNG_ECHUNK_CRC:
            fail(PngErrorCode::BadCrc, "bad CRC: " + text);
        case SPNG_EIDAT_TOO_SHORT:
        case SPNG_IO_EOF:
        case SPNG_IO_ERROR:
        case SPNG_EOF:
        case SPNG_EIO:
            fail(PngErrorCode::Truncated, "file is truncated: " + text);
        case SPNG_EZLIB:
        case SPNG_EZLIB_INIT:
        case SPNG_EIDAT_STREAM:
            fail(PngErrorCode::BadCompression, "damaged compressed image data: " + text);
        case SPNG_EFILTER:
            fail(PngErrorCode::BadFilter, "damaged image data: " + text);
        case SPNG_EDUP_PLTE:
        case SPNG_EPLTE_IDX:
        case SPNG_ENOPLTE:
        case SPNG_ETRNS_NO_PLTE:
            fail(PngErrorCode::BadPalette, "bad palette: " + text);
        case SPNG_EMEM:
            throw std::bad_alloc();
        default:
            fail(PngErrorCode::BadChunk, "damaged chunk: " + text);
    }
}

SampleImage Decoder::run()
{
    if (bytes_.empty())
        fail(PngErrorCode::EmptyFile, "empty file");
    if (bytes_.size() < kSignature.size() ||
        std::memcmp(bytes_.data(), kSignature.data(), kSignature.size()) != 0)
        fail(PngErrorCode::BadSignature, "not a PNG file: the PNG signature is missing");

    ctx_.reset(spng_ctx_new(0));
    if (!ctx_)
        throw std::bad_alloc();
    spng_ctx* ctx = ctx_.get();
    // Refuse rather than repair: a bad CRC in any chunk is damage the user must hear about.
    check(spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_ERROR));
    check(spng_set_image_limits(ctx, TBitmap::kMaxDimension, TBitmap::kMaxDimension));
    check(spng_set_chunk_limits(ctx, kChunkLimit, kChunkLimit));
    check(spng_set_png_buffer(ctx, bytes_.data(), bytes_.size()));

    check(spng_get_ihdr(ctx, &ihdr_));
    const std::int64_t width = ihdr_.width, height = ihdr_.height;
    if (!TBitmap::sizeAllowed(width, height))
        fail(PngErrorCode::TooLarge, "image too large: " + std::to_string(width) + " x " +
                                         std::to_string(height) + " pixels");

    SampleImage out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    out.depth = ihdr_.bit_depth == 16 ? 16 : 8;
    switch (ihdr_.color_type) {
        case SPNG_COLOR_TYPE_GRAYSCALE:
            out.channels = 1;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR:
            out.channels = 3;
            break;
        case SPNG_COLOR_TYPE_INDEXED: {
            const int err = spng_get_plte(ctx, &plte_);
            if (err == SPNG_ECHUNKAVAIL)
                fail(PngErrorCode::BadPalette, "a palette image without a palette (PLTE chunk)");
            check(err);
            if (plte_.n_entries == 0 || plte_.n_entries > (1u << ihdr_.bit_depth))
                fail(PngErrorCode::BadPalette,
                     "the palette has " + std::to_string(plte_.n_entries) + " entries for " +
                         std::to_string(ihdr_.bit_depth) + "-bit indices");
            const int terr = spng_get_trns(ctx, &trns_);
            if (terr != SPNG_ECHUNKAVAIL)
                check(terr);
            hasTrns_ = terr == SPNG_OK;
            out.channels = hasTrns_ ? 4 : 3;
            break;
        }
        case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
            out.channels = 2;
            break;
        case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
            out.channels = 4;
            break;
        default:
            fail(PngErrorCode::BadHeader,
                 "unknown colour type " + std::to_string(ihdr_.color_type));
    }

    size_t decodedBytes = 0;
    check(spng_decoded_image_size(ctx, SPNG_FMT_PNG, &decodedBytes));
    // Before allocating anything of the image's size: could the file hold it at all?
    if (std::uint64_t{decodedBytes} / kMaxDeflateRatio > bytes_.size())
        fail(PngErrorCode::Truncated, "file is truncated: " + std::to_string(bytes_.size()) +
                                          " bytes cannot hold " + std::to_string(width) + " x " +
                                          std::to_string(height) + " pixels");

    const std::size_t sampleCount = static_cast<std::size_t>(width) *
                                    static_cast<std::size_t>(height) *
                                    static_cast<std::size_t>(out.channels);
    if (ihdr_.bit_depth == 16) {
        // Host-endian 16-bit samples are exactly our samples: decode in place.
        out.samples.resize(sampleCount);
        if (decodedBytes != sampleCount * 2)
            fail(PngErrorCode::BadHeader, "unexpected decoded size");
        check(spng_decode_image(ctx, out.samples.data(), decodedBytes, SPNG_FMT_PNG, 0));
    } else {
        std::vector<std::uint8_t> packed(decodedBytes);
        check(spng_decode_image(ctx, packed.data(), packed.size(), SPNG_FMT_PNG, 0));
        out.samples.resize(sampleCount);
        expandRows(packed, decodedBytes / static_cast<std::size_t>(height), out);
    }
    // The image is complete once its zlib stream ends, which may be before the last IDAT's
    // CRC: read on to IEND so that every chunk's CRC is checked and a cut file is refused.
    check(spng_decode_chunks(ctx));
    return out;
}

// 1, 2, 4 and 8-bit samples (or palette indices) to 8-bit samples.
void Decoder::expandRows(const std::vector<std::uint8_t>& packed, std::size_t rowBytes,
                         SampleImage& out) const
{
    const unsigned bits = ihdr_.bit_depth;
    const unsigned perByte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    // round(v * 255 / (2^n - 1)) is exact for n = 1, 2, 4, 8: 255, 85, 17 and 1 times v.
    const unsigned scale = 255 / mask;
    const bool indexed = ihdr_.color_type == SPNG_COLOR_TYPE_INDEXED;
    const std::size_t rowSamples =
        static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.channels);
    const std::size_t w = static_cast<std::size_t>(out.width);
    const std::size_t valuesPerRow = indexed ? w : rowSamples;

    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* src = packed.data() + static_cast<std::size_t>(y) * rowBytes;
        std::uint16_t* dst = out.samples.data() + static_cast<std::size_t>(y) * rowSamples;
        if (bits == 8 && !indexed) {
            for (std::size_t i = 0; i < rowSamples; ++i)
                dst[i] = src[i];
            continue;
        }
        for (std::size_t i = 0; i < valuesPerRow; ++i) {
            const unsigned shift = 8 - bits * (1 + static_cast<unsigned>(i % perByte));
            const unsigned v = (src[i / perByte] >> shift) & mask;
            if (!indexed) {
                dst[i] = static_cast<std::uint16_t>(v * scale);
                continue;
            }
            if (v >= plte_.n_entries)
                fail(PngErrorCode::BadPalette, "pixel (" + std::to_string(i) + ", " +
                                                   std::to_string(y) + ") uses palette index " +
                                                   std::to_string(v) + " but the palette has " +
                                                   std::to_string(plte_.n_entries) + " entries");
            const spng_plte_entry& e = plte_.entries[v];
            std::uint16_t* px = dst + i * static_cast<std::size_t>(out.channels);
            px[0] = e.red;
            px[1] = e.green;
            px[2] = e.blue;
            if (hasTrns_)
                px[3] = v < trns_.n_type3_entries ? trns_.type3_alpha[v] : 255;
        }
    }
}

}  // namespace

namespace png_detail {

SampleImage decodePngSpng(std::span<const std::uint8_t> bytes, const std::string& name)
{
    return Decoder(bytes, name).run();
}

}  // namespace png_detail

SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                      const RowsDone& rowsDone)
{
    if (std::optional<SampleImage> image = png_detail::decodePngDirect(bytes, name, rowsDone))
        return std::move(*image);
    SampleImage image = png_detail::decodePngSpng(bytes, name);
    if (rowsDone)
        rowsDone(image, image.height);
    return image;
}

SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name)
{
    return decodePng(bytes, name, RowsDone{});
}

SampleImage readPng(const std::string& path, const RowsDone& rowsDone)
{
    std::vector<std::uint8_t> bytes = readFileBytes(path);
    if (std::optional<SampleImage> image =
            png_detail::decodePngDirectRearranging(bytes, path, rowsDone))
        return std::move(*image);
    return decodePng(bytes, path, rowsDone);  // interlaced: the bytes are as they were
}

SampleImage readPng(const std::string& path)
{
    return readPng(path, RowsDone{});
}

}  // namespace orvane
