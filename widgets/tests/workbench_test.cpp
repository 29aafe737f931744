// The workbench's computations without a window: reading any heightmap, channels, the strength
// scale, stoppable normal maps, reduced fields, the equivalent command and the view's placement.
#include "workbench.h"
#include "bmp.h"
#include "format_table.h"
#include "image.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace orvane::widgets {
namespace {

std::vector<std::uint16_t> randomSamples(std::size_t count, int depth, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(0, (1 << depth) - 1);
    std::vector<std::uint16_t> samples(count);
    for (std::uint16_t& s : samples)
        s = static_cast<std::uint16_t>(value(random));
    return samples;
}

TEST(WorkbenchFiles, EveryFormatTheCommandLineReadsIsOfferedAndReadAtItsDepth)
{
    const std::string filters = heightmapFilters();
    for (const FormatRow& row : formatTable()) {
        if (row.readAs.empty())
            continue;
        for (std::string_view ext : row.extensions)
            EXPECT_NE(filters.find(std::string("*.").append(ext)), std::string::npos) << ext;
    }
    EXPECT_TRUE(filters.starts_with("Heightmaps (")) << filters;
    const std::string outputs = normalMapFilters();
    for (const FormatRow* row : outputFormats())
        EXPECT_NE(outputs.find(std::string("*.").append(row->extensions.front())),
                  std::string::npos);

    test_support::TempDir dir;
    // A 16-bit RGB PNG keeps its 16 bits.
    const std::vector<std::uint16_t> rgb = randomSamples(5 * 3 * 3, 16, 1);
    const std::vector<std::uint8_t> png = encodePng16(rgb.data(), 5, 3, 1);
    test_support::writeText(
        dir.file("terrain.png"),
        std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
    const SampleImage read = readHeightmapFile(dir.file("terrain.png"));
    EXPECT_EQ(read.depth, 16);
    EXPECT_EQ(read.channels, 3);
    EXPECT_EQ(read.samples, rgb);

    // A BMP is three channels of 8 bits, its words' red, green and blue.
    const std::vector<std::uint32_t> words = {0x00102030, 0x00A0B0C0, 0x00FF0001, 0x00000000};
    const std::vector<std::uint8_t> bmp = [&] {
        TBitmap bitmap;
        bitmap.resizeUninitialized(2, 2);
        std::copy(words.begin(), words.end(), bitmap.words());
        return encodeBmp(bitmap);
    }();
    test_support::writeText(
        dir.file("tex.bmp"),
        std::string_view(reinterpret_cast<const char*>(bmp.data()), bmp.size()));
    const SampleImage bitmap = readHeightmapFile(dir.file("tex.bmp"));
    EXPECT_EQ(bitmap.depth, 8);
    EXPECT_EQ(bitmap.channels, 3);
    EXPECT_EQ(bitmap.samples, (std::vector<std::uint16_t>{0x10, 0x20, 0x30, 0xA0, 0xB0, 0xC0, 0xFF,
                                                          0x00, 0x01, 0, 0, 0}));

    EXPECT_THROW(readHeightmapFile(dir.file("missing.png")), std::exception);

    // A 16-bit RAW (2 x 2, little-endian) is read, and float heights (a 2 x 1 grey PFM, its
    // bottom row first) as stored, NaN kept.
    test_support::writeText(dir.file("tile.r16"),
                            std::string("\x01\x00\x00\x01\xff\xff\x02\x00", 8));
    const SampleImage raw = readHeightmapFile(dir.file("tile.r16"));
    EXPECT_EQ(raw.depth, 16);
    EXPECT_EQ(raw.samples, (std::vector<std::uint16_t>{1, 256, 65535, 2}));
    test_support::writeText(dir.file("dem.pfm"),
                            std::string("Pf\n2 1\n-1.0\n\0\0\x80\x3f\0\0\xc0\x7f", 20));
    const SampleImage dem = readHeightmapFile(dir.file("dem.pfm"));
    EXPECT_EQ(dem.depth, 32);
    EXPECT_TRUE(dem.floating);
    ASSERT_EQ(dem.reals.size(), 2u);
    EXPECT_EQ(dem.reals[0], 1.0f);
    EXPECT_TRUE(std::isnan(dem.reals[1]));
}

TEST(WorkbenchChannels, PickedAsTheCommandLinePicksThem)
{
    const SampleImage grey{2, 1, 1, 8, {7, 9}};
    const SampleImage greyAlpha{2, 1, 2, 8, {7, 1, 9, 2}};
    const SampleImage rgba{1, 2, 4, 16, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        const SampleImage* image;
        cli::Channel channel;
        std::optional<std::vector<std::uint16_t>> heights;
    };
    const Case cases[] = {
        {&grey, cli::Channel::Red, std::vector<std::uint16_t>{7, 9}},
        {&grey, cli::Channel::Blue, std::vector<std::uint16_t>{7, 9}},
        {&grey, cli::Channel::Alpha, std::nullopt},
        {&greyAlpha, cli::Channel::Green, std::vector<std::uint16_t>{7, 9}},
        {&greyAlpha, cli::Channel::Alpha, std::vector<std::uint16_t>{1, 2}},
        {&rgba, cli::Channel::Green, std::vector<std::uint16_t>{2, 6}},
        {&rgba, cli::Channel::Alpha, std::vector<std::uint16_t>{4, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(channelHeights(*c.image, c.channel), c.heights)
            << "channels " << c.image->channels << ", channel " << int(c.channel);
}

TEST(WorkbenchChannels, WideHeightsArePickedAsTheCommandLinePicksThem)
{
    SampleImage floats{2, 1, 2, 32, {}};
    floats.floating = true;
    floats.reals = {0.5f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 7.25f};
    SampleImage wide{1, 2, 3, 32, {}};
    wide.wide = {1, 2, 3, 4000000000u, 5, 6};
    const auto grey = channelWideHeights(floats, cli::Channel::Blue);
    ASSERT_TRUE(grey);
    EXPECT_EQ(grey->kind, SampleKind::Float32);
    EXPECT_EQ(grey->width, 2);
    EXPECT_EQ(grey->height, 1);
    ASSERT_EQ(grey->reals.size(), 2u);
    EXPECT_EQ(grey->reals[0], 0.5f);
    EXPECT_TRUE(std::isnan(grey->reals[1]));
    const auto alpha = channelWideHeights(floats, cli::Channel::Alpha);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->reals, (std::vector<float>{-1.0f, 7.25f}));
    EXPECT_EQ(alpha->field().samples, alpha->reals.data());
    const auto green = channelWideHeights(wide, cli::Channel::Green);
    ASSERT_TRUE(green);
    EXPECT_EQ(green->kind, SampleKind::UInt32);
    EXPECT_EQ(green->wide, (std::vector<std::uint32_t>{2, 5}));
    EXPECT_EQ(green->field().samples, green->wide.data());
    EXPECT_FALSE(channelWideHeights(wide, cli::Channel::Alpha));
}

TEST(WorkbenchStrength, SliderIsLogarithmic)
{
    EXPECT_DOUBLE_EQ(strengthAt(0), kMinStrength);
    EXPECT_DOUBLE_EQ(strengthAt(kStrengthSteps), kMaxStrength);
    EXPECT_NEAR(strengthAt(200), 1.0, 1e-12);
    EXPECT_NEAR(strengthAt(100), 0.1, 1e-12);
    EXPECT_NEAR(strengthAt(450), std::sqrt(10) * 100, 1e-9);
    for (int position : {0, 1, 57, 200, kStrengthSteps - 1, kStrengthSteps})
        EXPECT_EQ(positionOf(strengthAt(position)), position);
    EXPECT_EQ(positionOf(1e-9), 0);
    EXPECT_EQ(positionOf(1e9), kStrengthSteps);
    EXPECT_EQ(strengthText(1.0), "1");
    EXPECT_EQ(strengthText(strengthAt(100)), "0.1");
    EXPECT_EQ(strengthText(12.3456), "12.3");
    // What the box shows reads back through the command line's parser.
    for (int position = 0; position <= kStrengthSteps; position += 37)
        EXPECT_TRUE(cli::parseStrength(strengthText(strengthAt(position)))) << position;
}

TEST(WorkbenchNormalMap, BandsGiveTheFilterOwnWordsAndStopWhenAsked)
{
    struct Case {
        int width, height, depth;
        NormalMapOptions options;
        unsigned threads;
    };
    const Case cases[] = {
        {37, 300, 16, {}, 2},
        {300, 5, 8, {2.5L, true, Edges::Clamp}, 1},
        {1, 1, 16, {0.25L, false, Edges::Wrap}, 2},
        {64, 2000, 16, {1e-3L, false, Edges::Clamp}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto samples =
            randomSamples(static_cast<std::size_t>(c.width) * c.height, c.depth, 3);
        const HeightField field{samples.data(), c.width, c.height, c.depth};
        std::vector<std::uint32_t> expected(samples.size());
        normalMap8(field, c.options, expected.data(), 1);
        const auto words = normalMapWords(field, c.options, c.threads, [] { return false; });
        ASSERT_TRUE(words);
        EXPECT_EQ(*words, expected);
    }

    // Asked to stop before the first band, or after some bands: nothing.
    // 256 rows a band: eight bands.
    const auto samples = randomSamples(256 * 2000, 16, 4);
    const HeightField field{samples.data(), 256, 2000, 16};
    for (int allowed : {0, 3}) {
        std::atomic<int> asked{0};
        EXPECT_FALSE(normalMapWords(field, {}, 2, [&] { return asked++ >= allowed; }));
        // Each thread stops at the first refusal it sees: far fewer bands than the map has.
        EXPECT_LE(asked.load(), allowed + 2);
    }
}

TEST(WorkbenchNormalMap, ReducedFieldsAreBlockMeans)
{
    const std::vector<std::uint16_t> samples = {0, 2, 4, 10,  //
                                                2, 4, 6, 20,  //
                                                9, 9, 9, 65535};
    const HeightField field{samples.data(), 4, 3, 16};
    const ReducedField reduced = reduceField(field, 2);
    EXPECT_EQ(reduced.field.width, 2);
    EXPECT_EQ(reduced.field.height, 2);
    EXPECT_EQ(reduced.field.depth, 16);
    EXPECT_EQ(reduced.field.samples, reduced.samples.data());
    // (0+2+2+4)/4 = 2, (4+10+6+20)/4 = 10, (9+9)/2 = 9, (9+65535)/2 rounded = 32772.
    EXPECT_EQ(reduced.samples, (std::vector<std::uint16_t>{2, 10, 9, 32772}));

    EXPECT_EQ(reductionFactor(100, 100, 10000), 1);
    EXPECT_EQ(reductionFactor(101, 100, 10000), 2);
    EXPECT_EQ(reductionFactor(8192, 8192, 1024 * 1024), 8);
}

// Float blocks are the means of their finite heights (and of those that are not the NoData
// value); a block of NoData alone stays NoData. Blocks at the right and bottom edges are cut
// short: a field whose side is a multiple of the factor has none, one a pixel longer has a last
// block of that one pixel.
TEST(WorkbenchNormalMap, ReducedWideFieldsAreMeansOfTheirHeights)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    WideHeights floats;
    floats.width = 5;
    floats.height = 3;
    floats.reals = {1.5f,  nan,  nan,    nan,      8.0f,   //
                    2.5f,  4.0f, nan,    inf,      -9.0f,  //
                    -1.0f, 3.0f, 100.0f, -9999.0f, 0.25f};
    struct Case {
        bool hasNoData;
        int factor;
        int width, height;
        std::vector<float> means;  // NaN where the block is NoData
    };
    const Case cases[] = {
        // (1.5 + 2.5 + 4) / 3, NaN, (8 - 9) / 2; (-1 + 3) / 2, (100 - 9999) / 2, 0.25.
        {false, 2, 3, 2, {8.0f / 3, nan, -0.5f, 1.0f, -4949.5f, 0.25f}},
        // -9999 is NoData too.
        {true, 2, 3, 2, {8.0f / 3, nan, -0.5f, 1.0f, 100.0f, 0.25f}},
        // One block of the whole field; and blocks of one pixel: the field itself.
        {false,
         5,
         1,
         1,
         {static_cast<float>((1.5 + 8 + 2.5 + 4 - 9 - 1 + 3 + 100 - 9999 + 0.25) / 10)}},
        {false, 1, 5, 3, floats.reals},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.factor) + (c.hasNoData ? " with NoData" : ""));
        TerrainOptions options;
        options.hasNoData = c.hasNoData;
        options.noData = -9999.0L;
        const WideHeights reduced = reduceWide(floats, options, c.factor);
        EXPECT_EQ(reduced.kind, SampleKind::Float32);
        EXPECT_EQ(reduced.width, c.width);
        EXPECT_EQ(reduced.height, c.height);
        ASSERT_EQ(reduced.reals.size(), c.means.size());
        for (std::size_t i = 0; i < c.means.size(); ++i) {
            if (std::isnan(c.means[i]) || std::isinf(c.means[i]))
                EXPECT_EQ(std::isnan(reduced.reals[i]) || std::isinf(reduced.reals[i]), true) << i;
            else
                EXPECT_EQ(reduced.reals[i], c.means[i]) << i;
        }
    }

    // 32-bit integers: rounded means; a block of the NoData value alone keeps it. A side of 4
    // halves into 2 whole blocks; a side of 3 gives a last block of one pixel.
    WideHeights wide;
    wide.kind = SampleKind::UInt32;
    wide.width = 4;
    wide.height = 3;
    wide.wide = {4000000000u, 4000000001u, 7, 7,  //
                 4000000000u, 4000000000u, 7, 7,  //
                 1,           2,           0, 7};
    TerrainOptions options;
    options.hasNoData = true;
    options.noData = 7;
    const WideHeights reduced = reduceWide(wide, options, 2);
    EXPECT_EQ(reduced.width, 2);
    EXPECT_EQ(reduced.height, 2);
    EXPECT_EQ(reduced.wide, (std::vector<std::uint32_t>{4000000000u, 7, 2, 0}));
}

// The heightmap view's colours of float heights: grey from the least to the greatest height
// that is not NoData, NoData in its own colour; integers by their fraction of 2^32 - 1.
TEST(WorkbenchView, WideHeightColours)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    WideHeights floats;
    floats.width = 6;
    floats.height = 1;
    floats.reals = {-10.0f, nan, 30.0f, -9999.0f, 0.0f, std::numeric_limits<float>::infinity()};
    TerrainOptions options;
    options.hasNoData = true;
    options.noData = -9999.0L;
    const HeightScale scale = heightScale(floats, options);
    EXPECT_EQ(scale.least, -10.0);
    EXPECT_EQ(scale.greatest, 30.0);
    // 0 is a quarter of the way: round(63.75) = 64.
    EXPECT_EQ(heightColours(floats, options, scale),
              (std::vector<std::uint32_t>{0x000000, kNoDataColour, 0xFFFFFF, kNoDataColour,
                                          0x404040, kNoDataColour}));
    // Without its NoData value, -9999 is the least height.
    const HeightScale all = heightScale(floats, {});
    EXPECT_EQ(all.least, -9999.0);
    EXPECT_EQ(heightColours(floats, {}, all)[3], 0x000000u);
    // A scale given from elsewhere (the whole map's, for a reduced one) is kept, heights beyond
    // it clamped; a flat scale shows mid grey.
    EXPECT_EQ(heightColours(floats, options, {0.0, 10.0})[0], 0x000000u);
    EXPECT_EQ(heightColours(floats, options, {0.0, 10.0})[2], 0xFFFFFFu);
    EXPECT_EQ(heightColours(floats, options, {5.0, 5.0})[4], 0x808080u);
    WideHeights wide;
    wide.kind = SampleKind::UInt32;
    wide.width = 3;
    wide.height = 1;
    wide.wide = {0, 4294967295u, 2147483648u};
    EXPECT_EQ(heightColours(wide, {}, heightScale(wide, {})),
              (std::vector<std::uint32_t>{0x000000, 0xFFFFFF, 0x808080}));
}

TEST(WorkbenchCommand, SaysTheOptionsAsTheCommandLineTakesThem)
{
    cli::ConversionOptions all;
    all.channel = cli::Channel::Alpha;
    all.filter = {2.5L, true, Edges::Clamp};
    all.depth = 16;
    const cli::ConversionOptions defaults;
    cli::ConversionOptions switches;
    switches.filter.kernel = Kernel::Sobel5;
    switches.filter.invert = true;
    switches.filter.flipX = true;
    switches.filter.normalZ = NormalZ::Unsigned;
    switches.filter.twoChannel = true;
    cli::ConversionOptions third;
    third.filter.strength = 1.0L / 3;
    struct Case {
        std::string input, output;
        cli::ConversionOptions options;
        std::string strength;
        std::string command;
    };
    const Case cases[] = {
        {"/t/hills.png", "/t/n.png", defaults, "", "orvane convert /t/hills.png /t/n.png"},
        {"a.tga", "b.png", all, "2.5",
         "orvane convert a.tga b.png --channel alpha --strength 2.5 --directx --edges clamp "
         "--depth 16"},
        {"h.png", "n.png", switches, "",
         "orvane convert h.png n.png --kernel sobel5 --invert --flip-x --normal-z unsigned "
         "--two-channel"},
        {"my map's.png", "-n.tga", third, "",
         "orvane convert 'my map'\\''s.png' ./-n.tga --strength 0.333333333333333333342"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertCommand(c.input, c.output, c.options, c.strength), c.command);
}

// The unit options in the command: the text typed when there is one, else every digit; the
// pixel size as one number when its height is its width.
TEST(WorkbenchCommand, SaysTheUnitOptions)
{
    cli::ConversionOptions square;
    square.units.pixelX = square.units.pixelY = 0.5L;
    square.units.range = 600;
    cli::ConversionOptions oblong;
    oblong.units.pixelX = 2;
    oblong.units.pixelY = 0.25L;
    cli::ConversionOptions scaled;
    scaled.units.scale = 3;
    scaled.depth = 16;
    struct Case {
        cli::ConversionOptions options;
        std::string pixelSize, heightRange;
        std::string command;
    };
    const Case cases[] = {
        {square, "", "", "orvane convert h.png n.png --pixel-size 0.5 --height-range 600"},
        {square, "0.50", "6e2", "orvane convert h.png n.png --pixel-size 0.50 --height-range 6e2"},
        {oblong, "", "", "orvane convert h.png n.png --pixel-size 2,0.25"},
        {oblong, "2,.25", "", "orvane convert h.png n.png --pixel-size 2,.25"},
        {scaled, "", "", "orvane convert h.png n.png --height-scale 3 --depth 16"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convertCommand("h.png", "n.png", c.options, "", c.pixelSize, c.heightRange),
                  c.command);
}

// With unit options, or a file that gives its pixel size, the map is the terrain filter's, as
// the command line makes it; with neither, nothing: the plain filter makes it.
TEST(WorkbenchNormalMap, UnitOptionsGiveTheTerrainFiltersWords)
{
    const auto samples = randomSamples(45 * 70, 16, 6);
    SampleImage image;
    image.width = 45;
    image.height = 70;
    image.channels = 1;
    image.depth = 16;
    image.samples = samples;
    cli::ConversionOptions options;
    options.filter.strength = 3;
    EXPECT_FALSE(unitOptionsFor(image, options, "h.png"));

    options.units.pixelX = 2;
    options.units.pixelY = 4;
    options.units.range = 500;
    const std::optional<TerrainOptions> terrain = unitOptionsFor(image, options, "h.png");
    ASSERT_TRUE(terrain);
    EXPECT_TRUE(terrain->physical);
    EXPECT_EQ(terrain->factorH, physicalFactor(500, 1, 2));
    EXPECT_EQ(terrain->factorV, physicalFactor(500, 1, 4));
    EXPECT_EQ(terrain->filter.strength, 3);

    const TerrainField field{samples.data(), SampleKind::UInt16, 45, 70};
    std::vector<std::uint32_t> expected(samples.size());
    terrainNormalMap8(field, *terrain, expected.data(), 1);
    for (unsigned threads : {1u, 2u}) {
        const auto words = terrainMapWords(field, *terrain, threads, [] { return false; });
        ASSERT_TRUE(words);
        EXPECT_EQ(*words, expected) << threads;
    }
    // The physical slopes differ from the plain filter's.
    const HeightField plain{samples.data(), 45, 70, 16};
    EXPECT_NE(*normalMapWords(plain, options.filter, 1, [] { return false; }), expected);
    EXPECT_FALSE(terrainMapWords(field, *terrain, 2, [] { return true; }));

    // The file's own pixel size counts; pixels in degrees want one given.
    cli::ConversionOptions none;
    image.ground.hasPixelSize = true;
    image.ground.pixelX = image.ground.pixelY = 30;
    const auto fromFile = unitOptionsFor(image, none, "h.tif");
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(fromFile->factorH, physicalFactor(1, 1, 30));
    image.ground = {};
    image.ground.geographic = true;
    EXPECT_THROW(unitOptionsFor(image, none, "h.tif"), std::exception);
    EXPECT_TRUE(unitOptionsFor(image, options, "h.tif"));

    // 32-bit heights always take the terrain filter; a float map's NoData is rounded to float,
    // a 32-bit integer map's kept as read.
    SampleImage dem{2, 1, 1, 32, {}};
    dem.floating = true;
    dem.reals = {1.5f, 0.1f};
    dem.ground.noData = "0.1";
    const auto floats = unitOptionsFor(dem, none, "dem.tif");
    ASSERT_TRUE(floats);
    EXPECT_FALSE(floats->physical);
    EXPECT_TRUE(floats->hasNoData);
    EXPECT_EQ(floats->noData, static_cast<long double>(0.1f));
    dem.floating = false;
    dem.reals.clear();
    dem.wide = {4000000000u, 7};
    dem.ground.noData = "7";
    const auto wide = unitOptionsFor(dem, none, "dem.tif");
    ASSERT_TRUE(wide);
    EXPECT_TRUE(wide->hasNoData);
    EXPECT_EQ(wide->noData, 7.0L);
    dem.ground = {};
    EXPECT_TRUE(unitOptionsFor(dem, none, "dem.tif"));
}

// Float heights with holes: the words are those of the PNG the command writes with the same
// options.
TEST(WorkbenchNormalMap, FloatHeightsGiveTheCommandsMap)
{
    const int width = 23, height = 17;
    std::vector<float> reals(static_cast<std::size_t>(width) * height);
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(800.0f, 860.0f);
    for (float& v : reals)
        v = value(random);
    reals[40] = std::numeric_limits<float>::quiet_NaN();
    reals[41] = -9999.0f;
    const TerrainField field{reals.data(), SampleKind::Float32, width, height};
    TerrainOptions options;
    options.filter.strength = 0.631L;
    options.filter.invert = true;
    options.filter.kernel = Kernel::Scharr;
    options.filter.edges = Edges::Clamp;
    options.physical = true;
    options.factorH = options.factorV = physicalFactor(2.5L, 1, 30);
    options.hasNoData = true;
    options.noData = -9999.0L;
    const auto words = terrainMapWords(field, options, 2, [] { return false; });
    ASSERT_TRUE(words);
    const ByteBlocks blocks =
        cli::encodeTerrainMap(field, options, ImageFormat::Png, 8, PngCompression::Fast, 1);
    std::vector<std::uint8_t> png;
    for (const auto& block : blocks)
        png.insert(png.end(), block.begin(), block.end());
    const SampleImage map = decodePng(png, "map.png");
    ASSERT_EQ(map.samples.size(), words->size() * 3);
    for (std::size_t i = 0; i < words->size(); ++i)
        ASSERT_EQ((*words)[i], (std::uint32_t(map.samples[3 * i]) << 16) |
                                   (std::uint32_t(map.samples[3 * i + 1]) << 8) |
                                   map.samples[3 * i + 2])
            << i;
}

TEST(WorkbenchView, ZoomKeepsThePointUnderTheCursorAndPanMovesThePicture)
{
    // A 200 x 100 map in a 400 x 400 view: fitted at 2 view pixels a map pixel.
    const ViewPlacement fitted;
    const ViewPlacement resolved = fitted.resolved(200, 100, 400, 400);
    EXPECT_FALSE(resolved.fitted);
    EXPECT_DOUBLE_EQ(resolved.zoom, 2);
    double mx = 0, my = 0;
    resolved.mapPoint(0, 200, 400, 400, mx, my);
    EXPECT_DOUBLE_EQ(mx, 0);
    EXPECT_DOUBLE_EQ(my, 50);

    const ViewPlacement zoomed = fitted.zoomedAt(4, 300, 150, 200, 100, 400, 400);
    EXPECT_DOUBLE_EQ(zoomed.zoom, 8);
    double before[2], after[2];
    resolved.mapPoint(300, 150, 400, 400, before[0], before[1]);
    zoomed.mapPoint(300, 150, 400, 400, after[0], after[1]);
    EXPECT_DOUBLE_EQ(after[0], before[0]);
    EXPECT_DOUBLE_EQ(after[1], before[1]);
    EXPECT_DOUBLE_EQ(fitted.zoomedAt(1e9, 0, 0, 200, 100, 400, 400).zoom, ViewPlacement::kMaxZoom);

    // Dragging right by 16 view pixels at zoom 8 shows what was 2 map pixels to the left.
    const ViewPlacement panned = zoomed.pannedBy(16, -8, 200, 100, 400, 400);
    EXPECT_DOUBLE_EQ(panned.centreX, zoomed.centreX - 2);
    EXPECT_DOUBLE_EQ(panned.centreY, zoomed.centreY + 1);
    // The centre stays on the map.
    EXPECT_DOUBLE_EQ(zoomed.pannedBy(1e6, 0, 200, 100, 400, 400).centreX, 0);
}

TEST(WorkbenchView, PixelReport)
{
    EXPECT_EQ(pixelReport(3, 4, std::uint16_t(65535), 16, 0x00FF8000),
              "x 3, y 4   height 1.0000 (65535)   normal (+1.000, +0.000, -1.008)");
    EXPECT_EQ(pixelReport(0, 0, std::nullopt, 8, 0x00807FFF),
              "x 0, y 0   normal (+0.000, -0.008, +1.000)");
    EXPECT_EQ(pixelReport(1, 2, std::uint32_t(255), 8, 0x00807FFF),
              "x 1, y 2   height 1.0000 (255)   normal (+0.000, -0.008, +1.000)");
    EXPECT_EQ(pixelReport(5, 6, std::uint32_t(4294967295u), 32, 0x00808080),
              "x 5, y 6   height 1.0000 (4294967295)   normal (+0.000, +0.000, +0.000)");
    // Float heights as stored, in the fewest digits that read back as the same float.
    const struct {
        float height;
        bool noData;
        const char* text;
    } floats[] = {
        {12.5f, false, "12.5"},
        {0.1f, false, "0.1"},
        {-9999.0f, false, "-9999"},
        {16777217.0f, false, "16777216"},
        {1.00000012f, false, "1.0000001"},
        {3.0e-39f, false, "3e-39"},
        {-9999.0f, true, "NoData"},
        {std::numeric_limits<float>::quiet_NaN(), true, "NoData"},
    };
    for (const auto& f : floats)
        EXPECT_EQ(
            floatPixelReport(7, 8, f.height, f.noData, 0x00FF8000),
            std::string("x 7, y 8   height ") + f.text + "   normal (+1.000, +0.000, -1.008)");
}

}  // namespace
}  // namespace orvane::widgets
