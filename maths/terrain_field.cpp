/*
 * Turns a field of heights (integer or float samples, some possibly NoData) into normals, as 8-bit
 * words, 16-bit triples or float vectors. The reference result comes from pixelSums, which works
 * in long double one pixel at a time. TerrainRows produces the same rows faster: it keeps the few
 * source rows around the current one as doubles, lets a row kernel do the bulk, and sends the
 * pixels that kernel flags back to the reference. The whole-map functions cut the height into
 * bands, each with its own TerrainRows, so the threads share the input and write separate parts of
 * the output. The vector rows use the reference alone.
 */
#include "terrain_field.h"

#include "normalmap_internal.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {

namespace {

// Whether the fast path is switched off (useTerrainFastPath), for the tests.
std::atomic<bool> fastPathOff{false};

bool fastOff()
{
    // Relaxed order is enough because the flag guards no other data. It is read once as a
    // TerrainRows is set up, so a change does not touch rows already under way.
    return fastPathOff.load(std::memory_order_relaxed);
}

// The index d steps from index i of n along one axis: wrapped round, or clamped to the ends.
int neighbour(int i, int d, int n, Edges edges)
{
    // With n = 4, index 0 and step -1 this stays at 0, so the edge sample repeats outward.
    if (edges == Edges::Clamp)
        return std::clamp(i + d, 0, n - 1);
    // The remainder of a negative number is negative in C++, hence the second + n: i = 0, d = -2,
    // n = 5 gives -2, then 3. It also holds when n is smaller than the step: n = 1 gives 0 for
    // every d.
    return ((i + d) % n + n) % n;
}

// The top sample D of integer kinds (1 for floats).
long double topOf(SampleKind kind)
{
    switch (kind) {
        case SampleKind::UInt8:
            return 255.0L;
        case SampleKind::UInt16:
            return 65535.0L;
        case SampleKind::UInt32:
            return 4294967295.0L;
        case SampleKind::Float32:
            // Float heights are not scaled to a range, so they fall through to a divisor of 1.
            break;
    }
    return 1.0L;
}

// The height of sample i as the filter reads it: with `invert`, (D - v) / D for integer samples
// and -v for floats (exact, and the same slopes as 1 - v would have in exact arithmetic).
long double heightOf(const TerrainField& f, bool invert, std::size_t i)
{
    if (!invert)
        return terrainHeight(f, i);
    // Integer samples are subtracted before the division, so the subtraction is exact and the
    // division is the sole rounding.
    switch (f.kind) {
        case SampleKind::UInt8:
            // 8-bit samples lie in 16-bit words, and must not exceed 255 for the unsigned
            // subtraction to hold. A sample of 55 gives 200 / 255.
            return static_cast<long double>(255u -
                                            static_cast<const std::uint16_t*>(f.samples)[i]) /
                   255.0L;
        case SampleKind::UInt16:
            return static_cast<long double>(65535u -
                                            static_cast<const std::uint16_t*>(f.samples)[i]) /
                   65535.0L;
        case SampleKind::UInt32:
            return static_cast<long double>(4294967295u -
                                            static_cast<const std::uint32_t*>(f.samples)[i]) /
                   4294967295.0L;
        case SampleKind::Float32:
            return -static_cast<long double>(static_cast<const float*>(f.samples)[i]);
    }
    return 0.0L;
}

detail::Encoding encodingOf(const TerrainOptions& o, int outDepth)
{
    // The values are matched to the fields of detail::Encoding by position, so their order has to
    // follow that struct.
    return {detail::kernelStrength(o.filter.kernel, o.filter.strength),
            o.filter.directx,
            outDepth,
            o.filter.flipX,
            o.filter.normalZ,
            o.filter.twoChannel};
}

// The two sums of pixel (x, y) in long double, scaled to physical slopes when asked: the
// definition itself; 0 and 0 for a NoData centre.
void pixelSums(const TerrainField& f, const TerrainOptions& o, int x, int y, long double& gh,
               long double& gv)
{
    const Edges edges = o.filter.edges;
    const auto index = [&](int px, int py) {
        return static_cast<std::size_t>(py) * static_cast<std::size_t>(f.width) +
               static_cast<std::size_t>(px);
    };
    const std::size_t c = index(x, y);
    gh = 0.0L;
    gv = 0.0L;
    // Both sums are already 0 here, so a hole in the data is encoded as flat ground and its
    // neighbours are not read.
    if (terrainNoData(f, o, c))
        return;
    const long double centre = heightOf(f, o.filter.invert, c);
    const detail::KernelWeights k = detail::kernelWeights(o.filter.kernel);
    const int r = k.radius;
    // Five entries hold offsets -2 to 2, so a kernel's radius may not exceed 2. Resolving the
    // edges here once per pixel leaves h with a plain lookup.
    int columns[5];
    int rows[5];
    for (int d = -r; d <= r; ++d) {
        columns[d + r] = neighbour(x, d, f.width, edges);
        rows[d + r] = neighbour(y, d, f.height, edges);
    }
    // The height at offset (i, j), j downward; NoData reads as the centre.
    const auto h = [&](int i, int j) {
        // Reading a hole as the centre height adds no step of its own, so the pixels beside a
        // NoData area do not show a cliff.
        const std::size_t at = index(columns[i + r], rows[j + r]);
        return terrainNoData(f, o, at) ? centre : heightOf(f, o.filter.invert, at);
    };
    // heightfield.h's order: gh column by column from the left, each from the top; gv row by row
    // from the bottom, each from the left; the first term starts the sum.
    bool firstH = true;
    bool firstV = true;
    for (int a = -r; a <= r; ++a)
        for (int b = -r; b <= r; ++b) {
            // One weight serves both sums, the kernel for gv being the one for gh turned a
            // quarter. With a = 1 and b = 0, gh reads the sample to the right and gv the one above
            // (j = -1), so gv grows when the ground rises up the picture.
            const int w = k.slopeAt(a) * k.smoothAt(b);
            if (w == 0)
                continue;
            const long double th = static_cast<long double>(w) * h(a, b);
            // Assigning the first term, not adding it to 0, keeps a term of -0 as it is, since 0 +
            // -0 would give +0.
            gh = firstH ? th : gh + th;
            firstH = false;
            const long double tv = static_cast<long double>(w) * h(b, -a);
            gv = firstV ? tv : gv + tv;
            firstV = false;
        }
    // The factors multiply the finished sums. setUpSteps folds the same two factors into the fast
    // path's multipliers, so a change here has to be made there too.
    if (o.physical) {
        gh = gh * o.factorH;
        gv = gv * o.factorV;
    }
}

// The colour of pixel (x, y) in long double.
detail::Colour pixelColour(const TerrainField& f, const TerrainOptions& o,
                           const detail::Encoding& encoding, int x, int y)
{
    long double gh = 0.0L;
    long double gv = 0.0L;
    pixelSums(f, o, x, y, gh, gv);
    return detail::encodeNormal(gh, gv, encoding);
}

// Packs the channels as 0x00RRGGBB, so each must fit in 8 bits: 128, 128, 255 becomes 0x008080FF.
std::uint32_t wordOf(detail::Colour c)
{
    return (detail::channelOf(c, 0) << 16) | (detail::channelOf(c, 1) << 8) |
           detail::channelOf(c, 2);
}

// The sum of the kernel's absolute weights, rounded up to a power of two.
double weightBound(Kernel kernel)
{
    const detail::KernelWeights k = detail::kernelWeights(kernel);
    int smooth = 0;
    int slope = 0;
    for (int o = -2; o <= 2; ++o) {
        smooth += std::abs(k.smoothAt(o));
        slope += std::abs(k.slopeAt(o));
    }
    double bound = 1;
    // Weights 1 2 1 across and -1 0 1 along give 4 * 2 = 8, which stays 8, while a product of 9
    // would become 16. Being a power of two, the bound multiplies a height in row() without
    // rounding.
    while (bound < smooth * slope)
        bound *= 2;
    return bound;
}

}  // namespace

