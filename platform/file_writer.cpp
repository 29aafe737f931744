// The writer works relative to a descriptor of the target's folder: the length of the path only
// matters to open that folder, and following links, creating the new file and renaming it all
// happen in the folder found first, even if names on the way change meanwhile.
#include "file_writer.h"

#include "errors.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// Owns a file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Gives the descriptor up without closing it.
    void abandon() { fd_ = -1; }
    // Closes; 0, or the system's error.
    int close()
    {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

[[noreturn]] void fail(const std::string& shown, int err)
{
    throw EFOpenError(ErrorKind::CannotCreate, shown, std::strerror(err));
}

// ---- hidden names and their removal on a signal ------------------------------------------------

// ".orvane-" and six letters or digits: short, so that it fits wherever the target's name does.
using HiddenName = std::array<char, 15>;

HiddenName newHiddenName()
{
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::array<std::uint8_t, 6> random{};
    if (::getrandom(random.data(), random.size(), GRND_NONBLOCK) !=
        static_cast<ssize_t>(random.size())) {
        // No entropy yet (early boot): the clock, the process and a counter, mixed. A clash only
        // costs another try, as the name is created exclusively.
        static std::atomic<std::uint64_t> counter{0};
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                          (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                          (static_cast<std::uint64_t>(::getpid()) << 42) ^
                          counter.fetch_add(0x9E3779B97F4A7C15u);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
        x ^= x >> 31;
        for (auto& r : random) {
            r = static_cast<std::uint8_t>(x);
            x >>= 8;
        }
    }
    HiddenName name{'.', 'o', 'r', 'v', 'a', 'n', 'e', '-'};
    for (std::size_t i = 0; i < random.size(); ++i)
        name[8 + i] = kLetters[random[i] % 62];
    name[14] = '\0';
    return name;
}

// The hidden names that exist, or are about to, while files are written. A signal handler reads
// this table, so it is a fixed array of slots managed with lock-free atomics only. A slot is
// Free, being Filled by the writer that claimed it, Listed (its name may exist and the handler
// may remove it), or Taken by the handler (the process is ending).
enum SlotState : int { kFree, kFilling, kListed, kTaken };

struct Slot {
    std::atomic<int> state{kFree};
    int folder = -1;
    HiddenName name{};
};
static_assert(std::atomic<int>::is_always_lock_free);

// More than files written at once in any real run; a writer finding none free waits for one.
constexpr std::size_t kSlots = 256;
Slot slots[kSlots];

// The names that end a process by default and that a user or a pipe sends during a long write.
constexpr int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGXFSZ};

// Writes that a signal must not cut short, since they change a file in place: while any is under
// way, the handler leaves the signal to the last of them to raise again as it ends.
std::atomic<int> writesHoldingSignals{0};
std::atomic<int> heldSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void removeHiddenNamesAndDie(int signal)
{
    // Stored before the count is read: a write that ends after that read sees the signal.
    heldSignal.store(signal);
    if (writesHoldingSignals.load() > 0)
        return;
    for (Slot& slot : slots) {
        int listed = kListed;
        if (slot.state.compare_exchange_strong(listed, kTaken, std::memory_order_acquire))
            ::unlinkat(slot.folder, slot.name.data(), 0);
    }
    // The signal again, with its default action: it stays blocked while this handler runs and
    // ends the process as soon as the handler returns, with the status the signal gives.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

void installSignalCleanup()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = removeHiddenNamesAndDie;
        sigemptyset(&action.sa_mask);
        for (int s : kCleanedSignals)
            sigaddset(&action.sa_mask, s);
        action.sa_flags = SA_RESTART;
        // A signal the program ignores or handles itself is left to it.
        for (int s : kCleanedSignals) {
            struct sigaction old {};
            if (::sigaction(s, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
                old.sa_handler == SIG_DFL)
                ::sigaction(s, &action, nullptr);
        }
    });
}

