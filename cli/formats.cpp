#include "formats.h"

#include "bmp.h"
#include "convert.h"
#include "errors.h"
#include "file_bytes.h"
#include "file_writer.h"
#include "image.h"
#include "memory.h"
#include "messages.h"
#include "picture.h"
#include "pipeline.h"
#include "probe.h"
#include "raw.h"
#include "stream.h"
#include "terrain.h"
#if ORVANE_EXR
#include "exr.h"
#endif

#include <locale.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <vector>

#include "posix_files.h"

namespace orvane::cli {

namespace {

// What --channel NAME says of a heightmap that is no EXR.
std::string notExr(const ConversionOptions& options)
{
    return "--channel \"" + options.exrChannel +
           "\" names an EXR channel, and this heightmap is no EXR file (red, green, blue or alpha "
           "choose a colour)";
}

// Heights as the filter takes them, either borrowed from a one-channel image or copied out of
// the channel asked for.
struct Heights {
    std::vector<std::uint16_t> own;
    HeightField field;
};

// For the PNG reader: the height's sample alone is decoded, or every sample when the image has
// no such channel (the conversion then says so). `picked` tells which it was.
PngChannelChoice heightSample(Channel channel, bool& picked)
{
    return [channel, &picked](int channels) {
        const int index = sampleIndex(channel, channels);
        picked = index >= 0;
        return index;
    };
}

// The heights of `image`, which they may borrow; nothing when it has no such channel.
std::optional<Heights> heightsOf(SampleImage& image, Channel channel)
{
    const int index = sampleIndex(channel, image.channels);
    if (index < 0)
        return std::nullopt;
    Heights heights;
    heights.field.width = image.width;
    heights.field.height = image.height;
    heights.field.depth = image.depth;
    if (image.channels == 1) {
        heights.field.samples = image.samples.data();
        return heights;
    }
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    const auto stride = static_cast<std::size_t>(image.channels);
    heights.own.resize(pixels);
    const std::uint16_t* src = image.samples.data() + index;
    for (std::size_t i = 0; i < pixels; ++i)
        heights.own[i] = src[i * stride];
    // The image is no longer needed: give its memory back before the normal map takes its own.
    std::vector<std::uint16_t>().swap(image.samples);
    heights.field.samples = heights.own.data();
    return heights;
}

// The 8-bit heights of a bitmap's words 0x00RRGGBB.
Heights heightsOf(const TBitmap& bitmap, Channel channel)
{
    const int shift = channel == Channel::Red ? 16 : channel == Channel::Green ? 8 : 0;
    const std::size_t pixels =
        static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height());
    Heights heights;
    heights.own.resize(pixels);
    const std::uint32_t* words = bitmap.words();
    for (std::size_t i = 0; i < pixels; ++i)
        heights.own[i] = static_cast<std::uint16_t>((words[i] >> shift) & 0xFFu);
    heights.field = {heights.own.data(), bitmap.Width(), bitmap.Height(), 8};
    return heights;
}

// The normal map's bytes to `path`; "-" is standard output.
void writePieces(const std::string& path, std::span<const std::span<const std::uint8_t>> pieces)
{
    if (path == "-")
        writeIntoDescriptor(STDOUT_FILENO, path, pieces);
    else
        writeFileReplacing(path, pieces);
}

void writeBytes(const std::string& path, std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> one[] = {bytes};
    writePieces(path, one);
}

void writeBlocks(const std::string& path, const ByteBlocks& blocks)
{
    std::vector<std::span<const std::uint8_t>> pieces(blocks.begin(), blocks.end());
    writePieces(path, pieces);
}

// Computes the normal map of `field` and writes it; the heights are released (through
// `release`) as soon as the filter is done with them.
template <class Release>
void writeNormalMap(const HeightField& field, Release release, const std::string& output,
                    OutputFormat format, const ConversionOptions& options, unsigned threads)
{
    const int w = field.width;
    const int h = field.height;
    if (const auto terrain = terrainOptionsFor(
            options.units, options.filter,
            field.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16, GroundFacts{}, output)) {
        const TerrainField t{field.samples,
                             field.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16, w, h};
        ByteBlocks file = encodeTerrainMap(t, *terrain, format, options.depth, options.compression,
                                           threads, options.dds);
        release();
        writeBlocks(output, file);
        return;
    }
    if (bandEncoded(format)) {
        ByteBlocks file = encodeFieldMap(field, options.filter, format, options.depth, threads);
        release();
        writeBlocks(output, file);
        return;
    }
    if (format == OutputFormat::Dds) {
        DdsOptions dds = options.dds;
        dds.edges = options.filter.edges;
        ByteBlocks file = encodeNormalMapDds(field, options.filter, dds, threads);
        release();
        writeBlocks(output, file);
        return;
    }
    if (format == OutputFormat::Png) {
        // Each band of the map is made as the encoder takes it: the map is never held whole.
        ByteBlocks png =
            encodeNormalMapPng(field, options.filter, options.depth, threads, options.compression);
        release();
        writeBlocks(output, png);
        return;
    }
    TBitmap map;
    map.resizeUninitialized(w, h);
    normalMap8(field, options.filter, map.words(), threads);
    release();
    if (format == OutputFormat::Bmp)
        writeBytes(output, encodeBmp(map));
    else
        writeBytes(output, encodeTga24(map.words(), w, h));
}

// Keeps the sample `index` of each pixel of `channels` samples alone, in place.
template <class T>
void keepOneSample(std::vector<T>& samples, std::size_t pixels, int channels, int index)
{
    if (channels == 1)
        return;
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < pixels; ++i)
        samples[i] = samples[i * stride + static_cast<std::size_t>(index)];
    samples.resize(pixels);
    samples.shrink_to_fit();
}

