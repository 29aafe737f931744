/*
 * Turns heightmap files into samples, samples into heights and heights into map words, and holds
 * the text and view arithmetic that go with them. The samples of readHeightmapFile are
 * interleaved; channelHeights or channelWideHeights takes one channel out of them, and
 * normalMapWords or terrainMapWords makes a map of a field of heights in bands shared among
 * threads. For a smaller map, reductionFactor gives the block size by which reduceField and
 * reduceWide average. convertCommand writes a set of options as a shell command, and ViewPlacement
 * relates points of a view to points of the map. Nothing is kept between calls: results are
 * returned by value, and fields only point at heights that someone else must keep alive.
 */
#include "workbench.h"

#include "bmp.h"
#include "format_table.h"
#include "picture.h"
#include "terrain.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

namespace orvane::widgets {

// The content of the file decides its format and the extension is only a second guess. A format
// with a reader in the table keeps the samples that reader returns; anything else passes through a
// bitmap and comes out as three channels of 8 bits.
SampleImage readHeightmapFile(const std::string& path)
{
    ImageFormat kind = ImageFormat::Unknown;
    try {
        kind = sniffFile(path);
    } catch (const EFOpenError&) {
        // TPicture says why it cannot be opened, in the window's words.
    }
    // A row without a reader is not accepted here: the kind then stays Unknown, and the file goes
    // to TPicture below.
    if (kind == ImageFormat::Unknown) {
        if (const FormatRow* named = formatByExtension(lowerExtension(path)); named && named->read)
            kind = named->format;
    }
    // A recognised format whose row has no reader falls through: Bmp goes to readBmp, any other to
    // TPicture.
    if (kind != ImageFormat::Unknown && formatRow(kind).read != nullptr) {
        return formatRow(kind).read(path);
    }
    TBitmap bitmap;
    if (kind == ImageFormat::Bmp) {
        bitmap = readBmp(path);
    } else {
        // Not a format of the table: TPicture reads it or says why it cannot.
        TPicture picture;
        picture.LoadFromFile(path);
        const TBitmap* loaded = picture.bitmapIfAny();
        // The picture can load and still hold no bitmap, an icon for instance; there are then no
        // pixel words to take samples from.
        if (loaded == nullptr)
            throw EInvalidGraphicOperation();
        // Copied because `loaded` points into `picture`, which is destroyed at the end of this
        // block.
        bitmap = *loaded;
    }
    SampleImage image;
    image.width = bitmap.Width();
    image.height = bitmap.Height();
    image.channels = 3;
    image.depth = 8;
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    // The pixel count was multiplied as std::size_t, so a large picture does not overflow int
    // here.
    image.samples.resize(pixels * 3);
    const std::uint32_t* words = bitmap.words();
    for (std::size_t i = 0; i < pixels; ++i) {
        // Words are 0x00RRGGBB and samples go red, green, blue: 0x00102030 becomes 16, 32, 48.
        image.samples[3 * i] = static_cast<std::uint16_t>((words[i] >> 16) & 0xFFu);
        image.samples[3 * i + 1] = static_cast<std::uint16_t>((words[i] >> 8) & 0xFFu);
        image.samples[3 * i + 2] = static_cast<std::uint16_t>(words[i] & 0xFFu);
    }
    return image;
}

namespace {

std::string patterns(const FormatRow& row)
{
    std::string text;
    for (std::string_view ext : row.extensions) {
        if (!text.empty())
            text += ' ';
        text.append("*.").append(ext);
    }
    return text;
}

}  // namespace

// Builds a Qt file dialog filter, whose entries are separated by ";;". The first entry joins the
// patterns of the readable formats, then each of them has its own, then comes one for all files.
// Rows with an empty readAs are left out.
std::string heightmapFilters()
{
    std::string all;
    std::string each;
    for (const FormatRow& row : formatTable()) {
        if (row.readAs.empty())
            continue;
        if (!all.empty())
            all += ' ';
        all += patterns(row);
        // Each entry brings its own leading ";;", so the whole list can be appended straight after
        // the joint entry, even when it is empty.
        each.append(";;").append(row.name).append(" (").append(patterns(row)).append(")");
    }
    return std::string("Heightmaps (")
        .append(all)
        .append(")")
        .append(each)
        .append(";;All files (*)");
}

// One entry for each output format, in the order outputFormats() gives them. There is no joint
// entry, so a chosen filter stands for a single format.
std::string normalMapFilters()
{
    std::string filters;
    for (const FormatRow* row : outputFormats()) {
        if (!filters.empty())
            filters += ";;";
        filters.append(row->name).append(" (").append(patterns(*row)).append(")");
    }
    return filters;
}

// Copies one channel out of the interleaved `samples`, which must hold width x height x channels
// values. An image that lacks the channel gives nullopt, which differs from the empty vector of an
// image without pixels.
std::optional<std::vector<std::uint16_t>> channelHeights(const SampleImage& image,
                                                         cli::Channel channel)
{
    const int index = cli::sampleIndex(channel, image.channels);
    if (index < 0)
        return std::nullopt;
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    const auto stride = static_cast<std::size_t>(image.channels);
    std::vector<std::uint16_t> heights(pixels);
    // Starts at the channel's own sample and then steps a whole pixel: index 1 of 3 channels reads
    // samples 1, 4, 7 and so on.
    const std::uint16_t* src = image.samples.data() + index;
    for (std::size_t i = 0; i < pixels; ++i)
        heights[i] = src[i * stride];
    return heights;
}

// The field points into whichever vector `kind` names, without copying. It is valid only while
// this object lives and that vector is not resized.
TerrainField WideHeights::field() const
{
    return {kind == SampleKind::Float32 ? static_cast<const void*>(reals.data())
                                        : static_cast<const void*>(wide.data()),
            kind, width, height};
}

// The counterpart of channelHeights for images that keep their samples in `reals` or `wide`. Only
// the vector that matches `kind` is filled; the other stays empty.
std::optional<WideHeights> channelWideHeights(const SampleImage& image, cli::Channel channel)
{
    const int index = cli::sampleIndex(channel, image.channels);
    if (index < 0)
        return std::nullopt;
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    const auto stride = static_cast<std::size_t>(image.channels);
    WideHeights heights;
    heights.width = image.width;
    heights.height = image.height;
    // Generic so that the float and the integer vectors share one loop; values are copied without
    // scaling.
    auto pick = [&](const auto& from, auto& to) {
        to.resize(pixels);
        for (std::size_t i = 0; i < pixels; ++i)
            to[i] = from[i * stride + static_cast<std::size_t>(index)];
    };
    if (image.floating) {
        heights.kind = SampleKind::Float32;
        pick(image.reals, heights.reals);
    } else {
        heights.kind = SampleKind::UInt32;
        pick(image.wide, heights.wide);
    }
    return heights;
}

// Positions run along a logarithmic scale: each step multiplies the strength by the same ratio,
// from kMinStrength at 0 to kMaxStrength at kStrengthSteps. The middle is the geometric mean of
// the two, not their average. Positions outside the range count as its nearest end.
double strengthAt(int position)
{
    const double t = std::clamp(position, 0, kStrengthSteps) / double(kStrengthSteps);
    return kMinStrength * std::pow(kMaxStrength / kMinStrength, t);
}

// The inverse of strengthAt, rounded to the nearest step. A strength above kMaxStrength gives the
// last position.
int positionOf(double strength)
{
    // Written as a negation so that NaN also gives 0; zero and negative strengths never reach the
    // logarithm either.
    if (!(strength > kMinStrength))
        return 0;
    const double t = std::log(strength / kMinStrength) / std::log(kMaxStrength / kMinStrength);
    return std::clamp(static_cast<int>(std::lround(t * kStrengthSteps)), 0, kStrengthSteps);
}

// Three significant digits without trailing zeros: 1.23456 gives "1.23" and 0.5 gives "0.5".
std::string strengthText(double strength)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", strength);
    return text;
}

