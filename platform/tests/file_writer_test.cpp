// The writer every format goes through: what it replaces, what it writes into, what it keeps.
// Most cases run twice: with unnamed temporary files, and in a child process on which the system
// refuses them, so that the writer falls back to a hidden named file.
#include "file_writer.h"

#include "errors.h"

#include "scratch_files.h"
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {
namespace {

namespace fs = std::filesystem;

using test_support::ChildSetup;
using test_support::inChild;
using test_support::kNobody;
using test_support::readBytes;
using test_support::readFifoDuring;
using test_support::TempDir;
using test_support::writeBytes;

using Bytes = std::vector<std::uint8_t>;

Bytes someBytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

void write(const std::string& path, const Bytes& bytes)
{
    writeFileReplacing(path, bytes);
}

struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

mode_t modeOf(const std::string& path)
{
    return statOf(path).st_mode & 07777;
}

std::set<std::string> namesIn(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The error a write raises; fails the test when it raises none.
Error writeError(const std::string& path, const Bytes& bytes = {1, 2, 3})
{
    try {
        write(path, bytes);
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error writing " << path;
    return Error(ErrorKind::NotABitmap, {}, {});
}

enum class Temporary { Unnamed, Named };

class FileWriter : public testing::TestWithParam<Temporary> {
protected:
    // Runs `body` with the kind of temporary file this instance tests; in a child process when
    // that needs it, when it runs as user `nobody` or when it changes the process's settings.
    void run(const std::function<void()>& body, bool asNobody = false, bool isolated = false)
    {
        if (GetParam() == Temporary::Unnamed && !asNobody && !isolated)
            body();
        else
            inChild(ChildSetup{GetParam() == Temporary::Named, asNobody}, body);
    }
};

INSTANTIATE_TEST_SUITE_P(Temporaries, FileWriter,
                         testing::Values(Temporary::Unnamed, Temporary::Named),
                         [](const auto& info) {
                             return info.param == Temporary::Unnamed ? "Unnamed" : "Named";
                         });

TEST_P(FileWriter, WritesThePiecesInOrderAndLeavesNothingElse)
{
    run([] {
        TempDir dir;
        const std::string target = dir.file("out.bin");
        // More pieces than one system call takes, empty ones among them, and no piece at all.
        std::vector<Bytes> parts;
        for (unsigned i = 0; i < 2500; ++i)
            parts.push_back(someBytes(i % 7 == 0 ? 0 : i % 97, i));
        std::vector<std::span<const std::uint8_t>> pieces(parts.begin(), parts.end());
        Bytes whole;
        for (const auto& p : parts)
            whole.insert(whole.end(), p.begin(), p.end());

        writeFileReplacing(target, pieces);
        EXPECT_EQ(readBytes(target), whole);
        // A longer file is replaced, not overwritten in part.
        write(target, Bytes(whole.size() * 2, 9));
        writeFileReplacing(target, std::span(pieces).first(100));
        std::size_t firstBytes = 0;
        for (std::size_t i = 0; i < 100; ++i)
            firstBytes += parts[i].size();
        EXPECT_EQ(readBytes(target), Bytes(whole.begin(), whole.begin() + firstBytes));
        writeFileReplacing(target, std::span<const std::span<const std::uint8_t>>{});
        EXPECT_TRUE(readBytes(target).empty());
        EXPECT_EQ(dir.names(), std::set<std::string>{"out.bin"});
    });
}

// Also as a user other than root: for them a write clears the set-ID bits of the file written.
TEST_P(FileWriter, NewFileTakesTheUmaskReplacedFileKeepsItsMode)
{
    const auto body = [] {
        TempDir dir;
        const mode_t saved = ::umask(0);
        for (const mode_t mask : {022, 077, 0, 0277}) {
            ::umask(mask);
            const std::string target = dir.file("new" + std::to_string(mask));
            write(target, {1});
            EXPECT_EQ(modeOf(target), 0666 & ~mask) << "umask " << std::oct << mask;
        }
        ::umask(022);
        // A file its owner may not write is refused, as cp refuses it, though the folder would
        // allow replacing it; root may write any.
        for (const mode_t mode : {0400, 0751, 0604, 04755, 02711, 01600}) {
            const std::string target = dir.file("old" + std::to_string(mode));
            writeBytes(target, {7, 7});
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            if (::geteuid() == 0 || (mode & S_IWUSR) != 0) {
                write(target, {1, 2, 3});
                EXPECT_EQ(readBytes(target), (Bytes{1, 2, 3}));
            } else {
                const Error e = writeError(target);
                EXPECT_EQ(e.kind(), ErrorKind::CannotCreate);
                EXPECT_EQ(e.detail(), "Permission denied (the file is write-protected)");
                EXPECT_EQ(readBytes(target), (Bytes{7, 7}));
            }
            EXPECT_EQ(modeOf(target), mode) << std::oct << mode;
        }
        ::umask(saved);
    };
    run(body);
    if (::geteuid() == 0)
        run(body, /*asNobody=*/true);
}

TEST_P(FileWriter, ReplacedFileKeepsItsOwnerAndGroup)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    run([] {
        TempDir dir;
        const std::string target = dir.file("theirs.bmp");
        writeBytes(target, {7});
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        write(target, {1, 2});
        const struct stat st = statOf(target);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    });
}

// A user who may write someone else's file and replace it (the folder lets them) cannot keep its
// owner: the file becomes theirs, and a set-user-ID or set-group-ID bit meant for the old owner
// goes.
TEST_P(FileWriter, ReplacedFileOfAnotherUserLosesItsSetIdBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("theirs");
    writeBytes(target, {7});
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06777), 0);
    run([&] { write(target, {1, 2}); }, /*asNobody=*/true);
    const struct stat st = statOf(target);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(readBytes(target), (Bytes{1, 2}));
}

TEST_P(FileWriter, FollowsLinksAndReplacesTheFileAtTheEnd)
{
    run([] {
        TempDir dir;
        fs::create_directories(dir.file("a"));
        fs::create_directories(dir.file("b/c"));
        writeBytes(dir.file("b/c/file.bmp"), {7, 7, 7});
        ASSERT_EQ(::chmod(dir.file("b/c/file.bmp").c_str(), 0600), 0);
        // a/one -> ../b/two (relative), b/two -> <absolute>/b/c/file.bmp
        fs::create_symlink("../b/two", dir.file("a/one"));
        fs::create_symlink(dir.file("b/c/file.bmp"), dir.file("b/two"));
        write(dir.file("a/one"), {1, 2});
        EXPECT_TRUE(fs::is_symlink(dir.file("a/one")));
        EXPECT_TRUE(fs::is_symlink(dir.file("b/two")));
        EXPECT_EQ(readBytes(dir.file("b/c/file.bmp")), (Bytes{1, 2}));
        EXPECT_EQ(modeOf(dir.file("b/c/file.bmp")), 0600u);
        EXPECT_EQ(namesIn(dir.file("b/c")), std::set<std::string>{"file.bmp"});
        EXPECT_EQ(namesIn(dir.file("a")), std::set<std::string>{"one"});

        // A link to nothing yet: the file it names is created.
        fs::create_symlink("made.bmp", dir.file("a/dangling"));
        write(dir.file("a/dangling"), {3});
        EXPECT_TRUE(fs::is_symlink(dir.file("a/dangling")));
        EXPECT_EQ(readBytes(dir.file("a/made.bmp")), Bytes{3});

        // Errors name where the links lead.
        fs::create_symlink("nowhere/x.bmp", dir.file("a/lost"));
        Error e = writeError(dir.file("a/lost"));
        EXPECT_EQ(e.kind(), ErrorKind::CannotCreate);
        EXPECT_EQ(e.file(), dir.file("a/nowhere/x.bmp"));
        EXPECT_EQ(e.detail(), "No such file or directory");
        fs::create_symlink("loop2", dir.file("a/loop1"));
        fs::create_symlink("loop1", dir.file("a/loop2"));
        e = writeError(dir.file("a/loop1"));
        EXPECT_EQ(e.kind(), ErrorKind::CannotCreate);
        EXPECT_EQ(e.detail(), std::strerror(ELOOP));
    });
}

// In a folder such as /tmp, a link someone else planted is not followed (the kernel's
// protected_symlinks rule), whatever the system's setting.
TEST_P(FileWriter, DoesNotFollowAStrangersLinkInASharedStickyFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    run([] {
        TempDir dir;
        fs::create_directories(dir.file("shared"));
        ASSERT_EQ(::chmod(dir.file("shared").c_str(), 01777), 0);
        writeBytes(dir.file("precious"), {7});
        fs::create_symlink(dir.file("precious"), dir.file("shared/planted.bmp"));
        ASSERT_EQ(::lchown(dir.file("shared/planted.bmp").c_str(), 1234, 1234), 0);
        const Error e = writeError(dir.file("shared/planted.bmp"));
        EXPECT_EQ(e.kind(), ErrorKind::CannotCreate);
        EXPECT_EQ(e.detail(), std::strerror(EACCES));
        EXPECT_EQ(readBytes(dir.file("precious")), Bytes{7});
        EXPECT_TRUE(fs::is_symlink(dir.file("shared/planted.bmp")));

        // The writer's own link there is followed.
        fs::create_symlink(dir.file("precious"), dir.file("shared/mine.bmp"));
        write(dir.file("shared/mine.bmp"), {1});
        EXPECT_EQ(readBytes(dir.file("precious")), Bytes{1});
    });
}

TEST_P(FileWriter, WritesIntoAFifoAndADevice)
{
    run([] {
        TempDir dir;
        const std::string fifo = dir.file("pipe.bmp");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const Bytes sent = someBytes(300000, 5);  // more than a pipe holds at once
        EXPECT_EQ(readFifoDuring(fifo, [&] { write(fifo, sent); }), sent);
        EXPECT_TRUE(S_ISFIFO(statOf(fifo).st_mode));

        // A device node of the null device, made in the scratch folder (only root may).
        const std::string null = dir.file("null.bmp");
        if (::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
            write(null, sent);
            const struct stat st = statOf(null);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
        } else {
            std::printf("no device node: %s\n", std::strerror(errno));
        }
        EXPECT_EQ(dir.names().size(), ::access(null.c_str(), F_OK) == 0 ? 2u : 1u);
    });
}

TEST_P(FileWriter, FolderAndSocketAreErrors)
{
    run([] {
        TempDir dir;
        fs::create_directories(dir.file("folder.bmp"));
        const std::string socketPath = dir.file("socket.bmp");
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const struct {
            std::string path;
            const char* detail;
        } table[] = {
            {dir.file("folder.bmp"), "Is a directory"},
            {dir.file("folder.bmp/"), "Is a directory"},
            {dir.path() + "/.", "Is a directory"},
            {socketPath, "Is a socket"},
            {dir.file("missing/x.bmp"), "No such file or directory"},
            {"", "No such file or directory"},
        };
        for (const auto& row : table) {
            const Error e = writeError(row.path);
            EXPECT_EQ(e.kind(), ErrorKind::CannotCreate) << row.path;
            EXPECT_EQ(e.file(), row.path);
            EXPECT_EQ(e.detail(), row.detail) << row.path;
        }
        ::close(s);
        EXPECT_TRUE(fs::is_directory(dir.file("folder.bmp")));
        EXPECT_TRUE(fs::is_socket(socketPath));
        EXPECT_EQ(dir.names(), (std::set<std::string>{"folder.bmp", "socket.bmp"}));
    });
}

// Any path the system accepts can be written: the temporary name is never part of a longer path.
TEST_P(FileWriter, LongestPathsWork)
{
    run([] {
        TempDir dir;
        // A 4091-byte path whose last name is short: the folder's path alone leaves no room for
        // a temporary's name after it.
        const std::string last = "n.bmp";
        const std::size_t folderBytes = 4091 - 1 - last.size();
        std::string path = dir.path();
        while (path.size() < folderBytes) {
            // Names of up to 200 bytes, none empty.
            const std::size_t left = folderBytes - path.size() - 1;
            path += '/';
            path.append(left == 201 ? 199 : std::min<std::size_t>(left, 200), 'd');
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
        }
        path += '/';
        path += last;
        ASSERT_EQ(path.size(), 4091u);
        write(path, {1, 2, 3});
        EXPECT_EQ(readBytes(path), (Bytes{1, 2, 3}));
        write(path, {4});
        EXPECT_EQ(readBytes(path), Bytes{4});
        const std::string folder = path.substr(0, path.rfind('/'));
        EXPECT_EQ(namesIn(folder), std::set<std::string>{last});
    });
}

// A file the user may write, in a folder where they may not create files: it is written in place,
// as cp writes it, and stays the same file. One they may not write is refused as write-protected.
TEST_P(FileWriter, FolderThatTakesNoNewFileGetsItsFilesWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    fs::create_directories(dir.file("locked"));
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0755), 0);
    const std::string mine = dir.file("locked/mine.bmp");
    const std::string theirs = dir.file("locked/theirs.bmp");
    writeBytes(mine, {7});
    writeBytes(theirs, {8});
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
    const ino_t inode = statOf(mine).st_ino;
    run(
        [&] {
            // Longer, then shorter than the file: its length follows.
            for (const Bytes& bytes : {someBytes(5000, 1), Bytes{1, 2}}) {
                write(mine, bytes);
                EXPECT_EQ(readBytes(mine), bytes);
            }
            const struct {
                std::string path;
                const char* detail;
            } table[] = {
                {theirs, "Permission denied (the file is write-protected)"},
                {dir.file("locked/new.bmp"), "Permission denied"},
            };
            for (const auto& row : table) {
                const Error e = writeError(row.path);
                EXPECT_EQ(e.kind(), ErrorKind::CannotCreate) << row.path;
                EXPECT_EQ(e.file(), row.path);
                EXPECT_EQ(e.detail(), row.detail) << row.path;
            }
        },
        /*asNobody=*/true);
    const struct stat st = statOf(mine);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(readBytes(mine), (Bytes{1, 2}));
    EXPECT_EQ(readBytes(theirs), Bytes{8});
    EXPECT_EQ(namesIn(dir.file("locked")), (std::set<std::string>{"mine.bmp", "theirs.bmp"}));
}

