// Cuts a grey 16-bit PNG heightmap into a tile set for bench/tiles-vs-mosaic.sh:
//
//   orvane_cut_tiles MOSAIC.png SIDE OUT_PREFIX
//
// writes OUT_PREFIX_x<c>_y<r>.png, SIDE x SIDE samples each (the last column and row take what
// is left), 16-bit grey, Paeth-filtered and deflated by zlib at level 6, as
// bench/png_terrain.cpp writes whole terrains.
#include "image.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

// Most significant byte first, the order PNG uses for its integers.
void putU32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data, hence `start` is taken after the length is written.
void chunk(std::vector<std::uint8_t>& file, const char* type, const std::vector<std::uint8_t>& data)
{
    putU32(file, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    putU32(file, static_cast<std::uint32_t>(
                     crc32(0, file.data() + start, static_cast<uInt>(file.size() - start))));
}

// Picks the neighbour (a left, b above, c above left) closest to a + b - c, ties going to a, then
// b. With 10, 20, 12 the estimate is 18, the distances 8, 2 and 6, so b is returned. Another tie
// order would break decoding.
int paeth(int a, int b, int c)
{
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

bool writeTile(const std::string& path, const orvane::SampleImage& image, int x0, int y0, int w,
               int h)
{
    // The row above the first counts as zeros, as the PNG filters require.
    std::vector<std::uint8_t> raw, prev(2 * static_cast<std::size_t>(w), 0), cur(prev.size());
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const std::uint16_t v =
                image.samples[static_cast<std::size_t>(y0 + y) * image.width + x0 + x];
            cur[2 * static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(v >> 8);
            cur[2 * static_cast<std::size_t>(x) + 1] = static_cast<std::uint8_t>(v);
        }
        // Filter type 4, Paeth, leads every row.
        raw.push_back(4);
        for (std::size_t i = 0; i < cur.size(); ++i) {
            // Neighbours are two bytes back, one whole sample, so high bytes are predicted from
            // high bytes and low from low.
            const int a = i >= 2 ? cur[i - 2] : 0, b = prev[i], c = i >= 2 ? prev[i - 2] : 0;
            // The difference wraps modulo 256: 5 - 10 is stored as 251.
            raw.push_back(static_cast<std::uint8_t>(cur[i] - paeth(a, b, c)));
        }
        // The unfiltered row becomes the next one's predictor; `cur` is then wholly overwritten.
        prev.swap(cur);
    }
    // Capacity going into compress2, the actual compressed length coming out.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> packed(size);
    if (compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return false;
    packed.resize(size);
    std::vector<std::uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> ihdr;
    putU32(ihdr, static_cast<std::uint32_t>(w));
    putU32(ihdr, static_cast<std::uint32_t>(h));
    // Bit depth 16, grey, then deflate, standard filtering and no interlacing.
    ihdr.insert(ihdr.end(), {16, 0, 0, 0, 0});
    chunk(file, "IHDR", ihdr);
    chunk(file, "IDAT", packed);
    chunk(file, "IEND", {});
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first so that the file is closed even after a short write, and its result
    // counts because buffered bytes may only fail at the flush.
    return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that isn't a number, so that ends here too; a side of at least 1 keeps
    // the loops below advancing.
    if (argc != 4 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: %s MOSAIC.png SIDE OUT_PREFIX\n", argv[0]);
        return 2;
    }
    const int side = std::atoi(argv[2]);
    const std::string prefix = argv[3];
    try {
        const orvane::SampleImage image = orvane::readPng(argv[1]);
        // writeTile reads one 16-bit sample per pixel, so other layouts are refused.
        if (image.channels != 1 || image.depth != 16) {
            std::fprintf(stderr, "%s: not a grey 16-bit PNG\n", argv[1]);
            return 1;
        }
        for (int r = 0, y = 0; y < image.height; ++r, y += side)
            for (int c = 0, x = 0; x < image.width; ++c, x += side) {
                const std::string path =
                    prefix + "_x" + std::to_string(c) + "_y" + std::to_string(r) + ".png";
                // Edge tiles shrink to fit: a width of 1000 with side 400 gives columns of 400,
                // 400 and 200.
                if (!writeTile(path, image, x, y, std::min(side, image.width - x),
                               std::min(side, image.height - y))) {
                    std::perror(path.c_str());
                    return 1;
                }
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