// The normal map of an image of 32-bit samples, or one whose file says what its ground is, or
// whose heights have units or NoData.
std::optional<std::string> convertTerrain(SampleImage image, const std::string& input,
                                          const std::string& output, OutputFormat format,
                                          const ConversionOptions& options, unsigned threads,
                                          bool picked)
{
    const int index = sampleIndex(picked ? Channel::Red : options.channel, image.channels);
    if (index < 0)
        return problemLine(FileProblem::NoAlpha, input);
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    TerrainField field{nullptr, SampleKind::Float32, image.width, image.height};
    if (image.depth == 32 && image.floating) {
        keepOneSample(image.reals, pixels, image.channels, index);
        field.samples = image.reals.data();
    } else if (image.depth == 32) {
        keepOneSample(image.wide, pixels, image.channels, index);
        field.samples = image.wide.data();
        field.kind = SampleKind::UInt32;
    } else {
        keepOneSample(image.samples, pixels, image.channels, index);
        field.samples = image.samples.data();
        field.kind = image.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16;
    }
    std::optional<TerrainOptions> terrain =
        terrainOptionsFor(options.units, options.filter, field.kind, image.ground, input);
    if (!terrain) {
        terrain.emplace();
        terrain->filter = options.filter;
    }
    ByteBlocks file = encodeTerrainMap(field, *terrain, format, options.depth, options.compression,
                                       threads, options.dds);
    image = SampleImage();
    writeBlocks(output, file);
    return std::nullopt;
}

bool isTerrain(const SampleImage& image, const ConversionOptions& options)
{
    return image.depth == 32 || options.units.given() || image.ground.hasPixelSize ||
           image.ground.geographic || !image.ground.noData.empty();
}

// `picked`: the decoder kept the height's sample alone, so the image's one channel is it.
std::optional<std::string> convertSamples(SampleImage image, const std::string& input,
                                          const std::string& output, OutputFormat format,
                                          const ConversionOptions& options, unsigned threads,
                                          bool picked = false)
{
    if (isTerrain(image, options))
        return convertTerrain(std::move(image), input, output, format, options, threads, picked);
    std::optional<Heights> heights = heightsOf(image, picked ? Channel::Red : options.channel);
    if (!heights)
        return problemLine(FileProblem::NoAlpha, input);
    writeNormalMap(
        heights->field,
        [&] {
            heights->field.samples = nullptr;
            std::vector<std::uint16_t>().swap(heights->own);
            std::vector<std::uint16_t>().swap(image.samples);
        },
        output, format, options, threads);
    return std::nullopt;
}

// Converts a bitmap's heights (8-bit, and no alpha, as a BMP has none), the bitmap being what
// `load` hands to the function it is given (none: the file holds no bitmap); the bitmap is let
// go before the map is written.
template <class Load>
std::optional<std::string> convertBitmap(Load load, const std::string& input,
                                         const std::string& output, OutputFormat format,
                                         const ConversionOptions& options, unsigned threads,
                                         const std::string*& concerned)
{
    std::optional<Heights> heights;
    std::optional<std::string> problem;
    load([&](const TBitmap* bitmap) {
        if (options.channel == Channel::Alpha)
            problem = problemLine(FileProblem::NoAlpha, input);
        else if (bitmap == nullptr || bitmap->Empty())
            problem = problemLine(FileProblem::NoPixels, input);
        else
            heights = heightsOf(*bitmap, options.channel);
    });
    if (problem)
        return problem;
    concerned = &output;
    writeNormalMap(
        heights->field, [&] { std::vector<std::uint16_t>().swap(heights->own); }, output, format,
        options, threads);
    return std::nullopt;
}

