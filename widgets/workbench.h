// What the lit preview's workbench computes, without any widget: reading a heightmap of any
// format the command line reads, its heights for a channel, the normal map computed in bands
// that a newer request can stop, the strength slider's scale, the command line that writes the
// same file, and where the picture sits in the view when zoomed and panned.
#pragma once

#include "formats.h"
#include "heightfield.h"
#include "image.h"
#include "terrain_field.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::widgets {

// Reads the heightmap at `path` as `orvane convert` would: recognised by its content (else by
// its extension), every sample of every channel kept at its depth (16-bit PNG samples keep 16
// bits; 32-bit floats and integers in the image's `reals` and `wide`). A BMP gives 3 channels
// of 8 bits. Throws what the readers throw, with their reasons.
SampleImage readHeightmapFile(const std::string& path);

// The open dialog's filters: first every readable format together, then one a format, then
// every file ("Heightmaps (*.bmp *.png *.tga);;BMP (*.bmp);;...;;All files (*)").
std::string heightmapFilters();
// The export dialog's filters: one for each format a normal map can be written in.
std::string normalMapFilters();

// The heights of `channel` in `image`, as the command line picks them (a grey image's grey
// sample for red, green and blue); nothing when the image has no such channel.
std::optional<std::vector<std::uint16_t>> channelHeights(const SampleImage& image,
                                                         cli::Channel channel);

// The heights of one channel of a 32-bit image, as the command line keeps them for the terrain
// filter: 32-bit floats (`reals`) or 32-bit unsigned integers (`wide`).
struct WideHeights {
    SampleKind kind = SampleKind::Float32;  // Float32 or UInt32
    int width = 0, height = 0;
    std::vector<float> reals;
    std::vector<std::uint32_t> wide;

    TerrainField field() const;
};
// The heights of `channel` in the 32-bit `image`, picked as channelHeights picks them; nothing
// when the image has no such channel.
std::optional<WideHeights> channelWideHeights(const SampleImage& image, cli::Channel channel);

// The strength slider: positions 0 .. kStrengthSteps cover kMinStrength .. kMaxStrength on a
// logarithmic scale, 100 steps a factor of ten; 1 sits at 200. (Terrains of 16-bit heights,
// whose slopes are small fractions of their range, want strengths in the hundreds.)
inline constexpr int kStrengthSteps = 500;
inline constexpr double kMinStrength = 0.01;
inline constexpr double kMaxStrength = 1000;
double strengthAt(int position);
// The position nearest to `strength`, clamped to the slider's ends.
int positionOf(double strength);
// A strength as short decimal text the command line reads back (three significant digits).
std::string strengthText(double strength);

// The normal map of `field` (words 0x00RRGGBB, normalMap8's), computed a band of rows at a time
// by `threads` threads (0: one per core); before each band `stopped` is asked whether the
// result is still wanted. Nothing when it was not: the rest is not computed. Throws what
// NormalMapRows throws.
std::optional<std::vector<std::uint32_t>> normalMapWords(const HeightField& field,
                                                         const NormalMapOptions& options,
                                                         unsigned threads,
                                                         const std::function<bool()>& stopped);

// The same for heights of any kind with the terrain filter's options (units, NoData): the
// words terrainNormalMap8 writes.
std::optional<std::vector<std::uint32_t>> terrainMapWords(const TerrainField& field,
                                                          const TerrainOptions& options,
                                                          unsigned threads,
                                                          const std::function<bool()>& stopped);

// The terrain filter's options for `image` read from `path` with `options`, as `orvane convert`
// chooses them (cli::terrainOptionsFor: the unit options, and the pixel size and NoData the file
// gives); nothing when the plain filter gives the map (never for 32-bit samples). Throws what
// terrainOptionsFor throws (pixels in degrees without a pixel size, a NoData that is no number).
std::optional<TerrainOptions> unitOptionsFor(const SampleImage& image,
                                             const cli::ConversionOptions& options,
                                             const std::string& path);

