// Tile sets: every tile's normal map is the whole mosaic's map cropped to it, with either edge
// mode, overlapping tiles, holes, every kind of heights; --only gives the set's bytes reading
// only the tile and its neighbours; malformed sets are refused with their exact lines.
#include "tiles.h"

#include "bmp.h"
#include "image.h"
#include "options.h"
#include "terrain.h"

#include "png_files.h"
#include "scratch_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace orvane::cli {
namespace {

using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

// A grey PNG of `depth` bits, rows unfiltered.
std::vector<std::uint8_t> greyPng(const std::vector<std::uint16_t>& samples, int width, int height,
                                  int depth)
{
    return test_support::pngFile(samples, width, height, 1, depth);
}

// A BMP whose red bytes are the 8-bit samples (green and blue other bytes, which must not count).
std::vector<std::uint8_t> redBmp(const std::vector<std::uint16_t>& samples, int width, int height)
{
    TBitmap bitmap;
    bitmap.resizeUninitialized(width, height);
    // The sample goes into the red byte, so 0x7F becomes the word 0x007F3A5C. Samples must stay
    // below 256: a larger one would spill into the top byte, which is why these tiles are cut from
    // 8-bit mosaics.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bitmap.row(y)[x] =
                (std::uint32_t{samples[static_cast<std::size_t>(y * width + x)]} << 16) | 0x3A5Cu;
    return encodeBmp(bitmap);
}

// A mosaic of heights cut into tiles: column widths and row heights, tiles sharing `overlap`
// pixels with their neighbours.
struct Mosaic {
    // Full tile sizes, shared pixels included: with an overlap of 1, neighbouring tiles both count
    // the column or row they have in common.
    std::vector<int> widths, heights;
    int overlap = 0;
    // Bits per height, 16 or 8; it bounds the random samples and sets the depth of the PNG tiles.
    int depth = 16;
    int width = 0, height = 0;
    // The whole mosaic, row by row, width samples to a row.
    std::vector<std::uint16_t> samples;