// In a sticky folder of root's (such as /tmp), a user may write root's file that everyone may
// write, but not rename a new file over it: it is written in place, as cp does. Their own file
// there is replaced as anywhere.
TEST_P(FileWriter, StickyFolderGetsOtherUsersFilesWrittenInPlace)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    const std::string shared = dir.file("shared");
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string theirs = shared + "/theirs.bmp";
    const std::string mine = shared + "/mine.bmp";
    writeBytes(theirs, {8, 8, 8});
    ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
    writeBytes(mine, {7});
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    const ino_t theirsInode = statOf(theirs).st_ino;
    const ino_t mineInode = statOf(mine).st_ino;
    const Bytes bytes = someBytes(3000, 2);
    run(
        [&] {
            write(theirs, bytes);
            write(mine, bytes);
        },
        /*asNobody=*/true);
    EXPECT_EQ(readBytes(theirs), bytes);
    EXPECT_EQ(statOf(theirs).st_ino, theirsInode);
    EXPECT_EQ(statOf(theirs).st_uid, 0u);
    EXPECT_EQ(readBytes(mine), bytes);
    EXPECT_NE(statOf(mine).st_ino, mineInode);
    EXPECT_EQ(namesIn(shared), (std::set<std::string>{"mine.bmp", "theirs.bmp"}));
}