// A smaller field for a first quick picture of a large map: the mean of each `factor` x `factor`
// block (blocks at the right and bottom edges cut short).
struct ReducedField {
    std::vector<std::uint16_t> samples;
    HeightField field;
};
ReducedField reduceField(const HeightField& field, int factor);
// The same for 32-bit heights: the mean of each block's samples that are not NoData for
// `options` (NaN and infinite floats, and the NoData value when it has one), floats in double
// rounded once to float, integers rounded to the nearest; a block of NoData alone stays NoData
// (NaN for floats, the NoData value for integers).
WideHeights reduceWide(const WideHeights& heights, const TerrainOptions& options, int factor);
// The factor that brings a map of width x height to at most `pixels` pixels (1 when it is
// already small enough).
int reductionFactor(int width, int height, long long pixels);

// The heightmap view's colours of 32-bit heights, a word 0x00RRGGBB a pixel: grey levels from
// 0 at `least` to 255 at `greatest` for floats (round((v - least) * 255 / (greatest - least)),
// clamped; 128 when the two are equal), round(v * 255 / (2^32 - 1)) for integers, and
// kNoDataColour (magenta, no grey) for NoData.
inline constexpr std::uint32_t kNoDataColour = 0x00FF00FF;
struct HeightScale {
    double least = 0, greatest = 0;
};
// The least and greatest of the heights that are not NoData (both 0 when there are none).
HeightScale heightScale(const WideHeights& heights, const TerrainOptions& options);
std::vector<std::uint32_t> heightColours(const WideHeights& heights, const TerrainOptions& options,
                                         HeightScale scale);

// The command line that writes `output` from `input` with `options`, each word quoted for a
// POSIX shell when it needs it; options at their defaults are left out. The strength is written
// as `strength` when that is given (the text it was read from), else with every digit it needs;
// the pixel size and height range likewise (a pixel size as "X" when its Y is X, else "X,Y").
std::string convertCommand(const std::string& input, const std::string& output,
                           const cli::ConversionOptions& options, const std::string& strength = {},
                           const std::string& pixelSize = {}, const std::string& heightRange = {});

// Where a map of mapWidth x mapHeight pixels is drawn in a view of viewWidth x viewHeight
// pixels: `zoom` view pixels a map pixel, the map point `centre` (in map pixels) at the view's
// centre. Fitted, the whole map fills the view keeping its proportions, centred.
struct ViewPlacement {
    bool fitted = true;
    double zoom = 1;
    double centreX = 0, centreY = 0;

    // The placement that fits; zoom is then fitScale.
    static double fitScale(double mapWidth, double mapHeight, double viewWidth, double viewHeight);
    // Resolves `fitted` into an explicit zoom and centre for that map and view.
    ViewPlacement resolved(double mapWidth, double mapHeight, double viewWidth,
                           double viewHeight) const;
    // The map point under view point (x, y).
    void mapPoint(double x, double y, double viewWidth, double viewHeight, double& mapX,
                  double& mapY) const;
    // Zooms by `factor` keeping the map point under view point (x, y) where it is; the zoom
    // stays within [kMinZoom, kMaxZoom].
    ViewPlacement zoomedAt(double factor, double x, double y, double mapWidth, double mapHeight,
                           double viewWidth, double viewHeight) const;
    // Moves the picture by (dx, dy) view pixels.
    ViewPlacement pannedBy(double dx, double dy, double mapWidth, double mapHeight,
                           double viewWidth, double viewHeight) const;

    static constexpr double kMinZoom = 1.0 / 64;
    static constexpr double kMaxZoom = 64;
};

// The status line's description of map pixel (x, y): its height (when heights are given, as a
// fraction and as the sample of `depth` bits, 8, 16 or 32) and its normal decoded from the word
// 0x00RRGGBB.
std::string pixelReport(int x, int y, const std::optional<std::uint32_t>& sample, int depth,
                        std::uint32_t word);
// The same for a float height: as stored, in the fewest digits that read back as the same
// float, or "NoData" when `noData`.
std::string floatPixelReport(int x, int y, float height, bool noData, std::uint32_t word);

}  // namespace orvane::widgets
