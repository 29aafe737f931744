#include "exr.h"

#include "bitmap.h"
#include "errors.h"
#include "file_bytes.h"
#include "huge_pages.h"

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {

namespace {

constexpr std::uint8_t kMagic[] = {0x76, 0x2f, 0x31, 0x01};

// No compression OpenEXR has makes a byte into more than this many (ZIP's limit is about 1032,
// run-length's 64): a data window claiming more samples than that is refused before they are
// allocated.
constexpr std::uint64_t kMaxRatio = 4096;

// A file held in memory, for the library's input stream. A read past the end throws, as the
// library's own file stream does.
class MemoryIn : public Imf::IStream {
public:
    MemoryIn(std::span<const std::uint8_t> bytes, const std::string& name)
        : Imf::IStream(name.c_str()), bytes_(bytes)
    {
    }

    bool read(char c[], int n) override
    {
        if (n < 0 || at_ > bytes_.size() || static_cast<std::uint64_t>(n) > bytes_.size() - at_)
            throw Iex::InputExc("the file ends before the data it gives");
        std::memcpy(c, bytes_.data() + at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::uint64_t>(n);
        return at_ < bytes_.size();
    }

    std::uint64_t tellg() override { return at_; }
    void seekg(std::uint64_t pos) override { at_ = pos; }
    void clear() override {}

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t at_ = 0;
};

// A file made in memory, for the library's output stream: it seeks back to fill in the table of
// offsets once the blocks are written.
class MemoryOut : public Imf::OStream {
public:
    MemoryOut() : Imf::OStream("memory") {}

    void write(const char c[], int n) override
    {
        if (n <= 0)
            return;
        const auto count = static_cast<std::size_t>(n);
        if (bytes.size() < at_ + count)
            bytes.resize(at_ + count);
        std::memcpy(bytes.data() + at_, c, count);
        at_ += count;
    }

    std::uint64_t tellp() override { return at_; }
    void seekp(std::uint64_t pos) override { at_ = static_cast<std::size_t>(pos); }

    std::vector<std::uint8_t> bytes;

private:
    std::size_t at_ = 0;
};

[[noreturn]] void refuse(const std::string& name, const std::string& what)
{
    throw EInvalidGraphic(ErrorKind::DamagedImage, name, what);
}

std::string listed(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names) {
        if (!text.empty())
            text.append(", ");
        text.append(n);
    }
    return text.empty() ? std::string("none") : text;
}

std::vector<std::string> channelNames(const Imf::Header& header)
{
    std::vector<std::string> names;
    for (auto c = header.channels().begin(); c != header.channels().end(); ++c)
        names.emplace_back(c.name());
    return names;
}

// The name of the channel read: `wanted`, or Y, else R, else the only one.
std::string chooseChannel(const Imf::Header& header, const std::string& wanted,
                          const std::string& name)
{
    const std::vector<std::string> names = channelNames(header);
    const auto has = [&](const std::string& n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    if (!wanted.empty()) {
        if (!has(wanted))
            refuse(name,
                   "it has no channel \"" + wanted + "\" (its channels: " + listed(names) + ")");
        return wanted;
    }
    if (has("Y"))
        return "Y";
    if (has("R"))
        return "R";
    if (names.size() == 1)
        return names.front();
    refuse(name, "it has no channel Y or R, and more than one (its channels: " + listed(names) +
                     "): name one with --channel");
}

// Rows a block of a scanline file holds, by compression (ImfCompression.h's numbering).
int rowsPerBlock(std::uint8_t compression)
{
    switch (compression) {
        case 3:  // ZIP
        case 5:  // PXR24
            return 16;
        case 4:  // PIZ
        case 6:  // B44
        case 7:  // B44A
        case 8:  // DWAA
            return 32;
        case 9:  // DWAB
            return 256;
        default:  // none, RLE, ZIPS
            return 1;
    }
}

void checkHeaderFirst(std::span<const std::uint8_t> bytes, const std::string& name);
void limitTheLibrary();

SampleImage decodeWith(std::span<const std::uint8_t> bytes, const std::string& name,
                       const std::string& wanted)
{
    if (!isExr(bytes, bytes.size()))
        refuse(name, "not an OpenEXR file (no magic number 76 2f 31 01)");
    checkHeaderFirst(bytes, name);
    limitTheLibrary();
    MemoryIn in(bytes, name);
    // A large image is decompressed a block of rows a core; a small one on this thread alone,
    // where handing its few blocks to the library's workers costs more than it saves.
    const std::optional<HeaderFacts> facts = exrHeaderFacts(bytes, bytes.size());
    // (In double: a hostile header's sides reach 2^32 each, whose product overflows 64 bits.)
    const bool large =
        facts && static_cast<double>(facts->width) * static_cast<double>(facts->height) >= 0x1p20;
    Imf::InputFile file(in, large ? Imf::globalThreadCount() : 0);
    const Imf::Header& header = file.header();
    const Imath::Box2i window = header.dataWindow();
    const std::int64_t w = std::int64_t{window.max.x} - window.min.x + 1;
    const std::int64_t h = std::int64_t{window.max.y} - window.min.y + 1;
    if (w <= 0 || h <= 0 || !TBitmap::sizeAllowed(w, h))
        refuse(name, "its data window, " + std::to_string(w) + " x " + std::to_string(h) +
                         ", is empty or beyond the limits");
    const std::string channel = chooseChannel(header, wanted, name);
    const Imf::Channel& c = header.channels()[channel];
    if (c.xSampling != 1 || c.ySampling != 1)
        refuse(name, "its channel \"" + channel + "\" is subsampled");
    if (c.type != Imf::HALF && c.type != Imf::FLOAT && c.type != Imf::UINT)
        refuse(name, "its channel \"" + channel + "\" has samples of an unknown type");
    const std::uint64_t stored = c.type == Imf::HALF ? 2 : 4;
    const std::uint64_t claimed =
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * stored;
    if (claimed > bytes.size() * kMaxRatio)
        refuse(name, "its channel \"" + channel + "\", " + std::to_string(claimed) +
                         " bytes, is more than a file of " + std::to_string(bytes.size()) +
                         " bytes holds");

    SampleImage image;
    image.width = static_cast<int>(w);
    image.height = static_cast<int>(h);
    image.channels = 1;
    image.depth = 32;
    image.floating = c.type != Imf::UINT;
    const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    void* samples = nullptr;
    if (image.floating) {
        resizeAdvised(image.reals, count);
        samples = image.reals.data();
    } else {
        resizeAdvised(image.wide, count);
        samples = image.wide.data();
    }
    Imf::FrameBuffer frame;
    frame.insert(channel, Imf::Slice::Make(image.floating ? Imf::FLOAT : Imf::UINT, samples, window,
                                           4, 4 * static_cast<std::size_t>(w)));
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
    return image;
}

// Attribute `attribute` of the header within `head`, of type `type`: its value's bytes.
std::uint32_t uint32At(std::span<const std::uint8_t> b, std::size_t i)
{
    return static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
           static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
}

// Whether an attribute of type `type` that the library reads by its content ends where its size
// says: a channel list (names ending in a NUL, 16 bytes after each, then an empty name), a
// preview image (width, height, then 4 bytes a pixel), a list of texts (each its length, then
// its bytes), or a value of a fixed size.
bool contentFits(std::string_view type, std::span<const std::uint8_t> value)
{
    if (type == "chlist") {
        std::size_t at = 0;
        while (at < value.size() && value[at] != 0) {
            const auto* end =
                std::find(value.data() + at, value.data() + value.size(), std::uint8_t{0});
            at = static_cast<std::size_t>(end - value.data()) + 1 + 16;
        }
        return at + 1 == value.size();
    }
    if (type == "preview")
        return value.size() >= 8 &&
               std::uint64_t{uint32At(value, 0)} * uint32At(value, 4) * 4 == value.size() - 8;
    if (type == "stringvector") {
        std::uint64_t at = 0;
        while (at + 4 <= value.size())
            at += 4 + std::uint64_t{uint32At(value, static_cast<std::size_t>(at))};
        return at == value.size();
    }
    // The types of a fixed size, which the library reads whole whatever size the file gives.
    struct Fixed {
        std::string_view type;
        std::size_t size;
    };
    static constexpr Fixed kFixed[] = {{"box2i", 16},
                                       {"box2f", 16},
                                       {"compression", 1},
                                       {"lineOrder", 1},
                                       {"float", 4},
                                       {"double", 8},
                                       {"int", 4},
                                       {"v2i", 8},
                                       {"v2f", 8},
                                       {"v2d", 16},
                                       {"v3i", 12},
                                       {"v3f", 12},
                                       {"v3d", 24},
                                       {"m33f", 36},
                                       {"m33d", 72},
                                       {"m44f", 64},
                                       {"m44d", 128},
                                       {"tiledesc", 9},
                                       {"chromaticities", 32},
                                       {"envmap", 1},
                                       {"keycode", 28},
                                       {"timecode", 8},
                                       {"rational", 8},
                                       {"deepImageState", 1}};
    for (const Fixed& f : kFixed)
        if (f.type == type)
            return value.size() == f.size;
    return true;
}

// `intact`, when given, is set when every attribute lies within `head` up to the header's end.
std::optional<std::span<const std::uint8_t>> headerAttribute(
    std::span<const std::uint8_t> head, std::string_view attribute, std::string_view type,
    bool* intact = nullptr, std::size_t start = 8, std::size_t* end = nullptr)
{
    if (intact != nullptr)
        *intact = false;
    std::size_t at = start;  // after the magic number and version, for the first header
    const auto text = [&](std::string_view& out) {
        const auto* start = head.data() + at;
        const auto* end = std::find(start, head.data() + head.size(), std::uint8_t{0});
        if (end == head.data() + head.size())
            return false;
        out = std::string_view(reinterpret_cast<const char*>(start),
                               static_cast<std::size_t>(end - start));
        at += out.size() + 1;
        return true;
    };
    while (at < head.size()) {
        std::string_view n;
        std::string_view t;
        if (!text(n))
            return std::nullopt;
        if (n.empty()) {
            if (intact != nullptr)
                *intact = true;
            if (end != nullptr)
                *end = at;
            return std::nullopt;
        }
        if (!text(t) || head.size() - at < 4)
            return std::nullopt;
        // The library reads names of at most 31 bytes (255 with the long names flag, bit 10 of
        // the version) and goes on after them: a longer one would be read otherwise than here.
        const std::size_t longest = (head[5] & 0x04) != 0 ? 255 : 31;
        if (intact != nullptr && (n.size() > longest || t.size() > longest))
            return std::nullopt;
        const std::uint32_t size = static_cast<std::uint32_t>(head[at]) |
                                   static_cast<std::uint32_t>(head[at + 1]) << 8 |
                                   static_cast<std::uint32_t>(head[at + 2]) << 16 |
                                   static_cast<std::uint32_t>(head[at + 3]) << 24;
        at += 4;
        if (size > head.size() - at)
            return std::nullopt;
        if (n == attribute && t == type)
            return head.subspan(at, size);
        // The library reads many types by their content, not by their size: one whose end is
        // not at its size would have it read past the attribute, or allocate what the file
        // does not hold.
        if (intact != nullptr && !contentFits(t, head.subspan(at, size)))
            return std::nullopt;
        at += size;
    }
    return std::nullopt;
}

std::int32_t int32At(std::span<const std::uint8_t> b, std::size_t i)
{
    const std::uint32_t u =
        static_cast<std::uint32_t>(b[i]) | static_cast<std::uint32_t>(b[i + 1]) << 8 |
        static_cast<std::uint32_t>(b[i + 2]) << 16 | static_cast<std::uint32_t>(b[i + 3]) << 24;
    std::int32_t v = 0;
    std::memcpy(&v, &u, 4);
    return v;
}

// What the header says, checked before the library reads the file: it allocates a table of
// offsets as large as the data window's blocks or tiles, 8 bytes each, which the file must hold.
void checkHeaderFirst(std::span<const std::uint8_t> bytes, const std::string& name)
{
    if (bytes.size() < 8)
        refuse(name, "the file ends within its header");
    // Version 2; bit 11 of the flags: deep data.
    if (bytes[4] != 2)
        refuse(name, "its version, " + std::to_string(bytes[4]) + ", is not 2");
    if ((bytes[5] & 0x08) != 0)
        refuse(name, "it holds deep data, which is not read as a heightmap");
    // The library allocates an attribute's declared size before it reads it.
    // A file of several parts (bit 12 of the version) has a header for each, then an empty one.
    const bool parts = (bytes[5] & 0x10) != 0;
    for (std::size_t at = 8;;) {
        bool intact = false;
        std::size_t end = 0;
        headerAttribute(bytes, {}, {}, &intact, at, &end);
        if (!intact)
            refuse(name,
                   "its header is cut, or an attribute in it does not end where its size says");
        at = end;
        if (!parts || (at < bytes.size() && bytes[at] == 0))
            break;
        if (at >= bytes.size())
            refuse(name, "its headers are cut");
    }
    const auto window = headerAttribute(bytes, "dataWindow", "box2i");
    if (!window || window->size() != 16)
        return;  // the library says what is wrong
    const std::int64_t w = std::int64_t{int32At(*window, 8)} - int32At(*window, 0) + 1;
    const std::int64_t h = std::int64_t{int32At(*window, 12)} - int32At(*window, 4) + 1;
    if (w <= 0 || h <= 0 || !TBitmap::sizeAllowed(w, h))
        refuse(name, "its data window, " + std::to_string(w) + " x " + std::to_string(h) +
                         ", is empty or beyond the limits");
    std::uint64_t blocks = 0;
    std::uint64_t blockPixels = 0;  // the pixels of one block, which the library allocates
    const auto tiles = headerAttribute(bytes, "tiles", "tiledesc");
    if (tiles && tiles->size() == 9) {
        const auto tx = static_cast<std::uint32_t>(int32At(*tiles, 0));
        const auto ty = static_cast<std::uint32_t>(int32At(*tiles, 4));
        if (tx == 0 || ty == 0)
            refuse(name, "its tiles are of size 0");
        blocks = ((static_cast<std::uint64_t>(w) + tx - 1) / tx) *
                 ((static_cast<std::uint64_t>(h) + ty - 1) / ty);
        blockPixels = std::uint64_t{tx} * ty;
    } else {
        const auto compression = headerAttribute(bytes, "compression", "compression");
        const int rows =
            compression && compression->size() == 1 ? rowsPerBlock((*compression)[0]) : 1;
        blocks = (static_cast<std::uint64_t>(h) + static_cast<std::uint64_t>(rows) - 1) /
                 static_cast<std::uint64_t>(rows);
        blockPixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(rows);
    }
    if (blocks * 8 > bytes.size())
        refuse(name, "its data window, " + std::to_string(w) + " x " + std::to_string(h) +
                         ", has " + std::to_string(blocks) + " blocks, more than a file of " +
                         std::to_string(bytes.size()) + " bytes holds");
    // Every channel's samples, and those of one block (a tile may be larger than the image, and
    // a block of rows taller), which the library allocates: no more than the file can hold
    // either.
    const auto list = headerAttribute(bytes, "channels", "chlist");
    if (!list)
        return;
    std::uint64_t pixelBytes = 0;
    for (std::size_t at = 0; at < list->size() && (*list)[at] != 0;) {
        const auto* start = list->data() + at;
        const auto* end = std::find(start, list->data() + list->size(), std::uint8_t{0});
        at = static_cast<std::size_t>(end - list->data()) + 1;
        if (list->size() - std::min(list->size(), at) < 16)
            return;  // the library says what is wrong
        pixelBytes += int32At(*list, at) == 1 ? 2 : 4;
        at += 16;
    }
    const std::uint64_t claimed =
        std::max(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h), blockPixels) *
        pixelBytes;
    if (claimed > bytes.size() * kMaxRatio)
        refuse(name, "its channels' samples, " + std::to_string(claimed) +
                         " bytes, are more than a file of " + std::to_string(bytes.size()) +
                         " bytes holds");
}

// The library's own check of every header, against the bitmap limits.
void limitTheLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] {
        Imf::Header::setMaxImageSize(TBitmap::kMaxDimension, TBitmap::kMaxDimension);
        Imf::Header::setMaxTileSize(TBitmap::kMaxDimension, TBitmap::kMaxDimension);
        // The library's workers, one a core, for the large images' blocks of rows.
        Imf::setGlobalThreadCount(
            static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    });
}

}  // namespace

