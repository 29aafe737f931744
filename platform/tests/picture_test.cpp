#include "picture.h"
#include "bmp.h"
#include "normalmap.h"

#include "bitmaps.h"
#include "scratch_files.h"
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test_support::filledBitmap;
using test_support::randomBitmap;
using test_support::readBytes;
using test_support::TempDir;
using test_support::writeBytes;

// A minimal icon file: directory header and one 16 x 16 entry.
std::vector<std::uint8_t> iconBytes()
{
    std::vector<std::uint8_t> b(6 + 16, 0);
    b[2] = 1;  // type icon
    b[4] = 1;  // one image
    b[6] = 16;
    b[7] = 16;
    return b;
}

TEST(Colour, LayoutIsBlueGreenRed)
{
    EXPECT_EQ(RGB(0x12, 0x34, 0x56), 0x00563412u);
    EXPECT_EQ(GetRValue(0x00563412u), 0x12);
    TBitmap b = filledBitmap(2, 1);
    b.SetPixel(1, 0, RGB(1, 2, 3));
    EXPECT_EQ(b.Pixel(1, 0), RGB(1, 2, 3));
    EXPECT_EQ(b.row(0)[1], 0x00010203u);  // stored B, G, R, X in memory
    EXPECT_EQ(b.Pixel(0, 0), RGB(255, 255, 255));
    b.SetPixel(2, 0, 0);  // outside: no effect
    b.SetPixel(-1, 0, 0);
    EXPECT_EQ(b.Pixel(2, 0), 0u);
}

TEST(MakeNormalMap, TargetTakesEachHeightmapsSize)
{
    TPicture source;
    TPicture target;
    // Larger than the view, then smaller: each result is the whole map of that heightmap alone.
    for (auto [w, h] : {std::pair{300, 270}, std::pair{10, 5}, std::pair{256, 256}}) {
        source.Assign(randomBitmap(w, h, static_cast<unsigned>(w)));
        makeNormalMap(source, target);
        ASSERT_NE(target.bitmapIfAny(), nullptr);
        ASSERT_EQ(target.Width(), w);
        ASSERT_EQ(target.Height(), h);
        std::vector<std::uint32_t> want(static_cast<std::size_t>(w) * h);
        normalMapReference(source.bitmapIfAny()->words(), w, h, want.data());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), target.bitmapIfAny()->words()))
            << w << "x" << h;
    }
}

// A picture converted into itself gives the normal map of the heights it held: no result may
// be written over a height still to be read. Sizes on one and on several threads.
TEST(MakeNormalMap, IntoItsOwnSourceEqualsTheReference)
{
    for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{64, 33}, std::pair{300, 270}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        TPicture picture;
        picture.Assign(randomBitmap(w, h, static_cast<unsigned>(w * h)));
        std::vector<std::uint32_t> want(static_cast<std::size_t>(w) * h);
        normalMapReference(picture.bitmapIfAny()->words(), w, h, want.data());
        makeNormalMap(picture, picture);
        ASSERT_NE(picture.bitmapIfAny(), nullptr);
        ASSERT_EQ(picture.Width(), w);
        ASSERT_EQ(picture.Height(), h);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), picture.bitmapIfAny()->words()));
    }
}

TEST(MakeNormalMap, EmptySourceLeavesTargetAlone)
{
    TPicture source;
    TPicture target;
    target.Assign(filledBitmap(3, 3, RGB(1, 2, 3)));
    makeNormalMap(source, target);
    source.Assign(TBitmap{});
    makeNormalMap(source, target);
    EXPECT_EQ(target.Width(), 3);
    EXPECT_EQ(target.bitmapIfAny()->Pixel(2, 2), RGB(1, 2, 3));
}