// Rows of the map one after another, each from the rows of levels around it, which are loaded
// once each as the rows move down.
class TerrainRows::Impl {
public:
    // The field's description is copied but its samples are reached through a pointer, so they
    // must outlive this object. The initialisers use r_ for the number of slots, so r_ has to stay
    // declared before slots_.
    Impl(const TerrainField& f, const TerrainOptions& o, int outDepth, int rowBegin, int rowEnd)
        : f_(f),
          o_(o),
          outDepth_(outDepth),
          y_(rowBegin),
          end_(rowEnd),
          r_(detail::kernelWeights(o.filter.kernel).radius),
          encoding_(encodingOf(o, outDepth)),
          slots_(static_cast<std::size_t>(2 * r_ + 1)),
          unsure_(static_cast<std::size_t>(std::max(f.width, 0))),
          bound_(weightBound(o.filter.kernel))
    {
        // An empty range passes, but then the first call of next throws.
        if (rowBegin < 0 || rowEnd > f.height || rowBegin > rowEnd)
            throw std::invalid_argument("terrain rows outside the field");
        const auto w = static_cast<std::size_t>(std::max(f.width, 0));
        for (Slot& s : slots_)
            s.levels.resize(w + 2 * static_cast<std::size_t>(r_));
        padding_.resize(2 * static_cast<std::size_t>(r_));
        // Finds which columns fill the margins, the left r_ first and then the right r_. For a
        // width of 4 and radius 2, wrapping gives 2, 3, 0, 1 and clamping gives 0, 0, 3, 3.
        for (int p = 0; p < r_; ++p) {
            padding_[static_cast<std::size_t>(p)] = neighbour(0, p - r_, f.width, o.filter.edges);
            padding_[static_cast<std::size_t>(r_ + p)] =
                neighbour(f.width - 1, p + 1, f.width, o.filter.edges);
        }
        setUpSteps();
    }

