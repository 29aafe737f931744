// Test helpers for the system side of writing files: running test code in a child process (as
// another user, or on a system whose file systems have no unnamed temporary files), and reading
// what a writer sends into a FIFO.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orvane::test_support {

// The user and group "nobody".
constexpr uid_t kNobody = 65534;

// Makes every open() or openat() that asks for an unnamed file fail with EOPNOTSUPP, as on a file
// system without them, for this process and the programs it starts. False when the architecture
// is not known here or the system refuses the filter.
inline bool refuseUnnamedFiles()
{
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // The kernel's own flag bit, without the O_DIRECTORY that the C library adds to O_TMPFILE.
    constexpr std::uint32_t kTmpfileBit = 020000000;
    constexpr std::uint32_t kArgs = offsetof(seccomp_data, args);
    // The low half of an argument on a little-endian machine.
    constexpr auto arg = [](unsigned n) { return kArgs + 8 * n; };
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        // openat2 carries its flags in memory the filter cannot read: refuse it as unknown, which
        // makes a caller fall back to openat.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
#if defined(SYS_open)
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(2)),
        BPF_JUMP(BPF_JMP | BPF_JA, 2, 0, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(1)),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg(2)),
#endif
        // The accumulator holds the open flags.
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfileBit, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter = {static_cast<unsigned short>(std::size(program)), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
        return false;
    // The filter works: an unnamed file cannot be made even where the file system allows it.
    const int fd = ::open("/tmp", O_TMPFILE | O_WRONLY, 0600);
    if (fd >= 0)
        ::close(fd);
    return fd < 0 && errno == EOPNOTSUPP;
}

struct ChildSetup {
    bool noUnnamedFiles = false;  // as refuseUnnamedFiles()
    bool asNobody = false;        // run as user and group nobody (the test run is root)
};

// Runs `body` in a child process set up as asked; its failures are the test's failures. The
// child's output reaches the test's output.
inline void inChild(const ChildSetup& setup, const std::function<void()>& body)
{
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setup.noUnnamedFiles && !refuseUnnamedFiles()) {
            std::fprintf(stderr, "cannot install the filter against unnamed files\n");
            ::_exit(3);
        }
        if (setup.asNobody &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            std::perror("cannot become nobody");
            ::_exit(3);
        }
        const bool failedBefore = ::testing::Test::HasFailure();
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() && !failedBefore ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child: " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
}

// Runs `body` in a child process that has its own view of the mounts, with a tmpfs of `bytes`
// bytes mounted on the folder `at` (which must exist) for it alone: a full disk that touches no
// real file system. False, and nothing run, when the system does not let the test make one (not
// root, or no new mount namespace allowed); the test then skips.
inline bool inPrivateTmpfs(const std::string& at, std::size_t bytes,
                           const std::function<void()>& body)
{
    std::fflush(nullptr);
    constexpr int kCannotMount = 77;
    const pid_t pid = ::fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        const std::string options = "size=" + std::to_string(bytes);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("orvane-test", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(kCannotMount);
        const bool failedBefore = ::testing::Test::HasFailure();
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() && !failedBefore ? 1 : 0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount)
        return false;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child: " << (WIFEXITED(status) ? "exit " : "signal ")
        << (WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return true;
}

// What `action` writes into the FIFO `path`: read until the writer closes it, or for at most
// 20 seconds should nothing ever open it for writing.
inline std::vector<std::uint8_t> readFifoDuring(const std::string& path,
                                                const std::function<void()>& action)
{
    // Opened before the writer, without waiting for one: a plain open would wait for ever if the
    // writer never came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    std::thread writer([&] {
        try {
            action();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    std::vector<std::uint8_t> received;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) {
            ADD_FAILURE() << "nothing came through " << path;
            break;
        }
        std::uint8_t buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)  // the writer has closed it
            break;
        if (n > 0)
            received.insert(received.end(), buffer, buffer + n);
    }
    writer.join();
    ::close(fd);
    return received;
}

}  // namespace orvane::test_support
