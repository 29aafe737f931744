/*
 * Recognises PFM images and decodes them to 32-bit float samples. The text header is parsed in one
 * place, which serves both the quick look at a file's size and channels and the full decode, so
 * the two accept the same headers. Decoding then checks that enough bytes follow the header, turns
 * the bottom-up rows top-down and assembles each float from the byte order the header gives.
 */
#include "bitmap.h"
#include "errors.h"
#include "file_bytes.h"
#include "huge_pages.h"
#include "raw.h"

#include <locale.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "posix_files.h"

namespace orvane {

namespace {

struct PfmHeader {
    int channels = 1;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool littleEndian = false;
    std::size_t dataOffset = 0;
};

// A fixed set of six characters, so the locale has no say in where a header token ends.
bool isSpace(std::uint8_t c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The header, or the reason it is not one.
std::optional<PfmHeader> parseHeader(std::span<const std::uint8_t> b, std::string& why)
{
    PfmHeader h;
    if (b.size() < 3 || b[0] != 'P' || (b[1] != 'f' && b[1] != 'F') || !isSpace(b[2])) {
        why = "it does not start with \"Pf\" or \"PF\"";
        return std::nullopt;
    }
    h.channels = b[1] == 'F' ? 3 : 1;
    std::size_t at = 2;
    // The next token: white space, then characters up to white space, which must follow.
    const auto token = [&](std::string& out) {
        // The first call starts on the white space after the magic. A token over 64 characters
        // stops at a character that is not white space and so fails, as does one that runs into
        // the end of the bytes.
        while (at < b.size() && isSpace(b[at]))
            ++at;
        out.clear();
        while (at < b.size() && !isSpace(b[at]) && out.size() < 64)
            out.push_back(static_cast<char>(b[at++]));
        return !out.empty() && at < b.size() && isSpace(b[at]);
    };
    const auto dimension = [&](std::int64_t& v) {
        std::string t;
        // Digits only, so signs are refused, and at most nine of them, so stoll cannot overflow or
        // throw.
        if (!token(t) || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos)
            return false;
        v = std::stoll(t);
        return true;
    };
    if (!dimension(h.width) || !dimension(h.height)) {
        why = "its width and height are not whole numbers";
        return std::nullopt;
    }
    std::string scale;
    if (!token(scale)) {
        why = "its header ends before its scale";
        return std::nullopt;
    }
    char* end = nullptr;
    // Made once and kept: under a process locale with a decimal comma, plain strtod would stop at
    // the point in "-1.0".
    static const locale_t c = ::newlocale(LC_ALL_MASK, "C", nullptr);
    const double s = ::strtod_l(scale.c_str(), &end, c);
    // NaN compares unequal to 0, so it needs its own test.
    if (end != scale.c_str() + scale.size() || !(s != 0.0) || std::isnan(s)) {
        why = "its scale is not a number other than 0";
        return std::nullopt;
    }
    // Only the sign of the scale is kept; its magnitude is not applied to the samples.
    h.littleEndian = s < 0;
    // Further white-space values are not skipped, since they may already be sample bytes.
    h.dataOffset = at + 1;  // one white-space byte ends the header
    if (!TBitmap::sizeAllowed(h.width, h.height)) {
        why = "its size, " + std::to_string(h.width) + " x " + std::to_string(h.height) +
              ", is beyond the limits";
        return std::nullopt;
    }
    return h;
}

}  // namespace

bool isPfm(std::span<const std::uint8_t> head, std::uint64_t)
{
    return head.size() >= 3 && head[0] == 'P' && (head[1] == 'f' || head[1] == 'F') &&
           isSpace(head[2]);
}

// Needs the header up to the white space after its scale within `head`; whether the samples follow
// is not checked.
std::optional<HeaderFacts> pfmHeaderFacts(std::span<const std::uint8_t> head, std::uint64_t)
{
    std::string why;
    const auto h = parseHeader(head, why);
    if (!h)
        return std::nullopt;
    return HeaderFacts{h->width, h->height, h->channels, 32};
}

SampleImage decodePfm(std::span<const std::uint8_t> bytes, const std::string& name)
{
    std::string why;
    const auto h = parseHeader(bytes, why);
    if (!h)
        throw EInvalidGraphic(ErrorKind::DamagedImage, name, "not a PFM file: " + why);
    const auto rowSamples =
        static_cast<std::size_t>(h->width) * static_cast<std::size_t>(h->channels);
    const std::uint64_t need =
        4 * static_cast<std::uint64_t>(rowSamples) * static_cast<std::uint64_t>(h->height);
    // Cannot wrap: the header's closing white space lies inside the bytes, so dataOffset is at
    // most their size.
    const std::uint64_t has = bytes.size() - h->dataOffset;
    // Checked before the samples are allocated, so a short file claiming a large size costs no
    // memory. Bytes beyond the need are ignored.
    if (has < need)
        throw EInvalidGraphic(ErrorKind::DamagedImage, name,
                              "the file ends before its samples do: they take " +
                                  std::to_string(need) + " bytes, it has " + std::to_string(has));
    SampleImage image;
    image.width = static_cast<int>(h->width);
    image.height = static_cast<int>(h->height);
    image.channels = h->channels;
    image.depth = 32;
    image.floating = true;
    resizeAdvised(image.reals, rowSamples * static_cast<std::size_t>(h->height));
    const std::uint8_t* src = bytes.data() + h->dataOffset;
    for (int y = 0; y < image.height; ++y) {
        // The file's first row is the bottom one.
        const std::uint8_t* row =
            src + 4 * rowSamples * static_cast<std::size_t>(image.height - 1 - y);
        float* out = image.reals.data() + rowSamples * static_cast<std::size_t>(y);
        for (std::size_t i = 0; i < rowSamples; ++i) {
            const std::uint8_t* s = row + 4 * i;
            // Little-endian 00 00 80 3F and big-endian 3F 80 00 00 both give 0x3F800000, which is
            // 1.0.
            const std::uint32_t bits =
                h->littleEndian ? std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 |
                                      std::uint32_t{s[2]} << 16 | std::uint32_t{s[3]} << 24
                                : std::uint32_t{s[3]} | std::uint32_t{s[2]} << 8 |
                                      std::uint32_t{s[1]} << 16 | std::uint32_t{s[0]} << 24;
            std::memcpy(out + i, &bits, 4);
        }
    }
    return image;
}

SampleImage readPfm(const std::string& path)
{
    return decodePfm(readFileBytes(path), path);
}

}  // namespace orvane