// On a full disk, a file written in place and one written through a descriptor opened for
// appending both stay as they were: the space is reserved before a byte changes. (A small tmpfs
// in a private mount namespace: no real disk is filled.)
TEST_P(FileWriter, FullDiskLeavesFilesWrittenInPlaceOrAppendedAsTheyWere)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users, and a mount of its own";
    TempDir dir;
    const bool mounted = test_support::inPrivateTmpfs(dir.path(), 64 * 1024, [&] {
        run(
            [&] {
                fs::create_directories(dir.file("locked"));
                const std::string target = dir.file("locked/mine.bmp");
                writeBytes(target, {7, 7, 7});
                ASSERT_EQ(::chown(target.c_str(), kNobody, kNobody), 0);
                const std::string appended = dir.file("appended.bin");
                writeBytes(appended, {'o', 'l', 'd'});
                ASSERT_EQ(::chmod(appended.c_str(), 0666), 0);
                writeBytes(dir.file("filler"), Bytes(40 * 1024, 1));
                // Less room left than the bytes need.
                const Bytes big = someBytes(32 * 1024, 3);

                inChild(ChildSetup{false, true}, [&] {
                    Error e = writeError(target, big);
                    EXPECT_EQ(e.detail(), std::string(std::strerror(ENOSPC)) +
                                              " (written in place, as the file cannot be "
                                              "replaced: the file is as it was)");
                    const int fd = ::open(appended.c_str(), O_WRONLY | O_APPEND);
                    ASSERT_GE(fd, 0);
                    try {
                        const std::span<const std::uint8_t> one[] = {big};
                        writeIntoDescriptor(fd, "app", one);
                        ADD_FAILURE() << "no error appending";
                    } catch (const Error& error) {
                        EXPECT_EQ(error.detail(), std::strerror(ENOSPC));
                    }
                    ::close(fd);
                });
                EXPECT_EQ(readBytes(target), (Bytes{7, 7, 7}));
                EXPECT_EQ(readBytes(appended), (Bytes{'o', 'l', 'd'}));
                EXPECT_EQ(namesIn(dir.file("locked")), std::set<std::string>{"mine.bmp"});
            },
            /*asNobody=*/false, /*isolated=*/true);
    });
    if (!mounted)
        GTEST_SKIP() << "the system lets this test mount no tmpfs of its own";
}

