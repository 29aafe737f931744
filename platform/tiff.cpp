/*
 * Reads TIFF images from memory or from a path into a SampleImage, and writes RGB TIFFs into
 * memory, through libtiff. The reading calls first register the GeoTIFF tags, then open a handle
 * whose errors go into a Messages object. decodeTiff and readTiff pass that handle to a
 * short-lived Reader, which checks the layout, copies the strips or tiles and then adds the ground
 * facts. In-memory files go through callbacks working on a Memory or Output cursor. Messages,
 * cursor and options are declared before the handle, so that they still exist when it closes and
 * calls back into them.
 */
#include "tiff.h"

#include "bitmap.h"
#include "errors.h"
#include "huge_pages.h"

#include <tiffio.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace orvane {

namespace {

// The GeoTIFF tags, which libtiff does not know by itself.
constexpr ttag_t kModelPixelScale = 33550;
constexpr ttag_t kModelTransformation = 34264;
constexpr ttag_t kGeoKeyDirectory = 34735;

// The two -1 counts make each field variable in length, and the final 1 makes libtiff pass that
// length. Every TIFFGetField for these tags must therefore give a count pointer before the value
// pointer, as readGround does.
const TIFFFieldInfo kGeoFields[] = {
    {kModelPixelScale, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelPixelScaleTag")},
    {kModelTransformation, -1, -1, TIFF_DOUBLE, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("ModelTransformationTag")},
    {kGeoKeyDirectory, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
     const_cast<char*>("GeoKeyDirectoryTag")},
};

// The extender that was installed before ours, or null. It is kept so that geoExtender can pass
// the call on and other users of libtiff in the process keep their own tags.
TIFFExtendProc previousExtender = nullptr;

// libtiff calls this while it sets up a TIFF's directory, so the GeoTIFF fields are known by the
// time the tags are read.
void geoExtender(TIFF* tif)
{
    TIFFMergeFieldInfo(tif, kGeoFields, sizeof kGeoFields / sizeof kGeoFields[0]);
    if (previousExtender != nullptr)
        previousExtender(tif);
}

// Must run before a file is opened for reading, since the extender takes effect as the handle is
// set up.
void registerGeoTags()
{
    // The extender is global to the process, so it is installed once. A second installation would
    // get geoExtender itself back as the previous one, and geoExtender would then call itself
    // without end.
    static std::once_flag once;
    std::call_once(once, [] { previousExtender = TIFFSetTagExtender(geoExtender); });
}

// What libtiff said while a file was open: its first error.
struct Messages {
    // Empty means that nothing has been reported yet; onError relies on this to keep the first
    // message.
    std::string error;
};

// The handler for one handle: `user` is the Messages given to openOptions. Only the first error is
// kept, because later ones tend to be consequences of it.
int onError(TIFF*, void* user, const char* module, const char* format, va_list args)
{
    auto* m = static_cast<Messages*>(user);
    if (m->error.empty()) {
        // vsnprintf cuts a longer message to 511 characters and still ends it with a NUL.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        m->error = text;
        (void)module;
    }
    // A nonzero result tells libtiff that the message is dealt with, so its global handler does
    // not print it as well.
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list)
{
    // Drops the warning; nonzero again keeps it from the global handler.
    return 1;
}

// A file held in memory, for libtiff's client interface.
struct Memory {
    // A view, not a copy: the caller's bytes must outlive the TIFF handle that reads them.
    std::span<const std::uint8_t> bytes;
    // The position of the next read. memSeek may leave it past the end, so memRead has to check it
    // before use.
    std::uint64_t at = 0;
};

// Reads like a file: with 30 bytes left, a request for 100 gives 30 and moves the position by 30;
// at or past the end it gives 0.
tsize_t memRead(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* m = static_cast<Memory*>(h);
    // This test must come before the subtraction below, which is unsigned and would wrap to a huge
    // count if the position were past the end.
    if (size < 0 || m->at >= m->bytes.size())
        return 0;
    const auto n =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(size), m->bytes.size() - m->at);
    std::memcpy(buf, m->bytes.data() + m->at, n);
    m->at += n;
    return static_cast<tsize_t>(n);
}

tsize_t memWrite(thandle_t, tdata_t, tsize_t)
{
    // The handle is opened for reading, so a write is reported as failed.
    return -1;
}

toff_t memSeek(thandle_t h, toff_t off, int whence)
{
    auto* m = static_cast<Memory*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = m->at;
    else if (whence == SEEK_END)
        base = m->bytes.size();
    // The offset is unsigned, so a negative one arrives as its 64-bit wrapped value, and the
    // wrapping addition still gives the right place: base 100 with -20 ends at 80. Any other
    // `whence` counts from the start.
    m->at = base + off;
    return m->at;
}

int memClose(thandle_t)
{
    // There is nothing to close, as the caller owns the bytes; 0 reports success. The writer uses
    // this callback too.
    return 0;
}

toff_t memSize(thandle_t h)
{
    return static_cast<Memory*>(h)->bytes.size();
}

int memMap(thandle_t, tdata_t*, toff_t*)
{
    // 0 means that no mapping is available, which makes libtiff use the read callback.
    return 0;
}

void memUnmap(thandle_t, tdata_t, toff_t) {}

struct Closer {
    void operator()(TIFF* t) const { TIFFClose(t); }
};
using TiffHandle = std::unique_ptr<TIFF, Closer>;

struct OptionsFree {
    void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// The options hold a pointer to `messages`, and handles opened with them report through it, so
// `messages` must outlive both.
std::unique_ptr<TIFFOpenOptions, OptionsFree> openOptions(Messages& messages)
{
    std::unique_ptr<TIFFOpenOptions, OptionsFree> o(TIFFOpenOptionsAlloc());
    TIFFOpenOptionsSetErrorHandlerExtR(o.get(), onError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(o.get(), onWarning, &messages);
    return o;
}

// Works on an open handle that it does not own. It keeps references to the name and the messages,
// so it must not outlive the caller's variables; the callers here use it as a temporary within one
// expression.
class Reader {
public:
    Reader(TIFF* tif, const std::string& name, Messages& messages)
        : tif_(tif), name_(name), messages_(messages)
    {
    }

    // Ends the reading with an exception that joins our reason to libtiff's first error, if there
    // is one. As it never returns, the checks that call it need no else branch.
    [[noreturn]] void refuse(const std::string& what) const
    {
        std::string detail = what;
        if (!messages_.error.empty())
            detail.append(" (libtiff: ").append(messages_.error).append(")");
        throw EInvalidGraphic(ErrorKind::DamagedImage, name_, detail);
    }

    // The field widths matter: TIFFGetField writes through untyped variadic pointers, 32 bits for
    // the two sizes and 16 for the others, and the compiler does not catch a mismatch.
    struct Layout {
        std::uint32_t width = 0, height = 0;
        std::uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
        std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    };

    Layout layout() const
    {
        Layout l;
        if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &l.width) ||
            !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &l.height))
            refuse("it gives no image size");
        // The Defaulted calls replace the initial values with the TIFF defaults when a tag is
        // absent. A file without BitsPerSample thus comes out as 1 bit a sample, not 8, and read()
        // refuses it.
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &l.bps);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &l.format);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &l.planar);
        TIFFGetFieldDefaulted(tif_, TIFFTAG_PHOTOMETRIC, &l.photometric);
        return l;
    }

    // Runs in a fixed order: all checks on the header come first, then the storage is allocated,
    // then the samples are copied and widened where needed, and the ground facts come last.
    SampleImage read()
    {
        const Layout l = layout();
        if (!TBitmap::sizeAllowed(l.width, l.height))
            refuse("its size, " + std::to_string(l.width) + " x " + std::to_string(l.height) +
                   ", is beyond the limits");
        if (l.spp < 1)
            refuse("it has no samples a pixel");
        // The samples of a palette image are indexes into a colour table, so their order says
        // nothing about height.
        if (l.photometric == PHOTOMETRIC_PALETTE)
            refuse("palette images are not read as heightmaps");
        const bool floating = l.format == SAMPLEFORMAT_IEEEFP;
        const bool unsignedInt = l.format == SAMPLEFORMAT_UINT;
        if (!((unsignedInt && (l.bps == 8 || l.bps == 16 || l.bps == 32)) ||
              (floating && (l.bps == 16 || l.bps == 32))))
            refuse(std::to_string(l.bps) + "-bit " +
                   (floating      ? "float"
                    : unsignedInt ? "unsigned"
                                  : "signed or other") +
                   " samples are not read (8, 16 or 32-bit unsigned, 16 or 32-bit float are)");

        // What the header claims against what the file can hold: no compression libtiff reads
        // makes a byte into more than kMaxRatio (deflate's limit is 1032, LZW's about 2730), so
        // a claim beyond that is refused before anything of its size is allocated. The strips'
        // or tiles' size is held to the same bound where they are read.
        const std::uint64_t claimed = std::uint64_t{l.width} * l.height * l.spp * (l.bps / 8);
        // For example, 1000 x 1000 pixels of three 16-bit samples claim 6,000,000 bytes, so a file
        // of 1465 bytes passes (1465 x 4096 = 6,000,640) and one of 1464 is refused.
        if (claimed > fileBytes() * kMaxRatio)
            refuse("its samples, " + std::to_string(claimed) + " bytes, are more than a file of " +
                   std::to_string(fileBytes()) + " bytes holds");

        SampleImage image;
        image.width = static_cast<int>(l.width);
        image.height = static_cast<int>(l.height);
        image.channels = std::min<int>(l.spp, 4);
        // Half floats count as 32 bits here, because they are widened to float below.
        image.depth = l.bps == 8 ? 8 : l.bps == 16 && !floating ? 16 : 32;
        image.floating = floating;
        const std::size_t count =
            static_cast<std::size_t>(l.width) * l.height * static_cast<std::size_t>(image.channels);
        const std::size_t sampleBytes = l.bps / 8;
        // The samples as stored, interleaved, the first `channels` of each pixel; straight into
        // the image's own storage when their size is the stored one.
        std::vector<std::uint8_t> staging;
        std::uint8_t* dst = nullptr;
        // Exactly one of the four branches sets `dst`, each with room for `count` samples. 8-bit
        // integers and half floats go through `staging`, since their stored size differs from that
        // of the image's elements.
        if (l.bps == 16 && !floating) {
            resizeAdvised(image.samples, count);
            dst = reinterpret_cast<std::uint8_t*>(image.samples.data());
        } else if (l.bps == 32 && floating) {
            resizeAdvised(image.reals, count);
            dst = reinterpret_cast<std::uint8_t*>(image.reals.data());
        } else if (l.bps == 32) {
            resizeAdvised(image.wide, count);
            dst = reinterpret_cast<std::uint8_t*>(image.wide.data());
        } else {
            resizeAdvised(staging, count * sampleBytes);
            dst = staging.data();
        }
        copySamples(l, static_cast<std::size_t>(image.channels), sampleBytes, dst);
        if (l.bps == 8) {
            // Values are widened, not scaled: a stored 200 stays 200, and image.depth says that
            // the range is 8 bits.
            image.samples.assign(staging.begin(), staging.end());
        } else if (floating && l.bps == 16) {
            image.reals.resize(count);
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t h = 0;
                // memcpy reads the two bytes without treating the byte buffer as an array of
                // 16-bit objects.
                std::memcpy(&h, staging.data() + 2 * i, 2);
                image.reals[i] = halfToFloat(h);
            }
        }
        readGround(image.ground);
        return image;
    }