namespace {

// A map of width x height words made a band of rows at a time by `threads` threads (0: two),
// `band(first, end, dst)` writing rows [first, end) from dst on; before each band `stopped` is
// asked whether the result is still wanted.
template <class Band>
std::optional<std::vector<std::uint32_t>> wordsInBands(int width, int height, unsigned threads,
                                                       const std::function<bool()>& stopped,
                                                       const Band& band)
{
    // An empty map is a finished result, not a stopped one, so it is an empty vector rather than
    // nullopt. Returning here also keeps a zero width out of the division below.
    if (width <= 0 || height <= 0)
        return std::vector<std::uint32_t>();
    const auto w = static_cast<std::size_t>(width);
    std::vector<std::uint32_t> words(w * static_cast<std::size_t>(height));
    // Bands small enough that a stop is seen within a few milliseconds.
    const int rows = std::max(8, 65536 / width);
    // Rounded up, so the last band may be short: at width 1024 a band has 64 rows, and a height of
    // 100 makes two bands, of 64 and 36 rows.
    const int bands = (height + rows - 1) / rows;
    // Threads draw band numbers from this counter, so no two write the same rows and a thread that
    // finishes early simply takes more.
    std::atomic<int> nextBand{0};
    std::atomic<bool> stop{false};
    // Written only by the thread that first sets `failing`, and read only after runOnThreads has
    // returned, so it needs no lock.
    std::exception_ptr failure;
    std::atomic_flag failing = ATOMIC_FLAG_INIT;
    // No more threads than bands, and at least one. The default of two is limited in the same way:
    // a map of one band gets one thread.
    const unsigned count =
        std::clamp(threads == 0 ? 2u : threads, 1u, static_cast<unsigned>(std::max(1, bands)));
    runOnThreads(count, [&] {
        try {
            // `stop` is looked at between bands only; a band already begun is completed.
            for (int b = nextBand++; b < bands && !stop; b = nextBand++) {
                if (stopped()) {
                    stop = true;
                    return;
                }
                const int first = b * rows;
                band(first, std::min(height, first + rows),
                     words.data() + static_cast<std::size_t>(first) * w);
            }
        } catch (...) {
            // The first exception is kept for the caller and later ones are dropped. Setting
            // `stop` makes the other threads give up too.
            if (!failing.test_and_set())
                failure = std::current_exception();
            stop = true;
        }
    });
    // Tested before `stop`, which a failure sets as well: the other way round, an error would look
    // like a run that was no longer wanted.
    if (failure)
        std::rethrow_exception(failure);
    if (stop)
        return std::nullopt;
    return words;
}

}  // namespace

