// The writer seen from outside, on the real program: signals sent while `orvane convert` writes
// its output, and outputs that are not regular files.
#include "bmp.h"
#include "picture.h"

#include "bitmaps.h"
#include "scratch_files.h"
#include "system_helpers.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {
namespace {

using test_support::readBytes;
using test_support::readFifoDuring;
using test_support::refuseUnnamedFiles;
using test_support::TempDir;
using test_support::writeBytes;

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A run-length BMP of side x side pixels whose data ends at once: every pixel takes palette entry
// 0, red 130. Tiny on disk, it converts to a flat normal map of side * side * 4 bytes.
Bytes flatRleHeightmap(std::uint32_t side)
{
    Bytes b(14 + 40 + 8 + 2, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, static_cast<std::uint32_t>(b.size()));
    put32(b, 10, 14 + 40 + 8);
    put32(b, 14, 40);
    put32(b, 18, side);
    put32(b, 22, side);
    b[26] = 1;  // planes
    b[28] = 8;  // bits per pixel
    b[30] = 1;  // RLE8
    put32(b, 34, 2);
    put32(b, 46, 2);  // colours used
    b[54 + 2] = 130;  // entry 0: B, G, R, 0
    b[b.size() - 2] = 0;
    b[b.size() - 1] = 1;  // end of bitmap
    return b;
}

// The signals the tests send, with their default actions restored and unblocked, as a shell
// would start the program.
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM};

// Starts `orvane` with `args`, its output and errors going to `log`. With `noUnnamedFiles` the
// system refuses it unnamed temporary files, as a file system without them would.
pid_t startProgram(const std::vector<std::string>& args, const std::string& log,
                   bool noUnnamedFiles = false)
{
    std::vector<std::string> argv = {ORVANE_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv)
        argp.push_back(a.data());
    argp.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (noUnnamedFiles && !refuseUnnamedFiles())
            ::_exit(120);
        for (int s : kSignals)
            std::signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::execv(argp[0], argp.data());
        ::_exit(127);
    }
    return pid;
}

// True when `pid` has a file open that is its output being written in `folder`: unnamed
// ("#inode (deleted)"), or under a hidden ".orvane-" name.
bool writingInto(pid_t pid, const std::string& folder, bool named)
{
    DIR* fds = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr)
        return false;
    bool writing = false;
    while (const dirent* entry = ::readdir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(::dirfd(fds), entry->d_name, target, sizeof target);
        if (n <= 0)
            continue;
        const std::string_view link(target, static_cast<std::size_t>(n));
        if (!link.starts_with(folder + "/"))
            continue;
        writing = writing || (named ? link.find("/.orvane-") != std::string_view::npos
                                    : link.ends_with(" (deleted)"));
    }
    ::closedir(fds);
    return writing;
}

// Watches `pid` until it writes its output into `folder` and stops it there (SIGSTOP). False
// when it ended first: it has then been waited for.
bool stopWhileWriting(pid_t pid, const std::string& folder, bool named)
{
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return false;
        if (!writingInto(pid, folder, named))
            continue;
        ::kill(pid, SIGSTOP);
        if (::waitpid(pid, &status, WUNTRACED) != pid)
            return false;
        if (WIFSTOPPED(status) && writingInto(pid, folder, named))
            return true;
        if (!WIFSTOPPED(status))
            return false;
        ::kill(pid, SIGCONT);  // stopped just after the write: let it go on
    }
}

struct Interruption {
    int signal;
    bool named;     // the system refuses unnamed files: the writer uses a hidden named file
    bool existing;  // the output exists before and must stay as it was
};

std::string nameOf(const Interruption& i)
{
    return std::string(sigabbrev_np(i.signal)) + (i.named ? "_Named" : "_Unnamed") +
           (i.existing ? "_Existing" : "_New");
}

class Interrupt : public testing::TestWithParam<Interruption> {};

// The signal ends the program as it would have ended it (a shell sees 128 + signal), and the
// folder holds what it held before: the old output whole, no hidden file, no new output.
TEST_P(Interrupt, LeavesTheFolderAsItWas)
{
    const Interruption& c = GetParam();
    TempDir dir;
    TempDir logs;
    writeBytes(dir.file("height.bmp"), flatRleHeightmap(4096));
    const Bytes old = {1, 2, 3};
    int status = 0;
    bool caught = false;
    // The output takes some tens of milliseconds to write; should the watcher miss it, try again.
    for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
        std::filesystem::remove(dir.file("normal.bmp"));
        if (c.existing)
            writeBytes(dir.file("normal.bmp"), old);
        const std::set<std::string> before = dir.names();
        const pid_t pid = startProgram({"convert", dir.file("height.bmp"), dir.file("normal.bmp")},
                                       logs.file("log"), c.named);
        ASSERT_GT(pid, 0);
        caught = stopWhileWriting(pid, dir.path(), c.named);
        if (!caught)
            continue;
        if (c.named) {
            // The hidden file is there while the program is stopped: the check below would see
            // it if it stayed.
            bool hidden = false;
            for (const auto& name : dir.names())
                hidden = hidden || name.starts_with(".orvane-");
            EXPECT_TRUE(hidden);
        }
        ::kill(pid, c.signal);
        ::kill(pid, SIGCONT);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_EQ(dir.names(), before);
    }
    ASSERT_TRUE(caught) << "the program was never seen writing";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), c.signal);
    if (c.existing) {
        EXPECT_EQ(readBytes(dir.file("normal.bmp")), old);
    }
    EXPECT_EQ(readBytes(logs.file("log")), Bytes{});
}

