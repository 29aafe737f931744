// The normal-map filter over heights of any stored kind (8-, 16- or 32-bit unsigned integers,
// or 32-bit floats), with slopes in physical units and NoData.
//
// It is the filter of heightfield.h, with every kernel and option of it, and three additions; it
// gives exactly its results when none of them is used on 8- or 16-bit samples:
// - Heights. An integer sample v of d bits gives h = v / (2^d - 1), rounded once to long double
//   ((D - v) / D with `invert`); a float sample gives h = v as stored, converted to long double
//   (exactly), and -v with `invert` (exact too, and the same slopes 1 - v would give exactly).
// - Units. With `physical`, the kernel's sums are scaled before the strength:
//   gh' = gh * factorH and gv' = gv * factorV in long double, then scaled by the kernel's strength
//   as heightfield.h says, where the caller forms factorH = (R * K) / (8 * X) and
//   factorV = (R * K) / (8 * Y) (physicalFactor) from the height R that h = 1 spans, the factor K
//   on float heights and the pixel's width X and height Y, in any one unit.
// - NoData. A float sample that is NaN or infinite is NoData, and so is any sample whose stored
//   value equals `noData` when `hasNoData`. A NoData neighbour enters the sums as the centre
//   pixel's height; a NoData centre gives the flat normal, the colour of gh = gv = 0.
// A fast path in float or double gives exactly the bits of the long double computation for every
// pixel it decides (normalmap_internal.h gives its bound and says how it scales with the
// heights); every other pixel is computed in long double. Rows are shared among threads, and the
// result does not depend on how many.
#pragma once

#include "heightfield.h"

#include <cstdint>
#include <memory>

namespace orvane {

enum class SampleKind { UInt8, UInt16, UInt32, Float32 };

// width * height samples of `kind`, rows top-down, no padding: std::uint16_t for 8- and
// 16-bit samples (as HeightField holds them), std::uint32_t or float.
struct TerrainField {
    const void* samples = nullptr;
    SampleKind kind = SampleKind::Float32;
    int width = 0;
    int height = 0;
};

struct TerrainOptions {
    NormalMapOptions filter;
    bool physical = false;
    long double factorH = 1.0L;
    long double factorV = 1.0L;
    bool hasNoData = false;
    long double noData = 0.0L;
};

// Whether float fields may take the fast path (the default); off, every pixel is computed in
// long double. Global: for the tests, not while a map is made.
void useTerrainFastPath(bool on);

// (range * scale) / (8 * pixel), in long double, in exactly that order.
long double physicalFactor(long double range, long double scale, long double pixel);

// The height of the sample at index i, as above (NoData is not looked at).
long double terrainHeight(const TerrainField& field, std::size_t i);
// Whether the sample at index i is NoData.
bool terrainNoData(const TerrainField& field, const TerrainOptions& options, std::size_t i);

// The maps, as normalMap8 and normalMap16 lay them out. Nothing happens when width or height is
// not positive. `threads`: 0 for one per core.
void terrainNormalMap8(const TerrainField& field, const TerrainOptions& options, std::uint32_t* dst,
                       unsigned threads = 0);
void terrainNormalMap16(const TerrainField& field, const TerrainOptions& options,
                        std::uint16_t* dst, unsigned threads = 0);

// Rows [rowBegin, rowEnd) of the same maps, on the calling thread: `width` words 0x00RRGGBB
// (outDepth 8) or 3 * width values R, G, B (outDepth 16) a row, written to dst row after row.
void terrainRows8(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                  int rowEnd, std::uint32_t* dst);
void terrainRows16(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                   int rowEnd, std::uint16_t* dst);

// The same rows one at a time, in order, for callers that use each row as it comes (the PNG
// encoder): each row of heights is read once as the rows move down. The field must outlive it.
// Throws std::invalid_argument for rows outside the field, std::logic_error when no row is left
// or the overload does not match outDepth.
class TerrainRows {
public:
    TerrainRows(const TerrainField& field, const TerrainOptions& options, int outDepth,
                int rowBegin, int rowEnd);
    ~TerrainRows();
    TerrainRows(const TerrainRows&) = delete;
    TerrainRows& operator=(const TerrainRows&) = delete;

    void next(std::uint32_t* dst);
    void next(std::uint16_t* dst);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The unit normals of rows [rowBegin, rowEnd), as the maps above compute them in long double
// before they encode them (a NoData centre's is (0, 0, 1)): x, y, z a pixel, each rounded once to
// float, 3 * width floats a row, on the calling thread, every pixel in long double.
void terrainVectorRows(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                       int rowEnd, float* xyz);

}  // namespace orvane