TEST(DescriptorNamed, NamesOfTheProcesssDescriptors)
{
    const struct {
        const char* path;
        std::optional<int> fd;
    } table[] = {
        {"/dev/stdin", 0},
        {"/dev/stdout", 1},
        {"/dev/stderr", 2},
        {"/dev/fd/0", 0},
        {"/dev/fd/17", 17},
        {"/proc/self/fd/1", 1},
        {"/proc/thread-self/fd/250", 250},
        {"/dev/fd/", std::nullopt},
        {"/dev/fd/+1", std::nullopt},
        {"/dev/fd/-1", std::nullopt},
        {"/dev/fd/1x", std::nullopt},
        {"/dev/fd/1/", std::nullopt},
        {"/dev/fd/99999999999", std::nullopt},
        {"/dev/stdout/", std::nullopt},
        {"dev/stdout", std::nullopt},
        {"/proc/1/fd/1", std::nullopt},
        {"-", std::nullopt},
        {"/dev/null", std::nullopt},
    };
    for (const auto& row : table)
        EXPECT_EQ(descriptorNamed(row.path), row.fd) << row.path;
}

// A name of an open descriptor is written into that descriptor as it is open: a file opened for
// appending gets the bytes after what it holds, and stays the same file; a pipe and a socket
// receive them. Never the path the /proc link shows, which for a pipe names nothing.
TEST_P(FileWriter, NamesOfOpenDescriptorsAreWrittenIntoAsTheyAreOpen)
{
    run([] {
        TempDir dir;
        const std::string appended = dir.file("app.bin");
        writeBytes(appended, {'o', 'l', 'd'});
        const ino_t inode = statOf(appended).st_ino;
        const int fd = ::open(appended.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        const std::string number = std::to_string(fd);
        // A link of the user's own to the descriptor's entry in /proc.
        fs::create_symlink("/proc/self/fd/" + number, dir.file("link.bmp"));
        Bytes expected = {'o', 'l', 'd'};
        unsigned seed = 10;
        for (const std::string& name :
             {"/dev/fd/" + number, "/proc/self/fd/" + number, dir.file("link.bmp")}) {
            const Bytes bytes = someBytes(100, seed++);
            write(name, bytes);
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            EXPECT_EQ(readBytes(appended), expected) << name;
        }
        ::close(fd);
        EXPECT_EQ(statOf(appended).st_ino, inode);
        EXPECT_TRUE(fs::is_symlink(dir.file("link.bmp")));

        // A pipe and a socket, as standard output is when the program's output is piped or
        // served: the bytes come out at the other end.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        for (const auto& [writeEnd, readEnd] :
             {std::pair{ends[1], ends[0]}, std::pair{sockets[0], sockets[1]}}) {
            const Bytes bytes = someBytes(1000, seed++);
            write("/dev/fd/" + std::to_string(writeEnd), bytes);
            Bytes got(bytes.size() + 1);
            ASSERT_EQ(::read(readEnd, got.data(), got.size()), static_cast<ssize_t>(bytes.size()));
            got.resize(bytes.size());
            EXPECT_EQ(got, bytes);
        }

        // Descriptors that take no bytes.
        const int readOnly = ::open(appended.c_str(), O_RDONLY);
        ASSERT_GE(readOnly, 0);
        const struct {
            std::string path;
            const char* detail;
        } table[] = {
            {"/dev/fd/" + std::to_string(readOnly), "Bad file descriptor"},
            {"/dev/fd/" + std::to_string(ends[0]), "Bad file descriptor"},
            {"/proc/self/fd/999999", "Bad file descriptor"},
            {"/proc/1/fd/1", "Is a link in /proc that names no descriptor of this process"},
        };
        for (const auto& row : table) {
            const Error e = writeError(row.path);
            EXPECT_EQ(e.kind(), ErrorKind::CannotCreate) << row.path;
            EXPECT_EQ(e.detail(), row.detail) << row.path;
        }
        for (const int open : {ends[0], ends[1], sockets[0], sockets[1], readOnly})
            ::close(open);
        EXPECT_EQ(readBytes(appended), expected);
        EXPECT_EQ(dir.names(), (std::set<std::string>{"app.bin", "link.bmp"}));
    });
}

