// Tile sets. Each tile's normal map is computed over an extended field: the tile with a margin of
// r pixels (the kernel's reach) on every side, taken from the neighbouring tiles, from the
// opposite side of the mosaic (wrapped edges), from the tile's own edge (clamped edges at the
// mosaic's border, or beside a hole). The filter runs over the extended field and the middle is
// kept, so every pixel of the tile reads exactly the heights the whole mosaic would give it.
//
// A neighbour is needed only for its r nearest rows and columns (plus the shared one with
// --tile-overlap 1), so a first pass keeps those strips of every tile it reads, and the second
// converts each tile from its own heights and its neighbours' strips: the mosaic is never held
// whole.
#include "tiles.h"

#include "bmp.h"
#include "convert.h"
#include "errors.h"
#include "file_writer.h"
#include "many.h"
#include "memory.h"
#include "messages.h"
#include "picture.h"
#include "probe.h"
#include "raw.h"
#include "scheduler.h"
#include "terrain.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

namespace orvane::cli {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// UTF-8 names as paths and back: std::filesystem takes a plain string on Windows in the ANSI
// code page.
fs::path pathOf(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}
std::string nameOf(const fs::path& path)
{
    const std::u8string name = path.u8string();
    return std::string(name.begin(), name.end());
}
#else
// Returns a reference to the argument rather than a copy, so the string passed in must outlive the
// use of the result. The file system calls below turn it into a path themselves.
const std::string& pathOf(const std::string& name)
{
    return name;
}
std::string nameOf(const fs::path& path)
{
    return path.string();
}
#endif

// In each pair the column's placeholder comes first and the row's second. parseTilePattern relies
// on that order to tell which number is which.
constexpr std::string_view kPlaceholders[][2] = {{"{x}", "{y}"}, {"{col}", "{row}"}};

// ---- Heights --------------------------------------------------------------------------------

// One tile's heights, one sample a pixel, as stored.
struct TileHeights {
    int width = 0;
    int height = 0;
    // Says which one of the three vectors below holds the samples; the other two stay empty.
    SampleKind kind = SampleKind::UInt8;
    GroundFacts ground;
    // 8-bit samples are widened to 16 bits here, so `kind` is what tells the two apart.
    std::vector<std::uint16_t> small;  // 8- and 16-bit samples
    std::vector<std::uint32_t> wide;   // 32-bit integers
    std::vector<float> reals;          // 32-bit floats