    // Needs at least one column and one row, since size() - 1 is unsigned and would wrap round on
    // an empty list. The same seed gives the same heights, so a failing case can be repeated.
    Mosaic(std::vector<int> w, std::vector<int> h, int shared, int bits, unsigned seed)
        : widths(std::move(w)), heights(std::move(h)), overlap(shared), depth(bits)
    {
        // Each inner seam is counted twice in the sum, so the overlap comes off once per seam.
        // Widths 5, 6 and 4 sharing 1 pixel make 15 - 2 = 13 columns. The seam where the last
        // column wraps to the first shares nothing.
        width = std::accumulate(widths.begin(), widths.end(), 0) -
                overlap * static_cast<int>(widths.size() - 1);
        height = std::accumulate(heights.begin(), heights.end(), 0) -
                 overlap * static_cast<int>(heights.size() - 1);
        std::mt19937 rng(seed);
        samples.resize(static_cast<std::size_t>(width * height));
        // Rough heights, so that every pixel's neighbourhood matters.
        for (auto& s : samples)
            s = static_cast<std::uint16_t>(rng() % (depth == 16 ? 65536u : 256u));
    }
    // Mosaic column of a tile's first pixel: each tile before it advances by its width less the
    // shared pixels. Widths 5, 6 and 4 with an overlap of 1 start at 0, 4 and 9, and 9 + 4 gives
    // the full width of 13.
    int left(int c) const
    {
        int x = 0;
        for (int k = 0; k < c; ++k)
            x += widths[static_cast<std::size_t>(k)] - overlap;
        return x;
    }
    // The same sum as left(), over the row heights.
    int top(int r) const
    {
        int y = 0;
        for (int k = 0; k < r; ++k)
            y += heights[static_cast<std::size_t>(k)] - overlap;
        return y;
    }
    // Does no wrapping or clamping: x and y must already lie inside the mosaic, so callers that
    // look past a border bring the coordinates in first.
    std::uint16_t at(int x, int y) const
    {
        return samples[static_cast<std::size_t>(y * width + x)];
    }
    // Copies the tile's rectangle out of the mosaic. With an overlap, the shared pixels land in
    // both tiles with equal values, as the two read the same samples.
    std::vector<std::uint16_t> tile(int c, int r) const
    {
        std::vector<std::uint16_t> t;
        for (int y = 0; y < heights[static_cast<std::size_t>(r)]; ++y)
            for (int x = 0; x < widths[static_cast<std::size_t>(c)]; ++x)
                t.push_back(at(left(c) + x, top(r) + y));
        return t;
    }
};

// How the tiles are stored. Png takes the mosaic's own depth; Bmp goes through redBmp and so suits
// 8-bit mosaics only.
enum class TileFile { Png, Bmp };

// Writes every tile but the holes into `folder` as name(c, r).
template <class Name>
void writeTiles(const Mosaic& m, const std::string& folder, TileFile kind, Name name,
                const std::vector<std::pair<int, int>>& holes = {})
{
    for (int r = 0; r < static_cast<int>(m.heights.size()); ++r)
        for (int c = 0; c < static_cast<int>(m.widths.size()); ++c) {
            // Holes are (column, row) pairs, in the same order as the arguments of name(). A hole
            // is simply a file that is never written.
            if (std::find(holes.begin(), holes.end(), std::pair{c, r}) != holes.end())
                continue;
            const int w = m.widths[static_cast<std::size_t>(c)];
            const int h = m.heights[static_cast<std::size_t>(r)];
            writeBytes(folder + "/" + name(c, r), kind == TileFile::Png
                                                      ? greyPng(m.tile(c, r), w, h, m.depth)
                                                      : redBmp(m.tile(c, r), w, h));
        }
}

// The file the normal map `words` (or `rgb16`) of w x h pixels is written as.
std::vector<std::uint8_t> fileOf(OutputFormat format, int depth,
                                 const std::vector<std::uint32_t>& words,
                                 const std::vector<std::uint16_t>& rgb16, int w, int h)
{
    // Only the PNG branch looks at depth and rgb16. TGA and BMP are made from words, which the
    // caller leaves empty for a 16-bit map, so depth 16 may only be paired with PNG.
    if (format == OutputFormat::Png)
        return depth == 16 ? encodePng16(rgb16.data(), w, h) : encodePng8(words.data(), w, h);
    if (format == OutputFormat::Tga)
        return encodeTga24(words.data(), w, h);
    TBitmap map;
    map.resizeUninitialized(w, h);
    std::copy(words.begin(), words.end(), map.words());
    return encodeBmp(map);
}

// The map of a field (plain or terrain), cropped to [x0, x0 + w) x [y0, y0 + h), as a file.
std::vector<std::uint8_t> croppedFile(const std::vector<std::uint16_t>& field, int fw, int fh,
                                      int depth, const ConversionOptions& options,
                                      const std::optional<TerrainOptions>& terrain, int x0, int y0,
                                      int w, int h, OutputFormat format)
{
    // Two views of the same samples: the plain filter takes one and the terrain filter the other,
    // and neither copies the heights. The field must therefore outlive both.
    const HeightField heights{field.data(), fw, fh, depth};
    const TerrainField t{field.data(), depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16, fw, fh};
    const auto pixels = static_cast<std::size_t>(fw * fh);
    std::vector<std::uint32_t> words, cropWords;
    std::vector<std::uint16_t> rgb, cropRgb;
    // One of the two pairs of buffers is filled, chosen by the output depth; the other stays
    // empty. fileOf gets the same depth and so picks the filled one.
    if (options.depth == 16) {
        rgb.resize(3 * pixels);
        if (terrain)
            terrainNormalMap16(t, *terrain, rgb.data());
        else
            normalMap16(heights, options.filter, rgb.data());
    } else {
        words.resize(pixels);
        if (terrain)
            terrainNormalMap8(t, *terrain, words.data());
        else
            normalMap8(heights, options.filter, words.data());
    }
    // The map is made over the whole field before it is cropped, so pixels on the crop's edge have
    // used their real neighbours. Cropping the heights first would apply the edge mode at each
    // tile's border and hide exactly the seams these tests look for.
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            // The 16-bit map holds three values per pixel, hence 3 * i; the 8-bit one holds one
            // word per pixel.
            const auto i = static_cast<std::size_t>(y * fw + x);
            if (options.depth == 16)
                cropRgb.insert(cropRgb.end(), {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]});
            else
                cropWords.push_back(words[i]);
        }
    return fileOf(format, options.depth, cropWords, cropRgb, w, h);
}