// A picture that is not a bitmap has no pixels to take heights from, whatever size its header
// gives: none at all for a plain Windows metafile.
TEST(MakeNormalMap, IconOrMetafileSourceIsNotABitmapWhateverItsSize)
{
    auto put16 = [](std::vector<std::uint8_t>& b, std::size_t at, unsigned v) {
        b[at] = static_cast<std::uint8_t>(v);
        b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    std::vector<std::uint8_t> plainWmf(18, 0);
    plainWmf[0] = 1;  // in memory
    plainWmf[2] = 9;  // header size in words
    std::vector<std::uint8_t> placeable(22 + 18, 0);
    placeable[0] = 0xD7;  // key 0x9AC6CDD7
    placeable[1] = 0xCD;
    placeable[2] = 0xC6;
    placeable[3] = 0x9A;
    put16(placeable, 10, 192);  // right
    put16(placeable, 12, 48);   // bottom
    put16(placeable, 14, 96);   // units per inch
    std::vector<std::uint8_t> noInch = placeable;
    put16(noInch, 14, 0);
    std::vector<std::uint8_t> emf(88, 0);
    emf[0] = 1;  // header record
    const char signature[] = " EMF";
    std::copy(signature, signature + 4, emf.begin() + 40);
    put16(emf, 16, 9);  // bounds right
    put16(emf, 20, 4);  // bounds bottom
    std::vector<std::uint8_t> emptyEmf = emf;
    put16(emptyEmf, 8, 20);  // left beyond right

    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int width;
        int height;
    } table[] = {
        {"a.ico", iconBytes(), 16, 16},
        {"plain.wmf", plainWmf, 0, 0},
        {"placeable.wmf", placeable, 192, 48},
        {"noinch.wmf", noInch, 0, 0},
        {"bounds.emf", emf, 10, 5},
        {"inverted.emf", emptyEmf, 0, 5},
    };
    TempDir dir;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        writeBytes(dir.file(row.name), row.bytes);
        TPicture source;
        source.LoadFromFile(dir.file(row.name));
        ASSERT_FALSE(source.Empty());
        EXPECT_EQ(source.bitmapIfAny(), nullptr);
        EXPECT_EQ(source.Width(), row.width);
        EXPECT_EQ(source.Height(), row.height);
        TPicture target;
        target.Assign(filledBitmap(3, 3, RGB(1, 2, 3)));
        try {
            makeNormalMap(source, target);
            ADD_FAILURE() << "no error";
        } catch (const EInvalidGraphicOperation& e) {
            EXPECT_EQ(e.kind(), ErrorKind::NotABitmap);
        }
        ASSERT_NE(target.bitmapIfAny(), nullptr);
        EXPECT_EQ(target.Width(), 3);
        EXPECT_EQ(target.bitmapIfAny()->Pixel(2, 2), RGB(1, 2, 3));
        EXPECT_THROW(source.Bitmap(), EInvalidGraphicOperation);
    }
}

TEST(Picture, LoadByExtension)
{
    TempDir dir;
    TPicture pic;
    pic.Assign(filledBitmap(2, 2, RGB(9, 9, 9)));
    writeBytes(dir.file("x.png"), {1, 2, 3});
    writeBytes(dir.file("noext"), {1, 2, 3});
    writeBytes(dir.file("bad.ICO"), {1, 2, 3});
    struct Case {
        std::string name;
        ErrorKind kind;
        std::string detail;
    } cases[] = {
        {"x.png", ErrorKind::UnknownExtension, "png"},
        {"noext", ErrorKind::UnknownExtension, ""},
        {"bad.ICO", ErrorKind::DamagedIcon, ""},
        {"missing.bmp", ErrorKind::CannotOpen, "No such file or directory"},
    };
    for (const auto& c : cases) {
        try {
            pic.LoadFromFile(dir.file(c.name));
            ADD_FAILURE() << c.name << " loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(e.file(), dir.file(c.name));
            EXPECT_EQ(e.detail(), c.detail) << c.name;
        }
        // A failed load leaves the picture as it was.
        ASSERT_NE(pic.bitmapIfAny(), nullptr) << c.name;
        EXPECT_EQ(pic.bitmapIfAny()->Pixel(1, 1), RGB(9, 9, 9));
    }
    writeBytes(dir.file("i.Ico"), iconBytes());
    pic.LoadFromFile(dir.file("i.Ico"));
    EXPECT_NE(pic.icon(), nullptr);
}