#if ORVANE_EXR
// The EXR channel the options ask for among `channels`: the name given; for a colour, its
// letter (R, G, B, A), or Y for red, green or blue when the file has no such letter but has Y
// (a grey image's grey value is its red, green and blue); empty for the file's default.
std::string exrChannelFor(const ConversionOptions& options,
                          const std::vector<std::string>& channels)
{
    if (!options.exrChannel.empty())
        return options.exrChannel;
    if (!options.channelGiven)
        return {};
    const char* letter = options.channel == Channel::Red     ? "R"
                         : options.channel == Channel::Green ? "G"
                         : options.channel == Channel::Blue  ? "B"
                                                             : "A";
    const auto has = [&](const std::string& n) {
        return std::find(channels.begin(), channels.end(), n) != channels.end();
    };
    if (!has(letter) && options.channel != Channel::Alpha && has("Y"))
        return "Y";
    return letter;
}

// An EXR heightmap held in memory, the channel the options name.
SampleImage decodeExrFor(std::span<const std::uint8_t> bytes, const std::string& input,
                         const ConversionOptions& options)
{
    const auto channels = exrChannels(bytes);
    return decodeExr(bytes, input,
                     exrChannelFor(options, channels.value_or(std::vector<std::string>{})));
}
#endif

// Whether converting the PNG file `path` into a PNG map of `depth` bits would need more memory
// whole than the budget of one conversion (half of the memory available), or the file is beyond
// the bitmap limits, which only the streamed conversion takes.
bool pngTooLargeToHoldWhole(const std::string& path, int depth)
{
    const std::optional<PictureFacts> picture = probePicture(path);
    if (!picture)
        return true;  // the stream's reader says what is wrong with it
    if (!TBitmap::sizeAllowed(picture->header.width, picture->header.height))
        return true;
    return conversionMemory(picture, OutputFormat::Png, depth) > defaultMemoryBudget();
}

// A heightmap from standard input: read whole, then recognised by its content alone, as it has
// no name to go by. A BMP's heights are 8-bit, and it has no alpha, as from a file.
std::optional<std::string> convertStandardInput(const std::string& output, OutputFormat format,
                                                const ConversionOptions& options, unsigned threads,
                                                const std::string*& concerned)
{
    const std::string input = "-";
    std::vector<std::uint8_t> bytes = readAllFrom(STDIN_FILENO, input);
    const ImageFormat kind = sniffFormat(bytes, bytes.size());
    if (!options.exrChannel.empty() && kind != ImageFormat::Exr)
        throw EInvalidGraphic(ErrorKind::DamagedImage, input, notExr(options));
#if ORVANE_EXR
    if (kind == ImageFormat::Exr) {
        SampleImage image = decodeExrFor(bytes, input, options);
        std::vector<std::uint8_t>().swap(bytes);
        concerned = &output;
        return convertSamples(std::move(image), input, output, format, options, threads, true);
    }
#endif
    if (kind != ImageFormat::Unknown && formatRow(kind).decode != nullptr) {
        SampleImage image = formatRow(kind).decode(bytes, input);
        std::vector<std::uint8_t>().swap(bytes);
        concerned = &output;
        return convertSamples(std::move(image), input, output, format, options, threads);
    }
    if (kind != ImageFormat::Bmp)
        throw EInvalidGraphic(ErrorKind::DamagedImage, input, "not a BMP, PNG or TGA image");
    return convertBitmap(
        [&](const auto& use) {
            const TBitmap bitmap = decodeBmp(bytes, input);
            std::vector<std::uint8_t>().swap(bytes);
            use(&bitmap);
        },
        input, output, format, options, threads, concerned);
}

}  // namespace

int sampleIndex(Channel channel, int channels)
{
    const bool grey = channels <= 2;
    switch (channel) {
        case Channel::Red:
            return 0;
        case Channel::Green:
            return grey ? 0 : 1;
        case Channel::Blue:
            return grey ? 0 : 2;
        case Channel::Alpha:
            return channels == 2 ? 1 : channels == 4 ? 3 : -1;
    }
    return -1;
}