bool isExr(std::span<const std::uint8_t> head, std::uint64_t)
{
    return head.size() >= 4 && std::memcmp(head.data(), kMagic, 4) == 0;
}

std::optional<HeaderFacts> exrHeaderFacts(std::span<const std::uint8_t> head, std::uint64_t)
{
    if (!isExr(head, head.size()) || head.size() < 8)
        return std::nullopt;
    const auto window = headerAttribute(head, "dataWindow", "box2i");
    if (!window || window->size() != 16)
        return std::nullopt;
    const std::int64_t w = std::int64_t{int32At(*window, 8)} - int32At(*window, 0) + 1;
    const std::int64_t h = std::int64_t{int32At(*window, 12)} - int32At(*window, 4) + 1;
    if (w <= 0 || h <= 0)
        return std::nullopt;
    return HeaderFacts{w, h, 1, 32};
}

SampleImage decodeExr(std::span<const std::uint8_t> bytes, const std::string& name,
                      const std::string& channel)
{
    try {
        return decodeWith(bytes, name, channel);
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        refuse(name, "it needs more memory than there is");
    } catch (const std::exception& e) {
        // Iex's exceptions, and whatever else the library throws on a damaged file.
        refuse(name, std::string("OpenEXR cannot read it: ").append(e.what()));
    }
}