    // The sample at index i as 32 bits: the integer, or a float's bits.
    std::uint32_t bits(std::size_t i) const
    {
        // One 32-bit form for every kind lets the strips and the extended field be copied without
        // knowing the kind. A float travels as its bit pattern, not its rounded value, and typed()
        // turns it back unchanged.
        switch (kind) {
            case SampleKind::UInt8:
            case SampleKind::UInt16:
                return small[i];
            case SampleKind::UInt32:
                return wide[i];
            case SampleKind::Float32:
                return std::bit_cast<std::uint32_t>(reals[i]);
        }
        return 0;
    }
};

std::string kindWords(SampleKind kind)
{
    switch (kind) {
        case SampleKind::UInt8:
            return "8-bit";
        case SampleKind::UInt16:
            return "16-bit";
        case SampleKind::UInt32:
            return "32-bit integer";
        case SampleKind::Float32:
            return "32-bit float";
    }
    return "unknown";
}

// Packs one channel of interleaved samples to the front of the same vector. Walking forward is
// what makes this work in place, because the sample read is never behind the one written: with 3
// channels and index 1, places 0, 1, 2 take samples 1, 4, 7. The vector must hold pixels *
// channels samples on entry.
template <class T>
void keepOne(std::vector<T>& samples, std::size_t pixels, int channels, int index)
{
    if (channels != 1) {
        const auto stride = static_cast<std::size_t>(channels);
        for (std::size_t i = 0; i < pixels; ++i)
            samples[i] = samples[i * stride + static_cast<std::size_t>(index)];
    }
    samples.resize(pixels);
    // Resizing alone would keep the capacity of all the channels, so this asks for the surplus to
    // be given back while the tile is held.
    samples.shrink_to_fit();
}

// The tile's heights, read as convertImage reads a heightmap: by content, the PNG reader keeping
// the height's sample alone. Throws what the readers throw; a problem of the file's own
// (no alpha channel, no pixels) is `problem`.
TileHeights readTileHeights(const std::string& input, const ConversionOptions& options,
                            std::optional<std::string>& problem)
{
    TileHeights tile;
    ImageFormat kind = ImageFormat::Unknown;
    try {
        kind = sniffFile(input);
    } catch (const EFOpenError&) {
        // TPicture says why it cannot be opened, in the window's words.
    }
    if (kind == ImageFormat::Unknown) {
        // The extension is asked only when the content gave no answer, and only counts for a
        // format that has a reader. Otherwise the kind stays unknown and the file goes to TPicture
        // below.
        if (const FormatRow* named = formatByExtension(lowerExtension(input)); named && named->read)
            kind = named->format;
    }
    SampleImage image;
    bool picked = false;
    if (kind == ImageFormat::Raw) {
        image = readRaw(input, options.raw);
    } else if (kind == ImageFormat::Png) {
        // The callback learns the channel count, answers with the sample to keep and notes in
        // `picked` that there was one. A negative answer leaves `picked` false, so the lookup
        // after the decoding asks for the real channel again.
        image = readPng(input, {}, [&](int channels) {
            const int index = sampleIndex(options.channel, channels);
            picked = index >= 0;
            return index;
        });
    } else if (kind != ImageFormat::Unknown && formatRow(kind).read != nullptr) {
        image = formatRow(kind).read(input);
    } else {
        // A BMP, or what TPicture makes of the file: 8-bit heights, no alpha.
        if (options.channel == Channel::Alpha) {
            problem = problemLine(FileProblem::NoAlpha, input);
            return tile;
        }
        TPicture source;
        // `bitmap` points into either `read` or `source`, so both are declared out here to live
        // until the pixels have been copied.
        std::optional<TBitmap> read;
        const TBitmap* bitmap = nullptr;
        if (kind == ImageFormat::Bmp) {
            read = readBmp(input);
            bitmap = &*read;
        } else {
            source.LoadFromFile(input);
            // Three outcomes: a bitmap to read, an empty picture, which becomes the no-pixels
            // problem below, or a picture that holds something other than a bitmap, which throws.
            bitmap = source.bitmapIfAny();
            if (bitmap == nullptr && !source.Empty())
                throw EInvalidGraphicOperation();
        }
        if (bitmap == nullptr || bitmap->Empty()) {
            problem = problemLine(FileProblem::NoPixels, input);
            return tile;
        }
        // Red sits in bits 16 to 23 of a word, green in 8 to 15 and blue in 0 to 7. For the word
        // 0x123456, green shifts by 8 to 0x1234 and the mask leaves 0x34. Alpha has already
        // returned above, so whatever is neither red nor green reads the lowest byte.
        const int shift = options.channel == Channel::Red     ? 16
                          : options.channel == Channel::Green ? 8
                                                              : 0;
        tile.width = bitmap->Width();
        tile.height = bitmap->Height();
        const std::size_t pixels =
            static_cast<std::size_t>(tile.width) * static_cast<std::size_t>(tile.height);
        // `kind` is left at its default, UInt8, which is what these values are; `ground` keeps its
        // defaults too.
        tile.small.resize(pixels);
        const std::uint32_t* words = bitmap->words();
        for (std::size_t i = 0; i < pixels; ++i)
            tile.small[i] = static_cast<std::uint16_t>((words[i] >> shift) & 0xFFu);
        return tile;
    }

    // When the decoder kept the height's sample alone, it is the image's one channel.
    const int index = sampleIndex(picked ? Channel::Red : options.channel, image.channels);
    if (index < 0) {
        problem = problemLine(FileProblem::NoAlpha, input);
        return tile;
    }
    tile.width = image.width;
    tile.height = image.height;
    tile.ground = image.ground;
    const std::size_t pixels =
        static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    // The order of the tests matters: floats are told from integers only at depth 32, and what
    // reaches the last branch is 8-bit or is held as 16-bit. Each branch moves the vector out of
    // the image, so the samples are not held twice.
    if (image.depth == 32 && image.floating) {
        tile.kind = SampleKind::Float32;
        keepOne(image.reals, pixels, image.channels, index);
        tile.reals = std::move(image.reals);
    } else if (image.depth == 32) {
        tile.kind = SampleKind::UInt32;
        keepOne(image.wide, pixels, image.channels, index);
        tile.wide = std::move(image.wide);
    } else {
        tile.kind = image.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16;
        keepOne(image.samples, pixels, image.channels, index);
        tile.small = std::move(image.samples);
    }
    return tile;
}

// ---- A neighbour's strips ---------------------------------------------------------------------

// The `band` outermost rows and columns of a tile: all a neighbour ever reads of it.
struct TileEdges {
    int width = 0;
    int height = 0;
    // Can be less than was asked for when the tile is smaller than that; runTiles turns such a
    // tile away before anything reads its strips.
    int band = 0;
    SampleKind kind = SampleKind::UInt8;
    // These rows run the full width and so hold the corners as well. The columns below run the
    // full height and hold the corners a second time, which keeps the indexing in at() plain.
    std::vector<std::uint32_t> top, bottom;  // band rows of `width`
    std::vector<std::uint32_t> left, right;  // height rows of `band`

    TileEdges() = default;
    // Copies the strips out, so the tile can be dropped afterwards. In an 8 x 8 tile with a band
    // of 2, `top` takes rows 0 and 1, `bottom` rows 6 and 7, `left` columns 0 and 1, and `right`
    // columns 6 and 7.
    TileEdges(const TileHeights& tile, int wanted)
        : width(tile.width),
          height(tile.height),
          band(std::min({wanted, tile.width, tile.height})),
          kind(tile.kind)
    {
        const auto w = static_cast<std::size_t>(width);
        const auto b = static_cast<std::size_t>(band);
        for (int y = 0; y < band; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                top.push_back(tile.bits(static_cast<std::size_t>(y) * w + x));
                bottom.push_back(tile.bits(static_cast<std::size_t>(height - band + y) * w + x));
            }
        }
        for (int y = 0; y < height; ++y) {
            const std::size_t row = static_cast<std::size_t>(y) * w;
            for (std::size_t x = 0; x < b; ++x) {
                left.push_back(tile.bits(row + x));
                right.push_back(tile.bits(row + w - b + x));
            }
        }
    }

    // Takes coordinates of the whole tile and finds the strip that holds them. With an 8 x 8 tile
    // and a band of 2, (7, 3) is in neither row strip, so it comes from right[3 * 2 + 1]. The
    // caller must keep x and y inside the tile; a point in the middle, which no strip holds,
    // throws.
    std::uint32_t at(int x, int y) const
    {
        const auto w = static_cast<std::size_t>(width);
        const auto b = static_cast<std::size_t>(band);
        if (y < band)
            return top[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
        if (y >= height - band)
            return bottom[static_cast<std::size_t>(y - (height - band)) * w +
                          static_cast<std::size_t>(x)];
        if (x < band)
            return left[static_cast<std::size_t>(y) * b + static_cast<std::size_t>(x)];
        if (x >= width - band)
            return right[static_cast<std::size_t>(y) * b +
                         static_cast<std::size_t>(x - (width - band))];
        throw std::logic_error("a tile's neighbour read past its kept strips");
    }
};

// ---- The grid -------------------------------------------------------------------------------

struct Tile {
    // The number in the file name, which may start at 0 or 1. Places on the grid count from 0, so
    // Grid's firstColumn and firstRow are subtracted before any lookup.
    int column = 0;  // as the name numbers it
    int row = 0;
    std::string path;
};

// The mosaic as a full rectangle of places. Code that works with places counts columns and rows
// from 0, whatever the file names start at.
struct Grid {
    int firstColumn = 0, firstRow = 0;
    int columns = 0, rows = 0;
    std::vector<int> at;  // the tile's index at each place, row by row; -1 for a hole

