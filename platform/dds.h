// DDS files of normal maps, as game engines load them: block-compressed (BC5, BC3 with x in
// alpha, BC1) or uncompressed RGBA, with a full chain of mipmaps.
//
// Components. A texel's unit vector (x, y, z), each component in [-1, 1], is stored as the
// unsigned normalised value t = (c + 1) / 2, which a shader turns back with c = 2 t - 1: as the
// byte round(255 t) in the uncompressed and BC1/BC3 colour channels, and as the nearest value
// the block can decode to in BC4/BC5 channels. Level 0's vectors come from the 16-bit normal map
// (normalMap16, heightfield.h): a component stored as v by that map's trunc(c * 32767 + 32768)
// lies in [(v - 32768) / 32767, (v - 32767) / 32767), and is taken as the middle of that
// interval, (v - 32767.5) / 32767, which is within 1.6e-5 of the exact value: a seventieth of
// the finest step a BC4 block can decode (1/1785 of the range [-1, 1]).
//
// Mipmaps. Each level is made from the level above it, never from level 0 directly, down to
// 1 x 1; a level is max(1, floor(w / 2)) x max(1, floor(h / 2)) for a level above of w x h, as
// Direct3D and OpenGL expect. A texel of the new level is the renormalised weighted sum of the
// unit vectors of the texels it covers (not an average of stored colours). Along each axis, a
// size s gives the new size d and these taps for the new texel i:
//   - s even: source texels 2i and 2i + 1, weights 1 and 1;
//   - s = 1: source texel 0, weight 1 (the axis stays 1 texel);
//   - s odd, s > 1: d = (s - 1) / 2 and the new texels share the s source texels evenly, each
//     covering s / d of them: texels 2i, 2i + 1, 2i + 2 with weights d - i, d, i + 1 (in units
//     of 1 / d of a texel; 3 x 1 gives 1, 1, 1; 5 x 1 gives 2, 2, 1 and 1, 2, 2).
// The weight of a texel is the product of its two axes' weights. No tap reaches past a border
// at any size, so wrapped and clamped maps get the same levels, and a wrapped map's levels
// still tile (each level covers exactly the whole level above). A sum shorter than a millionth
// of the sum of its weights (in particular a zero vector) gives the flat normal (0, 0, 1).
//
// Determinism. The bytes depend on the heights and the options only: never on `threads` or the
// machine. The normal map is that of normalMap16; every level is computed texel by texel and
// every block from its own texels, in single precision in a fixed order (the build forbids
// contraction and reordering of floating point). The levels are made in bands of 16 rows, each
// band encoded and reduced to the rows of the level below while in the cache (level 0's rows
// computed a band at a time, the 16-bit map never held whole). Where the height allows it
// (a multiple of 8, or of 4), level 0's bands are taken in groups of 4 (or 2) that carry their
// rows down through levels 1 and 2 (or level 1) themselves, so that only level 3 (or 2) and
// those below are ever held whole. BC4 blocks are made several at a time, one a vector lane (8
// with AVX2, else 4), each lane's sums over its own texels in order, so that neither the bands,
// their groups nor the lanes change a byte.
#pragma once

#include "heightfield.h"
#include "image.h"
#include "terrain_field.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

enum class DdsEncoding {
    Bc5,    // two BC4 blocks a 4 x 4 block: red x, green y (16 bytes a block); z = sqrt(1-x²-y²)
    Bc3n,   // BC3 (DXT5): alpha block x, colour block red 1, green y, blue 0 (16 bytes a block)
    Bc1,    // BC1 (DXT1) of red x, green y, blue z, opaque (8 bytes a block)
    Rgba8,  // uncompressed bytes R x, G y, B z, A 255 (4 bytes a texel)
};

struct DdsOptions {
    DdsEncoding encoding = DdsEncoding::Bc5;
    // The header's pixel format. false: the DX10 extension with DXGI_FORMAT_BC5_UNORM (83),
    // BC3_UNORM (77), BC1_UNORM (71) or R8G8B8A8_UNORM (28). true, for readers that know no
    // DX10 header: the four-character codes ATI2, DXT5 and DXT1, and for Rgba8 32-bit RGB with
    // alpha and the masks 0xff (red), 0xff00, 0xff0000, 0xff000000 (alpha).
    bool legacyHeader = false;
    // The whole chain down to 1 x 1 (true) or level 0 alone.
    bool mipmaps = true;
    // The map's edges, as NormalMapOptions::edges. The mipmap taps above never reach past a
    // border, so both values give the same levels; kept so that the caller states the edge
    // mode beside the format.
    Edges edges = Edges::Wrap;
};