// A write that fails half way (here: past the file size limit) leaves the old file and nothing
// else.
TEST_P(FileWriter, FailedWriteLeavesTheOldFileAlone)
{
    run(
        [] {
            TempDir dir;
            const std::string target = dir.file("keep.bmp");
            writeBytes(target, {1, 2, 3});
            // Ignored, SIGXFSZ no longer ends the process: the write fails with EFBIG.
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, RLIM_INFINITY};
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
            const Error e = writeError(target, Bytes(5000, 9));
            EXPECT_EQ(e.kind(), ErrorKind::CannotCreate);
            EXPECT_EQ(e.detail(), std::strerror(EFBIG));
            EXPECT_EQ(readBytes(target), (Bytes{1, 2, 3}));
            EXPECT_EQ(dir.names(), std::set<std::string>{"keep.bmp"});
        },
        /*asNobody=*/false, /*isolated=*/true);
}

// Pieces made while they are written: `parts` one call at a time, and a throw instead of the
// part `failAt` (none: every part, then the end).
class PartStream final : public PieceStream {
public:
    PartStream(std::vector<Bytes> parts, std::optional<std::size_t> failAt)
        : parts_(std::move(parts)), failAt_(failAt)
    {
    }
    std::span<const std::span<const std::uint8_t>> next() override
    {
        if (failAt_ && next_ == *failAt_)
            throw std::runtime_error("the stream failed at part " + std::to_string(next_));
        given_.clear();
        if (next_ < parts_.size())
            given_.emplace_back(parts_[next_++]);
        return given_;
    }
    std::size_t given() const { return next_; }

private:
    std::vector<Bytes> parts_;
    std::optional<std::size_t> failAt_;
    std::size_t next_ = 0;
    std::vector<std::span<const std::uint8_t>> given_;
};