    void next(std::uint32_t* dst)
    {
        // Checked before row() moves on, so a call with the wrong word type uses up no row.
        if (outDepth_ != 8)
            throw std::logic_error("terrain rows: an 8-bit row asked of a 16-bit map");
        row(dst, step8_, [&](const double* const* rows) {
            detail::terrainRow8(rows, f_.width, step8_, dst, unsure_.data());
        });
    }

    void next(std::uint16_t* dst)
    {
        if (outDepth_ != 16)
            throw std::logic_error("terrain rows: a 16-bit row asked of an 8-bit map");
        row(dst, step16_, [&](const double* const* rows) {
            detail::terrainRow16(rows, f_.width, step16_, dst, unsure_.data());
        });
    }

private:
    // The levels of one row (normalmap_internal.h), padded by r on each side, and for float
    // heights the largest magnitude and the finest unit in the last place among the levels
    // that are neither 0 nor NoData.
    struct Slot {
        int y = -1;  // the row held; -1: none
        std::vector<double> levels;
        // Integer rows leave these two at their defaults, and 0 against INFINITY passes the
        // exactness test in row().
        double largest = 0;
        double finest = INFINITY;
    };

    void setUpSteps()
    {
        const long double top = topOf(f_.kind);
        const long double fh = o_.physical ? o_.factorH : 1.0L;
        const long double fv = o_.physical ? o_.factorV : 1.0L;
        const long double ks = encoding_.strength;
        // The levels handed to the kernel are raw samples, not divided by their top value, so that
        // division joins the strength and the physical factor in one multiplier per axis. A
        // strength of 2 on 8-bit samples without physical factors gives 2 / 255.
        const auto ah = static_cast<double>(fh * ks / top);
        const auto av = static_cast<double>(fv * ks / top);
        // A multiplier that is infinite, NaN, zero or tiny turns the fast path off for the whole
        // object, and row() then computes each pixel by the definition.
        usable_ = !fastOff() && std::isfinite(ah) && std::isfinite(av) &&
                  std::fabs(ah) >= 0x1p-1000 && std::fabs(av) >= 0x1p-1000;
        NormalMapOptions filter = o_.filter;
        const detail::FastStep<float> s8 = detail::fastStepOf<float>(8, filter, 8);
        const detail::FastStep<double> s16 = detail::fastStepOf<double>(16, filter, 16);
        // A normal leans away from rising ground, so the plain sign is negative. Each flip option
        // reverses its own axis.
        const double ax = o_.filter.flipX ? ah : -ah;
        const double ay = o_.filter.directx ? av : -av;
        const bool floats = f_.kind == SampleKind::Float32;
        const double least = f_.kind == SampleKind::UInt32 ? 0x1p17 : 0.0;
        step8_ = {s8, ax, ay, least, floats};
        step16_ = {s16, ax, ay, least, floats};
    }

