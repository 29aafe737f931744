/*
 * Turns unit and NoData settings, from the command line or the heightmap itself, into filter
 * options, and encodes normal maps of height fields in a chosen format. terrainOptionsFor runs
 * first: its empty result sends plain 8- and 16-bit heights to the ordinary filter, otherwise its
 * options go to encodeTerrainMap. That function picks an encoder by format, and TIFF and EXR meet
 * encodeFieldMap again in encodeBands. There the encoder asks for a band of rows, shareRows cuts
 * it among threads, and each part writes its own stretch of the encoder's buffer.
 */
#include "terrain.h"

#include "bitmap.h"
#include "bmp.h"
#include "errors.h"
#include "formats.h"
#include "workers.h"
#if ORVANE_TIFF
#include "tiff.h"
#endif
#if ORVANE_EXR
#include "exr.h"
#endif

#include <locale.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "posix_files.h"

namespace orvane::cli {

namespace {

// The C locale keeps '.' as the decimal point whatever locale the process runs in. The static is
// made once, on first use, and is kept for the life of the process.
locale_t cLocale()
{
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// The NoData value for samples of `kind` from decimal text: floats take the float nearest the
// text, read from the text itself rather than through long double.
std::optional<long double> noDataValue(const std::string& text, SampleKind kind)
{
    // parseDecimal decides whether the text is a number at all, so the strtof_l call below needs
    // no check of where it stopped.
    const auto value = parseDecimal(text);
    if (!value)
        return std::nullopt;
    if (kind != SampleKind::Float32)
        return value;
    char* end = nullptr;
    // Rounding to long double and then to float can land on a different float than rounding once,
    // and a NoData value has to equal the stored sample exactly.
    const float f = ::strtof_l(text.c_str(), &end, cLocale());
    return static_cast<long double>(f);
}

// The rows of a terrain map as the PNG encoder takes them.
class TerrainPngRows : public PngRows {
public:
    // Only the scratch row for the chosen depth gets memory; the other vector stays empty. width_
    // must stay declared before words_ and triples_, since members are initialised in declaration
    // order and both sizes use it.
    TerrainPngRows(const TerrainField& field, const TerrainOptions& options, int depth, int first,
                   int end)
        : rows_(field, options, depth, first, end),
          width_(static_cast<std::size_t>(field.width)),
          depth_(depth),
          words_(depth == 8 ? width_ : 0),
          triples_(depth == 16 ? 3 * width_ : 0)
    {
    }

    void next(std::uint8_t* row) override
    {
        // A word 0x00804020 becomes the bytes 80 40 20. PNG stores 16-bit samples high byte first,
        // so 0x1234 becomes 12 34 on any machine. `row` needs room for 3 bytes a pixel at depth 8
        // and 6 at depth 16.
        if (depth_ == 8) {
            rows_.next(words_.data());
            for (std::size_t x = 0; x < width_; ++x) {
                row[3 * x] = static_cast<std::uint8_t>(words_[x] >> 16);
                row[3 * x + 1] = static_cast<std::uint8_t>(words_[x] >> 8);
                row[3 * x + 2] = static_cast<std::uint8_t>(words_[x]);
            }
        } else {
            rows_.next(triples_.data());
            for (std::size_t i = 0; i < 3 * width_; ++i) {
                row[2 * i] = static_cast<std::uint8_t>(triples_[i] >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(triples_[i]);
            }
        }
    }

private:
    TerrainRows rows_;
    std::size_t width_;
    int depth_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint16_t> triples_;
};

// Runs rows(begin, end) over [first, end) cut into `threads` parts (0: one per core), and
// throws what any part threw once all are done.
template <class Rows>
void shareRows(int first, int end, unsigned threads, const Rows& rows)
{
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    const int count = end - first;
    // No more parts than rows: 8 threads for 3 rows become 3. An empty range still gives one part,
    // which keeps the division below valid.
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(std::max(count, 1))));
    // One slot for each part, written only by the thread that claimed that part, so no lock is
    // needed.
    std::vector<std::exception_ptr> errors(threads);
    std::atomic<unsigned> next{0};
    runOnThreads(threads, [&] {
        // The shared counter hands out each part once, and a thread that finishes early takes the
        // next one left.
        for (unsigned i = next++; i < threads; i = next++) {
            // Each part ends where the next begins, so no row is lost or done twice: 10 rows in 3
            // parts give 0-3, 3-6 and 6-10. The product is taken in long long because count * i
            // could overflow an int.
            const int b = first + static_cast<int>(static_cast<long long>(count) * i / threads);
            const int e =
                first + static_cast<int>(static_cast<long long>(count) * (i + 1) / threads);
            try {
                if (b < e)
                    rows(b, e);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    });
    // The slots are searched in row order, so with several failures the topmost part's is thrown,
    // whichever thread failed first.
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// A TIFF or EXR normal map, its rows made a band at a time on `threads` threads: `rows8` and
// `rows16` fill rows [b, e) with words 0x00RRGGBB or R, G, B triples, `vectors` with x, y, z
// floats.
template <class Rows8, class Rows16, class Vectors>
ByteBlocks encodeBands(int width, int height, ImageFormat format, int depth, unsigned threads,
                       const Rows8& rows8, const Rows16& rows16, const Vectors& vectors)
{
    const auto w = static_cast<std::size_t>(width);
#if ORVANE_EXR
    if (format == ImageFormat::Exr)
        return encodeExrRgb(width, height, [&](int first, int end, float* xyz) {
            shareRows(first, end, threads, [&](int b, int e) {
                // The encoder's buffer starts at row `first`, not at row 0, so a part's offset
                // counts from there.
                vectors(b, e, xyz + 3 * w * static_cast<std::size_t>(b - first));
            });
        });
#endif
#if ORVANE_TIFF
    if (format == ImageFormat::Tiff)
        return encodeTiffRgb(width, height, depth, [&](int first, int end, void* out) {
            shareRows(first, end, threads, [&](int b, int e) {
                const std::size_t n = w * static_cast<std::size_t>(e - b);
                const std::size_t at = w * static_cast<std::size_t>(b - first);
                if (depth == 16) {
                    // The cast comes before the addition, so the offset counts samples, not bytes:
                    // with w 100, first 10 and b 12, `at` is 200 pixels and the part starts at
                    // sample 600.
                    rows16(b, e, static_cast<std::uint16_t*>(out) + 3 * at);
                    return;
                }
                // The 8-bit filter writes one 32-bit word a pixel but the TIFF takes three bytes,
                // so each part fills its own words and then packs them.
                std::vector<std::uint32_t> words(n);
                rows8(b, e, words.data());
                auto* bytes = static_cast<std::uint8_t*>(out) + 3 * at;
                for (std::size_t i = 0; i < n; ++i) {
                    bytes[3 * i] = static_cast<std::uint8_t>(words[i] >> 16);
                    bytes[3 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
                    bytes[3 * i + 2] = static_cast<std::uint8_t>(words[i]);
                }
            });
        });
#endif
    (void)w;
    (void)height;
    (void)depth;
    (void)threads;
    (void)rows8;
    (void)rows16;
    (void)vectors;
    // Reached when support for the format was not compiled in.
    throw std::runtime_error(std::string("this build writes no ") +
                             std::string(formatRow(format).name));
}

}  // namespace

bool bandEncoded(ImageFormat format)
{
    return format == ImageFormat::Tiff || format == ImageFormat::Exr;
}

ByteBlocks encodeFieldMap(const HeightField& field, const NormalMapOptions& options,
                          ImageFormat format, int depth, unsigned threads)
{
    return encodeBands(
        field.width, field.height, format, depth, threads,
        [&](int b, int e, std::uint32_t* dst) {
            // Each part makes its own row generator starting at row b, so parts share only the
            // field and the options, which they read.
            NormalMapRows rows(field, options, 8, b, e);
            for (int y = b; y < e; ++y)
                rows.next(dst + static_cast<std::size_t>(y - b) * field.width);
        },
        [&](int b, int e, std::uint16_t* dst) {
            NormalMapRows rows(field, options, 16, b, e);
            for (int y = b; y < e; ++y)
                rows.next(dst + 3 * static_cast<std::size_t>(y - b) * field.width);
        },
        [&](int b, int e, float* xyz) { normalVectorRows(field, options, b, e, xyz); });
}

std::optional<long double> parseDecimal(const std::string& text)
{
    const bool negative = text.starts_with('-');
    const std::string rest = negative || text.starts_with('+') ? text.substr(1) : text;
    // A second sign is refused here, so "--5" cannot reach readStrength, whose NotAboveZero answer
    // is taken for zero below.
    if (rest.starts_with('-') || rest.starts_with('+'))
        return std::nullopt;
    const StrengthText read = readStrength(rest);
    if (read.problem == StrengthText::Fine)
        return negative ? -read.value : read.value;
    // readStrength accepts only values above zero, so zero and values too small to represent come
    // back as problems; here they are valid and become 0, keeping the sign.
    if (read.problem == StrengthText::NotAboveZero || read.problem == StrengthText::TooSmall)
        return negative ? -0.0L : 0.0L;
    return std::nullopt;
}

std::optional<std::pair<long double, long double>> parsePixelSize(const std::string& text)
{
    // Without a comma, substr(0, npos) takes the whole text. Only the first comma splits; a
    // further one stays in Y's text for parseStrength to judge.
    const auto comma = text.find(',');
    const auto x = parseStrength(text.substr(0, comma));
    if (!x)
        return std::nullopt;
    if (comma == std::string::npos)
        return std::pair{*x, *x};
    const auto y = parseStrength(text.substr(comma + 1));
    if (!y)
        return std::nullopt;
    return std::pair{*x, *y};
}

std::optional<TerrainOptions> terrainOptionsFor(const UnitOptions& units,
                                                const NormalMapOptions& filter, SampleKind kind,
                                                const GroundFacts& ground, const std::string& file)
{
    TerrainOptions o;
    o.filter = filter;
    o.physical = units.physical() || ground.hasPixelSize;
    // Checked before any factor is computed, and even when no other unit option is given.
    if (ground.geographic && !units.pixelX)
        throw EInvalidGraphic(ErrorKind::DamagedImage, file,
                              "its pixels are measured in degrees, not in the heights' unit: give "
                              "their size with --pixel-size X[,Y]");
    if (o.physical) {
        // With --height-range 100 and a file pixel size of 30 by 20, the factors are made from
        // (100, 1, 30) and (100, 1, 20).
        const long double x = units.pixelX          ? *units.pixelX
                              : ground.hasPixelSize ? ground.pixelX
                                                    : 1;
        const long double y = units.pixelY          ? *units.pixelY
                              : ground.hasPixelSize ? ground.pixelY
                                                    : 1;
        const long double r = units.range.value_or(1.0L);
        const long double k = units.scale.value_or(1.0L);
        o.factorH = physicalFactor(r, k, x);
        o.factorV = physicalFactor(r, k, y);
    }
    const std::string& noData = !units.noData.empty() ? units.noData : ground.noData;
    if (!noData.empty()) {
        const auto value = noDataValue(noData, kind);
        // Text that is no number is an error, except for three spellings of NaN, which set no
        // NoData value. For 16-bit samples without units, "nan" therefore still ends in the empty
        // result below.
        if (value) {
            o.hasNoData = true;
            o.noData = *value;
        } else if (noData != "nan" && noData != "NaN" && noData != "-nan") {
            throw EInvalidGraphic(ErrorKind::DamagedImage, file,
                                  std::string("its NoData value is not a number: ").append(noData));
        }
    }
    if (!o.physical && !o.hasNoData && (kind == SampleKind::UInt8 || kind == SampleKind::UInt16))
        return std::nullopt;
    return o;
}

ByteBlocks encodeTerrainMap(const TerrainField& field, const TerrainOptions& options,
                            ImageFormat format, int depth, PngCompression compression,
                            unsigned threads, const DdsOptions& dds)
{
    if (format == ImageFormat::Dds) {
        // The caller's options are const, so the edge mode is replaced in a copy; the DDS encoder
        // then treats edges as the filter does.
        DdsOptions withEdges = dds;
        withEdges.edges = options.filter.edges;
        return encodeTerrainMapDds(field, options, withEdges, threads);
    }
    if (format == ImageFormat::Png) {
        // The lambda holds references to this function's arguments, so it must not outlive the
        // call. It makes a separate row source for each band the encoder asks for.
        const PngBandSource source = [&](int first, int end) -> std::unique_ptr<PngRows> {
            return std::make_unique<TerrainPngRows>(field, options, depth, first, end);
        };
        return encodePngRows(source, field.width, field.height, depth, threads, compression);
    }
    if (bandEncoded(format))
        return encodeBands(
            field.width, field.height, format, depth, threads,
            [&](int b, int e, std::uint32_t* dst) { terrainRows8(field, options, b, e, dst); },
            [&](int b, int e, std::uint16_t* dst) { terrainRows16(field, options, b, e, dst); },
            [&](int b, int e, float* xyz) { terrainVectorRows(field, options, b, e, xyz); });
    // Tested before the bitmap is allocated, so an unsupported format costs no memory.
    if (format != ImageFormat::Bmp && format != ImageFormat::Tga)
        throw std::runtime_error(
            "a normal map of these heights is written as BMP, PNG, TGA, TIFF, EXR or DDS");
    TBitmap map;
    // The pixels start unset; terrainNormalMap8 has to fill them before either encoder reads the
    // map. This path holds the whole map in memory, always with 8 bits a channel.
    map.resizeUninitialized(field.width, field.height);
    terrainNormalMap8(field, options, map.words(), threads);
    ByteBlocks blocks;
    if (format == ImageFormat::Bmp)
        blocks.push_back(encodeBmp(map));
    else
        blocks.push_back(encodeTga24(map.words(), field.width, field.height));
    return blocks;
}

}  // namespace orvane::cli
