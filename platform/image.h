// PNG and TGA images: decoding to the stored samples, recognising a file by its content, and
// encoding normal maps. PNG is read by our own chunk parser and libdeflate, interlaced or not,
// and written with our run-length deflater or libdeflate; TGA is our own.
#pragma once

#include "errors.h"
#include "heightfield.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orvane {

// What a terrain file (a GeoTIFF) says about the ground its pixels cover.
struct GroundFacts {
    bool hasPixelSize = false;
    long double pixelX = 0;  // a pixel's width and height, in the raster's unit
    long double pixelY = 0;
    bool geographic = false;  // that unit is degrees of latitude and longitude
    std::string noData;       // the text of GDAL's NoData tag; empty when there is none
};

// A decoded image as stored: samples interleaved, rows top-down, no padding.
struct SampleImage {
    int width = 0, height = 0;
    int channels = 0;  // 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA (palette images come out as 3 or 4)
    // 8: samples 0..255; 16: samples 0..65535 (all 16 bits kept); 32: 32-bit unsigned samples in
    // `wide`, or with `floating` 32-bit float samples in `reals` (16-bit floats come out as the
    // same values in 32 bits), and `samples` empty.
    int depth = 8;
    std::vector<std::uint16_t> samples;  // width*height*channels
    bool floating = false;
    std::vector<std::uint32_t> wide = {};
    std::vector<float> reals = {};
    GroundFacts ground = {};
};

// The formats a file may be in; format_table.h describes each.
enum class ImageFormat { Unknown, Bmp, Png, Tga, Dds, Raw, Pfm, Tiff, Exr };

// ---- PNG ----------------------------------------------------------------------------------

// Which check a PNG file failed.
enum class PngErrorCode {
    EmptyFile,       // 0 bytes
    BadSignature,    // does not start with the PNG signature
    BadHeader,       // IHDR missing or invalid (dimensions 0, unknown colour type or depth...)
    TooLarge,        // dimensions beyond TBitmap's limits
    Truncated,       // the file ends before its image data does
    BadCrc,          // a chunk's CRC does not match its content
    BadChunk,        // a chunk out of order, duplicated, too long or malformed
    BadCompression,  // the zlib stream of the image data is damaged
    BadFilter,       // a row filter type other than 0..4
    BadPalette,      // palette missing or invalid, or a pixel's index past its end
};

class PngError : public EInvalidGraphic {
public:
    PngError(PngErrorCode code, const std::string& file, const std::string& what);
    PngErrorCode code() const { return code_; }

private:
    PngErrorCode code_;
};

// Decodes a whole PNG file held in memory to its stored samples: every colour type and depth,
// interlaced or not. Samples under 8 bits expand as round(v * 255 / (2^n - 1)) (depth 8);
// 16-bit samples keep all 16 bits (depth 16); palette images give the palette's RGB, plus alpha
// (channels 4) when they have a tRNS chunk. Gamma, colour profiles, significant bits and the
// transparency key of grey and RGB images change nothing. Every chunk's CRC is checked (a file
// cut anywhere before the end of IEND's CRC is truncated), and the whole zlib stream, which must
// end exactly at the image's last byte. Ancillary chunks are checked only for their CRC and
// place; a palette image's tRNS that cannot be the palette's is dropped. A PLTE after a valid
// tRNS, bKGD or hIST is refused; of several PLTE before the image data the last counts. `name`
// is used in error messages only. Throws PngError; every sample of the result is defined.
SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name);

// Reads a PNG file. Throws EFOpenError when it cannot be opened or read, PngError when its
// content is damaged.
SampleImage readPng(const std::string& path);

// For a look at the rows while the rest of the image is decoded: called on the decoding thread
// with the image being decoded (its size, depth and channels set, its samples allocated; before
// the last call there may be more of them than width * height * channels) and a count n of rows,
// whenever rows [0, n) of its samples have their final values. n grows from call to call, and the
// last call, if the image decodes, has n = height. The samples' storage stays where it is from the
// first call on, through the return of the decoded image. Rows come as they are decoded for
// non-interlaced files; interlaced ones make one call at the end.
using RowsDone = std::function<void(const SampleImage& image, int rows)>;
SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                      const RowsDone& rowsDone);
SampleImage readPng(const std::string& path, const RowsDone& rowsDone);

