#include "terrain.h"

#include "bitmap.h"
#include "bmp.h"
#include "errors.h"
#include "formats.h"

#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "posix_files.h"

namespace orvane::cli {

namespace {

locale_t cLocale()
{
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

// The NoData value for samples of `kind` from decimal text: floats take the float nearest the
// text, read from the text itself rather than through long double.
std::optional<long double> noDataValue(const std::string& text, SampleKind kind)
{
    const auto value = parseDecimal(text);
    if (!value)
        return std::nullopt;
    if (kind != SampleKind::Float32)
        return value;
    char* end = nullptr;
    const float f = ::strtof_l(text.c_str(), &end, cLocale());
    return static_cast<long double>(f);
}

// The rows of a terrain map as the PNG encoder takes them.
class TerrainPngRows : public PngRows {
public:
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

}  // namespace

std::optional<long double> parseDecimal(const std::string& text)
{
    const bool negative = text.starts_with('-');
    const std::string rest = negative || text.starts_with('+') ? text.substr(1) : text;
    if (rest.starts_with('-') || rest.starts_with('+'))
        return std::nullopt;
    const StrengthText read = readStrength(rest);
    if (read.problem == StrengthText::Fine)
        return negative ? -read.value : read.value;
    if (read.problem == StrengthText::NotAboveZero || read.problem == StrengthText::TooSmall)
        return negative ? -0.0L : 0.0L;
    return std::nullopt;
}

std::optional<std::pair<long double, long double>> parsePixelSize(const std::string& text)
{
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
    if (ground.geographic && !units.pixelX)
        throw EInvalidGraphic(ErrorKind::DamagedImage, file,
                              "its pixels are measured in degrees, not in the heights' unit: give "
                              "their size with --pixel-size X[,Y]");
    if (o.physical) {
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
                            unsigned threads)
{
    if (format == ImageFormat::Png) {
        const PngBandSource source = [&](int first, int end) -> std::unique_ptr<PngRows> {
            return std::make_unique<TerrainPngRows>(field, options, depth, first, end);
        };
        return encodePngRows(source, field.width, field.height, depth, threads, compression);
    }
    if (format != ImageFormat::Bmp && format != ImageFormat::Tga)
        throw std::runtime_error("a normal map of these heights is written as BMP, PNG or TGA");
    TBitmap map;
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
