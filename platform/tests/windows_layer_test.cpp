// The Windows platform layer (windows/), run under Wine in CI: names in UTF-8 reaching files with
// any name, long paths, the writer's replacing and its refusals, device names, and the identity
// of files as Windows sees it.
#include "errors.h"
#include "file_bytes.h"
#include "file_writer.h"
#include "scratch_files.h"
#include "windows/windows_system.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "posix_files.h"

namespace orvane {
namespace {

using test_support::TempDir;

const std::vector<std::uint8_t> kBytes = {'B', 'M', 0, 1, 2, 0x0D, 0x0A, 0x1A, 0xFF};

std::filesystem::path wide(const std::string& utf8)
{
    return std::filesystem::path(windows::widen(utf8));
}

std::string errorOf(const std::string& path)
{
    try {
        writeFileReplacing(path, kBytes);
    } catch (const EFOpenError& e) {
        return e.what();
    }
    return {};
}

TEST(WindowsLayer, NamesOutsideTheAnsiCodePageAreWrittenAndRead)
{
    const TempDir dir;
    for (const char* name :
         {"h\xC3\xB6he.bmp", "\xE9\xAB\x98\xE3\x81\x95.png", "\xF0\x9F\x97\xBB terrain.tga"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        writeFileReplacing(path, kBytes);
        EXPECT_TRUE(std::filesystem::is_regular_file(wide(path)));
        EXPECT_EQ(readFileBytes(path), kBytes);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<std::int64_t>(kBytes.size()));
    }
}

TEST(WindowsLayer, LongPathsAreWrittenAndRead)
{
    const TempDir dir;
    std::string folder = dir.path();
    while (folder.size() < 300)
        folder += "\\" + std::string(40, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(wide(folder)));
    const std::string path = folder + "\\normal.bmp";
    writeFileReplacing(path, kBytes);
    EXPECT_EQ(readFileBytes(path), kBytes);
    writeFileReplacing(path, std::vector<std::uint8_t>{1, 2, 3});
    EXPECT_EQ(readFileBytes(path), (std::vector<std::uint8_t>{1, 2, 3}));
    // The C++ library removes folders by their plain names, which stop at MAX_PATH: the deep
    // folders go here, deepest first, by their long names.
    EXPECT_TRUE(::DeleteFileW(windows::systemName(path).c_str()));
    while (folder.size() > dir.path().size()) {
        EXPECT_TRUE(::RemoveDirectoryW((L"\\\\?\\" + windows::widen(folder)).c_str())) << folder;
        folder.resize(folder.rfind('\\'));
    }
}

TEST(WindowsLayer, ReplacingLeavesOneFileAndNoTemporary)
{
    const TempDir dir;
    const std::string path = dir.file("out.bmp");
    test_support::writeBytes(path, std::vector<std::uint8_t>(5000, 7));
    writeFileReplacing(path, kBytes);
    EXPECT_EQ(test_support::readBytes(path), kBytes);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"out.bmp"}));
}

TEST(WindowsLayer, AFailedWriteLeavesTheOldFileAndNoTemporary)
{
    const TempDir dir;
    const std::string path = dir.file("out.bmp");
    test_support::writeBytes(path, kBytes);
    // The second piece is memory the process may not read: the system refuses to write it after
    // the first piece has gone into the temporary file.
    void* noAccess = ::VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    ASSERT_NE(noAccess, nullptr);
    const std::vector<std::uint8_t> first(100000, 3);
    const std::span<const std::uint8_t> pieces[] = {
        first, {static_cast<const std::uint8_t*>(noAccess), 65536}};
    EXPECT_THROW(writeFileReplacing(path, pieces), EFOpenError);
    ::VirtualFree(noAccess, 0, MEM_RELEASE);
    EXPECT_EQ(test_support::readBytes(path), kBytes);
    EXPECT_EQ(dir.names(), (std::set<std::string>{"out.bmp"}));
}