// Each band makes its own NormalMapRows over the shared field, so threads have no row state in
// common. The field's samples must stay unchanged until this returns.
std::optional<std::vector<std::uint32_t>> normalMapWords(const HeightField& field,
                                                         const NormalMapOptions& options,
                                                         unsigned threads,
                                                         const std::function<bool()>& stopped)
{
    // A negative width would turn into a huge std::size_t; wordsInBands gives an empty map for it.
    const auto width = static_cast<std::size_t>(std::max(0, field.width));
    return wordsInBands(field.width, field.height, threads, stopped,
                        [&](int first, int end, std::uint32_t* dst) {
                            // `rows` yields its rows in order, one for each call of next. `dst`
                            // already points at the band's first row, hence the offset from
                            // `first`.
                            NormalMapRows rows(field, options, 8, first, end);
                            for (int r = first; r < end; ++r)
                                rows.next(dst + static_cast<std::size_t>(r - first) * width);
                        });
}

// Same banding and same results on stop, failure or an empty field as normalMapWords, but
// terrainRows8 fills a whole band in one call.
std::optional<std::vector<std::uint32_t>> terrainMapWords(const TerrainField& field,
                                                          const TerrainOptions& options,
                                                          unsigned threads,
                                                          const std::function<bool()>& stopped)
{
    return wordsInBands(field.width, field.height, threads, stopped,
                        [&](int first, int end, std::uint32_t* dst) {
                            terrainRows8(field, options, first, end, dst);
                        });
}

