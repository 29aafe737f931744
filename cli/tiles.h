// Tile sets: a mosaic of heightmaps named by column and row, each tile's normal map made with its
// border pixels read from the neighbouring tiles, so that the set has no seam.
#pragma once

#include "formats.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cli {

// convert --tiles PATTERN --output-dir FOLDER [--only X,Y] [--tile-overlap 0|1]: each tile to
// FOLDER/<name><suffix>.<ext>, as the many-file form names its outputs.
struct TilesRequest {
    std::string pattern;
    std::string folder;
    std::string suffix;
    std::optional<OutputFormat> format;  // nothing: each tile's own (see manyOutputName)
    ConversionOptions options;
    unsigned jobs = 0;
    std::uint64_t memory = 0;
    int overlap = 0;                          // 1: neighbours share their border row and column
    std::optional<std::pair<int, int>> only;  // a tile's column and row, as its name numbers them
};

// The pattern cut at its placeholders. A pattern names tiles by column and row with {x} and {y},
// or {col} and {row}: each of the pair exactly once, in the file name (not in its folders), with
// text between the two.
struct TilePattern {
    std::string folder;  // "." when the pattern has no folder
    // The file name's text before, between and after the placeholders.
    std::string before, between, after;
    bool columnFirst = true;  // the first placeholder is the column
};

// The pattern's pieces; nothing when it is not a tile pattern as above.
std::optional<TilePattern> parseTilePattern(const std::string& pattern);

// The column and row a file name gives under `pattern` (decimal digits, leading zeros allowed,
// at most 9 of them); nothing when the name is not one of its tiles.
std::optional<std::pair<int, int>> matchTileName(const TilePattern& pattern,
                                                 const std::string& name);

// "X,Y", two whole numbers from 0 up; nothing for anything else.
std::optional<std::pair<int, int>> parseTilePosition(const std::string& text);

// Where a tile's neighbour lies along one axis of a grid of `count` tiles: the neighbour's index
// (or nothing at the mosaic's border when the edges are clamped), and whether the step crosses
// the mosaic's wrapped border, where no pixels are shared.
struct NeighbourStep {
    std::optional<int> index;
    bool acrossBorder = false;
};
NeighbourStep neighbourOf(int index, int step, int count, Edges edges);

// Converts the tile set `request` names.
//
// The tiles are the files of the pattern's folder whose names match it. The grid's columns and
// rows start at 0 when a tile of column (row) 0 is found, else at 1, and end at the largest
// found; a place without a tile is a hole. The heights of all tiles are of one kind (8-, 16-,
// 32-bit integers or 32-bit floats); the tiles of a column are equally wide and those of a row
// equally high; each tile is at least r + overlap pixels a side (r the kernel's reach). Each
// tile's normal map is that of the whole mosaic (the tiles side by side, with --tile-overlap 1
// each shared row and column once) cropped to the tile, the mosaic's outer border following
// --edges (wrapped: the opposite side of the mosaic, with nothing shared across it); a pixel
// the kernel reads in a hole is the tile's own pixel nearest to it (the tile clamps at its edge,
// a diagonal hole included). A tile reads only its own pixels and its
// eight neighbours' nearest r (+ overlap) rows and columns, so --only converts one tile reading
// only it and them, and gives the bytes the whole set gives for it.
//
// Refusals before anything is written: an output that would replace a tile or that two tiles
// would share (one line each, Refused); no tile found, two names for one place, a tile that
// does not fit the grid, heights of another kind, a tile too small, a tile that cannot be read,
// or the tile --only names absent (one line each on `report`, SomeFailed). Then the tiles are
// converted up to `jobs` at once within the memory budget, as the many-file form does; a tile
// that fails is one line, in the tiles' order (row by row), and the run goes on. The bytes
// written never depend on `jobs` or `memory`.
enum class TilesResult { AllConverted, SomeFailed, Refused };
TilesResult runTiles(const TilesRequest& request, std::FILE* report, bool showProgress);

}  // namespace orvane::cli