private:
    static constexpr std::uint64_t kMaxRatio = 4096;
    // Asks the handle's own size callback, so it works both for files in memory (memSize) and for
    // those libtiff opened by path.
    std::uint64_t fileBytes() const { return TIFFGetSizeProc(tif_)(TIFFClientdata(tif_)); }

    // Splits the half into 1 sign, 5 exponent and 10 mantissa bits. For 0xC100 the sign is 1, the
    // exponent 16 and the mantissa 256, so the value is -(256 + 1024) x 2^(16 - 25) = -2.5.
    // Exponent 0 has no implied 1024 and covers zero and the subnormals; exponent 31 gives
    // infinity or NaN.
    static float halfToFloat(std::uint16_t h)
    {
        const int sign = h >> 15;
        const int exponent = (h >> 10) & 0x1F;
        const int mantissa = h & 0x3FF;
        float v = 0;
        if (exponent == 0)
            v = std::ldexp(static_cast<float>(mantissa), -24);
        else if (exponent == 31)
            v = mantissa == 0 ? INFINITY : NAN;
        else
            v = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
        return sign ? -v : v;
    }

    // Copies every strip or tile's samples into dst (channels samples a pixel, sampleBytes each).
    void copySamples(const Layout& l, std::size_t channels, std::size_t sampleBytes,
                     std::uint8_t* dst)
    {
        // With a single sample a pixel both arrangements are the same, so the chunky path handles
        // it.
        const bool planar = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
        // Only the planes that are kept get read; a fifth and later plane is never decoded.
        const std::size_t planes = planar ? channels : 1;
        const std::size_t perPixel = planar ? 1 : l.spp;  // samples a pixel in a chunk
        const std::size_t pixelBytes = perPixel * sampleBytes;
        // The length of a row in `dst`, which holds only the kept channels, whereas a chunk's rows
        // hold all `spp` samples when chunky.
        const std::size_t rowBytes = static_cast<std::size_t>(l.width) * channels * sampleBytes;
        const bool tiled = TIFFIsTiled(tif_) != 0;
        std::uint32_t chunkW = l.width;
        std::uint32_t chunkH = 0;
        if (tiled) {
            if (!TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &chunkW) ||
                !TIFFGetField(tif_, TIFFTAG_TILELENGTH, &chunkH) || chunkW == 0 || chunkH == 0)
                refuse("its tile size is missing or 0");
            // Tiles are multiples of 16 that cover the image: one larger than the image and 16
            // more is no tile of it, and would be allocated for nothing.
            if (chunkW > l.width + 16 || chunkH > l.height + 16)
                refuse("its tiles, " + std::to_string(chunkW) + " x " + std::to_string(chunkH) +
                       ", are larger than the image");
        } else {
            TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &chunkH);
            // A missing RowsPerStrip defaults to the largest 32-bit number, meaning one strip for
            // the whole image. Limiting it to the height keeps the size products and the step of
            // `y0` small; the 0 case avoids a loop that never advances.
            chunkH = std::min(chunkH == 0 ? 1u : chunkH, l.height);
        }
        // This is libtiff's own figure for a decoded chunk. It must cover chunkW x chunkH pixels
        // of the layout assumed here, or the row copies below would read past the buffer.
        const tmsize_t chunkBytes = tiled ? TIFFTileSize(tif_) : TIFFStripSize(tif_);
        if (chunkBytes <= 0 ||
            static_cast<std::uint64_t>(chunkBytes) <
                static_cast<std::uint64_t>(chunkW) * chunkH * pixelBytes ||
            static_cast<std::uint64_t>(chunkBytes) > (std::uint64_t{1} << 31))
            refuse("its strip or tile size is not that of its samples");
        // A chunk can be larger than the samples it contributes, as tiles are padded, so it needs
        // its own bound before the buffer is allocated.
        if (static_cast<std::uint64_t>(chunkBytes) > fileBytes() * kMaxRatio)
            refuse("its strips or tiles, " + std::to_string(chunkBytes) +
                   " bytes each, are more than a file of " + std::to_string(fileBytes()) +
                   " bytes holds");
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(chunkBytes));
        for (std::size_t p = 0; p < planes; ++p)
            for (std::uint32_t y0 = 0; y0 < l.height; y0 += chunkH)
                for (std::uint32_t x0 = 0; x0 < l.width; x0 += chunkW) {
                    const auto plane = static_cast<std::uint16_t>(p);
                    // The parts of the chunk that lie inside the image. With a width of 100 and
                    // tiles of 64, the second tile gives 36 columns and the rest of it is padding.
                    const std::uint32_t rows = std::min(chunkH, l.height - y0);
                    const std::uint32_t cols = std::min(chunkW, l.width - x0);
                    tmsize_t got = 0;
                    if (tiled) {
                        got = TIFFReadEncodedTile(tif_, TIFFComputeTile(tif_, x0, y0, 0, plane),
                                                  chunk.data(), chunkBytes);
                    } else {
                        got = TIFFReadEncodedStrip(tif_, TIFFComputeStrip(tif_, y0, plane),
                                                   chunk.data(), chunkBytes);
                    }
                    // A tile is stored at full size even at the edge, but the last strip holds
                    // only the rows that remain: at height 100 with 64 rows a strip, the second
                    // needs 36. Fewer decoded bytes would leave data from the previous chunk in
                    // the buffer to be copied as samples.
                    const std::uint64_t need = static_cast<std::uint64_t>(tiled ? chunkH : rows) *
                                               (tiled ? chunkW : cols) * pixelBytes;
                    if (got < 0 || static_cast<std::uint64_t>(got) < need)
                        refuse(std::string(tiled ? "a tile" : "a strip")
                                   .append(" at row ")
                                   .append(std::to_string(y0))
                                   .append(" cannot be read whole"));
                    for (std::uint32_t r = 0; r < rows; ++r) {
                        // Steps by the chunk's full width, so the padding at the right of an edge
                        // tile is skipped.
                        const std::uint8_t* src =
                            chunk.data() + static_cast<std::size_t>(r) * chunkW * pixelBytes;
                        std::uint8_t* out = dst + static_cast<std::size_t>(y0 + r) * rowBytes +
                                            static_cast<std::size_t>(x0) * channels * sampleBytes;
                        // When the chunk holds exactly the kept channels, a whole run of columns
                        // can be copied at once.
                        if (!planar && perPixel == channels) {
                            std::memcpy(out, src, static_cast<std::size_t>(cols) * pixelBytes);
                            continue;
                        }
                        // Planar chunks give one sample a pixel, placed at channel p; chunky ones
                        // give the first `channels` samples and step over the rest. For plane 1 of
                        // a three-channel 16-bit image, pixel 2 lands (2 x 3 + 1) x 2 = 14 bytes
                        // after `out`. In the chunky case p is 0.
                        const std::size_t take = planar ? 1 : channels;
                        for (std::uint32_t x = 0; x < cols; ++x)
                            std::memcpy(out + (x * channels + p) * sampleBytes,
                                        src + x * pixelBytes, take * sampleBytes);
                    }
                }
    }

    // Every tag here is optional: one that is absent or unusable leaves its facts as they were and
    // does not refuse the image.
    void readGround(GroundFacts& ground) const
    {
        // The GeoTIFF fields above are of variable count, passed as 16 bits.
        std::uint16_t n = 0;
        double* values = nullptr;
        // A scale that is not positive and finite is passed over, and the transformation is then
        // tried instead.
        if (TIFFGetField(tif_, kModelPixelScale, &n, &values) && n >= 2 && values != nullptr &&
            values[0] > 0 && values[1] > 0 && std::isfinite(values[0]) &&
            std::isfinite(values[1])) {
            ground.hasPixelSize = true;
            ground.pixelX = values[0];
            ground.pixelY = values[1];
        } else if (TIFFGetField(tif_, kModelTransformation, &n, &values) && n >= 16 &&
                   values != nullptr) {
            // The matrix is 4 x 4, row by row, so elements 0 and 4 are the ground x and y of one
            // step along a row of pixels, and 1 and 5 those of one step down. With 3 and 4 in
            // elements 0 and 4, pixelX is 5.
            const long double x = std::hypot(static_cast<long double>(values[0]),
                                             static_cast<long double>(values[4]));
            const long double y = std::hypot(static_cast<long double>(values[1]),
                                             static_cast<long double>(values[5]));
            if (x > 0 && y > 0 && std::isfinite(x) && std::isfinite(y)) {
                ground.hasPixelSize = true;
                ground.pixelX = x;
                ground.pixelY = y;
            }
        }
        std::uint16_t keyCount = 0;
        std::uint16_t* keys = nullptr;
        if (TIFFGetField(tif_, kGeoKeyDirectory, &keyCount, &keys) && keys != nullptr &&
            keyCount >= 4) {
            // The directory is a header of four shorts, the last being the number of keys,
            // followed by four shorts a key. The claimed number is held to what is really there:
            // with 12 shorts and a claim of 5, only (12 - 4) / 4 = 2 entries are read.
            const std::uint32_t entries = std::min<std::uint32_t>(keys[3], (keyCount - 4) / 4);
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint16_t* k = keys + 4 + 4 * i;
                // GTModelTypeGeoKey, stored in place: 2 is a geographic (latitude, longitude)
                // model.
                if (k[0] == 1024 && k[1] == 0 && k[3] == 2)
                    ground.geographic = true;
            }
        }
        // libtiff passes GDAL's NoData text with its length or alone, as its field says.
        const char* noData = nullptr;
        const TIFFField* field = TIFFFieldWithTag(tif_, TIFFTAG_GDAL_NODATA);
        // A count of 32 bits for TIFF_VARIABLE2 fields, 16 otherwise: room for either.
        std::uint32_t length = 0;
        // The field's definition decides the argument list. Passing the wrong one would make
        // libtiff write the count or the pointer into the wrong variable.
        const bool got = field != nullptr &&
                         (TIFFFieldPassCount(field) != 0
                              ? TIFFGetField(tif_, TIFFTAG_GDAL_NODATA, &length, &noData) != 0
                              : TIFFGetField(tif_, TIFFTAG_GDAL_NODATA, &noData) != 0);
        if (got && noData != nullptr) {
            // With a count the text need not end in a NUL within it: it is read to the count.
            ground.noData = TIFFFieldPassCount(field) != 0 ? std::string(noData, length) : noData;
            // Cuts at the first NUL, so a terminator included in the count does not become part of
            // the text. Without a NUL, the whole text is kept.
            ground.noData = ground.noData.substr(0, ground.noData.find('\0'));
            // GDAL writes the text with blanks around it at times.
            const auto first = ground.noData.find_first_not_of(" \t\r\n");
            const auto last = ground.noData.find_last_not_of(" \t\r\n");
            // "  -9999 " becomes "-9999"; a text of blanks alone becomes empty, and the test keeps
            // npos out of the subtraction.
            ground.noData = first == std::string::npos
                                ? std::string()
                                : ground.noData.substr(first, last - first + 1);
        }
    }

    // Not owned: the caller's TiffHandle closes it.
    TIFF* tif_;
    const std::string& name_;
    Messages& messages_;
};