    void load(Slot& s, int yy)
    {
        s.y = yy;
        const auto w = static_cast<std::size_t>(f_.width);
        const std::size_t first = static_cast<std::size_t>(yy) * w;
        // Points past the left margin, so out[x] is column x and the r_ entries before it belong
        // to the padding.
        double* out = s.levels.data() + r_;
        const bool invert = o_.filter.invert;
        const bool hasNoData = o_.hasNoData;
        const long double noData = o_.noData;
        if (f_.kind == SampleKind::Float32) {
            const float* src = static_cast<const float*>(f_.samples) + first;
            // Every finite float is a multiple of its unit in the last place, 2^(e - 150) for a
            // biased exponent e (2^-149 for subnormals): the finest is that of the least
            // exponent.
            float big = 0;
            // No finite float has the exponent 0xFF, so finding it unchanged after the loop means
            // the row held nothing but zeros and holes.
            std::uint32_t leastExponent = 0xFF;
            for (std::size_t x = 0; x < w; ++x) {
                const float v = src[x];
                std::uint32_t bits = 0;
                std::memcpy(&bits, &v, 4);
                const std::uint32_t biased = (bits >> 23) & 0xFFu;
                // These tests must agree with terrainNoData, which the definition uses. The stored
                // value is compared, before any inversion.
                const bool hole =
                    biased == 0xFFu || (hasNoData && static_cast<long double>(v) == noData);
                const bool zero = (bits & 0x7FFFFFFFu) == 0;
                // A hole is passed to the row kernel as NaN. Widening a float to double and
                // negating it are both exact.
                out[x] = hole ? NAN : invert ? -static_cast<double>(v) : static_cast<double>(v);
                if (!hole && !zero) {
                    big = std::max(big, std::fabs(v));
                    // Subnormals have a biased exponent of 0 but the same unit as exponent 1,
                    // hence the lower limit.
                    leastExponent = std::min(leastExponent, std::max(biased, 1u));
                }
            }
            s.largest = big;
            // A row whose smallest nonzero magnitude is 1.0 has the exponent 127, so its unit is
            // 2^-23.
            s.finest = leastExponent == 0xFF
                           ? INFINITY
                           : std::ldexp(1.0, static_cast<int>(leastExponent) - 150);
        } else if (f_.kind == SampleKind::UInt32) {
            const std::uint32_t* src = static_cast<const std::uint32_t*>(f_.samples) + first;
            for (std::size_t x = 0; x < w; ++x) {
                const std::uint32_t v = src[x];
                const bool hole = hasNoData && static_cast<long double>(v) == noData;
                // Inverting in unsigned arithmetic is exact, and a double holds each 32-bit
                // integer exactly.
                out[x] = hole ? NAN : static_cast<double>(invert ? 4294967295u - v : v);
            }
        } else {
            const std::uint16_t* src = static_cast<const std::uint16_t*>(f_.samples) + first;
            const unsigned top = f_.kind == SampleKind::UInt8 ? 255u : 65535u;
            for (std::size_t x = 0; x < w; ++x) {
                const unsigned v = src[x];
                const bool hole = hasNoData && static_cast<long double>(v) == noData;
                out[x] = hole ? NAN : static_cast<double>(invert ? top - v : v);
            }
        }
        // Has to come after the row is filled, as it copies finished levels, holes included, into
        // both margins.
        for (int p = 0; p < r_; ++p) {
            s.levels[static_cast<std::size_t>(p)] = out[padding_[static_cast<std::size_t>(p)]];
            s.levels[w + static_cast<std::size_t>(r_ + p)] =
                out[padding_[static_cast<std::size_t>(r_ + p)]];
        }
    }

    // The slot holding row yy, loading it into one that holds none of `wanted`.
    Slot& slotOf(int yy, const int* wanted)
    {
        for (Slot& s : slots_)
            if (s.y == yy)
                return s;
        // A slot is reused only if none of the wanted rows is in it, which keeps the pointers
        // row() has already collected valid. Going from row 5 to row 6 with radius 1, the slot of
        // row 4 takes row 7.
        for (Slot& s : slots_) {
            bool needed = false;
            for (int j = 0; j <= 2 * r_; ++j)
                needed = needed || s.y == wanted[j];
            if (!needed) {
                load(s, yy);
                return s;
            }
        }
        throw std::logic_error("terrain rows: no free slot");  // 2r + 1 slots: not reached
    }