// SIGKILL cannot be caught: only an unnamed file leaves nothing after it.
INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupt,
    testing::Values(Interruption{SIGHUP, false, true}, Interruption{SIGINT, false, true},
                    Interruption{SIGPIPE, false, true}, Interruption{SIGTERM, false, true},
                    Interruption{SIGKILL, false, true}, Interruption{SIGKILL, false, false},
                    Interruption{SIGTERM, false, false}, Interruption{SIGHUP, true, true},
                    Interruption{SIGINT, true, true}, Interruption{SIGPIPE, true, true},
                    Interruption{SIGTERM, true, true}, Interruption{SIGINT, true, false}),
    [](const auto& info) { return nameOf(info.param); });

// A new output gets 0666 less the umask the program was started with; a replaced one keeps its
// mode.
TEST(Output, ModeFollowsTheUmaskOrTheReplacedFile)
{
    TempDir dir;
    TempDir logs;
    writeBytes(dir.file("height.bmp"), flatRleHeightmap(8));
    writeBytes(dir.file("kept.bmp"), {1});
    ASSERT_EQ(::chmod(dir.file("kept.bmp").c_str(), 0604), 0);
    const struct {
        mode_t umask;
        const char* output;
        mode_t mode;
    } table[] = {
        {022, "a.bmp", 0644},
        {077, "b.bmp", 0600},
        {0, "c.bmp", 0666},
        {077, "kept.bmp", 0604},
    };
    for (const auto& row : table) {
        const mode_t saved = ::umask(row.umask);
        const pid_t pid = startProgram({"convert", dir.file("height.bmp"), dir.file(row.output)},
                                       logs.file("log"));
        ::umask(saved);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << row.output;
        struct stat st {};
        ASSERT_EQ(::stat(dir.file(row.output).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode) << row.output;
    }
}

TEST(NotARegularFile, FifoOutputReceivesTheMap)
{
    TempDir dir;
    TempDir logs;
    writeBytes(dir.file("height.bmp"), flatRleHeightmap(300));
    ASSERT_EQ(::mkfifo(dir.file("pipe.bmp").c_str(), 0600), 0);
    int status = -1;
    const Bytes received = readFifoDuring(dir.file("pipe.bmp"), [&] {
        const pid_t pid = startProgram({"convert", dir.file("height.bmp"), dir.file("pipe.bmp")},
                                       logs.file("log"));
        ::waitpid(pid, &status, 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(received, test_support::normalMapFileOf(dir.file("height.bmp")));
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("pipe.bmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.names(), (std::set<std::string>{"height.bmp", "pipe.bmp"}));
}

// `orvane convert in.bmp /dev/null`, as root, in a private mount namespace whose /dev is a fresh
// tmpfs holding only a null device: /dev/null stays the device.
TEST(NotARegularFile, DevNullStaysADevice)
{
    TempDir dir;
    TempDir logs;
    writeBytes(dir.file("height.bmp"), flatRleHeightmap(64));
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            ::_exit(77);
        // Nothing mounted here may reach the system's own mount namespace: stop if the mounts
        // cannot be made private first.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(78);
        if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755") != 0)
            ::_exit(77);
        if (::mknod("/dev/null", S_IFCHR | 0666, ::makedev(1, 3)) != 0)
            ::_exit(79);
        const pid_t program =
            startProgram({"convert", dir.file("height.bmp"), "/dev/null"}, logs.file("log"));
        int status = 0;
        if (::waitpid(program, &status, 0) != program || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            ::_exit(80);
        struct stat st {};
        if (::lstat("/dev/null", &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != ::makedev(1, 3))
            ::_exit(81);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no private mount namespace here";
    // 80: the program failed, 81: /dev/null is no longer the device.
    const Bytes log = readBytes(logs.file("log"));
    EXPECT_EQ(WEXITSTATUS(status), 0) << std::string(log.begin(), log.end());
}

}  // namespace
}  // namespace orvane
