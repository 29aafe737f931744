#include "normalmap.h"

#include "Maths.h"
#include "normalmap_detail.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>
#include <vector>

namespace orvane {

namespace {

// Heights k / 255 for every red level k, each rounded once to long double: exactly the value
// the division gives wherever it is done.
struct Heights {
    std::array<long double, 256> s{};
    Heights()
    {
        for (unsigned k = 0; k < 256; ++k)
            s[k] = static_cast<long double>(k) / 255.0L;
    }
};

const long double* heights()
{
    static const Heights table;
    return table.s.data();
}

// The two Sobel sums, accumulated term by term in exactly this order; the arguments are red
// levels. u/c/d name the upper, centre and lower row, l/m/r the left, centre and right column.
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

// trunc(c * 127 + 128). c lies in [-1, 1], so the value lies in [1, 255]; a NaN gives 0.
inline unsigned encodeComponent(long double c)
{
    const long double v = c * 127.0L + 128.0L;
    if (!(v >= 0.0L && v < 256.0L))
        return 0;
    return static_cast<unsigned>(v);
}

}  // namespace

std::uint32_t encodeNormal(long double gh, long double gv)
{
    const TVector3 n = Normalize({-gh, -gv, 1.0L});
    return packRgb(encodeComponent(n.x), encodeComponent(n.y), encodeComponent(n.z));
}

void normalMapReferenceRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                            int rowBegin, int rowEnd)
{
    const long double* s = heights();
    const int w = width;
    const int h = height;
    for (int y = rowBegin; y < rowEnd; ++y) {
        const int yu = (y - 1 + h) % h;
        const int yc = y % h;
        const int yd = (y + 1) % h;
        for (int x = 0; x < w; ++x) {
            const int xl = (x - 1 + w) % w;
            const int xc = x % w;
            const int xr = (x + 1) % w;
            auto red = [&](int px, int py) { return redOf(PixelAt(src, w, px, py)); };
            const long double gv = sobelV(s, red(xl, yu), red(xc, yu), red(xr, yu), red(xl, yd),
                                          red(xc, yd), red(xr, yd));
            const long double gh = sobelH(s, red(xl, yu), red(xl, yc), red(xl, yd), red(xr, yu),
                                          red(xr, yc), red(xr, yd));
            dst[static_cast<std::ptrdiff_t>(y) * w + x] = encodeNormal(gh, gv);
        }
    }
}

void normalMapReference(const std::uint32_t* src, int width, int height, std::uint32_t* dst)
{
    normalMapReferenceRows(src, width, height, dst, 0, height);
}

// ---------------------------------------------------------------------------------------------
// The fast path.
//
// With integer red levels, 255 * gh and 255 * gv are integers H and V with |H|, |V| <= 1020, and
// the exact (infinitely precise) normal is (X, Y, 255) / sqrt(S) with X = -H, Y = -V and
// S = X*X + Y*Y + 255*255 <= 2145825 < 2^24. So S is exact in float, and with u = 2^-24 and
// every e below at most u in size:
//   len = fl(sqrt S)            = sqrt(S) (1 + e1)
//   k   = fl(127 / len)         = 127 / sqrt(S) (1 + e2) / (1 + e1)
//   t   = fl(X * k)             = 127 c (1 + e2) (1 + e3) / (1 + e1),   c = X / sqrt(S), |c| <= 1
//   f   = fl(t + 128)           = t + 128 + e4,               |e4| <= 2^-17 (f < 256)
// so |f - (127 c + 128)| <= 127 * 3.0001 u + 2^-17 < 3.1e-5, and the same holds for Y and for
// the blue component with 255 in place of X.
// The long double computation differs from 127 c + 128 by far less: its sums are within a few
// units of 2^-62 of H / 255 and V / 255, and each later step adds a relative 2^-64, which stays
// below 1e-15 after scaling by 127. Both therefore truncate to the same integer whenever f lies
// farther than kMargin = 2^-14 (6.1e-5) from an integer. A pixel with any channel inside that
// margin is recomputed in long double; that includes every zero sum (f exactly 128, or 255 for
// blue), whose long double value carries the rounding residue that decides 127 against 128.
// The sums take only 2041 x 2041 values, so the tests also check this step for every one of them.