std::optional<TerrainOptions> unitOptionsFor(const SampleImage& image,
                                             const cli::ConversionOptions& options,
                                             const std::string& path)
{
    // `floating` is consulted only when the depth is neither 8 nor 16; what is left is taken as
    // 32-bit integers.
    const SampleKind kind = image.depth == 8    ? SampleKind::UInt8
                            : image.depth == 16 ? SampleKind::UInt16
                            : image.floating    ? SampleKind::Float32
                                                : SampleKind::UInt32;
    return cli::terrainOptionsFor(options.units, options.filter, kind, image.ground, path);
}

// The smallest whole factor at which the reduced map has at most `pixels` pixels, its sides
// rounded up. For 4000 x 3000 and a limit of 1000000, factor 3 gives 1334 x 1000, still too many,
// and factor 4 gives 1000 x 750. The limit must be at least 1, as a map with pixels never reduces
// to none.
int reductionFactor(int width, int height, long long pixels)
{
    int factor = 1;
    while (static_cast<long long>((width + factor - 1) / factor) *
               ((height + factor - 1) / factor) >
           pixels)
        ++factor;
    return factor;
}

// Each result sample is the mean of a block of factor x factor samples. Blocks at the right and
// bottom edges may be smaller and are divided by their own count: a width of 10 at factor 4 gives
// columns made of 4, 4 and 2.
ReducedField reduceField(const HeightField& field, int factor)
{
    ReducedField reduced;
    const int w = (field.width + factor - 1) / factor;
    const int h = (field.height + factor - 1) / factor;
    reduced.samples.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y) {
        const int y1 = std::min(field.height, (y + 1) * factor);
        for (int x = 0; x < w; ++x) {
            const int x1 = std::min(field.width, (x + 1) * factor);
            std::uint64_t sum = 0;
            for (int sy = y * factor; sy < y1; ++sy)
                for (int sx = x * factor; sx < x1; ++sx)
                    sum += field.samples[static_cast<std::size_t>(sy) * field.width + sx];
            const auto n = static_cast<std::uint64_t>(y1 - y * factor) *
                           static_cast<std::uint64_t>(x1 - x * factor);
            // Adding half the count rounds to the nearest value instead of down: a sum of 7 over 2
            // samples gives (7 + 1) / 2 = 4.
            reduced.samples[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint16_t>((sum + n / 2) / n);
        }
    }
    // The field points at `reduced.samples`, so it is set once they have their final size, and it
    // is good only while they exist.
    reduced.field = {reduced.samples.data(), w, h, field.depth};
    return reduced;
}

// Reduces by blocks as reduceField does, but NoData samples take no part in the mean, so a hole
// does not pull the heights beside it up or down.
WideHeights reduceWide(const WideHeights& heights, const TerrainOptions& options, int factor)
{
    WideHeights reduced;
    reduced.kind = heights.kind;
    reduced.width = (heights.width + factor - 1) / factor;
    reduced.height = (heights.height + factor - 1) / factor;
    const std::size_t count =
        static_cast<std::size_t>(reduced.width) * static_cast<std::size_t>(reduced.height);
    const bool floats = heights.kind == SampleKind::Float32;
    if (floats)
        reduced.reals.resize(count);
    else
        reduced.wide.resize(count);
    const TerrainField field = heights.field();
    const auto w = static_cast<std::size_t>(heights.width);
    for (int y = 0; y < reduced.height; ++y) {
        const int y1 = std::min(heights.height, (y + 1) * factor);
        for (int x = 0; x < reduced.width; ++x) {
            const int x1 = std::min(heights.width, (x + 1) * factor);
            double realSum = 0;
            std::uint64_t wideSum = 0;
            // Counts only the samples that have a height, so it can be 0 for a block that lies
            // wholly in a hole.
            std::uint64_t n = 0;
            for (int sy = y * factor; sy < y1; ++sy)
                for (int sx = x * factor; sx < x1; ++sx) {
                    const std::size_t i = static_cast<std::size_t>(sy) * w + sx;
                    if (terrainNoData(field, options, i))
                        continue;
                    ++n;
                    if (floats)
                        realSum += heights.reals[i];
                    else
                        wideSum += heights.wide[i];
                }
            const std::size_t at = static_cast<std::size_t>(y) * reduced.width + x;
            // A block without any height stays a hole: NaN among floats, the options' own NoData
            // value among integers. Asking for n == 0 first also keeps the integer mean from
            // dividing by zero.
            if (floats)
                reduced.reals[at] = n == 0 ? std::numeric_limits<float>::quiet_NaN()
                                           : static_cast<float>(realSum / double(n));
            else
                reduced.wide[at] = n == 0 ? static_cast<std::uint32_t>(options.noData)
                                          : static_cast<std::uint32_t>((wideSum + n / 2) / n);
        }
    }
    return reduced;
}

