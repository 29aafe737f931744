// Writes a 16-bit grey PNG terrain for the benchmarks, the same bytes on every machine:
//
//   orvane_png_terrain OUT smooth|noisy [--size N] [--filter none|paeth] [--idat one|many]
//                      [--interlace]
//
// smooth: value noise over five octaves (cell sizes 512 down to 32 pixels, each half the
// amplitude of the one before), cubic-smoothed, so that neighbouring samples differ by a few
// units and the low byte changes at almost every pixel; noisy: the same hills with uniform
// noise of +-256 units added to every sample, as a scanned or simulated terrain has. The rows are
// filtered with one filter for the whole image, deflated by zlib at level 6 as one stream, and
// the stream is stored as one IDAT chunk or in chunks of 8192 bytes (as libpng writes them).
// --interlace writes Adam7 passes. N defaults to 4096.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Random {
    std::uint64_t state;
    std::uint64_t next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
};

// A lattice of random values every `cell` pixels, wrapped, read with smoothstep weights.
class ValueNoise {
public:
    ValueNoise(int size, int cell, std::uint64_t seed)
        : cells_((size + cell - 1) / cell), cell_(cell)
    {
        Random r{seed};
        values_.resize(static_cast<std::size_t>(cells_) * cells_);
        for (double& v : values_)
            v = static_cast<double>(r.next() >> 11) / 9007199254740992.0;
    }
    double at(int x, int y) const
    {
        const int cx = x / cell_, cy = y / cell_;
        const double fx = smooth(static_cast<double>(x % cell_) / cell_);
        const double fy = smooth(static_cast<double>(y % cell_) / cell_);
        const double a = value(cx, cy), b = value(cx + 1, cy);
        const double c = value(cx, cy + 1), d = value(cx + 1, cy + 1);
        return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
    }

private:
    static double smooth(double t) { return t * t * (3.0 - 2.0 * t); }
    double value(int cx, int cy) const
    {
        return values_[static_cast<std::size_t>(cy % cells_) * cells_ + cx % cells_];
    }
    int cells_;
    int cell_;
    std::vector<double> values_;
};

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::FILE* f, const char* type, const std::uint8_t* data, std::size_t n)
{
    std::vector<std::uint8_t> head;
    putU32(head, static_cast<std::uint32_t>(n));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, head.data() + 4, 4);
    if (n > 0)  // crc32 given no buffer returns its initial value
        crc = crc32(crc, data, static_cast<uInt>(n));
    std::vector<std::uint8_t> tail;
    putU32(tail, static_cast<std::uint32_t>(crc));
    std::fwrite(head.data(), 1, head.size(), f);
    std::fwrite(data, 1, n, f);
    std::fwrite(tail.data(), 1, tail.size(), f);
}

int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Appends one filtered pass of `w` x `h` samples taken by `sample(x, y)` (big-endian 16-bit).
template <class Sample>
void appendPass(std::vector<std::uint8_t>& raw, int w, int h, bool usePaeth, Sample sample)
{
    if (w == 0 || h == 0)
        return;
    std::vector<std::uint8_t> prev(static_cast<std::size_t>(2) * w, 0), cur(prev.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned v = sample(x, y);
            cur[2 * static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v >> 8);
            cur[2 * static_cast<std::size_t>(x) + 1] = static_cast<std::uint8_t>(v);
        }
        raw.push_back(usePaeth ? 4 : 0);
        for (std::size_t i = 0; i < cur.size(); ++i) {
            if (!usePaeth) {
                raw.push_back(cur[i]);
                continue;
            }
            const int a = i >= 2 ? cur[i - 2] : 0, b = prev[i], c = i >= 2 ? prev[i - 2] : 0;
            raw.push_back(static_cast<std::uint8_t>(cur[i] - paeth(a, b, c)));
        }
        prev.swap(cur);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s OUT smooth|noisy [--size N] [--filter none|paeth] "
                     "[--idat one|many] [--interlace]\n",
                     argv[0]);
        return 2;
    }
    const std::string out = argv[1], kind = argv[2];
    int size = 4096;
    bool usePaeth = true, oneIdat = true, interlace = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc)
            size = std::atoi(argv[++i]);
        else if (a == "--filter" && i + 1 < argc)
            usePaeth = std::string(argv[++i]) == "paeth";
        else if (a == "--idat" && i + 1 < argc)
            oneIdat = std::string(argv[++i]) == "one";
        else if (a == "--interlace")
            interlace = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if ((kind != "smooth" && kind != "noisy") || size < 1 || size > 32768) {
        std::fprintf(stderr, "kind must be smooth or noisy, size 1..32768\n");
        return 2;
    }

    std::vector<ValueNoise> octaves;
    for (int cell = 512, k = 0; cell >= 32; cell /= 2, ++k)
        octaves.emplace_back(size, cell, 0x9E3779B97F4A7C15ull + static_cast<unsigned>(k));
    std::vector<std::uint16_t> heights(static_cast<std::size_t>(size) * size);
    Random noise{12345};
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            double h = 0, amplitude = 0.5, total = 0;
            for (const ValueNoise& o : octaves) {
                h += amplitude * o.at(x, y);
                total += amplitude;
                amplitude /= 2;
            }
            double v = h / total * 60000.0 + 2000.0;
            if (kind == "noisy")
                v += static_cast<double>(noise.next() % 513) - 256.0;
            heights[static_cast<std::size_t>(y) * size + x] =
                static_cast<std::uint16_t>(std::lround(std::fmin(65535.0, std::fmax(0.0, v))));
        }
    const auto at = [&](int x, int y) { return heights[static_cast<std::size_t>(y) * size + x]; };

    std::vector<std::uint8_t> raw;
    if (!interlace) {
        appendPass(raw, size, size, usePaeth, at);
    } else {
        constexpr std::array<std::array<int, 4>, 7> passes = {{{0, 0, 8, 8},
                                                               {4, 0, 8, 8},
                                                               {0, 4, 4, 8},
                                                               {2, 0, 4, 4},
                                                               {0, 2, 2, 4},
                                                               {1, 0, 2, 2},
                                                               {0, 1, 1, 2}}};
        for (const auto& [x0, y0, dx, dy] : passes) {
            const int w = size > x0 ? (size - x0 + dx - 1) / dx : 0;
            const int h = size > y0 ? (size - y0 + dy - 1) / dy : 0;
            appendPass(raw, w, h, usePaeth, [&, x0 = x0, y0 = y0, dx = dx, dy = dy](int x, int y) {
                return at(x0 + x * dx, y0 + y * dy);
            });
        }
    }

    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) !=
        Z_OK) {
        std::fprintf(stderr, "zlib failed\n");
        return 1;
    }

    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
        std::perror(out.c_str());
        return 1;
    }
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::fwrite(signature, 1, 8, f);
    std::vector<std::uint8_t> ihdr;
    putU32(ihdr, static_cast<std::uint32_t>(size));
    putU32(ihdr, static_cast<std::uint32_t>(size));
    ihdr.insert(ihdr.end(), {16, 0, 0, 0, static_cast<std::uint8_t>(interlace ? 1 : 0)});
    chunk(f, "IHDR", ihdr.data(), ihdr.size());
    const std::size_t piece = oneIdat ? packedSize : 8192;
    for (std::size_t o = 0; o < packedSize; o += piece)
        chunk(f, "IDAT", packed.data() + o, std::min<std::size_t>(piece, packedSize - o));
    chunk(f, "IEND", nullptr, 0);
    if (std::fclose(f) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    return 0;
}