// A file made in memory, for libtiff's client interface in write mode.
struct Output {
    std::vector<std::uint8_t> bytes;
    std::uint64_t at = 0;
};

tsize_t outRead(thandle_t, tdata_t, tsize_t)
{
    // Gives no bytes back; the handle is opened for writing only.
    return 0;
}

// Writes at the current position, which need not be the end: libtiff goes back to fill in offsets
// in the header, and those bytes are overwritten in place. A write past the end first grows the
// vector, with any gap filled with zeros.
tsize_t outWrite(thandle_t h, tdata_t buf, tsize_t size)
{
    auto* o = static_cast<Output*>(h);
    if (size < 0)
        return -1;
    const auto n = static_cast<std::size_t>(size);
    if (o->bytes.size() < o->at + n)
        o->bytes.resize(static_cast<std::size_t>(o->at) + n);
    std::memcpy(o->bytes.data() + o->at, buf, n);
    o->at += n;
    return size;
}

toff_t outSeek(thandle_t h, toff_t off, int whence)
{
    auto* o = static_cast<Output*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = o->at;
    else if (whence == SEEK_END)
        base = o->bytes.size();
    o->at = base + off;
    return o->at;
}

toff_t outSize(thandle_t h)
{
    return static_cast<Output*>(h)->bytes.size();
}