// For heights that need one sample of each pixel only: told the channels of the whole decode
// (1 grey, 2 grey and alpha, 3 RGB or palette, 4 RGBA or palette with tRNS), returns the index
// of the sample to keep, or -1 to keep them all. When it keeps one of several, the result has
// channels 1 and holds that sample of each pixel, as the whole decode would give it; the image
// is never held whole: each row's pixels are made beside it. (A 16-bit image's rows are still
// inflated into the samples' own storage, which keeps the whole pixels' size as its capacity.)
// An index past the channels throws std::invalid_argument, before anything of the image's size
// is allocated.
using PngChannelChoice = std::function<int(int channels)>;
SampleImage decodePng(std::span<const std::uint8_t> bytes, const std::string& name,
                      const RowsDone& rowsDone, const PngChannelChoice& keep);
SampleImage readPng(const std::string& path, const RowsDone& rowsDone,
                    const PngChannelChoice& keep);

// The PNG encoders below give an RGB image (colour type 2, not interlaced) with IHDR, IDAT and
// IEND chunks only. The image is cut into bands of rows of about 1 MiB of filtered bytes each
// (one band for small images), which `threads` threads (0: one per core) take in order, top
// first; each deflates its band into its own IDAT chunk. The bands follow the image's size
// alone, so the bytes never depend on `threads` or the machine, whichever the compression. Rows
// are Paeth-filtered; no gamma or colour chunks.
// Preconditions: width, height > 0 and within TBitmap's limits (else std::invalid_argument).

// How hard the image data is compressed:
// - Fast: runs of one byte only (our run-length deflater), several hundred MB a second a core;
// - Small: libdeflate's near-optimal parsing, which finds repeated strings too: smaller files
//   (most of all for patterned maps) at some tens of times the time.
enum class PngCompression { Fast, Small };

// 8 bits per sample from words 0x00RRGGBB (TBitmap's layout), width * height words.
std::vector<std::uint8_t> encodePng8(const std::uint32_t* words, int width, int height,
                                     unsigned threads = 0,
                                     PngCompression compression = PngCompression::Fast);
// 16 bits per sample from R, G, B values, 3 * width * height of them.
std::vector<std::uint8_t> encodePng16(const std::uint16_t* rgb16, int width, int height,
                                      unsigned threads = 0,
                                      PngCompression compression = PngCompression::Fast);

// The same files as a list of byte blocks that, written one after the other, give exactly the
// bytes of encodePng8/encodePng16. Spares the copy into one vector (and its memory: the
// compressed image once instead of twice at the peak).
using ByteBlocks = std::vector<std::vector<std::uint8_t>>;
ByteBlocks encodePng8Blocks(const std::uint32_t* words, int width, int height, unsigned threads = 0,
                            PngCompression compression = PngCompression::Fast);
ByteBlocks encodePng16Blocks(const std::uint16_t* rgb16, int width, int height,
                             unsigned threads = 0,
                             PngCompression compression = PngCompression::Fast);

// The rows of an image for encodePngRows, in PNG's byte order: R, G, B, 16-bit samples
// big-endian.
class PngRows {
public:
    virtual ~PngRows() = default;
    // Writes the next row, width * 3 bytes (8-bit) or width * 6 (16-bit), into `row`.
    virtual void next(std::uint8_t* row) = 0;
};

// Opens the rows [first, end) of the image for one band, on the thread that will encode it;
// the PngRows it returns gives row first, then first + 1, and so on. A band's encoder asks for
// the row above the band too, so `first` is one less than the band's first row but for the top
// band. Called from several threads at once, for different bands, each band when a thread takes
// it: bands are taken in order, top first (a source may make a thread wait for its rows).
using PngBandSource = std::function<std::unique_ptr<PngRows>(int first, int end)>;

// The same PNG file as encodePng8Blocks (depth 8) or encodePng16Blocks (depth 16) would give
// for these rows, which are made as the bands need them: an image computed row by row need
// never be held whole. What the source throws is thrown here, after every band has stopped.
ByteBlocks encodePngRows(const PngBandSource& rows, int width, int height, int depth,
                         unsigned threads = 0, PngCompression compression = PngCompression::Fast);

// The largest side of an image read or written a band of rows at a time, which the bitmap
// limits (TBitmap::sizeAllowed) do not bound: 2^20, so that a row's bytes stay within a few MiB.
inline constexpr int kMaxStreamedSide = 1 << 20;