// Icons and metafiles are read whole: only regular files are, and only up to 64 MiB. A FIFO is
// refused without waiting for a writer, a link to /dev/zero without reading it.
TEST(Picture, IconsAndMetafilesComeOnlyFromRegularFilesOfBoundedSize)
{
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("pipe.ico").c_str(), 0600), 0);
    fs::create_directories(dir.file("folder.wmf"));
    fs::create_symlink("/dev/zero", dir.file("zero.emf"));
    // An icon's header, then a hole up to the size: no disk space taken.
    constexpr std::uintmax_t kLimit = std::uintmax_t{64} << 20;
    for (const auto& [name, size] : {std::pair{"limit.ico", kLimit},
                                     {"over.ico", kLimit + 1},
                                     {"huge.ico", std::uintmax_t{1} << 40}}) {
        writeBytes(dir.file(name), iconBytes());
        fs::resize_file(dir.file(name), size);
    }
    const struct {
        const char* name;
        ErrorKind kind;
        const char* detail;
    } table[] = {
        {"pipe.ico", ErrorKind::CannotOpen, "Not a regular file"},
        {"folder.wmf", ErrorKind::CannotOpen, "Is a directory"},
        {"zero.emf", ErrorKind::CannotOpen, "Not a regular file"},
        {"over.ico", ErrorKind::CannotRead, "File too large (over 64 MiB)"},
        {"huge.ico", ErrorKind::CannotRead, "File too large (over 64 MiB)"},
    };
    TPicture pic;
    pic.Assign(filledBitmap(1, 1));
    for (const auto& row : table) {
        try {
            pic.LoadFromFile(dir.file(row.name));
            ADD_FAILURE() << row.name << " loaded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), row.kind) << row.name;
            EXPECT_EQ(e.file(), dir.file(row.name));
            EXPECT_EQ(e.detail(), row.detail) << row.name;
        }
        EXPECT_NE(pic.bitmapIfAny(), nullptr) << row.name;
    }
    pic.LoadFromFile(dir.file("limit.ico"));
    ASSERT_NE(pic.icon(), nullptr);
    EXPECT_EQ(pic.icon()->data.size(), kLimit);
}

// Icons and metafiles are saved through the same writer as bitmaps: a failed save (here: past
// the file size limit) leaves the old file whole, a link is followed.
TEST(Picture, IconsAndMetafilesAreSavedSafely)
{
    TempDir dir;
    std::vector<std::uint8_t> icon = iconBytes();
    icon.resize(5000, 0x5A);
    writeBytes(dir.file("big.ico"), icon);
    TPicture pic;
    pic.LoadFromFile(dir.file("big.ico"));
    writeBytes(dir.file("old.ico"), {1, 2, 3});
    fs::create_symlink("old.ico", dir.file("link.ico"));

    test_support::inChild({}, [&] {
        // Ignored, SIGXFSZ no longer ends the process: the write fails with EFBIG.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{1000, RLIM_INFINITY};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_THROW(pic.SaveToFile(dir.file("link.ico")), EFOpenError);
    });
    EXPECT_EQ(readBytes(dir.file("old.ico")), (std::vector<std::uint8_t>{1, 2, 3}));
    pic.SaveToFile(dir.file("link.ico"));
    EXPECT_TRUE(fs::is_symlink(dir.file("link.ico")));
    EXPECT_EQ(readBytes(dir.file("old.ico")), icon);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"big.ico", "link.ico", "old.ico"}));
}