TEST(WindowsLayer, RefusalsLeaveTheFolderAsItWas)
{
    const TempDir dir;
    const std::string readOnly = dir.file("locked.bmp");
    test_support::writeBytes(readOnly, {9, 9});
    ASSERT_TRUE(::SetFileAttributesW(windows::widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    std::filesystem::create_directory(wide(dir.file("folder.bmp")));
    const struct {
        std::string path;
        std::string detail;
    } table[] = {
        {readOnly, "Permission denied (the file is write-protected)"},
        {dir.file("folder.bmp"), "Is a directory"},
        {dir.file("missing\\out.bmp"), "No such file or directory"},
        {dir.file("AUX"), "Windows reserves this name"},
        {dir.file("prn.bmp"), "Windows reserves this name"},
        {dir.file("com1.png"), "Windows reserves this name"},
        {dir.file("Lpt9"), "Windows reserves this name"},
        {dir.file("nul.bmp"), "Windows reserves this name"},
        {"CON.png", "Windows reserves this name"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        const std::string message = errorOf(c.path);
        EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    }
    EXPECT_EQ(test_support::readBytes(readOnly), (std::vector<std::uint8_t>{9, 9}));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"folder.bmp", "locked.bmp"}));
    ::SetFileAttributesW(windows::widen(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsLayer, NulTakesTheBytesInAnyFolderAndAnyCase)
{
    const TempDir dir;
    for (const std::string& path : {std::string("NUL"), std::string("nul"), dir.file("Nul")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(errorOf(path), "");
    }
    EXPECT_TRUE(dir.names().empty());
}

TEST(WindowsLayer, NamesOfOneFileShareTheirKey)
{
    const TempDir dir;
    const std::string file = dir.file("Terrain.PNG");
    test_support::writeBytes(file, kBytes);
    const struct {
        std::string a;
        std::string b;
        bool same;
    } table[] = {
        {file, dir.file("terrain.png"), true},
        {file, dir.path() + "/sub/../Terrain.png", true},
        {file, dir.path() + "\\.\\TERRAIN.png", true},
        {dir.file("Missing.bmp"), dir.file("missing.BMP"), true},
        {file, dir.file("terrain.bmp"), false},
        {file, dir.file("terrain2.png"), false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.a + " | " + c.b);
        EXPECT_EQ(windows::sameNameKey(c.a) == windows::sameNameKey(c.b), c.same);
    }
}

TEST(WindowsLayer, AShortNameSharesTheLongNamesKey)
{
    const TempDir dir;
    const std::string file = dir.file("Terrain heightmap.png");
    test_support::writeBytes(file, kBytes);
    std::wstring shortName(1024, L'\0');
    const DWORD n = ::GetShortPathNameW(windows::widen(file).c_str(), shortName.data(), 1024);
    ASSERT_GT(n, 0u);
    shortName.resize(n);
    const std::string shortUtf8 = windows::narrow(shortName);
    // Where the volume keeps no 8.3 names the test would compare a name with itself.
    ASSERT_EQ(shortUtf8.find("Terrain heightmap"), std::string::npos) << shortUtf8;
    EXPECT_EQ(windows::sameNameKey(shortUtf8), windows::sameNameKey(file)) << shortUtf8;
}

TEST(WindowsLayer, HardLinksShareTheFileIndex)
{
    const TempDir dir;
    const std::string a = dir.file("a.png");
    const std::string b = dir.file("b.png");
    const std::string c = dir.file("c.png");
    test_support::writeBytes(a, kBytes);
    test_support::writeBytes(c, kBytes);
    ASSERT_TRUE(::CreateHardLinkW(windows::widen(b).c_str(), windows::widen(a).c_str(), nullptr));
    struct stat sa {};
    struct stat sb {};
    struct stat sc {};
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::lstat(b.c_str(), &sb), 0);
    ASSERT_EQ(::stat(c.c_str(), &sc), 0);
    EXPECT_EQ(sa.st_nlink, 2u);
    EXPECT_EQ(sa.st_dev, sb.st_dev);
    EXPECT_EQ(sa.st_ino, sb.st_ino);
    EXPECT_NE(sa.st_ino, sc.st_ino);
}

TEST(WindowsLayer, ReadingRefusesFoldersAndMissingFiles)
{
    const TempDir dir;
    const struct {
        std::string path;
        std::string detail;
    } table[] = {
        {dir.path(), "Is a directory"},
        {dir.file("none.png"), "No such file or directory"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.path);
        try {
            readFileBytes(c.path);
            ADD_FAILURE() << "read";
        } catch (const EFOpenError& e) {
            EXPECT_NE(std::string(e.what()).find(c.detail), std::string::npos) << e.what();
        }
    }
}

TEST(WindowsLayer, NulIsNoConsole)
{
    const int fd = ::open("NUL", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::isatty(fd), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ::close(fd);
}

}  // namespace
}  // namespace orvane