// Holds the signals back for as long as it lives; the last one to go raises a signal that came
// meanwhile, which then ends the process as it would have.
class SignalsHeld {
public:
    SignalsHeld() { writesHoldingSignals.fetch_add(1); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld()
    {
        if (writesHoldingSignals.fetch_sub(1) == 1) {
            if (const int signal = heldSignal.exchange(0))
                ::raise(signal);
        }
    }
};

// A slot of the table, claimed for one write.
class ListedName {
public:
    // `folder` stays open while a name is listed; should the handler take the slot, it is left
    // open for good, since the handler may be using it.
    explicit ListedName(Fd& folder) : folder_(folder)
    {
        for (;;) {
            for (Slot& slot : slots) {
                int free = kFree;
                if (slot.state.compare_exchange_strong(free, kFilling)) {
                    slot_ = &slot;
                    return;
                }
            }
            std::this_thread::yield();
        }
    }
    ListedName(const ListedName&) = delete;
    ListedName& operator=(const ListedName&) = delete;

    ~ListedName()
    {
        int state = kListed;
        if (slot_->state.compare_exchange_strong(state, kFree))
            return;
        if (state == kFilling)
            slot_->state.store(kFree);
        else
            folder_.abandon();
    }

    // Lists `name` (in place of the name listed before). False when a signal handler has taken
    // the slot: the process is ending.
    bool list(const HiddenName& name)
    {
        int state = kListed;
        if (!slot_->state.compare_exchange_strong(state, kFilling) && state != kFilling)
            return false;
        slot_->folder = folder_.get();
        slot_->name = name;
        slot_->state.store(kListed, std::memory_order_release);
        return true;
    }

private:
    Fd& folder_;
    Slot* slot_ = nullptr;
};

// ---- finding the file ---------------------------------------------------------------------------

struct Target {
    Fd folder;          // the folder that holds the file, or will (opened O_PATH)
    std::string name;   // the file's name in that folder
    std::string shown;  // how errors name the file: the path given, or where links led
    std::optional<struct stat> existing;  // what the name is now, when it exists
    std::optional<int> descriptor;        // the process's descriptor the name leads to
};

// The folder part (with its final slash, so "/" stays the root) and the last name of a path.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    // "a/" names the folder a itself.
    if (slash + 1 == path.size())
        return {path, "."};
    return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

Fd openFolder(int base, const std::string& folder, const std::string& shown)
{
    Fd fd(::openat(base, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        fail(shown, errno);
    return fd;
}

// The kernel's protected_symlinks rule, applied whatever the system's setting, since the writer
// follows links itself: in a sticky folder that others may write into, only a link that belongs
// to the process's user or to the folder's owner is followed.
void checkMayFollow(const Target& t, const struct stat& link)
{
    struct stat folder {};
    if (::fstat(t.folder.get(), &folder) != 0)
        fail(t.shown, errno);
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid)
        fail(t.shown, EACCES);
}

// Whether `folder` is the process's own /proc/self/fd (or its thread's). The links there name
// open descriptors, and their text ("pipe:[123]", or the path a file had when it was opened)
// is no path to follow.
bool isOwnDescriptorFolder(const struct stat& folder)
{
    for (const char* own : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st {};
        if (::stat(own, &st) == 0 && st.st_dev == folder.st_dev && st.st_ino == folder.st_ino)
            return true;
    }
    return false;
}

// A link in a /proc folder is a view of the kernel's, not a file's name: in the process's own
// descriptor folder it names a descriptor (returned); any other (another process's descriptor,
// exe, cwd...) is refused.
std::optional<int> procLinkDescriptor(const Target& t)
{
    struct statfs fs {};
    if (::fstatfs(t.folder.get(), &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC)
        return std::nullopt;
    struct stat folder {};
    if (::fstat(t.folder.get(), &folder) != 0)
        fail(t.shown, errno);
    int fd = -1;
    const char* end = t.name.data() + t.name.size();
    const auto [at, ec] = std::from_chars(t.name.data(), end, fd);
    if (isOwnDescriptorFolder(folder) && ec == std::errc() && at == end && fd >= 0)
        return fd;
    throw EFOpenError(ErrorKind::CannotCreate, t.shown,
                      "Is a link in /proc that names no descriptor of this process");
}

std::string readLink(const Target& t)
{
    std::string content(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(t.folder.get(), t.name.c_str(), content.data(), content.size());
    if (n < 0)
        fail(t.shown, errno);
    if (static_cast<std::size_t>(n) >= content.size())
        fail(t.shown, ENAMETOOLONG);
    if (n == 0)
        fail(t.shown, ENOENT);
    content.resize(static_cast<std::size_t>(n));
    return content;
}

// Where `path` leads: the folder and name of the file to write, following every link.
Target locate(const std::string& path)
{
    if (path.empty())
        fail(path, ENOENT);
    Target t;
    t.shown = path;
    auto [folder, name] = splitPath(path);
    t.folder = openFolder(AT_FDCWD, folder, t.shown);
    t.name = std::move(name);
    // The limit the kernel puts on a chain of links (MAXSYMLINKS).
    constexpr int kMaxLinks = 40;
    for (int links = 0;; ++links) {
        struct stat st {};
        if (::fstatat(t.folder.get(), t.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                return t;
            fail(t.shown, errno);
        }
        if (!S_ISLNK(st.st_mode)) {
            t.existing = st;
            return t;
        }
        if (links == kMaxLinks)
            fail(t.shown, ELOOP);
        if (const auto fd = procLinkDescriptor(t)) {
            t.descriptor = fd;
            return t;
        }
        checkMayFollow(t, st);
        const std::string content = readLink(t);
        const bool absolute = content.front() == '/';
        // Errors from here on name where the link leads. Built in steps: g++ 12 warns wrongly
        // (-Wrestrict) about substr(...) + string.
        const auto slash = t.shown.rfind('/');
        if (absolute || slash == std::string::npos) {
            t.shown = content;
        } else {
            t.shown.resize(slash + 1);
            t.shown += content;
        }
        auto [linkFolder, linkName] = splitPath(content);
        t.folder = openFolder(absolute ? AT_FDCWD : t.folder.get(), linkFolder, t.shown);
        t.name = std::move(linkName);
    }
}

// ---- writing ------------------------------------------------------------------------------------

using Pieces = std::span<const std::span<const std::uint8_t>>;

// What is written: pieces given whole, or made by a stream while they are written.
struct Content {
    Pieces pieces;
    PieceStream* stream = nullptr;
    bool started = false;        // the stream has been asked for pieces
    std::exception_ptr failure;  // what the stream threw
};

// The bytes of the content, when known before it is written.
std::optional<std::uint64_t> totalSize(const Content& content)
{
    if (content.stream)
        return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& piece : content.pieces)
        total += piece.size();
    return total;
}

// The error of a failed write: what the stream threw, when it was the stream that failed.
[[noreturn]] void fail(const Content& content, const std::string& shown, int err)
{
    if (content.failure)
        std::rethrow_exception(content.failure);
    fail(shown, err);
}

int writePiecesOrError(int fd, Pieces pieces);

// Every byte of the content; `written` counts them. 0, or the system's error (ECANCELED when
// the stream threw, its exception kept in the content).
int writeAllOrError(int fd, Content& content, std::uint64_t* written = nullptr)
{
    if (!content.stream) {
        if (written)
            *written = *totalSize(content);
        return writePiecesOrError(fd, content.pieces);
    }
    content.started = true;
    std::uint64_t count = 0;
    for (;;) {
        Pieces pieces;
        try {
            pieces = content.stream->next();
        } catch (...) {
            content.failure = std::current_exception();
            return ECANCELED;
        }
        if (pieces.empty())
            break;
        if (const int err = writePiecesOrError(fd, pieces))
            return err;
        for (const auto& piece : pieces)
            count += piece.size();
        if (written)
            *written = count;
    }
    if (written)
        *written = count;
    return 0;
}

// Every byte of every piece, up to IOV_MAX pieces per call; a short write leaves the rest of a
// piece for the next call. 0, or the system's error.
int writePiecesOrError(int fd, Pieces pieces)
{
    std::size_t next = 0;  // the first piece not written in full
    std::size_t done = 0;  // bytes of it already written
    std::array<iovec, IOV_MAX> batch;
    for (;;) {
        int count = 0;
        for (std::size_t i = next; i < pieces.size() && count < IOV_MAX; ++i) {
            const std::size_t skip = i == next ? done : 0;
            if (pieces[i].size() > skip)
                batch[static_cast<std::size_t>(count++)] = {
                    const_cast<std::uint8_t*>(pieces[i].data() + skip), pieces[i].size() - skip};
        }
        if (count == 0)
            return 0;
        const ssize_t n = ::writev(fd, batch.data(), count);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            const std::size_t rest = pieces[next].size() - done;
            if (left < rest) {
                done += left;
                left = 0;
            } else {
                left -= rest;
                ++next;
                done = 0;
            }
        }
    }
}

void writeAll(int fd, Content& content, const std::string& shown)
{
    if (const int err = writeAllOrError(fd, content))
        fail(content, shown, err);
}

// Whether `bytes` more bytes at `offset` of the regular file `fd` fit: within the process's file
// size limit, and, where the file system can reserve blocks, in blocks reserved now without
// changing the file's content or length. 0, or the error a write would meet (EFBIG, ENOSPC,
// EDQUOT). A file system that cannot reserve blocks is left to the write itself.
int reserveSpace(int fd, std::uint64_t offset, std::optional<std::uint64_t> size)
{
    // A stream's size is known only once it is written: the writes themselves find out.
    if (!size || *size == 0)
        return 0;
    const std::uint64_t bytes = *size;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        offset + bytes > limit.rlim_cur)
        return EFBIG;
    if (offset + bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return EFBIG;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(bytes)) == 0)
        return 0;
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
}

// Writes into a regular file through a descriptor already open, from `start`, so that a failure
// leaves no more than what was there: the space first, then the bytes with the signals held
// back; a write that fails past the old end is cut back to it. `length` is the file's length
// before.
void writeIntoOpenFile(int fd, std::uint64_t start, std::uint64_t length, Content& content,
                       const std::string& shown)
{
    if (const int err = reserveSpace(fd, start, totalSize(content)))
        fail(shown, err);
    const SignalsHeld held;
    if (const int err = writeAllOrError(fd, content)) {
        if (start >= length && ::ftruncate(fd, static_cast<off_t>(length)) == 0)
            ::lseek(fd, static_cast<off_t>(start), SEEK_SET);
        fail(content, shown, err);
    }
}

// A FIFO or a device: written into, not replaced. False when the name turned out to be a regular
// file by the time it was opened; `t.existing` then describes that file.
bool writeInto(Target& t, Content& content)
{
    Fd fd(::openat(t.folder.get(), t.name.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        fail(t.shown, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(t.shown, errno);
    if (S_ISREG(st.st_mode)) {
        t.existing = st;
        return false;
    }
    if (::isatty(fd.get()) == 1)
        throw EFOpenError(ErrorKind::CannotCreate, t.shown, "Is a terminal");
    writeAll(fd.get(), content, t.shown);
    if (const int err = fd.close())
        fail(t.shown, err);
    return true;
}

// Thrown by replace() when the new file cannot be made or renamed over the target because of
// the folder (the system's error EACCES or EPERM), while the target exists and the process may
// write it (checked before): the file is then written in place. Nothing is left behind.
struct OnlyInPlace {};

[[noreturn]] void failCreating(const Target& t, int err)
{
    if ((err == EACCES || err == EPERM) && t.existing)
        throw OnlyInPlace{};
    fail(t.shown, err);
}

// In a sticky folder a file may be renamed over only by its owner, the folder's owner, or a
// process that may bypass the rule (root; then the rename is tried, and its failure leads here
// all the same).
bool stickyFolderForbidsRename(const Target& t)
{
    struct stat folder {};
    if (!t.existing || ::fstat(t.folder.get(), &folder) != 0 || (folder.st_mode & S_ISVTX) == 0)
        return false;
    const uid_t me = ::geteuid();
    return me != 0 && t.existing->st_uid != me && folder.st_uid != me;
}

[[noreturn]] void failInPlace(const Target& t, int err, const char* state)
{
    std::string detail = std::strerror(err);
    detail += " (written in place, as the file cannot be replaced: ";
    detail += state;
    detail += ")";
    throw EFOpenError(ErrorKind::CannotCreate, t.shown, detail);
}

// Writes `pieces` into the existing regular file of `t`, in place (see the header for when).
// The order is chosen so that every failure it can foresee comes before the first byte changes:
// space reserved and the size limit checked, the old content read into memory; then the bytes
// with the signals held back, the length cut last. A write that fails after all puts the old
// content and length back. Memory: the old content, once, beside the new that is already there.
void writeInPlace(const Target& t, Content& content)
{
    const auto why = [&t](int err, const char* state) { failInPlace(t, err, state); };
    constexpr int kFlags = O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
    Fd fd(::openat(t.folder.get(), t.name.c_str(), O_RDWR | kFlags));
    const bool readable = static_cast<bool>(fd);
    if (!fd && errno == EACCES)
        fd = Fd(::openat(t.folder.get(), t.name.c_str(), O_WRONLY | kFlags));
    if (!fd)
        fail(t.shown, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        fail(t.shown, errno);
    if (!S_ISREG(st.st_mode))
        fail(t.shown, EAGAIN);
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (const int err = reserveSpace(fd.get(), 0, totalSize(content)))
        why(err, "the file is as it was");

    std::vector<std::uint8_t> old;
    if (readable) {
        old.resize(static_cast<std::size_t>(length));
        std::size_t got = 0;
        while (got < old.size()) {
            const ssize_t n =
                ::pread(fd.get(), old.data() + got, old.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                why(errno, "the file is as it was");
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        old.resize(got);
    }

    const SignalsHeld held;
    std::uint64_t written = 0;
    int err = writeAllOrError(fd.get(), content, &written);
    if (err == 0 && ::ftruncate(fd.get(), static_cast<off_t>(written)) != 0)
        err = errno;
    if (err == 0) {
        if (const int closing = fd.close())
            why(closing, "the file may be damaged");
        return;
    }
    if (!readable)
        why(err, "the file may be damaged: it could not be read to keep its old content");
    const std::span<const std::uint8_t> back[] = {old};
    const bool restored = ::lseek(fd.get(), 0, SEEK_SET) == 0 &&
                          writePiecesOrError(fd.get(), back) == 0 &&
                          ::ftruncate(fd.get(), static_cast<off_t>(old.size())) == 0;
    if (restored && content.failure)
        std::rethrow_exception(content.failure);
    why(err, restored ? "the file is as it was" : "the file may be damaged");
}

// The owner and group of the file being replaced, where the process may set them, and its
// permission bits, so that the new file is never more open than the old one, even while it is
// written. Returns the whole mode to set once the bytes are written: a write by a process
// without CAP_FSETID clears the set-ID bits, and these only stay with the owner or group they
// were given for. Failures are ignored: not every file system keeps owners and modes.
mode_t keepOwnerAndPermissions(int fd, const struct stat& old)
{
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // A user who may not give a file away may still give it a group they belong to.
        [[maybe_unused]] const int ignored = ::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    }
    mode_t mode = old.st_mode & 07777;
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        now.st_uid = now.st_gid = static_cast<uid_t>(-1);
    if (now.st_uid != old.st_uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (now.st_gid != old.st_gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    ::fchmod(fd, mode & ~static_cast<mode_t>(S_ISUID | S_ISGID));
    return mode;
}

// Linking an unnamed file needs its /proc/self/fd entry.
bool procFdAvailable()
{
    static const bool available = ::access("/proc/self/fd", X_OK) == 0;
    return available;
}

// The new file, its bytes, then in place of the target.
void replace(Target& t, Content& content)
{
    const int folder = t.folder.get();
    std::optional<ListedName> listed;
    HiddenName hidden{};
    bool hiddenExists = false;  // under the name `hidden`, to be removed on failure

    // An unnamed file: nothing to remove after an interrupt, whatever the signal. 0666 gives a new
    // file the mode open() would: umask and the folder's default ACL apply.
    Fd fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!fd && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        failCreating(t, errno);
    if (fd && !procFdAvailable())
        fd.reset();
    const bool unnamed = static_cast<bool>(fd);
    if (!unnamed) {
        // The file system has no unnamed files: a hidden name, listed before it exists so that
        // a signal at any moment finds it.
        listed.emplace(t.folder);
        for (;;) {
            hidden = newHiddenName();
            if (!listed->list(hidden))
                fail(t.shown, EINTR);
            fd = Fd(::openat(folder, hidden.data(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (fd)
                break;
            if (errno != EEXIST)
                failCreating(t, errno);
        }
        hiddenExists = true;
    }

    try {
        const mode_t mode = t.existing ? keepOwnerAndPermissions(fd.get(), *t.existing) : 0;
        writeAll(fd.get(), content, t.shown);
        if ((mode & (S_ISUID | S_ISGID)) != 0)
            ::fchmod(fd.get(), mode);

        if (!unnamed) {
            // A network file system may report a failed write only here.
            if (const int err = fd.close())
                fail(t.shown, err);
            if (::renameat(folder, hidden.data(), folder, t.name.c_str()) != 0)
                failCreating(t, errno);
            return;
        }

        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd.get());
        if (!t.existing) {
            if (::linkat(AT_FDCWD, self, folder, t.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                fd.reset();
                return;
            }
            if (errno != EEXIST)
                failCreating(t, errno);
            // A file of that name appeared meanwhile: replace it like any other.
        }
        // A file cannot be linked over another: it takes a hidden name for the two calls between
        // the link and the rename. Only SIGKILL at that instant would leave the name behind. The
        // old file is held open meanwhile, so that the rename does not also free its blocks (on
        // ext4 that took 50 ms for 64 MiB, here it happens after the rename, as it is closed).
        const Fd old(::openat(folder, t.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        listed.emplace(t.folder);
        for (;;) {
            hidden = newHiddenName();
            if (!listed->list(hidden))
                fail(t.shown, EINTR);
            if (::linkat(AT_FDCWD, self, folder, hidden.data(), AT_SYMLINK_FOLLOW) == 0)
                break;
            if (errno != EEXIST)
                failCreating(t, errno);
        }
        hiddenExists = true;
        if (::renameat(folder, hidden.data(), folder, t.name.c_str()) != 0)
            failCreating(t, errno);
        fd.reset();
    } catch (...) {
        if (hiddenExists)
            ::unlinkat(folder, hidden.data(), 0);
        throw;
    }
}

void writeIntoDescriptor(int fd, const std::string& shown, Content& content);

void writeFileReplacing(const std::string& path, Content& content)
{
    installSignalCleanup();
    if (const auto fd = descriptorNamed(path)) {
        writeIntoDescriptor(*fd, path, content);
        return;
    }
    Target t = locate(path);
    if (t.descriptor) {
        writeIntoDescriptor(*t.descriptor, t.shown, content);
        return;
    }
    if (t.existing && !S_ISREG(t.existing->st_mode)) {
        if (S_ISDIR(t.existing->st_mode))
            fail(t.shown, EISDIR);
        if (S_ISSOCK(t.existing->st_mode))
            throw EFOpenError(ErrorKind::CannotCreate, t.shown, "Is a socket");
        if (writeInto(t, content))
            return;
    }
    if (t.existing &&
        ::faccessat(t.folder.get(), t.name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES || errno == EPERM)
            throw EFOpenError(ErrorKind::CannotCreate, t.shown,
                              "Permission denied (the file is write-protected)");
        fail(t.shown, errno);
    }
    if (stickyFolderForbidsRename(t)) {
        writeInPlace(t, content);
        return;
    }
    try {
        replace(t, content);
    } catch (const OnlyInPlace&) {
        // A stream cannot be made twice: once its bytes went into the new file, the refusal
        // to put that file in place is the error.
        if (content.started)
            fail(t.shown, EACCES);
        writeInPlace(t, content);
    }
}

void writeIntoDescriptor(int fd, const std::string& shown, Content& content)
{
    installSignalCleanup();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        fail(shown, errno);
    if ((flags & O_ACCMODE) == O_RDONLY || (flags & O_PATH) != 0)
        fail(shown, EBADF);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        fail(shown, errno);
    if (::isatty(fd) == 1)
        throw EFOpenError(ErrorKind::CannotCreate, shown, "Is a terminal");
    if (!S_ISREG(st.st_mode)) {
        writeAll(fd, content, shown);
        return;
    }
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t start = length;
    if ((flags & O_APPEND) == 0) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0)
            fail(shown, errno);
        start = static_cast<std::uint64_t>(at);
    }
    writeIntoOpenFile(fd, start, length, content, shown);
}

}  // namespace

void writeFileReplacing(const std::string& path, Pieces pieces)
{
    Content content;
    content.pieces = pieces;
    writeFileReplacing(path, content);
}

void writeFileReplacing(const std::string& path, PieceStream& stream)
{
    Content content;
    content.stream = &stream;
    writeFileReplacing(path, content);
}

void writeIntoDescriptor(int fd, const std::string& shown, Pieces pieces)
{
    Content content;
    content.pieces = pieces;
    writeIntoDescriptor(fd, shown, content);
}

void writeIntoDescriptor(int fd, const std::string& shown, PieceStream& stream)
{
    Content content;
    content.stream = &stream;
    writeIntoDescriptor(fd, shown, content);
}

void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> one[] = {bytes};
    writeFileReplacing(path, one);
}

}  // namespace orvane