// What a tile beside holes reads, stated on the mosaic's own coordinates: each pixel within the
// kernel's reach of the tile is the mosaic's (wrapped or clamped at its border), unless it falls
// in a hole, where it is the tile's own pixel nearest to it. The map of that field, cropped.
std::vector<std::uint8_t> expectedBesideHoles(const Mosaic& m, int c, int r,
                                              const std::vector<std::pair<int, int>>& holes,
                                              const ConversionOptions& options, OutputFormat format)
{
    const int reach = kernelRadius(options.filter.kernel);
    const int w = m.widths[static_cast<std::size_t>(c)];
    const int h = m.heights[static_cast<std::size_t>(r)];
    // The tile with a margin as wide as the kernel's reach on each side: a 4 x 3 tile with a reach
    // of 2 becomes 8 x 7.
    const int ew = w + 2 * reach, eh = h + 2 * reach;
    // Index of the tile that holds a mosaic coordinate, along one axis. Sizes 4, 5 and 3 without
    // overlap give 0 for 0 to 3, 1 for 4 to 8 and 2 for 9 to 11. With an overlap, a shared pixel
    // would count as the earlier tile's. The coordinate must have been through border() already.
    const auto owner = [&](int at, const std::vector<int>& sizes) {
        int start = 0;
        for (int k = 0; k < static_cast<int>(sizes.size()); ++k) {
            if (at < start + sizes[static_cast<std::size_t>(k)])
                return k;
            start += sizes[static_cast<std::size_t>(k)] - m.overlap;
        }
        return static_cast<int>(sizes.size()) - 1;
    };
    // Brings a coordinate back into the mosaic. In C++ the remainder keeps the sign of the
    // dividend, so the size is added and the remainder taken again: for -1 in 12, -1 % 12 is -1,
    // plus 12 is 11. Clamping turns the same -1 into 0.
    const auto border = [&](int v, int size) {
        return options.filter.edges == Edges::Wrap ? ((v % size) + size) % size
                                                   : std::clamp(v, 0, size - 1);
    };
    std::vector<std::uint16_t> field;
    for (int y = 0; y < eh; ++y)
        for (int x = 0; x < ew; ++x) {
            // x and y count from the margin's corner, so reach is taken off to get the offset from
            // the tile's own corner. Border handling comes before the hole test because a hole may
            // lie on the far side of a wrapped border.
            const int gx = border(m.left(c) + x - reach, m.width);
            const int gy = border(m.top(r) + y - reach, m.height);
            const std::pair place{owner(gx, m.widths), owner(gy, m.heights)};
            // With a hole at (1, 1), widths 4, 5, 3 and a reach of 1, tile (0, 1) has x = 5 in its
            // right margin. That is mosaic column 4, owned by column 1 and so in the hole; the
            // offset 4 is clamped to 3 and the tile's own last column is used instead.
            if (std::find(holes.begin(), holes.end(), place) != holes.end())
                field.push_back(m.at(m.left(c) + std::clamp(x - reach, 0, w - 1),
                                     m.top(r) + std::clamp(y - reach, 0, h - 1)));
            else
                field.push_back(m.at(gx, gy));
        }
    // The crop starts at (reach, reach) and so drops the margin. The edge mode croppedFile applies
    // at the field's border only affects pixels in that margin. No terrain options are passed, so
    // this expectation covers the plain filter only and not physical slopes.
    return croppedFile(field, ew, eh, m.depth, options, std::nullopt, reach, reach, w, h, format);
}

// Reads the whole stream back as text. The rewind is required as well as convenient: C demands a
// repositioning or a flush between writing to a stream and reading from it.
std::string contents(std::FILE* f)
{
    std::rewind(f);
    std::string text;
    // ch is an int so that EOF stays distinct from a byte of value 0xFF.
    for (int ch; (ch = std::fgetc(f)) != EOF;)
        text += static_cast<char>(ch);
    return text;
}

struct TilesRun {
    TilesResult result;
    std::string report;
};

// Parses `args` as the command line does and runs the tile set it asks for.
TilesRun runArgs(const std::vector<std::string>& args)
{
    // Kept in a named variable because get_if returns a pointer into it, which has to stay valid
    // through the run.
    const Request request = parseCommandLine(args);
    const auto* tiles = std::get_if<TilesRequest>(&request);
    if (tiles == nullptr) {
        // ADD_FAILURE records the failure but does not leave the function, so a result has to be
        // returned. Refused makes the caller's own check on the result fail too, and the parser's
        // line explains why.
        const auto* usage = std::get_if<UsageFailure>(&request);
        ADD_FAILURE() << "not a tile set: " << (usage ? usage->line : std::string("?"));
        return {TilesResult::Refused, {}};
    }
    // The report goes to an unnamed temporary file, so it adds nothing to the folders whose
    // contents the tests count.
    std::FILE* report = std::tmpfile();
    const TilesResult result = runTiles(*tiles, report, false);
    // The text has to be copied out here, because closing the stream deletes the temporary file.
    TilesRun run{result, contents(report)};
    std::fclose(report);
    return run;
}

// Column first, both counted from 0: (2, 0) is t_x2_y0.png.
std::string xyName(int c, int r)
{
    return "t_x" + std::to_string(c) + "_y" + std::to_string(r) + ".png";
}

// ---- Names ----------------------------------------------------------------------------------

