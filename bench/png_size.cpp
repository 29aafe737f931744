// Writes the normal map of a grey PNG heightmap (default options) as a PNG with the fast or the
// small compression, on all cores: what `orvane convert` does, with the compression chosen.
// bench/png-size.sh uses it to measure both beside ImageMagick.
//   orvane_png_size HEIGHTMAP.png NORMALMAP.png fast|small [depth 8|16]
#include "file_bytes.h"
#include "image.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    const std::string mode = argc > 3 ? argv[3] : "";
    if ((argc != 4 && argc != 5) || (mode != "fast" && mode != "small")) {
        std::fprintf(stderr, "usage: %s HEIGHTMAP.png NORMALMAP.png fast|small [8|16]\n", argv[0]);
        return 2;
    }
    const int depth = argc == 5 ? std::atoi(argv[4]) : 8;
    try {
        const orvane::SampleImage image = orvane::readPng(argv[1]);
        if (image.channels != 1) {
            std::fprintf(stderr, "%s: a grey heightmap is needed\n", argv[1]);
            return 1;
        }
        const auto blocks = orvane::encodeNormalMapPng(
            {image.samples.data(), image.width, image.height, image.depth}, {}, depth, 0,
            mode == "fast" ? orvane::PngCompression::Fast : orvane::PngCompression::Small);
        std::FILE* f = std::fopen(argv[2], "wb");
        if (!f)
            return 1;
        for (const auto& b : blocks)
            if (std::fwrite(b.data(), 1, b.size(), f) != b.size())
                return 1;
        return std::fclose(f) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
