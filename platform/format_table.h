// The picture file formats the program reads and writes, one row each: everything that names,
// recognises, sizes, decodes or encodes a format, or lists the formats, reads this table.
// Adding a format is one decoder or encoder file, one row here, its tests and its fuzzer.
#pragma once

#include "image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

// What a file's header says, read from its first bytes without decoding the pixels.
struct HeaderFacts {
    std::int64_t width = 0;
    std::int64_t height = 0;  // rows, whatever their order in the file
    int channels = 0;         // samples a pixel as decoded: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    int depth = 8;            // bits a sample as decoded: 8, 16, or 32 (floats, 32-bit integers)
};

struct FormatRow {
    ImageFormat format;
    std::string_view name;  // "PNG"
    // Lower case, without the dot; the first is the one a written file gets.
    std::span<const std::string_view> extensions;
    // Whether the first bytes of a file of `fileSize` bytes are this format's. No two rows
    // recognise the same bytes. Null for a format that is only written.
    bool (*recognise)(std::span<const std::uint8_t> head, std::uint64_t fileSize);
    // The header's facts from the first bytes (kHeadBytes of them, or the whole file when it is
    // shorter), with the decoder's own checks of the header; nothing when they fail. Null for a
    // format that is only written.
    std::optional<HeaderFacts> (*header)(std::span<const std::uint8_t> head,
                                         std::uint64_t fileSize);
    // Decodes a whole file held in memory to its stored samples; null for BMP, which is read
    // into a bitmap (bmp.h) as the window reads it.
    SampleImage (*decode)(std::span<const std::uint8_t> bytes, const std::string& name);
    // The same for the file at `path` (which may be read in a way of its own); null for BMP.
    SampleImage (*read)(const std::string& path);
    // The bits a channel the normal map can be written with; empty when the format is not
    // written.
    std::span<const int> outputDepths;
    // What is read of it (empty: it is not read) and how a normal map is written in it, for the
    // help.
    std::string_view readAs;
    std::string_view writtenAs;
    // Peak bytes in use while a file of `fileSize` bytes with the header's facts is decoded: the
    // file's bytes, the decoder's buffers and the decoded samples together.
    std::uint64_t (*decodeBytes)(const HeaderFacts& facts, std::uint64_t fileSize);
    // Peak bytes in use while a normal map of `pixels` pixels, `depth` bits a channel, is written
    // in this format from heights that take `heights` bytes (the heights included); null when the
    // format is not written. Measured by bench/memory-budget.sh.
    std::uint64_t (*writeBytes)(std::uint64_t pixels, std::uint64_t heights, int depth);
};

// How many leading bytes the recognisers and header readers look at; give them at least these
// when the file has them.
inline constexpr std::size_t kHeadBytes = 160;

// Every row, in the order the program lists them.
std::span<const FormatRow> formatTable();
const FormatRow& formatRow(ImageFormat format);
// The row whose extensions hold `extension` (either case, with or without its dot).
const FormatRow* formatByExtension(std::string_view extension);
// The rows a normal map can be written in.
std::span<const FormatRow* const> outputFormats();

// The format whose recogniser takes the first bytes `head` (fewer than kHeadBytes when the file
// is shorter) of a file of `fileSize` bytes; Unknown when none does.
ImageFormat sniffFormat(std::span<const std::uint8_t> head, std::uint64_t fileSize);
// sniffFormat on the first bytes of the file at `path`. Throws EFOpenError when it cannot be
// opened or read.
ImageFormat sniffFile(const std::string& path);

// The header readers of the decoders, as the rows use them.
std::optional<HeaderFacts> bmpHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize);
std::optional<HeaderFacts> pngHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize);
std::optional<HeaderFacts> tgaHeaderFacts(std::span<const std::uint8_t> head,
                                          std::uint64_t fileSize);
// TGA has no signature: an 18-byte header that TGA readers would accept (tga.cpp says which).
bool looksLikeTga(std::span<const std::uint8_t> head, std::uint64_t fileSize);

}  // namespace orvane