    // Does not check its arguments: c and r must already be inside the grid. The result may be -1,
    // which must be tested before it is used as an index.
    int tileAt(int c, int r) const
    {
        return at[static_cast<std::size_t>(r) * static_cast<std::size_t>(columns) +
                  static_cast<std::size_t>(c)];
    }
};

// Where pixel i of a tile's extended field lies along one axis: in the tile itself (step 0, the
// pixel `local`), or in the neighbour before (-1) or after (+1) it, `local` then counted from
// that neighbour's start once its size is known.
struct AxisPlace {
    // Step 0 also covers a pixel beyond a clamped border, whose `local` has then been pulled back
    // onto the edge. A wrapped mosaic one tile wide gives step -1 or +1 with the tile's own index,
    // so the index alone does not tell whether a pixel is inside.
    int step = 0;
    int index = 0;  // the column or row on the grid
    int local =
        0;  // step 0: the pixel; -1: the offset from the neighbour's end; +1: from its start
};

// Places pixel i, counted from the tile's own start, so that the margin before the tile is
// negative. For a tile 8 wide, i = 8 is pixel 0 of the next tile, or pixel 1 when one column is
// shared, because the neighbour's pixel 0 repeats this tile's pixel 7.
AxisPlace axisPlace(int i, int size, int index, int count, Edges edges, int overlap)
{
    if (i >= 0 && i < size)
        return {0, index, i};
    const int step = i < 0 ? -1 : 1;
    const NeighbourStep n = neighbourOf(index, step, count, edges);
    if (!n.index)
        return {0, index, std::clamp(i, 0, size - 1)};  // the mosaic's clamped border
    // Only tiles side by side inside the mosaic share a column or row. Where the mosaic wraps
    // round, its two outer edges are different pixels and none is skipped.
    const int shared = n.acrossBorder ? 0 : overlap;
    if (step < 0)
        return {-1, *n.index, i - shared};  // neighbour's size + this
    return {1, *n.index, i - size + shared};
}

// The offset before a tile counts back from the neighbour's end, and columns may differ in width,
// so the neighbour's size comes in only here. With a size of 8, an offset of -1 gives 7, and -2,
// the nearest unshared pixel with an overlap of 1, gives 6.
int localIn(const AxisPlace& place, int neighbourSize)
{
    return place.step < 0 ? neighbourSize + place.local : place.local;
}

// The extended field of the tile at grid place (c, r): (w + 2m) x (h + 2m) samples' bits.
std::vector<std::uint32_t> extendedBits(const TileHeights& own, int c, int r, const Grid& grid,
                                        const std::vector<std::optional<TileEdges>>& edges,
                                        int margin, int overlap, Edges mode)
{
    const int w = own.width, h = own.height;
    const int ew = w + 2 * margin, eh = h + 2 * margin;
    // The horizontal places are the same for every row, so they are worked out once; the vertical
    // one is worked out once a row.
    std::vector<AxisPlace> across(static_cast<std::size_t>(ew));
    for (int x = 0; x < ew; ++x)
        across[static_cast<std::size_t>(x)] =
            axisPlace(x - margin, w, c, grid.columns, mode, overlap);
    std::vector<std::uint32_t> out(static_cast<std::size_t>(ew) * static_cast<std::size_t>(eh));
    const auto ownAt = [&](int x, int y) {
        return own.bits(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                        static_cast<std::size_t>(x));
    };
    for (int y = 0; y < eh; ++y) {
        const AxisPlace down = axisPlace(y - margin, h, r, grid.rows, mode, overlap);
        std::uint32_t* dst =
            out.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(ew);
        for (int x = 0; x < ew; ++x) {
            const AxisPlace& side = across[static_cast<std::size_t>(x)];
            // True for the tile's own pixels and for those clamped on both axes. The step has to
            // be tested as well as the index, since in a wrapped grid of one column the tile is
            // its own neighbour and the pixel comes from its strips.
            if (side.step == 0 && down.step == 0 && side.index == c && down.index == r) {
                dst[x] = ownAt(side.local, down.local);
                continue;
            }
            // The two axes combine freely: one step picks the tile beside, above or below, and two
            // pick the diagonal one. If one axis is clamped and the other steps, the neighbour's
            // own edge pixel is read.
            const int t = grid.tileAt(side.index, down.index);
            if (t < 0) {
                // A hole: the tile repeats its own edge.
                dst[x] = ownAt(std::clamp(x - margin, 0, w - 1), std::clamp(y - margin, 0, h - 1));
                continue;
            }
            // The strips must have been filled by the first pass, which marks the tiles it reads
            // with the same neighbourOf. With margin 2 and overlap 1 the farthest offsets are -3
            // before and 2 after, exactly a band of 3. At least one axis has stepped here, so the
            // pixel is always in a strip.
            const TileEdges& n = *edges[static_cast<std::size_t>(t)];
            dst[x] = n.at(localIn(side, n.width), localIn(down, n.height));
        }
    }
    return out;
}

// ---- Writing one tile -------------------------------------------------------------------------

// Rows of the middle of the extended field's normal map, as the PNG encoder takes them.
class CroppedRows final : public PngRows {
public:
    using Row8 = std::function<void(std::uint32_t*)>;
    using Row16 = std::function<void(std::uint16_t*)>;