TEST(TileNames, PatternsAndTheNamesTheyTake)
{
    // Places are column first whatever order the pattern uses, so tile_{row}_{col} takes 2_3 as
    // (3, 2). Leading zeros are dropped, while a missing number, a sign, ten digits or text left
    // over at either end refuses the name. The pattern's folder plays no part: maps/{y}-{x} is
    // matched against the bare file name 4-5.
    const struct {
        const char* pattern;
        const char* name;
        std::optional<std::pair<int, int>> place;  // column, row
    } table[] = {
        {"terrain_x{x}_y{y}.png", "terrain_x0_y12.png", std::pair{0, 12}},
        {"terrain_x{x}_y{y}.png", "terrain_x007_y1.png", std::pair{7, 1}},
        {"terrain_x{x}_y{y}.png", "terrain_x_y1.png", std::nullopt},
        {"terrain_x{x}_y{y}.png", "terrain_x1_y1.png.bak", std::nullopt},
        {"terrain_x{x}_y{y}.png", "terrain_x1a_y1.png", std::nullopt},
        {"terrain_x{x}_y{y}.png", "terrain_x1_y-1.png", std::nullopt},
        {"terrain_x{x}_y{y}.png", "terrain_x1234567890_y1.png", std::nullopt},
        {"tile_{row}_{col}.r16", "tile_2_3.r16", std::pair{3, 2}},
        {"tile_{row}_{col}.r16", "tile_2_3_4.r16", std::nullopt},
        {"maps/{y}-{x}", "4-5", std::pair{5, 4}},
        {"{col}_{row}", "_1", std::nullopt},
    };
    for (const auto& c : table) {
        const auto pattern = parseTilePattern(c.pattern);
        ASSERT_TRUE(pattern) << c.pattern;
        EXPECT_EQ(matchTileName(*pattern, c.name), c.place) << c.pattern << " " << c.name;
    }
    // The folder is what precedes the file name: "." when the pattern has none, and "/" for one at
    // the root.
    EXPECT_EQ(parseTilePattern("maps/{y}-{x}")->folder, "maps");
    EXPECT_EQ(parseTilePattern("{y}-{x}")->folder, ".");
    EXPECT_EQ(parseTilePattern("/{y}-{x}")->folder, "/");

    // In turn: no placeholders, only one of the two, two with nothing between them, one in the
    // folder part, one used twice, the two namings mixed, both at once, and capitals. Text between
    // the numbers is needed because the digits 123 could otherwise mean 1 and 23 or 12 and 3.
    for (const char* bad :
         {"terrain.png", "a{x}.png", "a{y}.png", "a{x}{y}.png", "a{row}{col}", "{x}/a_{y}.png",
          "a{x}_{x}_{y}.png", "a{x}_{row}.png", "a{x}_{y}_{col}_{row}.png", "a{X}_{Y}.png"})
        EXPECT_FALSE(parseTilePattern(bad)) << bad;
}

TEST(TileNames, PositionsAndNeighbours)
{
    // A position is read like the numbers in a name: column first, leading zeros allowed, but no
    // sign, space or ten-digit number.
    EXPECT_EQ(parseTilePosition("3,0"), (std::pair{3, 0}));
    EXPECT_EQ(parseTilePosition("03,10"), (std::pair{3, 10}));
    for (const char* bad : {"3", "3,", ",3", "-1,2", "1,2,3", "a,b", " 1,2", "1234567890,1"})
        EXPECT_FALSE(parseTilePosition(bad)) << bad;

    // Stepping past either end finds no neighbour when clamping and the opposite end when
    // wrapping. A single tile that wraps is its own neighbour on both sides. Of two tiles, each is
    // beside the other twice, once directly and once across the border, and only the flag tells
    // these apart.
    const struct {
        int index, step, count;
        Edges edges;
        std::optional<int> neighbour;
        // True only when the step went round. It matters with overlapping tiles: in the mosaics
        // here, inner seams share pixels and the seam across the border does not.
        bool across;
    } table[] = {
        {1, -1, 3, Edges::Clamp, 0, false},  {1, 1, 3, Edges::Clamp, 2, false},
        {0, -1, 3, Edges::Clamp, {}, false}, {2, 1, 3, Edges::Clamp, {}, false},
        {0, -1, 3, Edges::Wrap, 2, true},    {2, 1, 3, Edges::Wrap, 0, true},
        {0, -1, 1, Edges::Wrap, 0, true},    {0, 1, 1, Edges::Wrap, 0, true},
        {0, 1, 2, Edges::Wrap, 1, false},    {1, 1, 2, Edges::Wrap, 0, true},
    };
    for (const auto& c : table) {
        const NeighbourStep n = neighbourOf(c.index, c.step, c.count, c.edges);
        EXPECT_EQ(n.index, c.neighbour) << c.index << " " << c.step << " " << c.count;
        EXPECT_EQ(n.acrossBorder, c.across) << c.index << " " << c.step << " " << c.count;
    }
}

// ---- The set equals the mosaic --------------------------------------------------------------