std::optional<OutputFormat> outputFormatNamed(std::string_view extension)
{
    const FormatRow* row = formatByExtension(extension);
    if (row == nullptr || row->outputDepths.empty() || extension.starts_with('.'))
        return std::nullopt;
    return row->format;
}

std::optional<OutputFormat> outputFormatOf(const std::string& path)
{
    return outputFormatNamed(lowerExtension(path));
}

bool floatOutput(OutputFormat format)
{
    const auto depths = formatRow(format).outputDepths;
    return depths.size() == 1 && depths.front() == 32;
}

std::string_view extensionOf(OutputFormat format)
{
    return formatRow(format).extensions.front();
}

bool holdsDepth(OutputFormat format, int depth)
{
    const auto depths = formatRow(format).outputDepths;
    // A format of 32-bit floats (EXR) has no choice of depth: it takes the default, 8, which
    // stands for none asked, and refuses 16.
    if (floatOutput(format))
        return depth == 8;
    return std::find(depths.begin(), depths.end(), depth) != depths.end();
}

std::optional<long double> parseStrength(const std::string& text)
{
    const StrengthText read = readStrength(text);
    if (read.problem != StrengthText::Fine)
        return std::nullopt;
    return read.value;
}

StrengthText readStrength(const std::string& text)
{
    StrengthText result;
    // Only a plain decimal form: strtold alone would also take blanks, hexadecimal, "inf" and
    // "nan".
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    const bool negative = i > 0 && text[0] == '-';
    std::size_t digits = 0;
    bool nonZero = false;
    const auto mantissaDigits = [&] {
        for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            ++digits;
            nonZero = nonZero || text[i] != '0';
        }
    };
    mantissaDigits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissaDigits();
    }
    if (digits == 0)
        return result;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            ++i;
            ++exponentDigits;
        }
        if (exponentDigits == 0)
            return result;
    }
    if (i != text.size())
        return result;

    // The C locale's decimal point, whatever locale the process runs in. glibc's strtold is
    // correctly rounded in the current rounding mode (to nearest).
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    if (c == nullptr)
        return result;
    char* end = nullptr;
    const long double value = ::strtold_l(text.c_str(), &end, c);
    if (end != text.c_str() + text.size())
        return result;
    if (negative || !nonZero)
        result.problem = StrengthText::NotAboveZero;
    else if (std::isinf(value))
        result.problem = StrengthText::TooLarge;
    else if (!(value > 0.0L))
        result.problem = StrengthText::TooSmall;
    else
        result = {StrengthText::Fine, value};
    return result;
}

