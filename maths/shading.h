// Shading a normal map by one directional light, for the lit preview.
//
// A normal map's pixel words are 0x00RRGGBB (see normalmap.h). Each component byte c decodes as
// (c - 128) / 127: red is x (to the right), green is y, blue is z (out of the picture, toward the
// viewer). In the OpenGL convention, the one this program writes, y points up the picture; maps
// made with the DirectX convention store y pointing down, and `flipGreen` reads them by negating
// y. The decoded vector is normalised to unit length; a vector of length 0 (all three bytes 128,
// or a box of normals that cancel) stays (0, 0, 0) and so receives the ambient light only.
//
// A light is a unit vector l toward the light, in the same axes (x right, y up the picture, z
// toward the viewer). A pixel's brightness is
//     kShadingAmbient + kShadingDiffuse * max(0, n . l)
// in [0.2, 1], shown as the grey level round(255 * brightness) (linear, no gamma), written as
// the opaque word 0xFFLLLLLL with L that level in red, green and blue, the layout of
// QImage::Format_RGB32 and Format_ARGB32.
//
// Preparing a `NormalField` does all the work that does not depend on the light (decoding,
// resampling to the view, normalising), so that re-shading after a light move is one dot product
// per pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr float kShadingAmbient = 0.2f;
inline constexpr float kShadingDiffuse = 0.8f;

struct LightDirection {
    float x = 0;
    float y = 0;
    float z = 1;
};

// The unit vector toward a light at `azimuth` radians, counter-clockwise from +x (pi / 2 is up
// the picture), and `elevation` radians above the picture's plane (pi / 2 is straight above).
LightDirection lightFrom(double azimuth, double elevation);

// Unit normals of a normal map resampled to a view of width x height pixels, as three planes of
// floats (x, y, z), rows top-down, width floats per row.
class NormalField {
public:
    // Largest view side accepted; views are windows on a screen.
    static constexpr int kMaxSide = 16384;

    NormalField() = default;

    // The map `words` (mapWidth x mapHeight words, rows top-down, no padding), repeated `tiles`
    // times in each direction, scaled to width x height. View pixel (vx, vy) takes the box of
    // tiled-map pixels whose columns are [vx * S / width, max(that + 1, (vx + 1) * S / width))
    // with S = tiles * mapWidth (integer division), rows likewise, each taken modulo the map:
    // when the view is smaller than the tiled map this averages every map pixel into exactly one
    // view pixel, when it is larger it repeats each map pixel. The decoded normals of the box are
    // summed and the sum normalised (the average direction).
    // The view's rows are shared among `threads` threads (0: one per core); the result does not
    // depend on how many.
    // Throws std::invalid_argument when a size is not positive, `tiles` is not 1 or 2, or a
    // view side exceeds kMaxSide; std::bad_alloc, or std::system_error when no thread at all
    // can be started.
    NormalField(const std::uint32_t* words, int mapWidth, int mapHeight, int width, int height,
                int tiles, bool flipGreen, unsigned threads = 1);

    int width() const { return width_; }
    int height() const { return height_; }
    bool empty() const { return width_ == 0; }

    const float* x(int row) const { return x_.data() + offset(row); }
    const float* y(int row) const { return y_.data() + offset(row); }
    const float* z(int row) const { return z_.data() + offset(row); }

private:
    std::size_t offset(int row) const
    {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(width_);
    }

    int width_ = 0;
    int height_ = 0;
    std::vector<float> x_, y_, z_;
};

// Shades rows [rowBegin, rowEnd) of `field` into `out`, whose rows are `stride` words apart
// (stride >= field.width()); row r goes to out + r * stride. `light` must be a unit vector.
void shadeRows(const NormalField& field, LightDirection light, std::uint32_t* out,
               std::ptrdiff_t stride, int rowBegin, int rowEnd);

// The whole field, rows split over `threads` threads (0: one per core, one for small views).
// The result does not depend on the number of threads. Throws std::system_error when a thread
// cannot be started.
void shade(const NormalField& field, LightDirection light, std::uint32_t* out,
           std::ptrdiff_t stride, unsigned threads = 0);

// The other pictures of a map the preview shows, over the same boxes as NormalField (the map
// repeated `tiles` times in each direction and scaled to width x height view pixels), written
// as opaque words 0xFFRRGGBB to `out`, rows `stride` words apart. Both throw
// std::invalid_argument for the sizes NormalField refuses.
//
// The normal map's own colours: each view pixel the mean of each byte (red, green, blue) of the
// words 0x00RRGGBB in its box, rounded to nearest (halves up); one map pixel a view pixel gives
// the map's bytes exactly.
void paintColours(const std::uint32_t* words, int mapWidth, int mapHeight, int width, int height,
                  int tiles, std::uint32_t* out, std::ptrdiff_t stride);
// The heights as grey: each view pixel the mean m of the samples (of `depth` bits, 8 or 16) in
// its box, shown as the level round(m * 255 / (2^depth - 1)).
void paintHeights(const std::uint16_t* samples, int mapWidth, int mapHeight, int depth, int width,
                  int height, int tiles, std::uint32_t* out, std::ptrdiff_t stride);

// `count` words of `a` and `b` mixed, `percent` (0 to 100) of b's: each byte (a * (100 - p) +
// b * p + 50) / 100, the top byte 0xFF. 0 gives a, 100 gives b.
void blendWords(const std::uint32_t* a, const std::uint32_t* b, std::size_t count, int percent,
                std::uint32_t* out);

}  // namespace orvane