// Finds the range of the heights, leaving NoData out. When no sample has a height, the scale keeps
// the values it was constructed with.
HeightScale heightScale(const WideHeights& heights, const TerrainOptions& options)
{
    const TerrainField field = heights.field();
    const std::size_t count =
        static_cast<std::size_t>(heights.width) * static_cast<std::size_t>(heights.height);
    bool any = false;
    HeightScale scale;
    for (std::size_t i = 0; i < count; ++i) {
        if (terrainNoData(field, options, i))
            continue;
        const double v = heights.kind == SampleKind::Float32 ? double(heights.reals[i])
                                                             : double(heights.wide[i]);
        // The first height replaces both ends, so the initial values of HeightScale never widen
        // the range.
        scale.least = any ? std::min(scale.least, v) : v;
        scale.greatest = any ? std::max(scale.greatest, v) : v;
        any = true;
    }
    return scale;
}

// Shows heights as greys. Floats are stretched between the ends of `scale`; integers ignore it and
// are measured against the full 32-bit range, so their greys do not depend on the map's own lowest
// and highest points.
std::vector<std::uint32_t> heightColours(const WideHeights& heights, const TerrainOptions& options,
                                         HeightScale scale)
{
    const TerrainField field = heights.field();
    const std::size_t count =
        static_cast<std::size_t>(heights.width) * static_cast<std::size_t>(heights.height);
    std::vector<std::uint32_t> colours(count);
    const double span = scale.greatest - scale.least;
    for (std::size_t i = 0; i < count; ++i) {
        if (terrainNoData(field, options, i)) {
            colours[i] = kNoDataColour;
            continue;
        }
        // The middle grey remains for a float map whose heights are all equal, where the span is 0
        // and cannot be divided by. Otherwise, with a scale from 100 to 300, a height of 150 gives
        // 50 * 255 / 200 = 63.75, so level 64. The clamp covers heights outside the scale the
        // caller passed.
        long level = 128;
        if (heights.kind != SampleKind::Float32)
            level = std::lround(heights.wide[i] * 255.0 / 4294967295.0);
        else if (span > 0)
            level =
                std::clamp(std::lround((heights.reals[i] - scale.least) * 255.0 / span), 0L, 255L);
        const auto l = static_cast<std::uint32_t>(level);
        colours[i] = (l << 16) | (l << 8) | l;
    }
    return colours;
}

namespace {

// `word` as one word of a POSIX shell command.
std::string shellWord(const std::string& word)
{
    // An empty word is not plain: unquoted, it would vanish from the command. The cast is needed
    // because std::isalnum is undefined for a negative char.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+=:,@%").find(c) != std::string_view::npos;
    });
    if (plain)
        return word;
    std::string quoted = "'";
    for (char c : word) {
        // Nothing is special to the shell inside single quotes except the quote itself, which has
        // to close them, stand escaped and open them again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted += '\'';
}

}  // namespace

