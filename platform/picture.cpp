#include "picture.h"

#include "bmp.h"
#include "errors.h"
#include "file_writer.h"
#include "normalmap.h"
#include "pixel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "posix_files.h"

namespace orvane {

namespace {

// Icons and metafiles are read whole. Real ones stay far below this (an icon holds at most a few
// 256 x 256 images, a metafile drawing commands and perhaps a picture), and it keeps a hostile or
// mistaken input from taking the memory.
constexpr std::size_t kMaxWholeFileBytes = std::size_t{64} << 20;

// Only a regular file has a length to check; a FIFO may block and a device may never end.
void checkRegular(const struct stat& st, const std::string& path)
{
    if (S_ISDIR(st.st_mode))
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode))
        throw EFOpenError(ErrorKind::CannotOpen, path, "Not a regular file");
}

std::vector<std::uint8_t> readWholeFile(const std::string& path)
{
    // Looked at before opening, since opening a FIFO waits for a writer.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
    checkRegular(st, path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw EFOpenError(ErrorKind::CannotOpen, path, std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The name may lead elsewhere by now: what counts is the file opened.
    if (::fstat(fd, &st) != 0)
        throw EFOpenError(ErrorKind::CannotRead, path, std::strerror(errno));
    checkRegular(st, path);
    const auto tooLarge = [&path] {
        return EFOpenError(
            ErrorKind::CannotRead, path,
            "File too large (over " + std::to_string(kMaxWholeFileBytes >> 20) + " MiB)");
    };
    if (static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileBytes)
        throw tooLarge();
    // One byte more than the length, to notice a file that grows while it is read.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > kMaxWholeFileBytes)
                throw tooLarge();
            bytes.resize(std::min(2 * got, kMaxWholeFileBytes + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EFOpenError(ErrorKind::CannotRead, path, std::strerror(errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// An icon file: a 6-byte directory header (reserved 0, type 1, count) and 16 bytes per image.
TIcon parseIcon(std::vector<std::uint8_t> bytes, const std::string& path)
{
    if (bytes.size() < 6 + 16 || le16(bytes.data() + 0) != 0 || le16(bytes.data() + 2) != 1 ||
        le16(bytes.data() + 4) == 0 ||
        bytes.size() < 6 + 16 * static_cast<std::size_t>(le16(bytes.data() + 4)))
        throw EInvalidGraphic(ErrorKind::DamagedIcon, path, {});
    TIcon icon;
    icon.width = bytes[6] == 0 ? 256 : bytes[6];
    icon.height = bytes[7] == 0 ? 256 : bytes[7];
    icon.data = std::move(bytes);
    return icon;
}

// A metafile: an enhanced one starts with record type 1 and carries " EMF" at offset 40; a
// placeable Windows metafile starts with 0x9AC6CDD7; a plain one with type 1 or 2 and header
// size 9. Sizes come from the header's bounds where it has them.
TMetafile parseMetafile(std::vector<std::uint8_t> bytes, const std::string& path)
{
    TMetafile m;
    if (bytes.size() >= 88 && le32(bytes.data() + 0) == 1 &&
        le32(bytes.data() + 40) == 0x464D4520u) {
        const auto l = static_cast<std::int32_t>(le32(bytes.data() + 8));
        const auto t = static_cast<std::int32_t>(le32(bytes.data() + 12));
        const auto r = static_cast<std::int32_t>(le32(bytes.data() + 16));
        const auto b = static_cast<std::int32_t>(le32(bytes.data() + 20));
        m.width = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{r} - l + 1, 0, 65535));
        m.height = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{b} - t + 1, 0, 65535));
    } else if (bytes.size() >= 22 && le32(bytes.data() + 0) == 0x9AC6CDD7u) {
        const auto l = static_cast<std::int16_t>(le16(bytes.data() + 6));
        const auto t = static_cast<std::int16_t>(le16(bytes.data() + 8));
        const auto r = static_cast<std::int16_t>(le16(bytes.data() + 10));
        const auto b = static_cast<std::int16_t>(le16(bytes.data() + 12));
        const auto inch = le16(bytes.data() + 14);
        if (inch != 0) {
            m.width = static_cast<int>(std::abs(int{r} - l) * 96 / static_cast<int>(inch));
            m.height = static_cast<int>(std::abs(int{b} - t) * 96 / static_cast<int>(inch));
        }
    } else if (bytes.size() >= 18 && (le16(bytes.data() + 0) == 1 || le16(bytes.data() + 0) == 2) &&
               le16(bytes.data() + 2) == 9) {
        // no size in a plain Windows metafile header
    } else {
        throw EInvalidGraphic(ErrorKind::DamagedMetafile, path, {});
    }
    m.data = std::move(bytes);
    return m;
}

}  // namespace

int TPicture::Width() const
{
    return std::visit(
        [](const auto& g) {
            if constexpr (std::is_same_v<std::decay_t<decltype(g)>, std::monostate>)
                return 0;
            else if constexpr (std::is_same_v<std::decay_t<decltype(g)>, TBitmap>)
                return g.Width();
            else
                return g.width;
        },
        graphic_);
}

int TPicture::Height() const
{
    return std::visit(
        [](const auto& g) {
            if constexpr (std::is_same_v<std::decay_t<decltype(g)>, std::monostate>)
                return 0;
            else if constexpr (std::is_same_v<std::decay_t<decltype(g)>, TBitmap>)
                return g.Height();
            else
                return g.height;
        },
        graphic_);
}

TPicture& TPicture::operator=(const TPicture& other)
{
    Assign(other);
    return *this;
}

TPicture& TPicture::operator=(TPicture&& other)
{
    graphic_ = std::move(other.graphic_);
    changed();
    return *this;
}

void TPicture::Assign(TBitmap bitmap)
{
    graphic_ = std::move(bitmap);
    changed();
}

void TPicture::Assign(const TPicture& other)
{
    graphic_ = other.graphic_;
    changed();
}

void TPicture::changed() const
{
    if (OnChange)
        OnChange();
}

TBitmap& TPicture::Bitmap()
{
    if (Empty())
        graphic_ = TBitmap{};
    auto* b = std::get_if<TBitmap>(&graphic_);
    if (b == nullptr)
        throw EInvalidGraphicOperation();
    changed();
    return *b;
}

std::string lowerExtension(const std::string& path)
{
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

void TPicture::LoadFromFile(const std::string& path)
{
    const std::string ext = lowerExtension(path);
    if (ext == "bmp")
        graphic_ = readBmp(path);
    else if (ext == "ico")
        graphic_ = parseIcon(readWholeFile(path), path);
    else if (ext == "emf" || ext == "wmf")
        graphic_ = parseMetafile(readWholeFile(path), path);
    else
        throw EInvalidGraphic(ErrorKind::UnknownExtension, path, ext);
    changed();
}

void TPicture::SaveToFile(const std::string& path) const
{
    if (const auto* b = bitmapIfAny()) {
        writeBmp(*b, path);
        return;
    }
    if (const auto* i = std::get_if<TIcon>(&graphic_))
        writeFileReplacing(path, i->data);
    else if (const auto* m = std::get_if<TMetafile>(&graphic_))
        writeFileReplacing(path, m->data);
}

void makeNormalMap(const TPicture& source, TPicture& target, unsigned threads)
{
    // The kind comes before the size: an icon or a metafile has no pixels to read whatever size
    // it reports (a plain Windows metafile reports none), while an empty picture or an empty
    // bitmap simply leaves nothing to do.
    const TBitmap* src = source.bitmapIfAny();
    if (src == nullptr && !source.Empty())
        throw EInvalidGraphicOperation();
    const int w = source.Width();
    const int h = source.Height();
    if (w <= 0 || h <= 0)
        return;
    // A fresh bitmap, assigned only once it is complete: a failure leaves the target as it was,
    // and the source may be the target itself.
    TBitmap out;
    out.resizeUninitialized(w, h);
    normalMap(src->words(), w, h, out.words(), threads);
    target.Assign(std::move(out));
}

}  // namespace orvane