// The DDS file of the normal map of `field` with `options`, encoded as `dds` says: a 128-byte
// header ("DDS " and DDS_HEADER), the 20-byte DX10 header unless legacyHeader, then each level
// from 0 down, rows of 4 x 4 blocks top-down, blocks left to right (a level whose sides are not
// multiples of 4 has its last blocks partly outside it: those texels are left out of the fit
// and decode to whatever the block gives), or rows of texels for Rgba8. The header sets
// DDSD_CAPS, HEIGHT, WIDTH, PIXELFORMAT and MIPMAPCOUNT (the number of levels, 1 without
// mipmaps), with LINEARSIZE (the bytes of level 0) for the block formats or PITCH (4 * width)
// for Rgba8; caps are DDSCAPS_TEXTURE, with COMPLEX and MIPMAP when there is more than one
// level. The blocks of the returned list, written one after the other, give the file: the
// headers, then one block a level.
//
// BC4 blocks (BC5's two channels and BC3's alpha) come from encodeBc4Block below; BC1 and BC3
// colour blocks from libsquish's cluster fit. `threads` threads share the blocks (0: one per
// core, one for small maps); the bytes do not depend on it. Throws std::invalid_argument when
// width or height is not positive or a level-0 size in bytes does not fit the header's 32 bits,
// and what normalMap16 throws.
//
// `arriving`, when given, says that the heights are still arriving (a decoder at work): before
// a group of bands of level 0 (up to 64 rows, see Determinism) reads the heights,
// encodeNormalMapDds calls arriving->begin(rows) with the number of rows from the top that the
// group reads (all of them for the top group when the edges wrap: it reads the bottom row), and
// arriving->end() when the group is done with them and with the levels below it that it makes.
// begin returns once those rows are there, or throws to stop the encoding (encodeNormalMapDds
// then throws what it threw). The groups are taken top first, the top one last when the edges
// wrap.
class DdsRowsArriving {
public:
    virtual ~DdsRowsArriving() = default;
    virtual void begin(int rows) = 0;
    virtual void end() = 0;
};

ByteBlocks encodeNormalMapDds(const HeightField& field, const NormalMapOptions& options,
                              const DdsOptions& dds, unsigned threads = 0,
                              DdsRowsArriving* arriving = nullptr);

// The same for a terrain field (float or 32-bit samples, heights with units or NoData): level 0
// is the 16-bit map terrainRows16 computes, and everything below it as above.
ByteBlocks encodeTerrainMapDds(const TerrainField& field, const TerrainOptions& options,
                               const DdsOptions& dds, unsigned threads = 0);

// ---- The pieces, for tests and measurements ------------------------------------------------

// A mipmap level: the unit vector of each texel, x y z interleaved, rows top-down.
struct NormalLevel {
    int width = 0, height = 0;
    std::vector<float> xyz;  // 3 * width * height
};

// The level below `level` by the rule above. Precondition: width, height > 0.
NormalLevel nextMipLevel(const NormalLevel& level);

// The number of levels of a full chain for a level 0 of width x height: floor(log2(max)) + 1.
int mipLevelCount(int width, int height);

// One BC4 (unsigned) block of 16 values in [0, 255] (texel k at row k / 4, column k % 4; the
// channel's t scaled by 255), texels whose bit in `mask` is 0 left out of the fit. Writes the
// 8 bytes: the two endpoints, then 3-bit indices, texel 0 in the low bits. The block decodes
// (exactly, as Direct3D defines it) to the value nearest each texel's among its palette, and
// its squared error over the texels in `mask` is no more than that of the endpoints libsquish
// would choose for the values rounded to bytes (both of its modes, each with its best indices),
// usually much less: the range of the values to whole bytes, refined by one least-squares pass.
void encodeBc4Block(const float values[16], unsigned mask, std::uint8_t out[8]);

// encodeBc4Block for `count` blocks at once, several at a time on the widest vectors this
// processor has (the same bytes): block b's values at values[16 b ..], its mask masks[b], its
// bytes at out[8 b ..].
void encodeBc4Blocks(const float* values, const unsigned* masks, std::size_t count,
                     std::uint8_t* out);

}  // namespace orvane