    // Just one of the two row functions is given, and which one decides the depth. The buffer has
    // the full width because the function writes a whole extended row, margins included.
    CroppedRows(int fullWidth, int margin, int width, Row8 row8, Row16 row16)
        : margin_(static_cast<std::size_t>(margin)),
          width_(static_cast<std::size_t>(width)),
          row8_(std::move(row8)),
          row16_(std::move(row16))
    {
        // The member is tested, not the parameter, which has just been moved from.
        if (row8_)
            words_.resize(static_cast<std::size_t>(fullWidth));
        else
            triples_.resize(3 * static_cast<std::size_t>(fullWidth));
    }

    // Each call draws one row from the row function, which keeps its own position, so rows can
    // only be taken in order. `row` must have room for 3 bytes a pixel at 8 bits and 6 at 16 bits.
    void next(std::uint8_t* row) override
    {
        if (row8_) {
            row8_(words_.data());
            const std::uint32_t* s = words_.data() + margin_;
            for (std::size_t x = 0; x < width_; ++x) {
                row[3 * x] = static_cast<std::uint8_t>(s[x] >> 16);
                row[3 * x + 1] = static_cast<std::uint8_t>(s[x] >> 8);
                row[3 * x + 2] = static_cast<std::uint8_t>(s[x]);
            }
        } else {
            row16_(triples_.data());
            // Three samples make a pixel here, so skipping the margin means skipping three times
            // as many entries as in the 8-bit branch.
            const std::uint16_t* s = triples_.data() + 3 * margin_;
            for (std::size_t i = 0; i < 3 * width_; ++i) {
                // PNG stores 16-bit samples with the high byte first, so 0x1234 is written as
                // 0x12, 0x34 whatever the machine's own order.
                row[2 * i] = static_cast<std::uint8_t>(s[i] >> 8);
                row[2 * i + 1] = static_cast<std::uint8_t>(s[i]);
            }
        }
    }

private:
    std::size_t margin_;
    std::size_t width_;
    Row8 row8_;
    Row16 row16_;
    std::vector<std::uint32_t> words_;
    std::vector<std::uint16_t> triples_;
};

// The extended field's samples in the type its kind is held in.
struct ExtendedField {
    // As in TileHeights, this decides which one of the vectors is filled.
    SampleKind kind = SampleKind::UInt8;
    int width = 0, height = 0;
    std::vector<std::uint16_t> small;
    std::vector<std::uint32_t> wide;
    std::vector<float> reals;

