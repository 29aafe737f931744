#include "normalmap.h"

#include "Maths.h"
#include "heightfield.h"
#include "normalmap_internal.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane {

using detail::Colour;
using detail::Encoding;

namespace {

// Heights k / (2^depth - 1) for every level k, each rounded once to long double: exactly the
// value the division gives wherever it is done.
const long double* heights(int depth)
{
    struct Table {
        std::vector<long double> s;
        explicit Table(int depth) : s(std::size_t{1} << depth)
        {
            const auto top = static_cast<long double>((1u << depth) - 1u);
            for (std::size_t k = 0; k < s.size(); ++k)
                s[k] = static_cast<long double>(k) / top;
        }
    };
    if (depth == 8) {
        static const Table t8(8);
        return t8.s.data();
    }
    static const Table t16(16);
    return t16.s.data();
}

// The two Sobel sums, accumulated term by term in exactly this order; the arguments are levels.
// u/c/d name the upper, centre and lower row, l/m/r the left, centre and right column.
inline long double sobelV(const long double* s, unsigned ul, unsigned um, unsigned ur, unsigned dl,
                          unsigned dm, unsigned dr)
{
    return -1.0L * s[dl] - 2.0L * s[dm] - 1.0L * s[dr] + 1.0L * s[ul] + 2.0L * s[um] + 1.0L * s[ur];
}

inline long double sobelH(const long double* s, unsigned ul, unsigned cl, unsigned dl, unsigned ur,
                          unsigned cr, unsigned dr)
{
    return -1.0L * s[ul] - 2.0L * s[cl] - 1.0L * s[dl] + 1.0L * s[ur] + 2.0L * s[cr] + 1.0L * s[dr];
}

// trunc(c * m + m + 1) for 2^bits - 1 = 2m + 1; c lies in [-1, 1], so the value lies in
// [1, 2^bits - 1]; a NaN gives 0.
inline unsigned encodeComponent(long double c, int bits)
{
    const long double m = bits == 8 ? 127.0L : 32767.0L;
    const long double top = bits == 8 ? 256.0L : 65536.0L;
    const long double v = c * m + (m + 1.0L);
    if (!(v >= 0.0L && v < top))
        return 0;
    return static_cast<unsigned>(v);
}

std::uint32_t toWord(Colour c)
{
    return packRgb(detail::channelOf(c, 0), detail::channelOf(c, 1), detail::channelOf(c, 2));
}

// Where the levels come from: the red bytes of pixel words, or the samples of a height field.
struct WordLevels {
    const std::uint32_t* src;
    int width;
    unsigned at(int x, int y) const { return redOf(PixelAt(src, width, x, y)); }
    template <class Real>
    void row(int y, Real* out) const
    {
        detail::levelsOf(src + static_cast<std::ptrdiff_t>(y) * width, width, out);
    }
};

struct SampleLevels {
    HeightField field;
    unsigned at(int x, int y) const { return PixelAt(field, x, y); }
    template <class Real>
    void row(int y, Real* out) const
    {
        detail::levelsOf(field.samples + static_cast<std::ptrdiff_t>(y) * field.width, field.width,
                         out);
    }
};

// Where the colours go.
struct WordSink {
    std::uint32_t* dst;
    using Value = std::uint32_t;
    static Value value(Colour c) { return toWord(c); }
    void store(std::ptrdiff_t i, Value v) const { dst[i] = v; }
    void put(std::ptrdiff_t i, Colour c) const { store(i, value(c)); }
};

struct TripleSink {
    std::uint16_t* dst;
    using Value = Colour;
    static Value value(Colour c) { return c; }
    void store(std::ptrdiff_t i, Value c) const
    {
        for (int k = 0; k < 3; ++k)
            dst[3 * i + k] = static_cast<std::uint16_t>(detail::channelOf(c, k));
    }
    void put(std::ptrdiff_t i, Colour c) const { store(i, value(c)); }
};

// The neighbour before and after index i of n along one axis.
int before(int i, int n, Edges edges)
{
    return edges == Edges::Wrap ? (i - 1 + n) % n : std::max(i - 1, 0);
}

int after(int i, int n, Edges edges)
{
    return edges == Edges::Wrap ? (i + 1) % n : std::min(i + 1, n - 1);
}

template <class Levels, class Sink>
void referenceRows(const Levels& levels, int w, int h, int depth, Edges edges,
                   const Encoding& encoding, const Sink& sink, int rowBegin, int rowEnd)
{
    const long double* s = heights(depth);
    for (int y = rowBegin; y < rowEnd; ++y) {
        const int yu = before(y, h, edges);
        const int yd = after(y, h, edges);
        const int yc = edges == Edges::Wrap ? y % h : y;
        for (int x = 0; x < w; ++x) {
            const int xl = before(x, w, edges);
            const int xr = after(x, w, edges);
            auto at = [&](int px, int py) { return levels.at(px, py); };
            const long double gv =
                sobelV(s, at(xl, yu), at(x, yu), at(xr, yu), at(xl, yd), at(x, yd), at(xr, yd));
            const long double gh =
                sobelH(s, at(xl, yu), at(xl, yc), at(xl, yd), at(xr, yu), at(xr, yc), at(xr, yd));
            sink.put(static_cast<std::ptrdiff_t>(y) * w + x,
                     detail::encodeNormal(gh, gv, encoding));
        }
    }
}

}  // namespace