// Options at their defaults are left out, so the command shows only what differs. The texts
// `strength`, `pixelSize` and `heightRange` replace the printed numbers when not empty, but they
// do not decide whether the option appears: `options` does.
std::string convertCommand(const std::string& input, const std::string& output,
                           const cli::ConversionOptions& options, const std::string& strength,
                           const std::string& pixelSize, const std::string& heightRange)
{
    // A name starting with '-' would be read as an option.
    auto name = [](const std::string& file) {
        return shellWord(file.starts_with('-') ? std::string("./").append(file) : file);
    };
    std::string command = "orvane convert ";
    command.append(name(input)).append(" ").append(name(output));
    // Indexed by the value of cli::Channel, so the names must keep the order of that enumeration.
    static constexpr const char* kChannels[] = {"red", "green", "blue", "alpha"};
    if (options.channel != cli::Channel::Red)
        command.append(" --channel ").append(kChannels[static_cast<int>(options.channel)]);
    if (options.filter.strength != 1.0L) {
        // 21 significant digits carry an 80-bit long double through text unchanged, at the price
        // of long numbers: 0.1 is then printed as 0.100000000000000000001.
        char text[64];
        std::snprintf(text, sizeof text, "%.21Lg", options.filter.strength);
        command.append(" --strength ").append(shellWord(strength.empty() ? text : strength));
    }
    if (options.filter.directx)
        command.append(" --directx");
    if (options.filter.edges == Edges::Clamp)
        command.append(" --edges clamp");
    // Indexed by the value of Kernel: a kernel added there needs its name here, at the same place.
    static constexpr const char* kKernels[] = {"sobel", "scharr", "prewitt", "central", "sobel5"};
    if (options.filter.kernel != Kernel::Sobel)
        command.append(" --kernel ").append(kKernels[static_cast<int>(options.filter.kernel)]);
    if (options.filter.invert)
        command.append(" --invert");
    if (options.filter.flipX)
        command.append(" --flip-x");
    if (options.filter.normalZ == NormalZ::Unsigned)
        command.append(" --normal-z unsigned");
    if (options.filter.twoChannel)
        command.append(" --two-channel");
    auto number = [](long double value) {
        char text[64];
        std::snprintf(text, sizeof text, "%.21Lg", value);
        return std::string(text);
    };
    // Without pixelX nothing is written, even if pixelY is set. The second number appears only
    // when it differs: 2 and 3 give "2,3", while 2 and 2 give "2".
    if (options.units.pixelX) {
        std::string size = pixelSize;
        if (size.empty()) {
            size = number(*options.units.pixelX);
            if (options.units.pixelY && *options.units.pixelY != *options.units.pixelX)
                size.append(",").append(number(*options.units.pixelY));
        }
        command.append(" --pixel-size ").append(shellWord(size));
    }
    if (options.units.range)
        command.append(" --height-range ")
            .append(shellWord(heightRange.empty() ? number(*options.units.range) : heightRange));
    if (options.units.scale)
        command.append(" --height-scale ").append(number(*options.units.scale));
    if (options.depth != 8)
        command.append(" --depth ").append(std::to_string(options.depth));
    return command;
}

// The smaller ratio lets the whole map fit: 2000 x 1000 in a view of 500 x 500 gives min(0.25,
// 0.5) = 0.25. The map's sides must not be zero.
double ViewPlacement::fitScale(double mapWidth, double mapHeight, double viewWidth,
                               double viewHeight)
{
    return std::min(viewWidth / mapWidth, viewHeight / mapHeight);
}

// Turns a fitted placement into the zoom and centre it has at these sizes, so that it can be
// changed from there. The result is no longer fitted and does not follow later changes of the
// view's size.
ViewPlacement ViewPlacement::resolved(double mapWidth, double mapHeight, double viewWidth,
                                      double viewHeight) const
{
    if (!fitted)
        return *this;
    ViewPlacement explicitOne;
    explicitOne.fitted = false;
    explicitOne.zoom = fitScale(mapWidth, mapHeight, viewWidth, viewHeight);
    explicitOne.centreX = mapWidth / 2;
    explicitOne.centreY = mapHeight / 2;
    return explicitOne;
}

// Uses `zoom` and the centre as they stand, so a fitted placement must go through resolved first.
// With centre 100, zoom 2 and a view 400 wide, x = 300 lies at 100 + (300 - 200) / 2 = 150 on the
// map.
void ViewPlacement::mapPoint(double x, double y, double viewWidth, double viewHeight, double& mapX,
                             double& mapY) const
{
    mapX = centreX + (x - viewWidth / 2) / zoom;
    mapY = centreY + (y - viewHeight / 2) / zoom;
}