// The counterpart of Reader::refuse for when the open fails and there is no handle to build a
// Reader on.
[[noreturn]] void notOpened(const std::string& name, const Messages& messages)
{
    std::string detail = "not a TIFF file libtiff can open";
    if (!messages.error.empty())
        detail.append(" (libtiff: ").append(messages.error).append(")");
    throw EInvalidGraphic(ErrorKind::DamagedImage, name, detail);
}

}  // namespace

// Checks the byte-order mark and the version number written in that order: 42 for classic TIFF, 43
// for BigTIFF. "II" has the low byte first (42, 0), "MM" the high byte first (0, 42).
bool isTiff(std::span<const std::uint8_t> head, std::uint64_t)
{
    if (head.size() < 4)
        return false;
    const bool ii =
        head[0] == 'I' && head[1] == 'I' && head[3] == 0 && (head[2] == 42 || head[2] == 43);
    const bool mm =
        head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
    return ii || mm;
}

// Opens the leading bytes as if they were the whole file. When the directory runs past them,
// memRead comes up short and the open fails, which gives nullopt rather than an exception. The
// size is returned without being checked against the bitmap limits.
std::optional<HeaderFacts> tiffHeaderFacts(std::span<const std::uint8_t> head, std::uint64_t)
{
    registerGeoTags();
    Messages messages;
    Memory memory{head, 0};
    auto options = openOptions(messages);
    // 'm': no mapping; 'h': the first directory is not read ahead of need.
    TiffHandle tif(TIFFClientOpenExt("head", "rm", &memory, memRead, memWrite, memSeek, memClose,
                                     memSize, memMap, memUnmap, options.get()));
    if (!tif)
        return std::nullopt;
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 1, bps = 8;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) ||
        !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h))
        return std::nullopt;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
    // The depth is rounded up to 8, 16 or 32, so 12 bits gives 16. These facts do not mean that
    // read() accepts the file, as it refuses 12-bit samples.
    return HeaderFacts{w, h, std::clamp<int>(spp, 1, 4), bps <= 8 ? 8 : bps <= 16 ? 16 : 32};
}