    // The pointer is into this object's own vector, so the field must stay alive and unchanged
    // while a view made from it is in use.
    const void* samples() const
    {
        return kind == SampleKind::UInt32    ? static_cast<const void*>(wide.data())
               : kind == SampleKind::Float32 ? static_cast<const void*>(reals.data())
                                             : static_cast<const void*>(small.data());
    }
    // Meant for 8- and 16-bit heights only: with the 32-bit kinds `small` is empty. runTiles keeps
    // to this by giving those kinds terrain options, which sends them through terrain() instead.
    HeightField heights() const
    {
        return {small.data(), width, height, kind == SampleKind::UInt8 ? 8 : 16};
    }
    TerrainField terrain() const { return {samples(), kind, width, height}; }
};

// Undoes TileHeights::bits. The vector is taken by value so that 32-bit integers can be moved in
// without a copy. Narrowing to 16 bits loses nothing, because those values were widened from
// 16-bit samples.
ExtendedField typed(std::vector<std::uint32_t> bits, SampleKind kind, int width, int height)
{
    ExtendedField field;
    field.kind = kind;
    field.width = width;
    field.height = height;
    if (kind == SampleKind::UInt32) {
        field.wide = std::move(bits);
    } else if (kind == SampleKind::Float32) {
        field.reals.resize(bits.size());
        for (std::size_t i = 0; i < bits.size(); ++i)
            field.reals[i] = std::bit_cast<float>(bits[i]);
    } else {
        field.small.resize(bits.size());
        for (std::size_t i = 0; i < bits.size(); ++i)
            field.small[i] = static_cast<std::uint16_t>(bits[i]);
    }
    return field;
}

// The tile's normal map file: the middle w x h of the extended field's map.
ByteBlocks encodeTile(const ExtendedField& field, int margin, int width, int height,
                      const std::optional<TerrainOptions>& terrain,
                      const ConversionOptions& options, OutputFormat format, unsigned threads)
{
    if (format == OutputFormat::Png) {
        // The encoder asks for rows first to end of the cropped tile. Every call builds a separate
        // reader with its own position, so the bands do not depend on one another. Adding the
        // margin turns a tile row into a field row: with margin 2, tile row 10 is field row 12.
        const PngBandSource source = [&](int first, int end) -> std::unique_ptr<PngRows> {
            if (terrain) {
                // The position is held by shared pointer because std::function copies what it is
                // given, and all the copies must move the same counter on.
                auto y = std::make_shared<int>(first + margin);
                // This view and the options are captured by value, since the row functions outlive
                // this call. The view still points at the samples in `field`, which must last
                // until the encoding is done.
                const TerrainField t = field.terrain();
                const TerrainOptions o = *terrain;
                CroppedRows::Row8 row8;
                CroppedRows::Row16 row16;
                if (options.depth == 8)
                    row8 = [t, o, y](std::uint32_t* dst) {
                        terrainRows8(t, o, *y, *y + 1, dst);
                        ++*y;
                    };
                else
                    row16 = [t, o, y](std::uint16_t* dst) {
                        terrainRows16(t, o, *y, *y + 1, dst);
                        ++*y;
                    };
                return std::make_unique<CroppedRows>(field.width, margin, width, row8, row16);
            }
            // Shared for the same reason as the counter above: copies of the row function must go
            // on through one sequence of rows. Its range is in the field's rows, so both ends are
            // moved by the margin.
            auto rows = std::make_shared<NormalMapRows>(
                field.heights(), options.filter, options.depth, first + margin, end + margin);
            CroppedRows::Row8 row8;
            CroppedRows::Row16 row16;
            if (options.depth == 8)
                row8 = [rows](std::uint32_t* dst) { rows->next(dst); };
            else
                row16 = [rows](std::uint16_t* dst) { rows->next(dst); };
            return std::make_unique<CroppedRows>(field.width, margin, width, row8, row16);
        };
        return encodePngRows(source, width, height, options.depth, threads, options.compression);
    }
    // Checked before the map is computed, so a format that cannot be written costs no filtering.
    if (format != OutputFormat::Bmp && format != OutputFormat::Tga)
        throw std::runtime_error("a tile's normal map is written as BMP, PNG or TGA");
    // These formats are encoded from a complete picture, so the map of the whole field is made
    // first and then cropped. The margin's own pixels are computed too and dropped below.
    std::vector<std::uint32_t> whole(static_cast<std::size_t>(field.width) *
                                     static_cast<std::size_t>(field.height));
    if (terrain)
        terrainNormalMap8(field.terrain(), *terrain, whole.data(), threads);
    else
        normalMap8(field.heights(), options.filter, whole.data(), threads);
    TBitmap map;
    // The pixels need no clearing, as the loop below overwrites every row completely. With margin
    // 2 and width 4 the field is 8 wide, and the first row copied starts at 2 * 8 + 2 = 18.
    map.resizeUninitialized(width, height);
    for (int y = 0; y < height; ++y)
        std::memcpy(
            map.words() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
            whole.data() +
                static_cast<std::size_t>(y + margin) * static_cast<std::size_t>(field.width) +
                static_cast<std::size_t>(margin),
            static_cast<std::size_t>(width) * sizeof(std::uint32_t));
    // Swapping with an empty vector frees the memory at once, where clear() would keep the
    // capacity. The field's map is thus gone before the encoded file is built.
    std::vector<std::uint32_t>().swap(whole);
    ByteBlocks blocks;
    if (format == OutputFormat::Bmp)
        blocks.push_back(encodeBmp(map));
    else
        blocks.push_back(encodeTga24(map.words(), width, height));
    return blocks;
}

void writeBlocks(const std::string& path, const ByteBlocks& blocks)
{
    // The spans only point into the blocks, so the file goes out in pieces without first being
    // joined in memory.
    std::vector<std::span<const std::uint8_t>> pieces(blocks.begin(), blocks.end());
    writeFileReplacing(path, pieces);
}

void write(std::FILE* report, const std::string& line)
{
    const std::string text = reportLine(line);
    std::fwrite(text.data(), 1, text.size(), report);
}

}  // namespace

// ---- Names ----------------------------------------------------------------------------------

std::optional<TilePattern> parseTilePattern(const std::string& pattern)
{
    // Splits the pattern at its last slash, then looks for one full pair of placeholders in the
    // name. An empty result means that the pattern cannot name tiles without ambiguity.
    const auto slash = pattern.rfind('/');
    const std::string name = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const std::string folder =
        slash == std::string::npos ? std::string() : pattern.substr(0, slash);
    for (const auto& pair : kPlaceholders) {
        const auto col = name.find(pair[0]);
        const auto row = name.find(pair[1]);
        if (col == std::string::npos || row == std::string::npos)
            continue;
        // Each once, in the name only, with text between them.
        if (name.find(pair[0], col + 1) != std::string::npos ||
            name.find(pair[1], row + 1) != std::string::npos ||
            folder.find('{') != std::string::npos)
            return std::nullopt;
        TilePattern p;
        // A pattern with no slash means the current folder, while one whose only slash comes
        // first, such as "/h_{x}_{y}.png", leaves an empty folder text that stands for the root.
        p.folder = slash == std::string::npos ? "." : (folder.empty() ? "/" : folder);
        p.columnFirst = col < row;
        const auto first = std::min(col, row);
        const auto second = std::max(col, row);
        const std::size_t firstSize = (p.columnFirst ? pair[0] : pair[1]).size();
        const std::size_t secondSize = (p.columnFirst ? pair[1] : pair[0]).size();
        // Keeps the length computed below, second - first - firstSize, from going under zero,
        // which in an unsigned type would become a huge number.
        if (first + firstSize > second)
            return std::nullopt;
        // For "h_{x}_{y}.png" the placeholders start at 2 and 6 and are 3 long, so `before` is
        // "h_", `between` is "_" and `after` is ".png".
        p.before = name.substr(0, first);
        p.between = name.substr(first + firstSize, second - first - firstSize);
        p.after = name.substr(second + secondSize);
        // With nothing between the numbers, a name such as "123" could be 1 and 23 or 12 and 3.
        if (p.between.empty())
            return std::nullopt;
        // The other pair's placeholders may not appear too.
        for (const auto& other : kPlaceholders)
            if (&other != &pair && (name.find(other[0]) != std::string::npos ||
                                    name.find(other[1]) != std::string::npos))
                return std::nullopt;
        return p;
    }
    return std::nullopt;
}