TEST(TileSets, EveryTileIsTheWholeMosaicsMapCropped)
{
    // Sizes differ within each case that has several tiles along an axis, so a mix-up of columns
    // and rows or a wrong offset shows in the bytes. Several cases go down to the smallest tile
    // the 5 x 5 kernel takes: 2 pixels a side, or 3 with an overlap of 1.
    const struct {
        const char* what;
        std::vector<int> widths, heights;
        int overlap;
        int depth;
        TileFile file;
        std::vector<std::string> options;
        // Used twice: as the value of --format and as the extension under which the outputs are
        // looked up.
        const char* format;     // the outputs' extension
        bool oneBased = false;  // named tile_{row}_{col} from 1, as some exporters do
    } table[] = {
        {"3x3 wrap", {5, 7, 4}, {6, 3, 5}, 0, 16, TileFile::Png, {}, "png"},
        {"3x3 clamp, 16-bit map",
         {5, 7, 4},
         {6, 3, 5},
         0,
         16,
         TileFile::Png,
         {"--edges", "clamp", "--depth", "16"},
         "png"},
        {"3x3 wrap, 5x5 kernel, tga",
         {3, 2, 4},
         {2, 5, 3},
         0,
         16,
         TileFile::Png,
         {"--kernel", "sobel5", "--strength", "3"},
         "tga"},
        {"3x3 clamp, 5x5 kernel, bmp",
         {2, 3, 2},
         {4, 2, 3},
         0,
         16,
         TileFile::Png,
         {"--kernel", "sobel5", "--edges", "clamp", "--directx"},
         "bmp"},
        {"overlap 1, clamp",
         {5, 6, 4},
         {4, 6, 5},
         1,
         16,
         TileFile::Png,
         {"--tile-overlap", "1", "--edges", "clamp"},
         "png"},
        {"overlap 1, wrap, 5x5 kernel",
         {3, 4, 5},
         {5, 3, 4},
         1,
         16,
         TileFile::Png,
         {"--tile-overlap", "1", "--kernel", "sobel5", "--depth", "16"},
         "png"},
        {"one column wraps onto itself",
         {2},
         {3, 4, 2},
         0,
         16,
         TileFile::Png,
         {"--kernel", "sobel5"},
         "png"},
        {"1-based, row first, wrap",
         {4, 3, 5},
         {3, 5, 4},
         0,
         16,
         TileFile::Png,
         {"--kernel", "sobel5"},
         "png",
         true},
        {"8-bit BMP tiles",
         {4, 6, 5},
         {5, 4, 3},
         0,
         8,
         TileFile::Bmp,
         {"--kernel", "scharr", "--invert", "--flip-x"},
         "bmp"},
        {"physical slopes",
         {4, 5, 3},
         {3, 5, 4},
         0,
         16,
         TileFile::Png,
         {"--height-range", "600", "--pixel-size", "2.5,3", "--edges", "clamp"},
         "png"},
    };
    // The cases run with 1, 2, 3, 1, ... jobs in turn, as 3 % 3 + 1 is 1 again.
    int jobs = 1;
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        const Mosaic m(c.widths, c.heights, c.overlap, c.depth, 77);
        TempDir dir;
        const std::string in = dir.file("in"), out = dir.file("out");
        // Only the input folder is made here; creating the output folder is left to the run
        // itself.
        std::filesystem::create_directories(in);
        const std::string ext = c.file == TileFile::Png ? ".png" : ".bmp";
        // col and row always count from 0, as in Mosaic; only the text of the name changes. In a
        // 1-based set, column 2 of row 0 is tile_1_3.
        const auto name = [&](int col, int row) {
            return c.oneBased
                       ? "tile_" + std::to_string(row + 1) + "_" + std::to_string(col + 1) + ext
                       : "t_x" + std::to_string(col) + "_y" + std::to_string(row) + ext;
        };
        writeTiles(m, in, c.file, name);
        const std::string pattern = c.oneBased ? "/tile_{row}_{col}" : "/t_x{x}_y{y}";
        std::vector<std::string> args = {"convert", "--tiles", in + pattern + ext,
                                         "-o",      out,       "--format",
                                         c.format,  "--jobs",  std::to_string(jobs)};
        jobs = jobs % 3 + 1;  // the bytes never depend on it
        args.insert(args.end(), c.options.begin(), c.options.end());
        const TilesRun run = runArgs(args);
        ASSERT_EQ(run.result, TilesResult::AllConverted) << run.report;
        EXPECT_EQ(run.report, "");

        // The same arguments are parsed again, so the expected files are computed with the very
        // options the run had. The get cannot throw at this point: runArgs has already found a
        // tile request in them.
        const auto request = std::get<TilesRequest>(parseCommandLine(args));
        const OutputFormat format = *outputFormatNamed(c.format);
        // The result decides in croppedFile between the plain filter and the terrain one, which
        // the case with --height-range and --pixel-size is there for.
        const auto terrain =
            terrainOptionsFor(request.options.units, request.options.filter,
                              c.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16, {}, "x");
        for (int row = 0; row < static_cast<int>(m.heights.size()); ++row)
            for (int col = 0; col < static_cast<int>(m.widths.size()); ++col) {
                std::string file = name(col, row);
                // The output keeps the tile's name with the extension replaced: t_x0_y0.png
                // written as tga is looked for as t_x0_y0.tga.
                file = out + "/" + file.substr(0, file.size() - ext.size()) + "." + c.format;
                const auto want =
                    croppedFile(m.samples, m.width, m.height, m.depth, request.options, terrain,
                                m.left(col), m.top(row), m.widths[static_cast<std::size_t>(col)],
                                m.heights[static_cast<std::size_t>(row)], format);
                // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not
                // two long lists of bytes.
                EXPECT_TRUE(readBytes(file) == want) << file;
            }
        // Just "in" and "out": the run must leave no other file beside them.
        EXPECT_EQ(dir.names().size(), 2u);
    }
}