SampleImage decodeTiff(std::span<const std::uint8_t> bytes, const std::string& name)
{
    registerGeoTags();
    Messages messages;
    Memory memory{bytes, 0};
    auto options = openOptions(messages);
    TiffHandle tif(TIFFClientOpenExt(name.c_str(), "rm", &memory, memRead, memWrite, memSeek,
                                     memClose, memSize, memMap, memUnmap, options.get()));
    if (!tif)
        notOpened(name, messages);
    return Reader(tif.get(), name, messages).read();
}

SampleImage readTiff(const std::string& path)
{
    registerGeoTags();
    struct stat st {};
    // Asked first so that a missing path is reported as a file that cannot be opened, with the
    // system's reason, and not as a damaged image.
    if (::stat(path.c_str(), &st) != 0)
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
    Messages messages;
    auto options = openOptions(messages);
    // 'm': strips are read into a buffer rather than the whole file mapped, which would count
    // the file once more in the process's memory.
    TiffHandle tif(TIFFOpenExt(path.c_str(), "rm", options.get()));
    if (!tif)
        notOpened(path, messages);
    return Reader(tif.get(), path, messages).read();
}

ByteBlocks encodeTiffRgb(int width, int height, int depth, const RgbRows& rows)
{
    if (width <= 0 || height <= 0 || !TBitmap::sizeAllowed(width, height) ||
        (depth != 8 && depth != 16))
        throw std::invalid_argument("encodeTiffRgb: size or depth out of range");
    Messages messages;
    Output output;
    auto options = openOptions(messages);
    // 'l': little-endian, whatever the machine.
    TiffHandle tif(TIFFClientOpenExt("normal map", "wl", &output, outRead, outWrite, outSeek,
                                     memClose, outSize, memMap, memUnmap, options.get()));
    // Prefers libtiff's own words to `what`. The exception also closes the handle, whose last
    // writes go to `output`, which is still alive.
    const auto fail = [&](const char* what) {
        throw std::runtime_error(std::string("libtiff cannot write the TIFF: ")
                                     .append(messages.error.empty() ? what : messages.error));
    };
    if (!tif)
        fail("it cannot be opened");
    constexpr std::uint32_t kStripRows = 64;
    const auto w = static_cast<std::uint32_t>(width);
    const auto h = static_cast<std::uint32_t>(height);
    // The compression must be set before the predictor, because that tag belongs to the deflate
    // codec and is unknown until the codec is chosen.
    if (!TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, w) ||
        !TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, h) ||
        !TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(depth)) ||
        !TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, std::uint16_t{3}) ||
        !TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, std::uint16_t{SAMPLEFORMAT_UINT}) ||
        !TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, std::uint16_t{PHOTOMETRIC_RGB}) ||
        !TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, std::uint16_t{PLANARCONFIG_CONTIG}) ||
        !TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, std::uint16_t{COMPRESSION_ADOBE_DEFLATE}) ||
        !TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, std::uint16_t{PREDICTOR_HORIZONTAL}) ||
        !TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, kStripRows))
        fail("its fields cannot be set");
    const std::size_t rowBytes =
        static_cast<std::size_t>(w) * 3 * static_cast<std::size_t>(depth / 8);
    // One buffer serves every strip, so `rows` must fill all the rows it is asked for, or those of
    // the previous strip would be written again.
    std::vector<std::uint8_t> strip(rowBytes * kStripRows);
    for (std::uint32_t y0 = 0; y0 < h; y0 += kStripRows) {
        // The last strip may be short: a height of 100 gives rows 0 to 63 as strip 0 and the 36
        // rows from 64 as strip 1.
        const std::uint32_t n = std::min(kStripRows, h - y0);
        rows(static_cast<int>(y0), static_cast<int>(y0 + n), strip.data());
        if (TIFFWriteEncodedStrip(tif.get(), y0 / kStripRows, strip.data(),
                                  static_cast<tmsize_t>(rowBytes * n)) < 0)
            fail("a strip cannot be written");
    }
    if (!TIFFWriteDirectory(tif.get()))
        fail("its directory cannot be written");
    // Closing can still flush data through outWrite, so it has to come before the bytes are moved
    // out of `output`.
    tif.reset();
    ByteBlocks blocks;
    blocks.push_back(std::move(output.bytes));
    return blocks;
}

}  // namespace orvane