// The stream's pieces in order; a stream that fails after some of its pieces were written leaves
// no new file, an existing one as it was and no hidden name, and its own error comes out.
TEST_P(FileWriter, StreamIsWrittenAsItIsMadeAndItsFailureUndoesTheWrite)
{
    run([] {
        TempDir dir;
        const std::string target = dir.file("out.bin");
        std::vector<Bytes> parts;
        Bytes whole;
        for (unsigned i = 0; i < 40; ++i) {
            parts.push_back(someBytes(70000 + i, i));
            whole.insert(whole.end(), parts.back().begin(), parts.back().end());
        }
        PartStream all(parts, std::nullopt);
        writeFileReplacing(target, all);
        EXPECT_EQ(readBytes(target), whole);
        for (const bool existing : {true, false}) {
            if (!existing)
                fs::remove(target);
            PartStream failing(parts, 30);
            EXPECT_THROW(writeFileReplacing(target, failing), std::runtime_error);
            EXPECT_EQ(failing.given(), 30u);
            if (existing)
                EXPECT_EQ(readBytes(target), whole);
            else
                EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(dir.names(),
                      existing ? std::set<std::string>{"out.bin"} : std::set<std::string>{});
        }
    });
}

// Written in place (a folder that takes no new file), a stream that fails puts the old content
// back; one that ends gives the file its length.
TEST_P(FileWriter, StreamWrittenInPlaceIsUndoneWhenItFails)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    fs::create_directories(dir.file("locked"));
    ASSERT_EQ(::chmod(dir.file("locked").c_str(), 0755), 0);
    const std::string mine = dir.file("locked/mine.bmp");
    const Bytes old = someBytes(300000, 5);
    writeBytes(mine, old);
    ASSERT_EQ(::chown(mine.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
    run(
        [&] {
            const std::vector<Bytes> parts = {someBytes(100000, 1), someBytes(100000, 2),
                                              someBytes(50, 3)};
            PartStream failing(parts, 2);
            EXPECT_THROW(writeFileReplacing(mine, failing), std::runtime_error);
            EXPECT_EQ(readBytes(mine), old);
            PartStream all(parts, std::nullopt);
            writeFileReplacing(mine, all);
            Bytes whole;
            for (const auto& p : parts)
                whole.insert(whole.end(), p.begin(), p.end());
            EXPECT_EQ(readBytes(mine), whole);
        },
        /*asNobody=*/true);
    EXPECT_EQ(namesIn(dir.file("locked")), std::set<std::string>{"mine.bmp"});
}

}  // namespace
}  // namespace orvane