// Zooms while the map point under (x, y) stays under it: that point is found at the old zoom, then
// the centre is worked out backwards from it at the new one.
ViewPlacement ViewPlacement::zoomedAt(double factor, double x, double y, double mapWidth,
                                      double mapHeight, double viewWidth, double viewHeight) const
{
    ViewPlacement next = resolved(mapWidth, mapHeight, viewWidth, viewHeight);
    double mx = 0, my = 0;
    next.mapPoint(x, y, viewWidth, viewHeight, mx, my);
    // Limited before the centre is computed, so that the centre matches the zoom really reached;
    // at a limit the map then stays still instead of sliding.
    next.zoom = std::clamp(next.zoom * factor, kMinZoom, kMaxZoom);
    // With map point 150 at x = 300 in a view 400 wide, going from zoom 2 to 4 moves the centre
    // from 100 to 150 - 100 / 4 = 125.
    next.centreX = mx - (x - viewWidth / 2) / next.zoom;
    next.centreY = my - (y - viewHeight / 2) / next.zoom;
    return next;
}

// `dx` and `dy` are in view pixels and the map follows them, so the centre moves the opposite way:
// 40 to the right at zoom 2 lowers centreX by 20.
ViewPlacement ViewPlacement::pannedBy(double dx, double dy, double mapWidth, double mapHeight,
                                      double viewWidth, double viewHeight) const
{
    ViewPlacement next = resolved(mapWidth, mapHeight, viewWidth, viewHeight);
    // The centre stays on the map: some of it is always in view.
    next.centreX = std::clamp(next.centreX - dx / next.zoom, 0.0, mapWidth);
    next.centreY = std::clamp(next.centreY - dy / next.zoom, 0.0, mapHeight);
    return next;
}

namespace {

// "x X, y Y", then `height`, then the normal decoded from `word`.
std::string reportOf(int x, int y, const std::string& height, std::uint32_t word)
{
    char text[160];
    // Maps a byte to a component with 128 as zero: 255 gives 1, 1 gives -1, and 0 falls slightly
    // below -1. The x, y and z components come from the red, green and blue bytes.
    auto component = [word](int shift) { return ((int((word >> shift) & 0xFFu)) - 128) / 127.0; };
    const int n = std::snprintf(text, sizeof text, "x %d, y %d", x, y);
    std::string report(text, static_cast<std::size_t>(n));
    report += height;
    std::snprintf(text, sizeof text, "   normal (%+.3f, %+.3f, %+.3f)", component(16), component(8),
                  component(0));
    return report += text;
}

}  // namespace

// The height is shown as a fraction of the greatest value at `depth`, then as the raw sample:
// 32768 at depth 16 reads "0.5000 (32768)". Without a sample the report goes straight from the
// position to the normal.
std::string pixelReport(int x, int y, const std::optional<std::uint32_t>& sample, int depth,
                        std::uint32_t word)
{
    std::string height;
    if (sample) {
        const double top = depth == 32 ? 4294967295.0 : depth == 16 ? 65535.0 : 255.0;
        char text[64];
        std::snprintf(text, sizeof text, "   height %.4f (%u)", *sample / top, unsigned(*sample));
        height = text;
    }
    return reportOf(x, y, height, word);
}

// A float height has no greatest value to be a fraction of, so it is shown as it is, or as NoData
// when the caller says so.
std::string floatPixelReport(int x, int y, float height, bool noData, std::uint32_t word)
{
    if (noData)
        return reportOf(x, y, "   height NoData", word);
    char text[32];
    // std::to_chars writes the shortest text that reads back as the same float, 0.1 rather than
    // 0.100000001. It adds no terminating zero, so the string is built up to `end`.
    const auto end = std::to_chars(text, text + sizeof text, height).ptr;
    return reportOf(x, y, "   height " + std::string(text, end), word);
}

}  // namespace orvane::widgets
