// Reading with plain POSIX calls, as the BMP reader does, so the messages are the same.
#include "file_bytes.h"

#include "huge_pages.h"

#include "errors.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "posix_files.h"

namespace orvane {

namespace {

class File {
public:
    explicit File(const std::string& path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            fail(ErrorKind::CannotOpen, errno);
        struct stat st {};
        if (::fstat(fd_, &st) != 0)
            fail(ErrorKind::CannotOpen, errno);
        // A folder opens fine on Linux; say so now rather than fail on the first read.
        if (S_ISDIR(st.st_mode))
            fail(ErrorKind::CannotOpen, EISDIR);
        size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    }
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    std::uint64_t size() const { return size_; }

    // Up to n bytes from the start; fewer only when the file is shorter.
    std::size_t read(std::uint8_t* dst, std::size_t n)
    {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = ::pread(fd_, dst + done, n - done, static_cast<off_t>(done));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                fail(ErrorKind::CannotRead, errno);
            }
            if (got == 0)
                break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    [[noreturn]] void fail(ErrorKind kind, int err)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        throw EFOpenError(kind, path_, std::strerror(err));
    }

    std::string path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace

std::vector<std::uint8_t> readFileBytes(const std::string& path)
{
    File f(path);
    const auto size = static_cast<std::size_t>(f.size());
    std::vector<std::uint8_t> bytes;
    bytes.reserve(size);
    adviseLargePages(bytes.data(), bytes.capacity());
    bytes.resize(size);
    // A file that shrank since its length was taken is read as far as it goes: the decoder then
    // reports it truncated.
    bytes.resize(f.read(bytes.data(), bytes.size()));
    return bytes;
}

std::vector<std::uint8_t> readFileHead(const std::string& path, std::size_t limit,
                                       std::uint64_t& fileSize)
{
    File f(path);
    fileSize = f.size();
    std::vector<std::uint8_t> head(limit);
    head.resize(f.read(head.data(), head.size()));
    return head;
}

std::vector<std::uint8_t> readAllFrom(int fd, const std::string& shown)
{
    std::vector<std::uint8_t> bytes(std::size_t{1} << 16);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size())
            bytes.resize(2 * bytes.size());
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw EFOpenError(ErrorKind::CannotRead, shown, std::strerror(errno));
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    bytes.shrink_to_fit();
    return bytes;
}

}  // namespace orvane