    // Produces one row for either depth: gathers the source rows, runs the kernel if its sums are
    // sure to be exact, then fills in by the definition what is still open.
    template <class Word, class Step, class Fast>
    void row(Word* dst, const Step&, Fast fast)
    {
        if (y_ >= end_)
            throw std::logic_error("terrain rows: no row left");
        const int y = y_++;
        const int w = f_.width;
        bool decided = false;
        if (usable_ && w > 0) {
            int wanted[5];
            // Near an edge the same row can be wanted more than once; the repeats share a slot.
            for (int j = -r_; j <= r_; ++j)
                wanted[j + r_] = neighbour(y, j, f_.height, o_.filter.edges);
            const double* rows[5];
            double largest = 0;
            double finest = INFINITY;
            for (int j = 0; j <= 2 * r_; ++j) {
                const Slot& s = slotOf(wanted[j], wanted);
                rows[j] = s.levels.data();
                largest = std::max(largest, s.largest);
                finest = std::min(finest, s.finest);
            }
            // Exact sums (normalmap_internal.h); always so for integer samples.
            if (bound_ * largest < 0x1p53 * finest) {
                fast(rows);
                decided = true;
            }
        }
        // The flags are read only if the kernel ran for this row, so those left from an earlier
        // row do no harm.
        for (int x = 0; x < w; ++x)
            if (!decided || unsure_[static_cast<std::size_t>(x)] != 0)
                put(dst, x, pixelColour(f_, o_, encoding_, x, y));
    }

    static void put(std::uint32_t* dst, int x, detail::Colour c) { dst[x] = wordOf(c); }
    static void put(std::uint16_t* dst, int x, detail::Colour c)
    {
        // A 16-bit pixel takes three consecutive words, so dst needs 3 * width of them per row.
        for (int k = 0; k < 3; ++k)
            dst[3 * x + k] = static_cast<std::uint16_t>(detail::channelOf(c, k));
    }

    TerrainField f_;
    TerrainOptions o_;
    int outDepth_;
    // The row the next call will produce; it moves down by one with each call until it reaches
    // end_.
    int y_;
    int end_;
    int r_;
    detail::Encoding encoding_;
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> unsure_;
    std::vector<int> padding_;
    double bound_;
    bool usable_ = false;
    detail::TerrainStep<float> step8_;
    detail::TerrainStep<double> step16_;
};

TerrainRows::TerrainRows(const TerrainField& field, const TerrainOptions& options, int outDepth,
                         int rowBegin, int rowEnd)
    : impl_(std::make_unique<Impl>(field, options, outDepth, rowBegin, rowEnd))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl, which is known only in
// this source file.
TerrainRows::~TerrainRows() = default;

void TerrainRows::next(std::uint32_t* dst)
{
    impl_->next(dst);
}

void TerrainRows::next(std::uint16_t* dst)
{
    impl_->next(dst);
}

namespace {

// Runs rows(begin, end) over bands of the field's rows on `threads` threads.
template <class Rows>
void onThreads(int height, unsigned threads, const Rows& rows)
{
    // hardware_concurrency may return 0 when the number of cores is unknown, so at least one
    // thread is asked for.
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    constexpr int kBand = 32;
    // Rounds up so that the last band may be short: a height of 70 gives rows 0 to 31, 32 to 63
    // and 64 to 69.
    const int bands = (height + kBand - 1) / kBand;
    threads = std::min<unsigned>(threads, static_cast<unsigned>(bands));
    std::atomic<int> next{0};
    // One place per band lets threads record failures without a lock, since no two write the same
    // element.
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(bands));
    runOnThreads(threads, [&] {
        // The atomic counter gives each band to exactly one thread, and a thread that finishes
        // early simply takes the next.
        for (int b = next++; b < bands; b = next++) {
            try {
                rows(b * kBand, std::min(height, (b + 1) * kBand));
            } catch (...) {
                // The exception is held here so that it does not escape the worker; the remaining
                // bands are still computed.
                errors[static_cast<std::size_t>(b)] = std::current_exception();
            }
        }
    });
    // The failure of the topmost band is the one reported, whichever thread failed first.
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

}  // namespace

void useTerrainFastPath(bool on)
{
    fastPathOff = !on;
}

long double physicalFactor(long double range, long double scale, long double pixel)
{
    // A range of 1000, a scale of 1 and a pixel size of 10 give 1000 / 80 = 12.5.
    return (range * scale) / (8.0L * pixel);
}