std::optional<std::pair<int, int>> matchTileName(const TilePattern& pattern,
                                                 const std::string& name)
{
    // The length is tested as well because the two ends could overlap: "abc" starts with "ab" and
    // ends with "bc", yet is too short to hold both. It also keeps the length passed to substr
    // below from going under zero.
    if (!name.starts_with(pattern.before) || !name.ends_with(pattern.after) ||
        name.size() < pattern.before.size() + pattern.after.size())
        return std::nullopt;
    const std::string middle = name.substr(
        pattern.before.size(), name.size() - pattern.before.size() - pattern.after.size());
    // The first number is the digits up to the first `between` after them; what follows must be
    // the second number alone.
    std::size_t digits = 0;
    while (digits < middle.size() && middle[digits] >= '0' && middle[digits] <= '9')
        ++digits;
    // Nine digits at most, since 999999999 still fits a 32-bit int, so std::stoi has nothing to
    // throw for. Leading zeros are accepted, which means "7" and "07" name the same place;
    // runTiles reports such a pair.
    const auto number = [](const std::string& text) -> std::optional<int> {
        if (text.empty() || text.size() > 9 ||
            text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(text);
    };
    const auto first = number(middle.substr(0, digits));
    // When the digits run to the end of the text, the comparison sees an empty remainder and
    // fails, as `between` is never empty in a parsed pattern. Past this test the substr below
    // starts inside the text or at its end.
    if (!first || middle.compare(digits, pattern.between.size(), pattern.between) != 0)
        return std::nullopt;
    const auto second = number(middle.substr(digits + pattern.between.size()));
    if (!second)
        return std::nullopt;
    // The result is always column, then row, whichever the name puts first. With "h_{y}_{x}.png",
    // the name "h_2_5.png" gives (5, 2).
    return pattern.columnFirst ? std::pair{*first, *second} : std::pair{*second, *first};
}

// Reads "3,5" as column 3, row 5. Signs, spaces and empty parts are refused, and so is a second
// comma, since it lands in the second number's text.
std::optional<std::pair<int, int>> parseTilePosition(const std::string& text)
{
    const auto comma = text.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    const auto number = [](const std::string& t) -> std::optional<int> {
        if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoi(t);
    };
    const auto x = number(text.substr(0, comma));
    const auto y = number(text.substr(comma + 1));
    if (!x || !y)
        return std::nullopt;
    return std::pair{*x, *y};
}

// Used both to choose the tiles read and to place the pixels, so the two cannot disagree about who
// a neighbour is. `count` must be above zero.
NeighbourStep neighbourOf(int index, int step, int count, Edges edges)
{
    const int next = index + step;
    if (next >= 0 && next < count)
        return {next, false};
    if (edges == Edges::Clamp)
        return {std::nullopt, false};
    // The remainder of a negative number is negative in C++, hence the second round: index 0, step
    // -1, count 4 gives -1, then 3, then 3. With a count of 1 the tile is its own neighbour.
    return {((next % count) + count) % count, true};
}

// ---- The run --------------------------------------------------------------------------------

TilesResult runTiles(const TilesRequest& request, std::FILE* report, bool showProgress)
{
    // The stages run so that nothing is written before all the checks have passed: pattern, folder
    // listing, grid, output names, then the reading of the strips. Refused is returned for a bad
    // pattern or clashing outputs, SomeFailed for trouble with the tiles or folders.
    const auto pattern = parseTilePattern(request.pattern);
    if (!pattern) {
        write(report, usageLine(UsageProblem::NotATilePattern, request.pattern));
        return TilesResult::Refused;
    }

    // The tiles on disk, row by row.
    std::vector<Tile> tiles;
    {
        std::error_code error;
        fs::directory_iterator entries(pathOf(pattern->folder), error);
        if (error) {
            write(report, folderLine(pattern->folder, error.message()));
            return TilesResult::SomeFailed;
        }
        // The folder is taken as it was typed, so "maps/h_{x}_{y}.png" gives paths starting with
        // "maps/", and a pattern without a slash gives bare names.
        const std::string lead =
            pattern->folder == "." && request.pattern.find('/') == std::string::npos
                ? std::string()
                : request.pattern.substr(0, request.pattern.rfind('/') + 1);
        for (const auto& entry : entries) {
            const std::string name = nameOf(entry.path().filename());
            const auto place = matchTileName(*pattern, name);
            if (place && !entry.is_directory(error))
                tiles.push_back({place->first, place->second, lead + name});
        }
    }
    // A directory is listed in no particular order. Sorting makes the run repeatable and puts two
    // files for the same place next to each other, which the check below depends on.
    std::sort(tiles.begin(), tiles.end(), [](const Tile& a, const Tile& b) {
        return std::tie(a.row, a.column, a.path) < std::tie(b.row, b.column, b.path);
    });
    if (tiles.empty()) {
        write(report, noTilesLine(request.pattern));
        return TilesResult::SomeFailed;
    }
    // Every clash is reported before the run stops, so they can all be put right in one go.
    bool sameTwice = false;
    for (std::size_t i = 1; i < tiles.size(); ++i)
        if (tiles[i].row == tiles[i - 1].row && tiles[i].column == tiles[i - 1].column) {
            write(report,
                  sameTileLine(tiles[i - 1].path, tiles[i].path, tiles[i].column, tiles[i].row));
            sameTwice = true;
        }
    if (sameTwice)
        return TilesResult::SomeFailed;

    Grid grid;
    int lastColumn = 0, lastRow = 0;
    bool columnZero = false, rowZero = false;
    for (const Tile& t : tiles) {
        columnZero = columnZero || t.column == 0;
        rowZero = rowZero || t.row == 0;
        lastColumn = std::max(lastColumn, t.column);
        lastRow = std::max(lastRow, t.row);
    }
    // An axis starts at 0 only if some tile is numbered 0 on it, and otherwise at 1, never at the
    // lowest number found. Columns 3 to 5 alone therefore make a grid of 5 columns whose first two
    // are holes. The two axes are decided separately.
    grid.firstColumn = columnZero ? 0 : 1;
    grid.firstRow = rowZero ? 0 : 1;
    grid.columns = lastColumn - grid.firstColumn + 1;
    grid.rows = lastRow - grid.firstRow + 1;
    grid.at.assign(static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(grid.rows),
                   -1);
    for (std::size_t i = 0; i < tiles.size(); ++i)
        grid.at[static_cast<std::size_t>(tiles[i].row - grid.firstRow) *
                    static_cast<std::size_t>(grid.columns) +
                static_cast<std::size_t>(tiles[i].column - grid.firstColumn)] = static_cast<int>(i);
    const auto columnOf = [&](std::size_t i) { return tiles[i].column - grid.firstColumn; };
    const auto rowOf = [&](std::size_t i) { return tiles[i].row - grid.firstRow; };

    // The tiles converted, and the tiles read for them.
    const Edges mode = request.options.filter.edges;
    std::vector<std::size_t> targets;
    std::vector<bool> needed(tiles.size(), false);
    if (request.only) {
        // The tile is asked for by the numbers in its name, so it is moved to grid places first.
        // The range test has to come before tileAt, which does not check.
        const int c = request.only->first - grid.firstColumn;
        const int r = request.only->second - grid.firstRow;
        const int t =
            c >= 0 && c < grid.columns && r >= 0 && r < grid.rows ? grid.tileAt(c, r) : -1;
        if (t < 0) {
            write(report,
                  absentTileLine(request.pattern, request.only->first, request.only->second));
            return TilesResult::SomeFailed;
        }
        targets.push_back(static_cast<std::size_t>(t));
        // Marks the tile itself and up to eight around it. In a small wrapped grid several steps
        // can reach the same tile, which is then simply marked again.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const NeighbourStep nx = neighbourOf(c, dx, grid.columns, mode);
                const NeighbourStep ny = neighbourOf(r, dy, grid.rows, mode);
                if (nx.index && ny.index && grid.tileAt(*nx.index, *ny.index) >= 0)
                    needed[static_cast<std::size_t>(grid.tileAt(*nx.index, *ny.index))] = true;
            }
    } else {
        for (std::size_t i = 0; i < tiles.size(); ++i)
            targets.push_back(i);
        needed.assign(tiles.size(), true);
    }

    // Outputs that would replace a tile read, or that two tiles would share.
    std::vector<std::string> inputs, outputs;
    std::vector<OutputFormat> formats;
    // These three lists run parallel to `targets`: entry k of each belongs to the k-th tile
    // converted, not to tile k.
    for (const std::size_t i : targets) {
        inputs.push_back(tiles[i].path);
        outputs.push_back(
            manyOutputName(tiles[i].path, request.folder, request.suffix, request.format));
        formats.push_back(request.format.value_or(defaultOutputFormat(tiles[i].path)));
    }
    std::vector<std::string> refused = outputRefusals(inputs, outputs);
    // The neighbours are read but not converted, so they are missing from `inputs` above. Each is
    // checked here against the one output, which must not replace it.
    if (request.only)
        for (std::size_t i = 0; i < tiles.size(); ++i)
            if (needed[i] && i != targets.front())
                for (const auto& line : outputRefusals({tiles[i].path}, {outputs.front()}))
                    refused.push_back(line);
    for (const auto& line : refused)
        write(report, line);
    if (!refused.empty())
        return TilesResult::Refused;

    const int margin = kernelRadius(request.options.filter.kernel);
    const int overlap = request.overlap;
    // hardware_concurrency may answer 0 when the number is unknown; both passes then run with one
    // job.
    const unsigned jobs = request.jobs != 0 ? request.jobs : std::thread::hardware_concurrency();
    const std::uint64_t budget = request.memory != 0 ? request.memory : defaultMemoryBudget();

    // First pass: the strips of every tile read, and the facts that must agree.
    std::vector<std::size_t> readList;
    for (std::size_t i = 0; i < tiles.size(); ++i)
        if (needed[i])
            readList.push_back(i);
    // One place for every tile, empty for those not read. Its size is fixed before the jobs start
    // and each job fills only its own place, so they need no lock, and pointers to the entries
    // stay valid.
    std::vector<std::optional<TileEdges>> edges(tiles.size());
    std::optional<TileHeights> kept;  // --only: the tile itself, read once
    struct Plan {
        std::optional<std::string> refusal;
        std::uint64_t memory = 0;
        bool alone = false;
    };
    // Used by both passes. A file with a known problem gets a refusal and no estimate; otherwise
    // the memory is twice the estimate for an 8-bit PNG conversion, whatever the output's real
    // format and depth.
    const auto planOf = [&](std::size_t i) {
        Plan plan;
        if (const auto problem = heightmapProblem(tiles[i].path))
            plan.refusal = problemLine(*problem, tiles[i].path);
        else
            plan.memory = conversionMemory(probePicture(tiles[i].path), OutputFormat::Png, 8) * 2;
        return plan;
    };
    const bool allRead = runScheduled(
        ScheduleSettings{static_cast<std::int64_t>(readList.size()), jobs == 0 ? 1 : jobs, budget,
                         report, false},
        [&](std::int64_t k) { return planOf(readList[static_cast<std::size_t>(k)]); },
        [&](std::int64_t k, const Plan&, unsigned) -> std::optional<std::string> {
            // The scheduler counts jobs from 0, so k is a place in `readList` and has to be turned
            // into the tile's own index.
            const std::size_t i = readList[static_cast<std::size_t>(k)];
            try {
                std::optional<std::string> problem;
                TileHeights tile = readTileHeights(tiles[i].path, request.options, problem);
                if (problem)
                    return problem;
                // The overlap is added because axisPlace skips the shared row or column and so
                // reaches that much farther into the neighbour.
                edges[i].emplace(tile, margin + overlap);
                // Moved only after the strips are taken, since the move empties the tile. There is
                // a single target with --only, so just one job ever writes `kept`.
                if (request.only && i == targets.front())
                    kept = std::move(tile);
                return std::nullopt;
            } catch (const std::exception& e) {
                return failureLine(e, tiles[i].path);
            }
        });
    if (!allRead)
        return TilesResult::SomeFailed;

    // The grid's facts, checked on the tiles read: one kind of heights, columns and rows of one
    // size, tiles large enough for the kernel's reach.
    std::vector<std::string> misfits;
    std::map<int, std::size_t> columnWidth, rowHeight;  // the first tile of each
    // The first tile read sets the kind that all the others are compared with.
    const TileEdges* first = nullptr;
    std::size_t firstIndex = 0;
    for (const std::size_t i : readList) {
        const TileEdges& e = *edges[i];
        if (first == nullptr) {
            first = &e;
            firstIndex = i;
        }
        if (e.kind != first->kind) {
            // A misfit is left out of the comparisons that follow, so it never becomes the measure
            // for its column or row.
            misfits.push_back(tileKindLine(tiles[i].path, kindWords(e.kind), tiles[firstIndex].path,
                                           kindWords(first->kind)));
            continue;
        }
        // A tile that passes has strips as wide as was asked for, which is what keeps extendedBits
        // within them. With margin 1 and overlap 1, the smallest tile allowed is 2 x 2.
        if (e.width < margin + overlap || e.height < margin + overlap) {
            misfits.push_back(tileTooSmallLine(tiles[i].path, e.width, e.height, margin + overlap));
            continue;
        }
        // emplace leaves an existing entry alone and hands it back, so the first tile of a column
        // sets the width for the rest. Widths may differ between columns, and heights between
        // rows, but extendedBits reads a tile above or below at its own x and needs equal widths
        // there.
        const auto [wc, newColumn] = columnWidth.emplace(columnOf(i), i);
        if (!newColumn && edges[wc->second]->width != e.width) {
            misfits.push_back(tileSizeLine(tiles[i].path, e.width, e.height, tiles[wc->second].path,
                                           edges[wc->second]->width, true));
            continue;
        }
        const auto [hr, newRow] = rowHeight.emplace(rowOf(i), i);
        if (!newRow && edges[hr->second]->height != e.height)
            misfits.push_back(tileSizeLine(tiles[i].path, e.width, e.height, tiles[hr->second].path,
                                           edges[hr->second]->height, false));
    }
    for (const auto& line : misfits)
        write(report, line);
    if (!misfits.empty())
        return TilesResult::SomeFailed;

    std::error_code error;
    // Left until the tiles have been found to fit, so a run that stops earlier makes no folder.
    // One that exists already is not an error.
    fs::create_directories(pathOf(request.folder), error);
    if (error) {
        write(report, folderLine(request.folder, error.message()));
        return TilesResult::SomeFailed;
    }

    // Second pass: each tile from its own heights and its neighbours' strips.
    const bool all = runScheduled(
        ScheduleSettings{static_cast<std::int64_t>(targets.size()), jobs == 0 ? 1 : jobs, budget,
                         report, showProgress},
        [&](std::int64_t k) { return planOf(targets[static_cast<std::size_t>(k)]); },
        [&](std::int64_t k, const Plan&, unsigned threads) -> std::optional<std::string> {
            const std::size_t i = targets[static_cast<std::size_t>(k)];
            const std::string& output = outputs[static_cast<std::size_t>(k)];
            // The file a failure is blamed on: the tile while it is read and prepared, the output
            // once encoding begins.
            const std::string* concerned = &tiles[i].path;
            try {
                std::optional<std::string> problem;
                // `kept` is filled only with --only, where there is a single target, so moving it
                // out here cannot rob another job.
                TileHeights tile = kept ? std::move(*kept)
                                        : readTileHeights(tiles[i].path, request.options, problem);
                if (problem)
                    return problem;
                std::optional<TerrainOptions> terrain =
                    terrainOptionsFor(request.options.units, request.options.filter, tile.kind,
                                      tile.ground, tiles[i].path);
                // The plain filter takes 8- and 16-bit heights only, so the 32-bit kinds go
                // through the terrain code even when no terrain options came back, with its
                // defaults and the requested filter.
                if (!terrain &&
                    (tile.kind == SampleKind::UInt32 || tile.kind == SampleKind::Float32)) {
                    terrain.emplace();
                    terrain->filter = request.options.filter;
                }
                const int w = tile.width, h = tile.height;
                const SampleKind kind = tile.kind;
                ExtendedField field = typed(
                    extendedBits(tile, columnOf(i), rowOf(i), grid, edges, margin, overlap, mode),
                    kind, w + 2 * margin, h + 2 * margin);
                // The extended field now holds all that is needed, so the tile's heights are freed
                // before the encoding. This is why the size and kind were copied out first.
                tile = TileHeights();
                concerned = &output;
                const ByteBlocks file = encodeTile(field, margin, w, h, terrain, request.options,
                                                   formats[static_cast<std::size_t>(k)], threads);
                // May only come after encodeTile has returned, since its rows read straight from
                // the field. Freeing it here leaves just the encoded bytes in memory during the
                // write.
                field = ExtendedField();
                writeBlocks(output, file);
                return std::nullopt;
            } catch (const std::exception& e) {
                return failureLine(e, *concerned);
            }
        });
    return all ? TilesResult::AllConverted : TilesResult::SomeFailed;
}

}  // namespace orvane::cli