TEST(TileSets, ATileBesideAHoleClampsAtItsOwnEdge)
{
    // Holes are (column, row) in a 3 x 3 grid. They cover the centre with both edge modes, a
    // corner reached only by wrapping from the opposite one, and two holes at once with the wide
    // kernel.
    const struct {
        std::vector<std::pair<int, int>> holes;
        std::vector<std::string> options;
    } table[] = {
        {{{1, 1}}, {"--edges", "clamp"}},
        {{{1, 1}}, {}},
        {{{2, 2}}, {"--kernel", "sobel5"}},  // wrapped: (0, 0) is beside it
        {{{0, 1}, {2, 0}}, {"--kernel", "sobel5", "--edges", "clamp"}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.options.size());
        const Mosaic m({4, 5, 3}, {3, 4, 5}, 0, 16, 5);
        TempDir dir;
        writeTiles(m, dir.path(), TileFile::Png, xyName, c.holes);
        std::vector<std::string> args = {"convert", "--tiles", dir.file("t_x{x}_y{y}.png"), "-o",
                                         dir.file("out")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const TilesRun run = runArgs(args);
        // A missing tile is not a failure: the rest of the set converts.
        ASSERT_EQ(run.result, TilesResult::AllConverted) << run.report;
        const auto request = std::get<TilesRequest>(parseCommandLine(args));
        for (int row = 0; row < 3; ++row)
            for (int col = 0; col < 3; ++col) {
                const std::string name = dir.file("out/" + xyName(col, row));
                // A hole gets no output either, so its file has to be absent, not merely
                // different.
                if (std::find(c.holes.begin(), c.holes.end(), std::pair{col, row}) !=
                    c.holes.end()) {
                    EXPECT_FALSE(std::filesystem::exists(name)) << name;
                    continue;
                }
                EXPECT_TRUE(readBytes(name) == expectedBesideHoles(m, col, row, c.holes,
                                                                   request.options,
                                                                   OutputFormat::Png))
                    << name;
            }
    }
}

// ---- One tile alone ---------------------------------------------------------------------------

TEST(TileSets, OnlyGivesTheSetsTileReadingOnlyItsNeighbours)
{
    // 1-based, row first, as some exporters name them.
    const auto name = [](int c, int r) {
        return "tile_" + std::to_string(r + 1) + "_" + std::to_string(c + 1) + ".png";
    };
    for (const char* edges : {"wrap", "clamp"}) {
        SCOPED_TRACE(edges);
        // Four columns and rows are needed here: in a wrapped 3 x 3 set every tile is a neighbour
        // of every other, and none could be damaged without touching the tile asked for.
        const Mosaic m({4, 3, 5, 4}, {3, 5, 4, 3}, 1, 16, 9);
        TempDir dir;
        writeTiles(m, dir.path(), TileFile::Png, name);
        const std::vector<std::string> common = {"--tiles",        dir.file("tile_{row}_{col}.png"),
                                                 "--edges",        edges,
                                                 "--kernel",       "sobel5",
                                                 "--tile-overlap", "1"};
        auto args = [&](const std::string& out, std::vector<std::string> more) {
            std::vector<std::string> a = {"convert", "-o", out};
            a.insert(a.end(), common.begin(), common.end());
            a.insert(a.end(), more.begin(), more.end());
            return a;
        };
        // The reference for each comparison below, so it has to be made before a tile is damaged.
        const TilesRun whole = runArgs(args(dir.file("set"), {}));
        ASSERT_EQ(whole.result, TilesResult::AllConverted) << whole.report;

        // Tile (3, 3) (column and row 2, 2 from 0) is neither (1, 1)'s neighbour nor, wrapped,
        // (4, 4)'s... (1, 1) wraps to column and row 4 only: damage the far one.
        writeBytes(dir.file(name(2, 2)), {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
        const TilesRun one = runArgs(args(dir.file("one"), {"--only", "1,1"}));
        ASSERT_EQ(one.result, TilesResult::AllConverted) << one.report;
        EXPECT_TRUE(readBytes(dir.file("one/tile_1_1.png")) ==
                    readBytes(dir.file("set/tile_1_1.png")));
        // One entry: the neighbours that were read for their pixels are not written out as well.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("one")),
                                std::filesystem::directory_iterator()),
                  1);

        // Its neighbour (2, 2) reads it, and says so.
        const TilesRun neighbour = runArgs(args(dir.file("two"), {"--only", "2,2"}));
        // Shows that the damaged tile really is unreadable, without which the success of 1,1 would
        // prove little. The report names the file that could not be read, tile_3_3.png, and not
        // the tile that was asked for.
        EXPECT_EQ(neighbour.result, TilesResult::SomeFailed);
        EXPECT_NE(neighbour.report.find(name(2, 2)), std::string::npos) << neighbour.report;
        EXPECT_FALSE(std::filesystem::exists(dir.file("two/tile_2_2.png")));

        // Every other tile alone, with the damaged one put back.
        writeTiles(m, dir.path(), TileFile::Png, name);
        // --only takes the column first while these names put the row first, so 1,4 writes
        // tile_4_1.png and 3,2 writes tile_2_3.png. All four runs share one folder, and the files
        // are compared after the last, so a later run must also leave the earlier outputs alone.
        for (const char* place : {"4,4", "1,4", "3,2", "4,1"}) {
            const TilesRun alone = runArgs(args(dir.file("alone"), {"--only", place}));
            ASSERT_EQ(alone.result, TilesResult::AllConverted) << alone.report;
        }
        for (const char* file : {"tile_4_4.png", "tile_4_1.png", "tile_2_3.png", "tile_1_4.png"})
            EXPECT_TRUE(readBytes(dir.file(std::string("alone/") + file)) ==
                        readBytes(dir.file(std::string("set/") + file)))
                << file;
    }
}

// ---- Malformed sets ---------------------------------------------------------------------------

TEST(TileSets, MalformedSetsAreRefusedWithTheirLines)
{
    TempDir dir;
    // A name as the report quotes it (these have nothing to escape).
    const auto q = [&](const std::string& name) {
        std::string quoted(1, '"');
        quoted.append(dir.file(name)).push_back('"');
        return quoted;
    };
    // Enough for any tile of up to 64 pixels; png() takes the first w * h of them, so a larger
    // tile would read past the end.
    const std::vector<std::uint16_t> some(64, 1000);
    const auto png = [&](const std::string& name, int w, int h, int depth = 16) {
        writeBytes(
            dir.file(name),
            greyPng(std::vector<std::uint16_t>(some.begin(), some.begin() + w * h), w, h, depth));
    };
    // a: fits; b: column 1 narrower in row 1; c: two names for one place; d: 8-bit among
    // 16-bit; e: 1 pixel wide, too narrow for the 5 x 5 kernel, 2 wide just enough.
    png("a_x0_y0.png", 3, 2);
    png("a_x1_y0.png", 4, 2);
    png("a_x0_y1.png", 3, 3);
    png("a_x1_y1.png", 4, 3);
    png("b_x0_y0.png", 3, 2);
    png("b_x1_y0.png", 4, 2);
    png("b_x0_y1.png", 3, 3);
    // 5 wide below the 4 of b_x1_y0, so column 1 has two widths; the height of 3 agrees with
    // b_x0_y1, its neighbour in the row.
    png("b_x1_y1.png", 5, 3);
    png("c_x1_y0.png", 3, 2);
    // 1 and 01 are the same number, so both files claim column 1, row 0. The report puts c_x01
    // first although it is written second here.
    png("c_x01_y0.png", 3, 2);
    png("d_x0_y0.png", 3, 2);
    png("d_x1_y0.png", 3, 2, 8);
    png("e_x0_y0.png", 2, 2);
    png("e_x1_y0.png", 1, 2);
    // f: 2 pixels a side suffice for the 5 x 5 kernel alone but not with an overlap of 1, where
    // one of them is shared and 3 are needed. Both tiles are then too small, and the report has a
    // line for each.
    png("f_x0_y0.png", 2, 2);
    png("f_x1_y0.png", 2, 2);

    // Reports are compared whole, down to the final newline. A set with nothing wrong reports
    // nothing. The g pattern matches none of the files above, and the last case asks for column 2
    // of a set that has only columns 0 and 1.
    const struct {
        std::string pattern;
        std::vector<std::string> more;
        TilesResult result;
        std::string report;
    } table[] = {
        {"a_x{x}_y{y}.png", {}, TilesResult::AllConverted, ""},
        {"b_x{x}_y{y}.png",
         {},
         TilesResult::SomeFailed,
         "orvane: tile " + q("b_x1_y1.png") + " is 5 x 3 pixels and does not fit the grid: " +
             q("b_x1_y0.png") + ", in its column, is 4 pixels wide; nothing was written\n"},
        {"c_x{x}_y{y}.png",
         {},
         TilesResult::SomeFailed,
         "orvane: tiles " + q("c_x01_y0.png") + " and " + q("c_x1_y0.png") +
             " are both column 1, row 0; nothing was written\n"},
        {"d_x{x}_y{y}.png",
         {},
         TilesResult::SomeFailed,
         "orvane: tile " + q("d_x1_y0.png") + " has 8-bit heights and " + q("d_x0_y0.png") +
             " 16-bit ones: a tile set's heights are all of one kind; nothing was written\n"},
        {"e_x{x}_y{y}.png",
         {"--kernel", "sobel5"},
         TilesResult::SomeFailed,
         "orvane: tile " + q("e_x1_y0.png") +
             " is 1 x 2 pixels: with this kernel and overlap a tile needs at least 2 a side; "
             "nothing was written\n"},
        {"f_x{x}_y{y}.png", {"--kernel", "sobel5"}, TilesResult::AllConverted, ""},
        {"f_x{x}_y{y}.png",
         {"--kernel", "sobel5", "--tile-overlap", "1"},
         TilesResult::SomeFailed,
         "orvane: tile " + q("f_x0_y0.png") +
             " is 2 x 2 pixels: with this kernel and overlap a tile needs at least 3 a side; "
             "nothing was written\norvane: tile " +
             q("f_x1_y0.png") +
             " is 2 x 2 pixels: with this kernel and overlap a tile needs at least 3 a side; "
             "nothing was written\n"},
        {"g_x{x}_y{y}.png",
         {},
         TilesResult::SomeFailed,
         "orvane: no tile matches " + q("g_x{x}_y{y}.png") + "; nothing was written\n"},
        {"a_x{x}_y{y}.png",
         {"--only", "2,0"},
         TilesResult::SomeFailed,
         "orvane: --only 2,0: no tile of " + q("a_x{x}_y{y}.png") + " is column 2, row 0\n"},
    };
    int n = 0;
    for (const auto& c : table) {
        SCOPED_TRACE(c.pattern);
        // A fresh folder name for each case; with a shared one, the output of a set that converts
        // would make a later refused set look as if it had written something.
        const std::string out = dir.file("out" + std::to_string(n++));
        std::vector<std::string> args = {"convert", "--tiles", dir.file(c.pattern), "-o", out};
        args.insert(args.end(), c.more.begin(), c.more.end());
        const TilesRun run = runArgs(args);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.report, c.report);
        // Nothing is written by a refused set, not even its folder.
        EXPECT_EQ(std::filesystem::exists(out), c.result == TilesResult::AllConverted);
    }
}