long double terrainHeight(const TerrainField& f, std::size_t i)
{
    switch (f.kind) {
        case SampleKind::UInt8:
            return static_cast<long double>(static_cast<const std::uint16_t*>(f.samples)[i]) /
                   255.0L;
        case SampleKind::UInt16:
            return static_cast<long double>(static_cast<const std::uint16_t*>(f.samples)[i]) /
                   65535.0L;
        case SampleKind::UInt32:
            return static_cast<long double>(static_cast<const std::uint32_t*>(f.samples)[i]) /
                   4294967295.0L;
        case SampleKind::Float32:
            return static_cast<long double>(static_cast<const float*>(f.samples)[i]);
    }
    return 0.0L;
}

bool terrainNoData(const TerrainField& f, const TerrainOptions& o, std::size_t i)
{
    long double stored = 0.0L;
    switch (f.kind) {
        case SampleKind::UInt8:
            stored = static_cast<const std::uint16_t*>(f.samples)[i];
            break;
        case SampleKind::UInt16:
            stored = static_cast<const std::uint16_t*>(f.samples)[i];
            break;
        case SampleKind::UInt32:
            stored = static_cast<const std::uint32_t*>(f.samples)[i];
            break;
        case SampleKind::Float32: {
            const float v = static_cast<const float*>(f.samples)[i];
            // Infinities and NaN count as NoData even when the options name no NoData value.
            if (!std::isfinite(v))
                return true;
            stored = v;
            break;
        }
    }
    // Compares the sample as stored, neither scaled nor inverted, so noData must be given in the
    // units of the file's samples.
    return o.hasNoData && stored == o.noData;
}

void terrainRows8(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                  int rowEnd, std::uint32_t* dst)
{
    // neighbour needs positive sizes, so an empty field returns before a TerrainRows is built and
    // leaves dst untouched.
    if (field.width <= 0 || field.height <= 0)
        return;
    TerrainRows rows(field, options, 8, rowBegin, rowEnd);
    for (int y = rowBegin; y < rowEnd; ++y)
        rows.next(dst +
                  static_cast<std::size_t>(y - rowBegin) * static_cast<std::size_t>(field.width));
}

void terrainRows16(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                   int rowEnd, std::uint16_t* dst)
{
    if (field.width <= 0 || field.height <= 0)
        return;
    TerrainRows rows(field, options, 16, rowBegin, rowEnd);
    for (int y = rowBegin; y < rowEnd; ++y)
        rows.next(dst + 3 * static_cast<std::size_t>(y - rowBegin) *
                            static_cast<std::size_t>(field.width));
}

void terrainNormalMap8(const TerrainField& field, const TerrainOptions& options, std::uint32_t* dst,
                       unsigned threads)
{
    if (field.width <= 0 || field.height <= 0)
        return;
    const auto w = static_cast<std::size_t>(field.width);
    // terrainRows8 writes from the start of the pointer it gets, so each band is handed the
    // address of its own first row.
    onThreads(field.height, threads, [&](int begin, int end) {
        terrainRows8(field, options, begin, end, dst + static_cast<std::size_t>(begin) * w);
    });
}

void terrainNormalMap16(const TerrainField& field, const TerrainOptions& options,
                        std::uint16_t* dst, unsigned threads)
{
    if (field.width <= 0 || field.height <= 0)
        return;
    const auto w = static_cast<std::size_t>(field.width);
    onThreads(field.height, threads, [&](int begin, int end) {
        terrainRows16(field, options, begin, end, dst + 3 * static_cast<std::size_t>(begin) * w);
    });
}

void terrainVectorRows(const TerrainField& field, const TerrainOptions& options, int rowBegin,
                       int rowEnd, float* xyz)
{
    const detail::Encoding encoding = encodingOf(options, 8);
    float* out = xyz;
    // Vectors are packed without gaps from row rowBegin on. The range is not checked here, so the
    // caller must keep it within the field.
    for (int y = rowBegin; y < rowEnd; ++y)
        for (int x = 0; x < field.width; ++x, out += 3) {
            long double gh = 0;
            long double gv = 0;
            pixelSums(field, options, x, y, gh, gv);
            const TVector3 n = detail::unitNormal(gh, gv, encoding);
            out[0] = static_cast<float>(n.x);
            out[1] = static_cast<float>(n.y);
            out[2] = static_cast<float>(n.z);
        }
}

}  // namespace orvane