// The PNG encoder fed a row at a time, top first, on the calling thread: the same file as
// encodePngRows gives with the same width, height, depth and compression, handed out band by
// band as each is done, so that no more than one band is held. Throws what encodePngRows does,
// but for the size: each side up to kMaxStreamedSide.
class PngRowWriter {
public:
    PngRowWriter(int width, int height, int depth, PngCompression compression);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    // The next row, as PngRows gives it. Returns the bytes of the file completed by it: nothing
    // until it ends a band, then that band's chunk (the first with the signature and the header
    // before it, the last with the IEND chunk after it).
    // Throws std::logic_error for a row past the image's end.
    ByteBlocks add(const std::uint8_t* row);
    // The same from the words of an 8-bit map (normalMap8's row) or the R, G, B values of a
    // 16-bit one (normalMap16's); std::logic_error when the depth does not match.
    ByteBlocks add(const std::uint32_t* words);
    ByteBlocks add(const std::uint16_t* rgb16);
    // The row after the band being filled (the bands follow the image's size alone).
    std::size_t bandEnd() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

// Rows [first, end) of the normal map of `field` with `options` as a PNG encoder takes them, 8
// or 16 bits a sample (`depth`), made as they are asked for (NormalMapRows says what must be
// decoded when).
std::unique_ptr<PngRows> normalMapPngRows(const HeightField& field, const NormalMapOptions& options,
                                          int depth, int first, int end);

// The PNG of the normal map of `field` with `options`, 8 or 16 bits a sample (`depth`): the
// bytes of encodePng8Blocks over normalMap8, or encodePng16Blocks over normalMap16, with the
// same `threads` and `compression`. Each band's rows are computed as its encoder takes them, so the
// map is never held whole. Throws what those do.
ByteBlocks encodeNormalMapPng(const HeightField& field, const NormalMapOptions& options, int depth,
                              unsigned threads = 0,
                              PngCompression compression = PngCompression::Fast);

// ---- TGA ----------------------------------------------------------------------------------

// Which check a TGA file failed.
enum class TgaErrorCode {
    EmptyFile,         // 0 bytes
    Truncated,         // shorter than its header, image ID, colour map or pixel data need
    UnsupportedType,   // image type not 1, 2, 3, 9, 10, 11, or a colour-map type other than 0/1
    BadColorMap,       // colour map missing where needed, or with entries not 15/16/24/32 bits
    BadPixelDepth,     // bits per pixel not valid for the image type
    BadDimensions,     // width or height 0
    TooLarge,          // dimensions beyond TBitmap's limits
    BadColorMapIndex,  // a pixel's index outside the colour map
    BadRle,            // a run-length packet runs past the image or the file
};

class TgaError : public EInvalidGraphic {
public:
    TgaError(TgaErrorCode code, const std::string& file, const std::string& what);
    TgaErrorCode code() const { return code_; }

private:
    TgaErrorCode code_;
};

// Decodes a whole TGA file held in memory: types 1 (colour-mapped), 2 (truecolour), 3 (grey)
// and their run-length forms 9, 10, 11; 8-bit indices into a map of 15/16/24/32-bit entries,
// truecolour of 15/16/24/32 bits, grey of 8 bits; any origin (descriptor bit 5: top row first,
// bit 4: right-to-left). 15/16-bit colours give three channels, 5-bit fields expanded as
// round(v * 255 / 31) (their attribute bit is not alpha); 32-bit colours give four (RGBA); grey
// gives one; colour-mapped images give their entries' channels. The image ID is skipped, the
// developer area and footer ignored. Always depth 8. Throws TgaError; every sample is defined.
SampleImage decodeTga(std::span<const std::uint8_t> bytes, const std::string& name);

// Reads a TGA file. Throws EFOpenError when it cannot be opened or read, TgaError when its
// content is damaged.
SampleImage readTga(const std::string& path);

// The bytes of an uncompressed 24-bit truecolour TGA (type 2, no image ID, no colour map,
// descriptor 0: rows bottom-up, left to right) of words 0x00RRGGBB, width * height of them.
// Precondition: 0 < width, height <= 65535.
std::vector<std::uint8_t> encodeTga24(const std::uint32_t* words, int width, int height);
// The 18 header bytes of that file, and one row of it (3 * width bytes B, G, R) from words; the
// rows follow the header bottom first.
std::array<std::uint8_t, 18> tga24Header(int width, int height);
void tga24Row(const std::uint32_t* words, int width, std::uint8_t* dst);

}  // namespace orvane