TEST(TileSets, CommandLinesThatCannotBeUsed)
{
    // Each of these is refused while parsing, so none of the files named has to exist. The last
    // has no --format: its output format follows from the .tga of the pattern, which cannot hold
    // 16 bits.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } table[] = {
        {{"convert", "--tiles", "terrain.png", "-o", "out"},
         "--tiles: \"terrain.png\" names no tiles: its file name needs {x} and {y}, or {col} and "
         "{row}, each once and with text between them (such as terrain_x{x}_y{y}.png)"},
        {{"convert", "--tiles", "t_{x}{y}.png", "-o", "out"},
         "--tiles: \"t_{x}{y}.png\" names no tiles: its file name needs {x} and {y}, or {col} "
         "and {row}, each once and with text between them (such as terrain_x{x}_y{y}.png)"},
        {{"convert", "--tiles", "t_{x}_{y}.png"},
         "--tiles needs --output-dir (convert HEIGHTMAP... --output-dir FOLDER)"},
        {{"convert", "--tiles", "t_{x}_{y}.png", "-o", "out", "extra.png"},
         "unexpected argument \"extra.png\""},
        {{"convert", "a.png", "b.png", "--only", "1,2"},
         "--only needs --tiles (convert --tiles PATTERN --output-dir FOLDER)"},
        {{"convert", "a.png", "-o", "out", "--tile-overlap", "1"},
         "--tile-overlap needs --tiles (convert --tiles PATTERN --output-dir FOLDER)"},
        {{"convert", "--tiles", "t_{x}_{y}.png", "-o", "out", "--only", "1"},
         "--only: \"1\" is not a tile's place: X,Y, its column and row as its name numbers them "
         "(such as 3,0)"},
        {{"convert", "--tiles", "t_{x}_{y}.png", "-o", "out", "--tile-overlap", "2"},
         "--tile-overlap: \"2\" is not one of 0, 1"},
        {{"convert", "--tiles", "t_{x}_{y}.png", "-o", "out", "--format", "dds"},
         "--tiles: a tile's normal map is written as bmp, png or tga, not .dds"},
        {{"convert", "--tiles", "t_{x}_{y}.tga", "-o", "out", "--depth", "16"},
         "--depth 16: .tga holds 8 bits a channel; only .png and .tif hold 16 (possible: .png and "
         ".tif with --depth 8 or 16, .bmp, .tga and .dds with --depth 8)"},
    };
    for (const auto& c : table) {
        const Request request = parseCommandLine(c.args);
        const auto* usage = std::get_if<UsageFailure>(&request);
        // The third argument stands for the case in the message, so each row needs at least three.
        ASSERT_NE(usage, nullptr) << c.args[2];
        EXPECT_EQ(usage->line, c.line);
    }
}

}  // namespace
}  // namespace orvane::cli