std::optional<std::string> convertImage(const std::string& input, const std::string& output,
                                        OutputFormat format, const ConversionOptions& options,
                                        unsigned threads)
{
    const std::string* concerned = &input;
    try {
        if (input == "-")
            return convertStandardInput(output, format, options, threads, concerned);
        ImageFormat kind = ImageFormat::Unknown;
        try {
            kind = sniffFile(input);
        } catch (const EFOpenError&) {
            // TPicture says why it cannot be opened, in the window's words.
        }
        // Content that is no known format: a name that says PNG or TGA gets that reader's
        // reason, anything else TPicture's.
        const std::string ext = lowerExtension(input);
        const ImageFormat sniffed = kind;
        if (kind == ImageFormat::Unknown) {
            if (const FormatRow* named = formatByExtension(ext); named && named->read)
                kind = named->format;
        }
        if (!options.exrChannel.empty() && kind != ImageFormat::Exr)
            throw EInvalidGraphic(ErrorKind::DamagedImage, input, notExr(options));
#if ORVANE_EXR
        if (kind == ImageFormat::Exr) {
            // The channel chosen is the image's one channel, whichever colour it was asked by.
            SampleImage image = decodeExrFor(readFileBytes(input), input, options);
            concerned = &output;
            return convertSamples(std::move(image), input, output, format, options, threads, true);
        }
#endif
        // 16-bit RAW and uncompressed BMP heightmaps stream into PNG, BMP and TGA maps, a band
        // of rows at a time (stream.h), unless terrain options ask for the whole image.
        const bool streamable = streamsOut(format) && !options.units.given() &&
                                (format == OutputFormat::Png || options.depth == 8);
        if (kind == ImageFormat::Raw && streamable) {
            // Beyond the bitmap limits only a PNG is written in bands; the others are refused
            // as before, below.
            const auto bands = rawBands(input, options.raw);
            if (bands && (format == OutputFormat::Png ||
                          TBitmap::sizeAllowed(bands->width(), bands->height()))) {
                concerned = &output;
                streamNormalMap(*bands, options.filter, format, options.depth, options.compression,
                                output, threads);
                return std::nullopt;
            }
        }
        if (sniffed == ImageFormat::Bmp && streamable && options.channel != Channel::Alpha) {
            if (const auto bands = bmpBands(input, options.channel)) {
                concerned = &output;
                streamNormalMap(*bands, options.filter, format, options.depth, options.compression,
                                output, threads);
                return std::nullopt;
            }
        }
        // A non-interlaced PNG file streams into a PNG map (written top first, as it is read)
        // when it is too large to be held whole: reading it a row at a time through zlib, and
        // twice for wrapped edges, takes 1.5 to 2.5 times the processor time of the whole-image
        // path, which inflates with libdeflate while the map is encoded. Either way the bytes
        // are the same.
        if (kind == ImageFormat::Png && format == OutputFormat::Png && streamable &&
            options.channel != Channel::Alpha && pngTooLargeToHoldWhole(input, options.depth)) {
            bool picked = false;
            if (const auto bands = pngBands(input, heightSample(options.channel, picked))) {
                concerned = &output;
                streamNormalMap(*bands, options.filter, format, options.depth, options.compression,
                                output, threads);
                return std::nullopt;
            }
        }
        if (kind == ImageFormat::Raw) {
            SampleImage image = readRaw(input, options.raw);
            concerned = &output;
            return convertSamples(std::move(image), input, output, format, options, threads);
        }
        // A PNG to a PNG or DDS map: decoded and encoded at once, unless the heights have units
        // (the terrain path) or come from the alpha channel.
        if (kind == ImageFormat::Png &&
            (format == OutputFormat::Png || format == OutputFormat::Dds) &&
            options.channel != Channel::Alpha && !options.units.given()) {
            bool picked = false;
            const PngChannelChoice keep = heightSample(options.channel, picked);
            DecodedAndEncoded both;
            if (format == OutputFormat::Png) {
                both = readPngEncodingNormalMap(input, options.filter, options.depth, threads, keep,
                                                options.compression);
            } else {
                DdsOptions dds = options.dds;
                dds.edges = options.filter.edges;
                both = readPngEncodingNormalMapDds(input, options.filter, dds, threads, keep);
            }
            concerned = &output;
            if (both.png) {
                writeBlocks(output, *both.png);
                return std::nullopt;
            }
            return convertSamples(std::move(both.image), input, output, format, options, threads,
                                  picked);
        }
        if (kind == ImageFormat::Png) {
            bool picked = false;
            SampleImage image = readPng(input, {}, heightSample(options.channel, picked));
            concerned = &output;
            return convertSamples(std::move(image), input, output, format, options, threads,
                                  picked);
        }
        if (kind != ImageFormat::Unknown && formatRow(kind).read != nullptr) {
            SampleImage image = formatRow(kind).read(input);
            concerned = &output;
            return convertSamples(std::move(image), input, output, format, options, threads);
        }

        // TPicture reads BMP files by their name; BMP content under another name is read by
        // the same decoder directly. Standard output is no file for the window's SaveToFile.
        const bool byName = kind != ImageFormat::Bmp || ext == "bmp";
        if (byName && format == OutputFormat::Bmp && options.isDefault() && output != "-")
            return convertFile(input, output, threads);
        // A BMP (or what TPicture makes of the file) is decoded without alpha.
        if (!byName)
            return convertBitmap(
                [&](const auto& use) {
                    const TBitmap bitmap = readBmp(input);
                    use(&bitmap);
                },
                input, output, format, options, threads, concerned);
        return convertBitmap(
            [&](const auto& use) {
                TPicture source;
                source.LoadFromFile(input);
                const TBitmap* bitmap = source.bitmapIfAny();
                if (bitmap == nullptr && !source.Empty())
                    throw EInvalidGraphicOperation();
                use(bitmap);
            },
            input, output, format, options, threads, concerned);
    } catch (const std::exception& e) {
        return failureLine(e, *concerned);
    }
}

#if ORVANE_EXR
SampleImage readExrFor(const std::string& path, const ConversionOptions& options)
{
    return decodeExrFor(readFileBytes(path), path, options);
}
#endif

}  // namespace orvane::cli
