// The same normal map as `orvane convert HEIGHT.tif MAP.png` (8 bits, wrapping edges, strength
// S) made with libvips, for compare-vips.sh: load, Sobel convolution in float, normalise, save
// PNG. Built by compare-vips.sh against Debian's libvips-dev. A HEIGHTMAP named *.r32 is read as
// square RAW 32-bit little-endian floats, its side from its length, as orvane reads it.
//
//   vips_normalmap HEIGHTMAP NORMALMAP.png [STRENGTH]
#include <vips/vips.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

VipsImage* mask(VipsObject* scope, const double (&m)[9])
{
    VipsImage* out =
        vips_image_new_matrixv(3, 3, m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    vips_object_local(scope, out);
    return out;
}

int fail()
{
    std::fprintf(stderr, "vips_normalmap: %s\n", vips_error_buffer());
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (VIPS_INIT(argv[0]) != 0 || argc < 3)
        return fail();
    const double strength = argc > 3 ? std::atof(argv[3]) : 1.0;
    VipsObject* scope = VIPS_OBJECT(vips_image_new());
    VipsImage* t[16] = {};
    // Wrapping edges: the image is embedded in copies of its opposite edges, one pixel each way.
    const std::size_t nameLength = std::strlen(argv[1]);
    if (nameLength > 4 && std::strcmp(argv[1] + nameLength - 4, ".r32") == 0) {
        struct stat st {};
        if (::stat(argv[1], &st) != 0)
            return fail();
        const auto side = static_cast<int>(std::lround(std::sqrt(st.st_size / 4.0)));
        if (vips_rawload(argv[1], &t[0], side, side, 1, "format", VIPS_FORMAT_FLOAT, nullptr))
            return fail();
    } else if (!(t[0] = vips_image_new_from_file(argv[1], "access", VIPS_ACCESS_SEQUENTIAL,
                                                 nullptr))) {
        return fail();
    }
    // libvips reads an OpenEXR file as RGBA in half floats (Y as grey): its first band.
    VipsImage* height = t[0];
    if (height->Bands > 1) {
        if (vips_extract_band(t[0], &t[14], 0, nullptr))
            return fail();
        height = t[14];
    }
    if (vips_cast(height, &t[1], VIPS_FORMAT_FLOAT, nullptr) ||
        vips_embed(t[1], &t[2], 1, 1, t[1]->Xsize + 2, t[1]->Ysize + 2, "extend",
                   VIPS_EXTEND_REPEAT, nullptr))
        return fail();
    // Upper row minus lower (y) and right column minus left (x), as orvane's sums.
    const double gy[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
    const double gx[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    if (vips_conv(t[2], &t[3], mask(scope, gy), "precision", VIPS_PRECISION_FLOAT, nullptr) ||
        vips_conv(t[2], &t[4], mask(scope, gx), "precision", VIPS_PRECISION_FLOAT, nullptr) ||
        vips_crop(t[3], &t[5], 1, 1, t[1]->Xsize, t[1]->Ysize, nullptr) ||
        vips_crop(t[4], &t[6], 1, 1, t[1]->Xsize, t[1]->Ysize, nullptr))
        return fail();
    // x = -gh * s, y = -gv * s, z = 1, over their length; channel = c * 127 + 128.
    if (vips_linear1(t[6], &t[7], -strength, 0, nullptr) ||
        vips_linear1(t[5], &t[8], -strength, 0, nullptr) ||
        vips_multiply(t[7], t[7], &t[9], nullptr) || vips_multiply(t[8], t[8], &t[10], nullptr) ||
        vips_add(t[9], t[10], &t[11], nullptr) || vips_linear1(t[11], &t[12], 1, 1, nullptr) ||
        vips_pow_const1(t[12], &t[13], 0.5, nullptr))
        return fail();
    VipsImage* ones = nullptr;
    VipsImage* xyz[3] = {t[7], t[8], nullptr};
    if (vips_black(&ones, t[1]->Xsize, t[1]->Ysize, nullptr))
        return fail();
    vips_object_local(scope, ones);
    VipsImage* one = nullptr;
    if (vips_linear1(ones, &one, 1, 1, nullptr))
        return fail();
    vips_object_local(scope, one);
    xyz[2] = one;
    VipsImage* joined = nullptr;
    VipsImage* unit = nullptr;
    VipsImage* scaled = nullptr;
    VipsImage* bytes = nullptr;
    if (vips_bandjoin(xyz, &joined, 3, nullptr) || vips_divide(joined, t[13], &unit, nullptr) ||
        vips_linear1(unit, &scaled, 127, 128, nullptr) ||
        vips_cast(scaled, &bytes, VIPS_FORMAT_UCHAR, nullptr) ||
        vips_pngsave(bytes, argv[2], "compression", 1, nullptr))
        return fail();
    return 0;
}
