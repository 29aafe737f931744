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
#include <random>
#include <set>
#include <string>
#include <thread>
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
        // A file the writer may not open for writing is still replaced: the folder allows it.
        for (const mode_t mode : {0400, 0751, 0604, 04755, 02711, 01600}) {
            const std::string target = dir.file("old" + std::to_string(mode));
            writeBytes(target, {7, 7});
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            write(target, {1, 2, 3});
            EXPECT_EQ(readBytes(target), (Bytes{1, 2, 3}));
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

// A user who may replace someone else's file (the folder lets them) cannot keep its owner: the
// file becomes theirs, and a set-user-ID or set-group-ID bit meant for the old owner goes.
TEST_P(FileWriter, ReplacedFileOfAnotherUserLosesItsSetIdBits)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: files of other users";
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string target = dir.file("theirs");
    writeBytes(target, {7});
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(target.c_str(), 06775), 0);
    run([&] { write(target, {1, 2}); }, /*asNobody=*/true);
    const struct stat st = statOf(target);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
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

// A file the user may write, in a folder where they may not create files: it cannot be replaced
// safely, and the message says that the folder is the cause.
TEST_P(FileWriter, FolderThatTakesNoNewFileIsNamedAsTheCause)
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
    run(
        [&] {
            const struct {
                std::string path;
                ErrorKind kind;
            } table[] = {
                {mine, ErrorKind::CannotReplace},
                {theirs, ErrorKind::CannotCreate},
                {dir.file("locked/new.bmp"), ErrorKind::CannotCreate},
            };
            for (const auto& row : table) {
                const Error e = writeError(row.path);
                EXPECT_EQ(e.kind(), row.kind) << row.path;
                EXPECT_EQ(e.file(), row.path);
                EXPECT_EQ(e.detail(), "Permission denied") << row.path;
            }
        },
        /*asNobody=*/true);
    EXPECT_EQ(readBytes(mine), Bytes{7});
    EXPECT_EQ(readBytes(theirs), Bytes{8});
    EXPECT_EQ(namesIn(dir.file("locked")), (std::set<std::string>{"mine.bmp", "theirs.bmp"}));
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

}  // namespace
}  // namespace orvane
