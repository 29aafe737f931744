// Running test code in a child process: as another user, or on a system whose file systems have
// no unnamed temporary files (O_TMPFILE), without touching the rest of the test run.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <functional>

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

}  // namespace orvane::test_support