TEST(BmpWriter, ExactBytesOfASmallImage)
{
    TBitmap b = filledBitmap(2, 2);
    b.SetPixel(0, 0, RGB(0x11, 0x12, 0x13));
    b.SetPixel(1, 0, RGB(0x21, 0x22, 0x23));
    b.SetPixel(0, 1, RGB(0x31, 0x32, 0x33));
    b.SetPixel(1, 1, RGB(0x41, 0x42, 0x43));
    const std::vector<std::uint8_t> want = {
        'B',  'M',  70,   0, 0,    0,    0,    0, 0, 0, 54, 0, 0, 0,  // file header
        40,   0,    0,    0, 2,    0,    0,    0, 2, 0, 0,  0, 1, 0,
        32,   0,    0,    0, 0,    0,  // size, w, h, planes, bpp, BI_RGB
        16,   0,    0,    0, 0,    0,    0,    0, 0, 0, 0,  0, 0, 0,
        0,    0,    0,    0, 0,    0,              // image size, resolution, colours
        0x33, 0x32, 0x31, 0, 0x43, 0x42, 0x41, 0,  // bottom row first, B G R X
        0x13, 0x12, 0x11, 0, 0x23, 0x22, 0x21, 0,
    };
    EXPECT_EQ(encodeBmp(b), want);
    TempDir dir;
    writeBmp(b, dir.file("out"));  // no extension added
    EXPECT_EQ(readBytes(dir.file("out")), want);
    EXPECT_EQ(encodeBmp(filledBitmap(256, 256)).size(), 262198u);
}

TEST(BmpWriter, ReplacesAnExistingFileAndLeavesNoTemporary)
{
    TempDir dir;
    const std::string target = dir.file("n.bmp");
    writeBytes(target, std::vector<std::uint8_t>(1000, 7));
    TPicture pic;
    pic.Assign(randomBitmap(33, 17, 3));
    pic.SaveToFile(target);
    EXPECT_EQ(readBytes(target), encodeBmp(*pic.bitmapIfAny()));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.file("")))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(BmpWriter, FailedWriteKeepsTheOldFile)
{
    TempDir dir;
    const std::string target = dir.file("keep.bmp");
    writeBytes(target, {1, 2, 3});
    // The target's folder cannot take the temporary: a directory named like the target blocks
    // the rename, so the error is reported and the old content stays.
    fs::create_directories(dir.file("sub/x.bmp/inner"));
    TPicture pic;
    pic.Assign(filledBitmap(4, 4));
    EXPECT_THROW(pic.SaveToFile(dir.file("sub/x.bmp")), EFOpenError);
    EXPECT_TRUE(fs::is_directory(dir.file("sub/x.bmp/inner")));
    EXPECT_THROW(pic.SaveToFile(dir.file("nofolder/y.bmp")), EFOpenError);
    EXPECT_EQ(readBytes(target), (std::vector<std::uint8_t>{1, 2, 3}));
}

// The change handler hears every change of its own picture and nothing else: not a failed
// load, not a copy's changes.
TEST(Picture, ChangeHandlerHearsItsOwnChanges)
{
    TempDir dir;
    writeBytes(dir.file("a.ico"), iconBytes());
    int changes = 0;
    TPicture picture;
    picture.OnChange = [&changes] { ++changes; };
    picture.Assign(filledBitmap(2, 2));
    picture.Bitmap().SetPixel(0, 0, RGB(1, 2, 3));
    EXPECT_THROW(picture.LoadFromFile(dir.file("missing.bmp")), EFOpenError);
    EXPECT_EQ(changes, 2);
    picture.LoadFromFile(dir.file("a.ico"));
    EXPECT_EQ(changes, 3);

    TPicture copy = picture;
    copy.Assign(filledBitmap(1, 1));
    EXPECT_FALSE(copy.OnChange);
    picture = copy;
    makeNormalMap(copy, picture);
    EXPECT_EQ(changes, 5);
}

TEST(Picture, SaveWithoutGraphicWritesNothing)
{
    TempDir dir;
    TPicture().SaveToFile(dir.file("none.bmp"));
    EXPECT_FALSE(fs::exists(dir.file("none.bmp")));
}

}  // namespace
}  // namespace orvane
