#include "normalmap.h"

#include "Maths.h"
#include "heightfield.h"
#include "kept_per_thread.h"
#include "normalmap_internal.h"
#include "workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvane {

int kernelRadius(Kernel kernel)
{
    return detail::kernelWeights(kernel).radius;
}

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

// Calls f(std::integral_constant<Kernel, K>{}) for the kernel named at run time.
template <class F>
decltype(auto) withKernel(Kernel kernel, F&& f)
{
    switch (kernel) {
        case Kernel::Sobel:
            break;
        case Kernel::Scharr:
            return f(std::integral_constant<Kernel, Kernel::Scharr>{});
        case Kernel::Prewitt:
            return f(std::integral_constant<Kernel, Kernel::Prewitt>{});
        case Kernel::Central:
            return f(std::integral_constant<Kernel, Kernel::Central>{});
        case Kernel::Sobel5:
            return f(std::integral_constant<Kernel, Kernel::Sobel5>{});
    }
    return f(std::integral_constant<Kernel, Kernel::Sobel>{});
}

// One term of a sum: the weight of the level at offset (i, j), j downward.
struct Term {
    int i = 0;
    int j = 0;
    int weight = 0;
};

constexpr std::size_t termCount(const detail::KernelWeights& k)
{
    std::size_t n = 0;
    for (int a = -k.radius; a <= k.radius; ++a)
        for (int b = -k.radius; b <= k.radius; ++b)
            n += k.slopeAt(a) * k.smoothAt(b) != 0 ? 1 : 0;
    return n;
}

// The terms of weight other than 0 of gh (x) or gv (y) of the kernel K, in the order of
// heightfield.h: gh column by column from the left, each from the top; gv row by row from the
// bottom, each from the left.
template <Kernel K, bool Y>
constexpr auto termsOf()
{
    constexpr detail::KernelWeights k = detail::kernelWeights(K);
    std::array<Term, termCount(detail::kernelWeights(K))> terms{};
    int n = 0;
    for (int a = -k.radius; a <= k.radius; ++a) {
        for (int b = -k.radius; b <= k.radius; ++b) {
            if (Y) {
                // Row j = -a (from the bottom: a = -r first), column i = b.
                const int w = k.slopeAt(a) * k.smoothAt(b);
                if (w != 0)
                    terms[static_cast<std::size_t>(n++)] = {b, -a, w};
            } else {
                // Column i = a, row j = b (from the top).
                const int w = k.slopeAt(a) * k.smoothAt(b);
                if (w != 0)
                    terms[static_cast<std::size_t>(n++)] = {a, b, w};
            }
        }
    }
    return terms;
}

// Term T of a sum.
template <Kernel K, bool Y, std::size_t T, class Level>
[[gnu::always_inline]] inline long double termOf(const long double* s, const Level& level)
{
    static constexpr Term term = termsOf<K, Y>()[T];
    return static_cast<long double>(term.weight) * s[level(term.i, term.j)];
}

// One sum, term by term: the first term starts it, each next is added.
template <Kernel K, bool Y, class Level, std::size_t... I>
[[gnu::always_inline]] inline long double sumOf(const long double* s, const Level& level,
                                                std::index_sequence<I...>)
{
    long double sum = termOf<K, Y, 0>(s, level);
    ((sum = sum + termOf<K, Y, I + 1>(s, level)), ...);
    return sum;
}

template <Kernel K, bool Y, class Level>
[[gnu::always_inline]] inline long double sumOf(const long double* s, const Level& level)
{
    return sumOf<K, Y>(s, level, std::make_index_sequence<termsOf<K, Y>().size() - 1>{});
}

// The two long double sums of the kernel K (heightfield.h), term by term in exactly its order.
// level(i, j) is the level at offset (i, j) from the pixel, j downward.
template <Kernel K, class Level>
inline void kernelSums(const long double* s, const Level& level, long double& gh, long double& gv)
{
    gh = sumOf<K, false>(s, level);
    gv = sumOf<K, true>(s, level);
}

// Whether the kernel K reads the level at offset (i, j) in either sum.
template <Kernel K>
constexpr bool reads(int i, int j)
{
    constexpr detail::KernelWeights k = detail::kernelWeights(K);
    return k.slopeAt(i) * k.smoothAt(j) != 0 || k.slopeAt(-j) * k.smoothAt(i) != 0;
}