namespace detail {

Colour encodeNormal(long double gh, long double gv, const Encoding& encoding)
{
    const long double ghs = gh * encoding.strength;
    const long double gvs = gv * encoding.strength;
    const TVector3 n = Normalize({-ghs, encoding.directx ? gvs : -gvs, 1.0L});
    return makeColour(encodeComponent(n.x, encoding.outDepth),
                      encodeComponent(n.y, encoding.outDepth),
                      encodeComponent(n.z, encoding.outDepth));
}

void normalMapReferenceRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                            int rowBegin, int rowEnd)
{
    referenceRows(WordLevels{src, width}, width, height, 8, Edges::Wrap, Encoding{}, WordSink{dst},
                  rowBegin, rowEnd);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The fast path: rows of levels converted once to float (8-bit output) or double (16-bit
// output), the step of normalmap_internal.h over whole rows, and the long double definition for
// the pixels the step leaves open.

namespace {

// detail::encodeNormal is a pure function of the two long double sums (for one encoding), and
// smooth heightmaps produce the same few pairs of sums (zero, or a small integer over D, with
// the same residues) over and over: remember recent results, keyed by the sums' exact bits.
class NormalCache {
public:
    // bits: log2 of the number of slots.
    NormalCache(const Encoding& encoding, unsigned bits)
        : encoding_(encoding), mask_((std::size_t{1} << bits) - 1), slots_(mask_ + 1)
    {
    }

    Colour encode(long double gh, long double gv)
    {
        Key key{};
        std::memcpy(&key.gh, &gh, kLongDoubleBytes);
        std::memcpy(&key.gv, &gv, kLongDoubleBytes);
        Slot& slot = slots_[key.hash() & mask_];
        if (slot.used && slot.key == key)
            return slot.colour;
        slot.key = key;
        slot.colour = detail::encodeNormal(gh, gv, encoding_);
        slot.used = true;
        return slot.colour;
    }

private:
    // The x87 extended format: 64-bit mantissa and 16 bits of sign and exponent; the rest of
    // the object is padding whose content is unspecified.
    static constexpr std::size_t kLongDoubleBytes = 10;

    struct Bits {
        std::uint64_t mantissa;
        std::uint16_t exponent;
        friend bool operator==(const Bits&, const Bits&) = default;
    };
    static_assert(std::numeric_limits<long double>::digits == 64,
                  "x87 extended long double expected");

    struct Key {
        Bits gh;
        Bits gv;
        friend bool operator==(const Key&, const Key&) = default;
        std::size_t hash() const
        {
            std::uint64_t h = gh.mantissa * 0x9E3779B97F4A7C15ull;
            h ^= (gv.mantissa + gh.exponent) * 0xC2B2AE3D27D4EB4Full;
            h ^= std::uint64_t{gv.exponent} << 17;
            return static_cast<std::size_t>(h ^ (h >> 29));
        }
    };

    struct Slot {
        Key key{};
        Colour colour = 0;
        bool used = false;
    };
    Encoding encoding_;
    std::size_t mask_;
    std::vector<Slot> slots_;
};

// The long double result for the pixels the fast step leaves open. It is a pure function of the
// eight levels around the pixel, so equal neighbourhoods, which smooth regions are full of, are
// looked up rather than recomputed; flat ones by their level alone.
class Resolver {
public:
    // The caches grow with the number of pixels to resolve up to their full size, so that small
    // images do not pay for clearing them.
    Resolver(int depth, const Encoding& encoding, std::size_t pixels)
        : s_(heights(depth)),
          slotBits_(bitsFor(pixels, 13)),
          slots_(std::size_t{1} << slotBits_),
          sums_(encoding, bitsFor(pixels, 12))
    {
    }

    // up, mid and down point at the left column of the pixel's three padded rows.
    template <class Real>
    Colour colour(const Real* up, const Real* mid, const Real* down)
    {
        const unsigned ul = level(up[0]), um = level(up[1]), ur = level(up[2]);
        const unsigned cl = level(mid[0]), cr = level(mid[2]);
        const unsigned dl = level(down[0]), dm = level(down[1]), dr = level(down[2]);
        const std::uint64_t k1 =
            ul | (std::uint64_t{um} << 16) | (std::uint64_t{ur} << 32) | (std::uint64_t{cl} << 48);
        const std::uint64_t k2 =
            cr | (std::uint64_t{dl} << 16) | (std::uint64_t{dm} << 32) | (std::uint64_t{dr} << 48);
        const std::uint64_t hash = k1 * 0x9E3779B97F4A7C15ull ^ k2 * 0xC2B2AE3D27D4EB4Full;
        Slot& slot = slots_[(hash ^ (hash >> 31)) >> (64 - slotBits_)];
        if (slot.colour == kUnused || slot.k1 != k1 || slot.k2 != k2) {
            slot.k1 = k1;
            slot.k2 = k2;
            slot.colour = sums_.encode(sobelH(s_, ul, cl, dl, ur, cr, dr),
                                       sobelV(s_, ul, um, ur, dl, dm, dr));
        }
        return slot.colour;
    }

    // The colour of a neighbourhood whose eight levels all equal `level`.
    template <class Real>
    Colour flat(Real levelValue)
    {
        const unsigned v = level(levelValue);
        FlatSlot& slot = flats_[v & (kFlatSlots - 1)];
        if (slot.colour == kUnused || slot.level != v) {
            slot.level = v;
            slot.colour = sums_.encode(sobelH(s_, v, v, v, v, v, v), sobelV(s_, v, v, v, v, v, v));
        }
        return slot.colour;
    }

private:
    template <class Real>
    static unsigned level(Real v)
    {
        return static_cast<unsigned>(v);
    }

    static constexpr Colour kUnused = ~Colour{0};
    static unsigned bitsFor(std::size_t pixels, unsigned most)
    {
        unsigned bits = 4;
        while (bits < most && (std::size_t{1} << bits) < pixels)
            ++bits;
        return bits;
    }

    static constexpr unsigned kFlatSlots = 1024;
    struct Slot {
        std::uint64_t k1 = 0;
        std::uint64_t k2 = 0;
        Colour colour = kUnused;
    };
    struct FlatSlot {
        unsigned level = 0;
        Colour colour = kUnused;
    };

    const long double* s_;
    unsigned slotBits_;
    std::vector<Slot> slots_;
    std::vector<FlatSlot> flats_ = std::vector<FlatSlot>(kFlatSlots);
    NormalCache sums_;
};

// Everything one run of the fast path needs besides the rows it is given.
template <class Real>
struct FastJob {
    int width;
    int height;
    int depth;
    Edges edges;
    Encoding encoding;
    detail::FastStep<Real> step;
};

template <class Real, class Levels, class Sink, class Row>
void fastRows(const Levels& levels, const FastJob<Real>& job, const Sink& sink, Row fastRow,
              int rowBegin, int rowEnd)
{
    if (rowBegin >= rowEnd)
        return;
    const int width = job.width;
    const int height = job.height;
    const std::size_t padded = static_cast<std::size_t>(width) + 2;
    std::vector<Real> buffers(3 * padded);
    std::vector<std::uint8_t> unsure(static_cast<std::size_t>(width));
    Resolver resolver(
        job.depth, job.encoding,
        static_cast<std::size_t>(width) * static_cast<std::size_t>(rowEnd - rowBegin));
    Real flatLevel = -1;  // no level
    typename Sink::Value flatValue{};
    Real* up = buffers.data();
    Real* mid = up + padded;
    Real* down = mid + padded;

    auto load = [&](int y, Real* out) {
        levels.row(y, out + 1);
        const bool wrap = job.edges == Edges::Wrap;
        out[0] = wrap ? out[width] : out[1];
        out[width + 1] = wrap ? out[1] : out[width];
    };
    load(before(rowBegin, height, job.edges), up);
    load(rowBegin, mid);
    for (int y = rowBegin; y < rowEnd; ++y) {
        load(after(y, height, job.edges), down);
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(y) * width;
        fastRow(up, mid, down, width, job.step, first, unsure.data());
        // Open pixels are rare on most maps: skip eight flags at a time.
        for (int x = 0; x < width;) {
            std::uint64_t eight = 0;
            if (x + 8 <= width) {
                std::memcpy(&eight, unsure.data() + x, 8);
                if (eight == 0) {
                    x += 8;
                    continue;
                }
            }
            const int end = std::min(x + 8, width);
            for (; x < end; ++x) {
                const std::uint8_t flag = unsure[static_cast<std::size_t>(x)];
                if (flag == detail::kOpenFlat) {
                    // Flat pixels come in runs of one level.
                    if (up[x] != flatLevel) {
                        flatLevel = up[x];
                        flatValue = sink.value(resolver.flat(flatLevel));
                    }
                    sink.store(first + x, flatValue);
                } else if (flag == detail::kOpen) {
                    sink.put(first + x, resolver.colour(up + x, mid + x, down + x));
                }
            }
        }
        Real* spare = up;
        up = mid;
        mid = down;
        down = spare;
    }
}

// Runs rows(begin, end) over [0, height), split over `threads` threads (0: one per core, fewer
// for small images), and rethrows the first failure.
template <class Rows>
void splitRows(int width, int height, unsigned threads, const Rows& rows)
{
    if (threads == 0) {
        // One per core, but not for small images, where starting a thread costs more than
        // the rows it would take.
        constexpr std::int64_t kPixelsPerThread = std::int64_t{1} << 17;
        const std::int64_t enough =
            std::max<std::int64_t>(1, std::int64_t{width} * height / kPixelsPerThread);
        threads = static_cast<unsigned>(
            std::min<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()), enough));
    }
    threads = std::min(threads, static_cast<unsigned>(height));
    if (threads == 1) {
        rows(0, height);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            const int begin = static_cast<int>(static_cast<long long>(height) * i / threads);
            const int end = static_cast<int>(static_cast<long long>(height) * (i + 1) / threads);
            workers.emplace_back([=, &rows, &errors] {
                try {
                    rows(begin, end);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        }
    }
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

void checkField(const HeightField& field)
{
    if (field.depth != 8 && field.depth != 16)
        throw std::invalid_argument("height field depth " + std::to_string(field.depth) +
                                    ": must be 8 or 16");
    if (field.depth == 8 && field.width > 0 && field.height > 0) {
        const std::size_t n = static_cast<std::size_t>(field.width) * field.height;
        const std::uint16_t top = *std::max_element(field.samples, field.samples + n);
        if (top > 255)
            throw std::invalid_argument("8-bit height field holds the sample " +
                                        std::to_string(top) + ", above 255");
    }
}

Encoding encodingOf(const NormalMapOptions& options, int outDepth)
{
    return {options.strength, options.directx, outDepth};
}

// The fast path for any levels into 8-bit words, or the reference where the step does not apply.
template <class Levels>
void run8(const Levels& levels, int width, int height, int depth, const NormalMapOptions& options,
          std::uint32_t* dst, unsigned threads)
{
    const WordSink sink{dst};
    const Encoding encoding = encodingOf(options, 8);
    if (!detail::fastStepCovers(options.strength)) {
        splitRows(width, height, threads, [&](int begin, int end) {
            referenceRows(levels, width, height, depth, options.edges, encoding, sink, begin, end);
        });
        return;
    }
    const FastJob<float> job{width,         height,   depth,
                             options.edges, encoding, detail::fastStep8(depth, options)};
    auto row = [dst](const float* up, const float* mid, const float* down, int w,
                     const detail::FastStep<float>& k, std::ptrdiff_t first, std::uint8_t* unsure) {
        detail::fastRow8(up, mid, down, w, k, dst + first, unsure);
    };
    splitRows(width, height, threads,
              [&](int begin, int end) { fastRows(levels, job, sink, row, begin, end); });
}

template <class Levels>
void run16(const Levels& levels, int width, int height, int depth, const NormalMapOptions& options,
           std::uint16_t* dst, unsigned threads)
{
    const TripleSink sink{dst};
    const Encoding encoding = encodingOf(options, 16);
    if (!detail::fastStepCovers(options.strength)) {
        splitRows(width, height, threads, [&](int begin, int end) {
            referenceRows(levels, width, height, depth, options.edges, encoding, sink, begin, end);
        });
        return;
    }
    const FastJob<double> job{width,         height,   depth,
                              options.edges, encoding, detail::fastStep16(depth, options)};
    auto row = [dst](const double* up, const double* mid, const double* down, int w,
                     const detail::FastStep<double>& k, std::ptrdiff_t first,
                     std::uint8_t* unsure) {
        detail::fastRow16(up, mid, down, w, k, dst + 3 * first, unsure);
    };
    splitRows(width, height, threads,
              [&](int begin, int end) { fastRows(levels, job, sink, row, begin, end); });
}

}  // namespace

void normalMap(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
               unsigned threads)
{
    if (width <= 0 || height <= 0)
        return;
    run8(WordLevels{src, width}, width, height, 8, NormalMapOptions{}, dst, threads);
}

void normalMapReference(const std::uint32_t* src, int width, int height, std::uint32_t* dst)
{
    if (width <= 0 || height <= 0)
        return;
    detail::normalMapReferenceRows(src, width, height, dst, 0, height);
}

void normalMap8(const HeightField& field, const NormalMapOptions& options, std::uint32_t* dst,
                unsigned threads)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    run8(SampleLevels{field}, field.width, field.height, field.depth, options, dst, threads);
}

void normalMap16(const HeightField& field, const NormalMapOptions& options, std::uint16_t* dst,
                 unsigned threads)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    run16(SampleLevels{field}, field.width, field.height, field.depth, options, dst, threads);
}

void normalMap8Reference(const HeightField& field, const NormalMapOptions& options,
                         std::uint32_t* dst)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    referenceRows(SampleLevels{field}, field.width, field.height, field.depth, options.edges,
                  encodingOf(options, 8), WordSink{dst}, 0, field.height);
}

void normalMap16Reference(const HeightField& field, const NormalMapOptions& options,
                          std::uint16_t* dst)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    referenceRows(SampleLevels{field}, field.width, field.height, field.depth, options.edges,
                  encodingOf(options, 16), TripleSink{dst}, 0, field.height);
}

}  // namespace orvane