SampleImage decodeExrDefault(std::span<const std::uint8_t> bytes, const std::string& name)
{
    return decodeExr(bytes, name, {});
}

SampleImage readExr(const std::string& path, const std::string& channel)
{
    const std::vector<std::uint8_t> bytes = readFileBytes(path);
    return decodeExr(bytes, path, channel);
}

SampleImage readExrDefault(const std::string& path)
{
    return readExr(path, {});
}

std::optional<std::vector<std::string>> exrChannels(std::span<const std::uint8_t> bytes)
{
    try {
        if (!isExr(bytes, bytes.size()))
            return std::nullopt;
        // The library reads the whole header and its table of offsets: the same checks first.
        checkHeaderFirst(bytes, "memory");
        limitTheLibrary();
        MemoryIn in(bytes, "memory");
        Imf::InputFile file(in);
        return channelNames(file.header());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ByteBlocks encodeExrRgb(int width, int height, const FloatRgbRows& rows)
{
    if (width <= 0 || height <= 0 || !TBitmap::sizeAllowed(width, height))
        throw std::invalid_argument("encodeExrRgb: size out of range");
    Imf::Header header(width, height);
    header.compression() = Imf::ZIP_COMPRESSION;
    for (const char* c : {"R", "G", "B"})
        header.channels().insert(c, Imf::Channel(Imf::FLOAT));
    MemoryOut out;
    {
        Imf::OutputFile file(out, header);
        // Bands of 64 rows (four of ZIP's blocks of 16): the library compresses each block as
        // it is complete.
        constexpr int kBand = 64;
        const auto w = static_cast<std::size_t>(width);
        std::vector<float> band(3 * w * kBand);
        for (int y0 = 0; y0 < height; y0 += kBand) {
            const int n = std::min(kBand, height - y0);
            rows(y0, y0 + n, band.data());
            Imf::FrameBuffer frame;
            const char* names[] = {"R", "G", "B"};
            for (std::size_t k = 0; k < 3; ++k)
                frame.insert(names[k],
                             Imf::Slice::Make(Imf::FLOAT, band.data() + k, Imath::V2i(0, y0), width,
                                              n, 3 * sizeof(float), 3 * sizeof(float) * w));
            file.setFrameBuffer(frame);
            file.writePixels(n);
        }
    }
    ByteBlocks blocks;
    blocks.push_back(std::move(out.bytes));
    return blocks;
}

}  // namespace orvane