template <Kernel K>
constexpr int levelsRead()
{
    constexpr int r = detail::kernelWeights(K).radius;
    int n = 0;
    for (int j = -r; j <= r; ++j)
        for (int i = -r; i <= r; ++i)
            n += reads<K>(i, j) ? 1 : 0;
    return n;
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

// trunc(z * (2^bits - 1)) for z in [0, 1] (NormalZ::Unsigned); a NaN gives 0.
inline unsigned encodeUnsigned(long double z, int bits)
{
    const long double top = bits == 8 ? 255.0L : 65535.0L;
    const long double v = z * top;
    if (!(v >= 0.0L && v < top + 1.0L))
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

// With `invert`, the level of a sample v is D - v. The rows come from the field's samples, or
// from `reader` when there is one (the field's samples are then unused).
struct SampleLevels {
    HeightField field;
    bool invert = false;
    const HeightRowReader* reader = nullptr;
    const std::uint16_t* samplesOf(int y) const
    {
        return reader ? (*reader)(y) : field.samples + static_cast<std::ptrdiff_t>(y) * field.width;
    }
    unsigned at(int x, int y) const
    {
        const unsigned v = reader ? samplesOf(y)[x] : PixelAt(field, x, y);
        return invert ? ((1u << field.depth) - 1u) - v : v;
    }
    template <class Real>
    void row(int y, Real* out) const
    {
        detail::levelsOf(samplesOf(y), field.width, out);
        if (invert) {
            const auto top = static_cast<Real>((1u << field.depth) - 1u);
            for (int i = 0; i < field.width; ++i)
                out[i] = top - out[i];
        }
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

// The unit normals themselves, x, y, z a pixel, each rounded once to float from the long double
// vector; z is 0 with `twoChannel`. Indices count from the first row computed.
struct VectorSink {
    float* dst;
    std::ptrdiff_t first;  // the index of the first pixel computed
    void putSums(std::ptrdiff_t i, long double gh, long double gv, const Encoding& encoding) const
    {
        const TVector3 n = detail::unitNormal(gh, gv, encoding);
        float* out = dst + 3 * (i - first);
        out[0] = static_cast<float>(n.x);
        out[1] = static_cast<float>(n.y);
        out[2] = encoding.twoChannel ? 0.0f : static_cast<float>(n.z);
    }
};

// The index d steps from index i of n along one axis: wrapped round, or clamped to the ends.
int neighbour(int i, int d, int n, Edges edges)
{
    if (edges == Edges::Clamp)
        return std::clamp(i + d, 0, n - 1);
    return ((i + d) % n + n) % n;
}

template <Kernel K, class Levels, class Sink>
void referenceRowsOf(const Levels& levels, int w, int h, int depth, Edges edges,
                     const Encoding& encoding, const Sink& sink, int rowBegin, int rowEnd)
{
    constexpr int r = detail::kernelWeights(K).radius;
    const long double* s = heights(depth);
    int rows[2 * r + 1];
    int columns[2 * r + 1];
    for (int y = rowBegin; y < rowEnd; ++y) {
        for (int j = -r; j <= r; ++j)
            rows[j + r] = neighbour(y, j, h, edges);
        for (int x = 0; x < w; ++x) {
            for (int i = -r; i <= r; ++i)
                columns[i + r] = neighbour(x, i, w, edges);
            long double gh = 0;
            long double gv = 0;
            kernelSums<K>(
                s, [&](int i, int j) { return levels.at(columns[i + r], rows[j + r]); }, gh, gv);
            const auto i = static_cast<std::ptrdiff_t>(y) * w + x;
            if constexpr (requires { sink.putSums(i, gh, gv, encoding); })
                sink.putSums(i, gh, gv, encoding);
            else
                sink.put(i, detail::encodeNormal(gh, gv, encoding));
        }
    }
}

template <class Levels, class Sink>
void referenceRows(const Levels& levels, int w, int h, int depth, Edges edges, Kernel kernel,
                   const Encoding& encoding, const Sink& sink, int rowBegin, int rowEnd)
{
    withKernel(kernel, [&](auto k) {
        referenceRowsOf<decltype(k)::value>(levels, w, h, depth, edges, encoding, sink, rowBegin,
                                            rowEnd);
    });
}

}  // namespace

namespace detail {

TVector3 unitNormal(long double gh, long double gv, const Encoding& encoding)
{
    const long double ghs = gh * encoding.strength;
    const long double gvs = gv * encoding.strength;
    return Normalize({encoding.flipX ? ghs : -ghs, encoding.directx ? gvs : -gvs, 1.0L});
}

Colour encodeNormal(long double gh, long double gv, const Encoding& encoding)
{
    const TVector3 n = unitNormal(gh, gv, encoding);
    const unsigned blue = encoding.twoChannel ? 0u
                          : encoding.normalZ == NormalZ::Unsigned
                              ? encodeUnsigned(n.z, encoding.outDepth)
                              : encodeComponent(n.z, encoding.outDepth);
    return makeColour(encodeComponent(n.x, encoding.outDepth),
                      encodeComponent(n.y, encoding.outDepth), blue);
}

void normalMapReferenceRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                            int rowBegin, int rowEnd)
{
    referenceRows(WordLevels{src, width}, width, height, 8, Edges::Wrap, Kernel::Sobel, Encoding{},
                  WordSink{dst}, rowBegin, rowEnd);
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
// A vector whose memory is kept by its thread (kept_per_thread.h) when it is destroyed, for the
// next one made on that thread: the caches of one band's rows reuse the pages of the band before.
template <class T>
class PooledVector {
public:
    PooledVector(std::size_t n, const T& value) : v_(KeptPerThread<std::vector<T>>::take())
    {
        v_.assign(n, value);
    }
    ~PooledVector()
    {
        if (v_.capacity() > 0)
            KeptPerThread<std::vector<T>>::giveBack(std::move(v_));
    }
    PooledVector(const PooledVector&) = delete;
    PooledVector& operator=(const PooledVector&) = delete;

    T& operator[](std::size_t i) { return v_[i]; }
    T* data() { return v_.data(); }
    std::size_t size() const { return v_.size(); }

private:
    std::vector<T> v_;
};

class NormalCache {
public:
    // bits: log2 of the number of slots.
    NormalCache(const Encoding& encoding, unsigned bits)
        : encoding_(encoding), mask_((std::size_t{1} << bits) - 1), slots_(mask_ + 1, Slot{})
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
    PooledVector<Slot> slots_;
};

// The long double result for the pixels the fast step leaves open. It is a pure function of the
// levels the kernel reads around the pixel, so equal neighbourhoods, which smooth regions are
// full of, are looked up rather than recomputed; flat ones by their level alone.
class Resolver {
public:
    // The caches grow with the number of pixels to resolve up to their full size, so that small
    // images do not pay for clearing them.
    Resolver(int depth, const Encoding& encoding, std::size_t pixels, Kernel kernel)
        : s_(heights(depth)),
          kernel_(kernel),
          words_(withKernel(kernel,
                            [](auto k) { return (levelsRead<decltype(k)::value>() + 3) / 4; })),
          slotBits_(bitsFor(pixels, 13)),
          slots_((static_cast<std::size_t>(words_) + 1) << slotBits_, 0),
          sums_(encoding, bitsFor(pixels, 12))
    {
        // Each slot: the key's words, then the colour, kUnused while the slot is empty.
        const auto size = static_cast<std::size_t>(words_ + 1);
        for (std::size_t i = size - 1; i < slots_.size(); i += size)
            slots_[i] = kUnused;
    }

    // rows: the kernel's 2r + 1 padded rows around the pixel (index x + r is its column).
    template <class Real>
    Colour colour(const Real* const* rows, int x)
    {
        return withKernel(kernel_, [&](auto k) { return colourOf<decltype(k)::value>(rows, x); });
    }

    // The colour of a neighbourhood whose levels all equal `level`.
    template <class Real>
    Colour flat(Real levelValue)
    {
        const unsigned v = level(levelValue);
        FlatSlot& slot = flats_[v & (kFlatSlots - 1)];
        if (slot.colour == kUnused || slot.level != v) {
            slot.level = v;
            long double gh = 0;
            long double gv = 0;
            withKernel(kernel_, [&](auto k) {
                kernelSums<decltype(k)::value>(
                    s_, [v](int, int) { return v; }, gh, gv);
            });
            slot.colour = sums_.encode(gh, gv);
        }
        return slot.colour;
    }

    // The same, for the kernel K. Inlined into the row loop, which calls it for every open
    // pixel; a key not in the cache is computed out of line.
    template <Kernel K, class Real>
    [[gnu::always_inline]] Colour colourOf(const Real* const* rows, int x)
    {
        constexpr int r = detail::kernelWeights(K).radius;
        constexpr int n = levelsRead<K>();
        constexpr int words = (n + 3) / 4;
        static_assert(words <= kMostWords);
        std::uint64_t key[words] = {};
        unsigned first = 0;
        bool same = true;
        int m = 0;
        for (int j = -r; j <= r; ++j) {
            for (int i = -r; i <= r; ++i) {
                if (!reads<K>(i, j))
                    continue;
                const unsigned v = level(rows[j + r][x + r + i]);
                if (m == 0)
                    first = v;
                same = same && v == first;
                key[m / 4] |= std::uint64_t{v} << (16 * (m % 4));
                ++m;
            }
        }
        // The row loop of the 3 x 3 kernels marks flat neighbourhoods itself.
        if (r > 1 && same)
            return flat(static_cast<Real>(first));
        std::uint64_t hash = key[0] * 0x9E3779B97F4A7C15ull;
        for (int w = 1; w < words; ++w)
            hash ^= key[w] * (0xC2B2AE3D27D4EB4Full + 2 * static_cast<std::uint64_t>(w));
        const std::size_t slot = (hash ^ (hash >> 31)) >> (64 - slotBits_);
        std::uint64_t* stored = slots_.data() + slot * (words + 1);
        bool hit = stored[words] != kUnused;
        for (int w = 0; w < words; ++w)
            hit = hit && stored[w] == key[w];
        if (!hit)
            fill<K>(rows, x, key, stored);
        return stored[words];
    }

private:
    static constexpr int kMostWords = 6;  // Sobel5 reads 24 levels

    // Stores the key and the long double colour of the pixel at column x in a slot.
    template <Kernel K, class Real>
    [[gnu::noinline]] void fill(const Real* const* rows, int x, const std::uint64_t* key,
                                std::uint64_t* stored)
    {
        constexpr int r = detail::kernelWeights(K).radius;
        constexpr int words = (levelsRead<K>() + 3) / 4;
        for (int w = 0; w < words; ++w)
            stored[w] = key[w];
        long double gh = 0;
        long double gv = 0;
        kernelSums<K>(
            s_, [&](int i, int j) { return level(rows[j + r][x + r + i]); }, gh, gv);
        stored[words] = sums_.encode(gh, gv);
    }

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

    // A slot is the key's words then the colour (kUnused: empty), side by side so that a look-up
    // reads one cache line.
    static constexpr unsigned kFlatSlots = 1024;
    struct FlatSlot {
        unsigned level = 0;
        Colour colour = kUnused;
    };

    const long double* s_;
    Kernel kernel_;
    int words_;  // key words a neighbourhood: four levels each
    unsigned slotBits_;
    PooledVector<std::uint64_t> slots_;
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
    Kernel kernel;
    Encoding encoding;
    detail::FastStep<Real> step;
};

// One run of the fast path over consecutive rows of one band, a row at a time: the 2r + 1 padded
// rows of levels around the current row (r the kernel's radius), the flags of the pixels the
// step leaves open, and the caches of the long double results, all kept from one row to the
// next.
template <class Real, class Levels, class Sink>
class FastRowMaker {
public:
    FastRowMaker(const Levels& levels, const FastJob<Real>& job, int rowBegin, int rowEnd)
        : levels_(levels),
          job_(job),
          radius_(kernelRadius(job.kernel)),
          padded_(static_cast<std::size_t>(job.width) + 2 * static_cast<std::size_t>(radius_)),
          buffers_((2 * static_cast<std::size_t>(radius_) + 1) * padded_),
          unsure_(static_cast<std::size_t>(job.width)),
          resolver_(job.depth, job.encoding,
                    static_cast<std::size_t>(job.width) *
                        static_cast<std::size_t>(std::max(rowEnd - rowBegin, 0)),
                    job.kernel),
          next_(rowBegin)
    {
        for (int j = 0; j <= 2 * radius_; ++j)
            rows_[j] = buffers_.data() + static_cast<std::size_t>(j) * padded_;
        if (rowBegin < rowEnd) {
            // Every row but the last of the window around the first row.
            for (int j = -radius_; j < radius_; ++j)
                load(neighbour(rowBegin, j, job.height, job.edges), rows_[j + radius_]);
        }
    }

    // The next row: fastRow(rows, width, step, first, unsure) writes its colours, and the pixels
    // it leaves open go to the sink, at indices first .. first + width - 1.
    template <class Row>
    void row(const Sink& sink, Row fastRow, std::ptrdiff_t first)
    {
        const int width = job_.width;
        const int r = radius_;
        const int y = next_++;
        load(neighbour(y, r, job_.height, job_.edges), rows_[2 * r]);
        const Real* const* rows = rows_;
        fastRow(rows, width, job_.step, first, unsure_.data());
        // The kernel chosen once a row, so that the look-ups of its open pixels are inlined.
        withKernel(job_.kernel, [&](auto k) { openPixels<decltype(k)::value>(sink, rows, first); });
        Real* const top = rows_[0];
        for (int j = 0; j < 2 * r; ++j)
            rows_[j] = rows_[j + 1];
        rows_[2 * r] = top;
    }

private:
    // The row's pixels that the step left open, computed in long double (through the caches).
    template <Kernel K>
    void openPixels(const Sink& sink, const Real* const* rows, std::ptrdiff_t first)
    {
        const int width = job_.width;
        const int r = radius_;
        // Open pixels are rare on most maps: skip eight flags at a time.
        for (int x = 0; x < width;) {
            std::uint64_t eight = 0;
            if (x + 8 <= width) {
                std::memcpy(&eight, unsure_.data() + x, 8);
                if (eight == 0) {
                    x += 8;
                    continue;
                }
            }
            const int end = std::min(x + 8, width);
            for (; x < end; ++x) {
                const std::uint8_t flag = unsure_[static_cast<std::size_t>(x)];
                if (flag == detail::kOpenFlat) {
                    // Flat pixels come in runs of one level: the row's own level is among those
                    // every kernel reads.
                    const Real level = rows[r][x + r - 1];
                    if (level != flatLevel_) {
                        flatLevel_ = level;
                        flatValue_ = sink.value(resolver_.flat(flatLevel_));
                    }
                    sink.store(first + x, flatValue_);
                } else if (flag == detail::kOpen) {
                    sink.put(first + x, resolver_.template colourOf<K, Real>(rows, x));
                }
            }
        }
    }

    void load(int y, Real* out) const
    {
        const int width = job_.width;
        const int r = radius_;
        levels_.row(y, out + r);
        for (int c = 1; c <= r; ++c) {
            out[r - c] = out[r + neighbour(0, -c, width, job_.edges)];
            out[r + width - 1 + c] = out[r + neighbour(width - 1, c, width, job_.edges)];
        }
    }

    Levels levels_;
    FastJob<Real> job_;
    int radius_;
    std::size_t padded_;
    std::vector<Real> buffers_;
    std::vector<std::uint8_t> unsure_;
    Resolver resolver_;
    Real flatLevel_ = -1;  // no level
    typename Sink::Value flatValue_{};
    Real* rows_[5] = {};
    int next_;
};

template <class Real, class Levels, class Sink, class Row>
void fastRows(const Levels& levels, const FastJob<Real>& job, const Sink& sink, Row fastRow,
              int rowBegin, int rowEnd)
{
    if (rowBegin >= rowEnd)
        return;
    FastRowMaker<Real, Levels, Sink> maker(levels, job, rowBegin, rowEnd);
    for (int y = rowBegin; y < rowEnd; ++y)
        maker.row(sink, fastRow, static_cast<std::ptrdiff_t>(y) * job.width);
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
    // The rows are cut into `threads` parts whatever happens; each thread that starts takes the
    // next part left, so when the system refuses some threads the others do their parts.
    std::vector<std::exception_ptr> errors(threads);
    std::atomic<unsigned> next{0};
    runOnThreads(threads, [&] {
        for (unsigned i = next++; i < threads; i = next++) {
            const int begin = static_cast<int>(static_cast<long long>(height) * i / threads);
            const int end = static_cast<int>(static_cast<long long>(height) * (i + 1) / threads);
            try {
                rows(begin, end);
            } catch (...) {
                errors[i] = std::current_exception();
            }
        }
    });
    for (const auto& e : errors)
        if (e)
            std::rethrow_exception(e);
}

// Throws std::invalid_argument when the depth is neither 8 nor 16, or an 8-bit field holds a
// sample above 255 in rows [rowBegin, rowEnd).
void checkSamples(const std::uint16_t* first, const std::uint16_t* last)
{
    const std::uint16_t top = *std::max_element(first, last);
    if (top > 255)
        throw std::invalid_argument("8-bit height field holds the sample " + std::to_string(top) +
                                    ", above 255");
}

void checkRows(const HeightField& field, int rowBegin, int rowEnd)
{
    if (field.depth != 8 && field.depth != 16)
        throw std::invalid_argument("height field depth " + std::to_string(field.depth) +
                                    ": must be 8 or 16");
    if (field.depth == 8 && field.width > 0 && rowBegin < rowEnd) {
        const std::size_t w = static_cast<std::size_t>(field.width);
        checkSamples(field.samples + static_cast<std::size_t>(rowBegin) * w,
                     field.samples + static_cast<std::size_t>(rowEnd) * w);
    }
}

// The same for row y of `levels`, wherever its samples come from.
void checkRow(const SampleLevels& levels, int y)
{
    if (!levels.reader) {
        checkRows(levels.field, y, y + 1);
        return;
    }
    if (levels.field.depth == 8) {
        const std::uint16_t* row = levels.samplesOf(y);
        checkSamples(row, row + levels.field.width);
    }
}

void checkField(const HeightField& field)
{
    checkRows(field, 0, field.height);
}

Encoding encodingOf(const NormalMapOptions& options, int outDepth)
{
    return {detail::kernelStrength(options.kernel, options.strength),
            options.directx,
            outDepth,
            options.flipX,
            options.normalZ,
            options.twoChannel};
}

// What the fast path works in for each output depth: float into words 0x00RRGGBB for 8-bit
// output, double into R, G, B triples for 16-bit output.
template <int OutDepth>
struct FastOutput;

template <>
struct FastOutput<8> {
    using Real = float;
    using Sink = WordSink;
    using Out = std::uint32_t;
    static constexpr std::ptrdiff_t kValuesPerPixel = 1;
    static detail::FastStep<Real> step(int depth, const NormalMapOptions& options)
    {
        return detail::fastStep8(depth, options);
    }
    static void row(const Real* const* rows, int width, const detail::FastStep<Real>& k, Out* dst,
                    std::uint8_t* unsure)
    {
        detail::fastRow8(rows, width, k, dst, unsure);
    }
};

template <>
struct FastOutput<16> {
    using Real = double;
    using Sink = TripleSink;
    using Out = std::uint16_t;
    static constexpr std::ptrdiff_t kValuesPerPixel = 3;
    static detail::FastStep<Real> step(int depth, const NormalMapOptions& options)
    {
        return detail::fastStep16(depth, options);
    }
    static void row(const Real* const* rows, int width, const detail::FastStep<Real>& k, Out* dst,
                    std::uint8_t* unsure)
    {
        detail::fastRow16(rows, width, k, dst, unsure);
    }
};

// The fast path for any levels, or the reference where the step does not apply.
template <int OutDepth, class Levels>
void run(const Levels& levels, int width, int height, int depth, const NormalMapOptions& options,
         typename FastOutput<OutDepth>::Out* dst, unsigned threads)
{
    using F = FastOutput<OutDepth>;
    using Real = typename F::Real;
    const typename F::Sink sink{dst};
    const Encoding encoding = encodingOf(options, OutDepth);
    if (!detail::fastStepCovers(options.strength)) {
        splitRows(width, height, threads, [&](int begin, int end) {
            referenceRows(levels, width, height, depth, options.edges, options.kernel, encoding,
                          sink, begin, end);
        });
        return;
    }
    const FastJob<Real> job{
        width, height, depth, options.edges, options.kernel, encoding, F::step(depth, options)};
    auto row = [dst](const Real* const* rows, int w, const detail::FastStep<Real>& k,
                     std::ptrdiff_t first, std::uint8_t* unsure) {
        F::row(rows, w, k, dst + F::kValuesPerPixel * first, unsure);
    };
    splitRows(width, height, threads,
              [&](int begin, int end) { fastRows(levels, job, sink, row, begin, end); });
}

// The samples of a field, each row checked as it is read: a band made on its own may be the
// first to read a row.
struct CheckedSampleLevels {
    SampleLevels levels;
    template <class Real>
    void row(int y, Real* out) const
    {
        checkRow(levels, y);
        levels.row(y, out);
    }
};

// Indices y * width + x of a whole map into one row's buffer.
template <class Sink>
struct RowSink {
    Sink sink;
    std::ptrdiff_t base;
    using Value = typename Sink::Value;
    static Value value(Colour c) { return Sink::value(c); }
    void store(std::ptrdiff_t i, Value v) const { sink.store(i - base, v); }
    void put(std::ptrdiff_t i, Colour c) const { sink.put(i - base, c); }
};

}  // namespace

class NormalMapRows::Impl {
public:
    Impl(const HeightField& field, HeightRowReader reader, const NormalMapOptions& options,
         int outDepth, int rowBegin, int rowEnd)
        : field_(field),
          options_(options),
          reader_(std::move(reader)),
          outDepth_(outDepth),
          next_(rowBegin),
          end_(rowEnd)
    {
    }
    virtual ~Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void next8(std::uint32_t* dst)
    {
        advance(8);
        row8(dst);
    }
    void next16(std::uint16_t* dst)
    {
        advance(16);
        row16(dst);
    }

protected:
    // The row the next call computes; the row functions count it.
    int current() const { return next_ - 1; }
    SampleLevels levels() const { return {field_, options_.invert, reader_ ? &reader_ : nullptr}; }
    HeightField field_;
    NormalMapOptions options_;
    HeightRowReader reader_;  // empty: the field's samples

private:
    void advance(int outDepth)
    {
        if (outDepth != outDepth_)
            throw std::logic_error("NormalMapRows: asked for a " + std::to_string(outDepth) +
                                   "-bit row of a " + std::to_string(outDepth_) + "-bit map");
        if (next_ >= end_)
            throw std::logic_error("NormalMapRows: no rows left");
        ++next_;
    }
    virtual void row8(std::uint32_t*) {}
    virtual void row16(std::uint16_t*) {}

    int outDepth_;
    int next_;
    int end_;
};

namespace {

class ReferenceRows final : public NormalMapRows::Impl {
public:
    using Impl::Impl;

private:
    template <class Sink>
    void rowInto(const Sink& sink, int outDepth)
    {
        const int y = current();
        const int r = kernelRadius(options_.kernel);
        for (int j = -r; j <= r; ++j) {
            const int read = neighbour(y, j, field_.height, options_.edges);
            checkRow(levels(), read);
        }
        const std::ptrdiff_t base = static_cast<std::ptrdiff_t>(y) * field_.width;
        referenceRows(levels(), field_.width, field_.height, field_.depth, options_.edges,
                      options_.kernel, encodingOf(options_, outDepth), RowSink<Sink>{sink, base}, y,
                      y + 1);
    }
    void row8(std::uint32_t* dst) override { rowInto(WordSink{dst}, 8); }
    void row16(std::uint16_t* dst) override { rowInto(TripleSink{dst}, 16); }
};

// The fast path a row at a time.
template <int OutDepth>
class FastRows final : public NormalMapRows::Impl {
    using F = FastOutput<OutDepth>;
    using Real = typename F::Real;

public:
    FastRows(const HeightField& field, HeightRowReader reader, const NormalMapOptions& options,
             int rowBegin, int rowEnd)
        : Impl(field, std::move(reader), options, OutDepth, rowBegin, rowEnd),
          maker_(
              CheckedSampleLevels{levels()},
              FastJob<Real>{field.width, field.height, field.depth, options.edges, options.kernel,
                            encodingOf(options, OutDepth), F::step(field.depth, options)},
              rowBegin, rowEnd)
    {
    }

private:
    void rowInto(typename F::Out* dst)
    {
        // The row's pixels go to dst[0 ..]: the maker's index of the first is 0.
        maker_.row(
            typename F::Sink{dst},
            [dst](const Real* const* rows, int w, const detail::FastStep<Real>& k, std::ptrdiff_t,
                  std::uint8_t* unsure) { F::row(rows, w, k, dst, unsure); },
            0);
    }
    void row8(std::uint32_t* dst) override
    {
        if constexpr (OutDepth == 8)
            rowInto(dst);
    }
    void row16(std::uint16_t* dst) override
    {
        if constexpr (OutDepth == 16)
            rowInto(dst);
    }
    FastRowMaker<Real, CheckedSampleLevels, typename F::Sink> maker_;
};

}  // namespace

NormalMapRows::NormalMapRows(const HeightField& field, const NormalMapOptions& options,
                             int outDepth, int rowBegin, int rowEnd)
    : NormalMapRows(field, {}, options, outDepth, rowBegin, rowEnd)
{
}

NormalMapRows::NormalMapRows(int width, int height, int depth, HeightRowReader rows,
                             const NormalMapOptions& options, int outDepth, int rowBegin,
                             int rowEnd)
    : NormalMapRows({nullptr, width, height, depth}, std::move(rows), options, outDepth, rowBegin,
                    rowEnd)
{
}

NormalMapRows::NormalMapRows(const HeightField& field, HeightRowReader reader,
                             const NormalMapOptions& options, int outDepth, int rowBegin,
                             int rowEnd)
{
    if (outDepth != 8 && outDepth != 16)
        throw std::invalid_argument("normal map depth " + std::to_string(outDepth) +
                                    ": must be 8 or 16");
    if (field.width <= 0 || field.height <= 0 || rowBegin < 0 || rowEnd > field.height ||
        rowBegin > rowEnd)
        throw std::invalid_argument(
            "NormalMapRows: rows " + std::to_string(rowBegin) + " to " + std::to_string(rowEnd) +
            " of a field of " + std::to_string(field.width) + " x " + std::to_string(field.height));
    checkRows(field, 0, 0);  // the depth; each row's samples are checked as it is read
    if (!detail::fastStepCovers(options.strength))
        impl_ = std::make_unique<ReferenceRows>(field, std::move(reader), options, outDepth,
                                                rowBegin, rowEnd);
    else if (outDepth == 8)
        impl_ = std::make_unique<FastRows<8>>(field, std::move(reader), options, rowBegin, rowEnd);
    else
        impl_ = std::make_unique<FastRows<16>>(field, std::move(reader), options, rowBegin, rowEnd);
}

NormalMapRows::~NormalMapRows() = default;

void NormalMapRows::next(std::uint32_t* dst)
{
    impl_->next8(dst);
}

void NormalMapRows::next(std::uint16_t* dst)
{
    impl_->next16(dst);
}

void normalMap(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
               unsigned threads)
{
    if (width <= 0 || height <= 0)
        return;
    run<8>(WordLevels{src, width}, width, height, 8, NormalMapOptions{}, dst, threads);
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
    run<8>(SampleLevels{field, options.invert}, field.width, field.height, field.depth, options,
           dst, threads);
}

void normalMap16(const HeightField& field, const NormalMapOptions& options, std::uint16_t* dst,
                 unsigned threads)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    run<16>(SampleLevels{field, options.invert}, field.width, field.height, field.depth, options,
            dst, threads);
}

void normalMap8Reference(const HeightField& field, const NormalMapOptions& options,
                         std::uint32_t* dst)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    referenceRows(SampleLevels{field, options.invert}, field.width, field.height, field.depth,
                  options.edges, options.kernel, encodingOf(options, 8), WordSink{dst}, 0,
                  field.height);
}

void normalMap16Reference(const HeightField& field, const NormalMapOptions& options,
                          std::uint16_t* dst)
{
    checkField(field);
    if (field.width <= 0 || field.height <= 0)
        return;
    referenceRows(SampleLevels{field, options.invert}, field.width, field.height, field.depth,
                  options.edges, options.kernel, encodingOf(options, 16), TripleSink{dst}, 0,
                  field.height);
}

void normalVectorRows(const HeightField& field, const NormalMapOptions& options, int rowBegin,
                      int rowEnd, float* xyz)
{
    checkRows(field, rowBegin, rowEnd);
    if (field.width <= 0 || field.height <= 0 || rowBegin >= rowEnd)
        return;
    referenceRows(SampleLevels{field, options.invert}, field.width, field.height, field.depth,
                  options.edges, options.kernel, encodingOf(options, 8),
                  VectorSink{xyz, static_cast<std::ptrdiff_t>(rowBegin) * field.width}, rowBegin,
                  rowEnd);
}

}  // namespace orvane