namespace {

constexpr std::uint8_t kOpen = 1;
constexpr std::uint8_t kOpenFlat = 2;

// Red levels of one row with one wrapped column on each side: out[i + 1] is column i.
void extractRed(const std::uint32_t* row, int width, std::int16_t* out)
{
    for (int i = 0; i < width; ++i)
        out[i + 1] = static_cast<std::int16_t>(redOf(row[i]));
    out[0] = out[width];
    out[width + 1] = out[1];
}

// The colour of a flat neighbourhood of each red level, from the reference itself.
struct FlatColours {
    std::array<std::uint32_t, 256> c{};
    FlatColours()
    {
        for (unsigned k = 0; k < 256; ++k) {
            const std::uint32_t one = packRgb(k, 0, 0);
            normalMapReferenceRows(&one, 1, 1, &c[k], 0, 1);
        }
    }
};

const std::uint32_t* flatColours()
{
    static const FlatColours table;
    return table.c.data();
}

// One row from three padded red rows: results into dst, 1 into unsure[x] where the bound
// cannot decide (kOpenFlat when, moreover, all eight levels around it are equal).
__attribute__((target_clones("avx2", "default"))) void fastRow(const std::int16_t* up,
                                                               const std::int16_t* mid,
                                                               const std::int16_t* down, int width,
                                                               std::uint32_t* dst,
                                                               std::uint8_t* unsure)
{
    for (int x = 0; x < width; ++x) {
        const int l = x;
        const int m = x + 1;
        const int r = x + 2;
        const int v = (up[l] + 2 * up[m] + up[r]) - (down[l] + 2 * down[m] + down[r]);
        const int h = (up[r] + 2 * mid[r] + down[r]) - (up[l] + 2 * mid[l] + down[l]);
        const int level = up[l];
        const bool isFlat =
            ((level ^ up[m]) | (level ^ up[r]) | (level ^ mid[l]) | (level ^ mid[r]) |
             (level ^ down[l]) | (level ^ down[m]) | (level ^ down[r])) == 0;
        const bool open = detail::fastEncode(-h, -v, dst[x]);
        unsure[x] = static_cast<std::uint8_t>(open ? (isFlat ? kOpenFlat : kOpen) : 0);
    }
}

// encodeNormal is a pure function of the two long double sums, and smooth heightmaps produce
// the same few pairs of sums (zero, or a small integer over 255, with the same residues) over
// and over: remember recent results, keyed by the sums' exact bit patterns.
class NormalCache {
public:
    std::uint32_t encode(long double gh, long double gv)
    {
        Key key{};
        std::memcpy(&key.gh, &gh, kLongDoubleBytes);
        std::memcpy(&key.gv, &gv, kLongDoubleBytes);
        Slot& slot = slots_[key.hash() & (kSlots - 1)];
        if (slot.used && slot.key == key)
            return slot.colour;
        slot.key = key;
        slot.colour = encodeNormal(gh, gv);
        slot.used = true;
        return slot.colour;
    }

private:
    // The x87 extended format: 64-bit mantissa and 16 bits of sign and exponent; the rest of
    // the object is padding whose content is unspecified.
    static constexpr std::size_t kLongDoubleBytes = 10;
    static constexpr std::size_t kSlots = 4096;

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
        std::uint32_t colour = 0;
        bool used = false;
    };
    std::vector<Slot> slots_ = std::vector<Slot>(kSlots);
};

// The long double result for the pixels the float step leaves open. It is a pure function of
// the eight red levels around the pixel, so equal neighbourhoods, which smooth regions are full
// of, are looked up rather than recomputed. (Flat ones never get here: they have a table.)
class Resolver {
public:
    // up, mid and down point at the left column of the pixel's three padded red rows.
    std::uint32_t colour(const std::int16_t* up, const std::int16_t* mid, const std::int16_t* down)
    {
        const unsigned ul = level(up[0]), um = level(up[1]), ur = level(up[2]);
        const unsigned cl = level(mid[0]), cr = level(mid[2]);
        const unsigned dl = level(down[0]), dm = level(down[1]), dr = level(down[2]);

        std::uint64_t key = 1;  // the leading 1 keeps every key apart from an unused slot's 0
        for (unsigned v : {ul, um, ur, cl, cr, dl, dm, dr})
            key = (key << 8) | v;
        Slot& slot = slots_[(key * 0x9E3779B97F4A7C15ull) >> (64 - kSlotBits)];
        if (slot.key != key) {
            slot.key = key;
            slot.colour = sums_.encode(sobelH(s_, ul, cl, dl, ur, cr, dr),
                                       sobelV(s_, ul, um, ur, dl, dm, dr));
        }
        return slot.colour;
    }

private:
    static unsigned level(std::int16_t v) { return static_cast<unsigned>(v); }

    static constexpr unsigned kSlotBits = 13;
    struct Slot {
        std::uint64_t key = 0;
        std::uint32_t colour = 0;
    };

    const long double* s_ = heights();
    std::vector<Slot> slots_ = std::vector<Slot>(std::size_t{1} << kSlotBits);
    NormalCache sums_;
};

}  // namespace

void normalMapFastRows(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
                       int rowBegin, int rowEnd)
{
    if (rowBegin >= rowEnd)
        return;
    const std::size_t padded = static_cast<std::size_t>(width) + 2;
    std::vector<std::int16_t> buffers(3 * padded);
    std::vector<std::uint8_t> unsure(static_cast<std::size_t>(width));
    Resolver resolver;
    const std::uint32_t* flat = flatColours();
    std::int16_t* up = buffers.data();
    std::int16_t* mid = up + padded;
    std::int16_t* down = mid + padded;

    auto row = [&](int y) { return src + static_cast<std::ptrdiff_t>(y) * width; };
    extractRed(row((rowBegin - 1 + height) % height), width, up);
    extractRed(row(rowBegin), width, mid);
    for (int y = rowBegin; y < rowEnd; ++y) {
        extractRed(row((y + 1) % height), width, down);
        std::uint32_t* out = dst + static_cast<std::ptrdiff_t>(y) * width;
        fastRow(up, mid, down, width, out, unsure.data());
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
                if (flag == kOpenFlat)
                    out[x] = flat[up[x]];
                else if (flag == kOpen)
                    out[x] = resolver.colour(up + x, mid + x, down + x);
            }
        }
        std::int16_t* spare = up;
        up = mid;
        mid = down;
        down = spare;
    }
}

void normalMap(const std::uint32_t* src, int width, int height, std::uint32_t* dst,
               unsigned threads)
{
    if (width <= 0 || height <= 0)
        return;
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
        normalMapFastRows(src, width, height, dst, 0, height);
        return;
    }
    std::vector<std::exception_ptr> errors(threads);
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            const int begin = static_cast<int>(static_cast<long long>(height) * i / threads);
            const int end = static_cast<int>(static_cast<long long>(height) * (i + 1) / threads);
            workers.emplace_back([=, &errors] {
                try {
                    normalMapFastRows(src, width, height, dst, begin, end);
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

}  // namespace orvane
