// Writing an output file, for every format: the encoders produce bytes, this puts them on disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvane {

// Writes the concatenation of `pieces` (empty pieces allowed) to `path`.
//
// What `path` names decides how:
// - an open descriptor of the process: "/dev/stdin", "/dev/stdout", "/dev/stderr",
//   "/dev/fd/N", "/proc/self/fd/N", "/proc/thread-self/fd/N", or a symbolic link that leads to
//   one of the process's /proc/.../fd/N entries: written into that descriptor as it is open
//   (writeIntoDescriptor), never resolved to the file behind it.
// - nothing, or a regular file the process may write: the bytes go into a new file in the same
//   folder, which takes the name only once it is complete. A failure leaves an existing file as
//   it was and no new name behind. A replaced file keeps its permission bits, and its owner and
//   group where the process may set them (when it may not, the set-user-ID and set-group-ID bits
//   that no longer fit are dropped); a new file gets 0666 & ~umask, or the folder's default ACL.
//   Other names of a file with hard links keep the old content.
// - a regular file the process may not write (access(W_OK) fails: mode bits, ACL, immutable
//   flag): refused, even where the folder would allow replacing it, as cp refuses it.
// - a regular file the process may write but not replace: its folder takes no new file, or the
//   folder is sticky and the file and folder belong to other users, so that the new file could
//   not be renamed over it. The bytes are then written into the file in place, as cp does, and
//   the file keeps its inode, owner, mode and other names. So that a failure leaves it as it was
//   wherever the system allows: the blocks the new content needs are reserved first (fallocate,
//   on file systems that have it) and a size beyond the process's file size limit is refused,
//   both before a byte changes; the old content is kept in memory when the file can be read,
//   and written back (with its old length) should a write fail; and the signals below are held
//   back until the file is complete. What remains possible: a write failing where the system
//   cannot reserve space and the file cannot be read, a failing disk, and SIGKILL or a power cut
//   during the write.
// - a symbolic link, or a chain of them: followed; the file at the end is written as above, in
//   its own folder, and the links stay. A link inside a sticky folder that others may write into
//   is followed only when it belongs to the process's user or to the folder's owner (the rule
//   the kernel applies when fs.protected_symlinks is on). A link in /proc other than the
//   process's own descriptors is not followed.
// - a FIFO or a device other than a terminal: opened and written into directly, as cp does (a
//   FIFO with no reader waits for one). A failure there may leave part of the bytes written.
// - a folder, a socket or a terminal: an error.
//
// The new file is unnamed while it is written (O_TMPFILE) where the file system allows it, so no
// interrupt, not even SIGKILL, leaves anything behind; replacing an existing file then gives it a
// hidden name ".orvane-XXXXXX" for the two calls that link it and rename it over the target.
// Elsewhere the new file is a hidden ".orvane-XXXXXX" file from the start. On its first call the
// writer installs handlers for SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM and SIGXFSZ, for those
// of them whose action is still the default: each removes the hidden names being written, then
// ends the process by the same signal, so the exit status a shell sees is still 128 + signal.
// While a file is written in place, or a regular file through a descriptor, the handler waits
// for that write to end before it does so. Hidden names are relative to the folder, so any path
// the system accepts can be written.
//
// The data is handed to the system, not forced to the disk (no fsync): a program that fails or
// is interrupted never leaves a half-written file, a power cut may.
//
// Throws EFOpenError naming `path`, or the file a link there points to, kind CannotCreate with
// the system's reason as detail ("Is a directory" for a folder, "Is a socket" for a socket, "Is
// a terminal" for a terminal). A file refused because the process may not write it has the
// detail "Permission denied (the file is write-protected)"; a failed write in place says so
// after the reason, and whether the file is as it was.
void writeFileReplacing(const std::string& path,
                        std::span<const std::span<const std::uint8_t>> pieces);

// Bytes made while they are written, so that a large file need never be held whole.
class PieceStream {
public:
    virtual ~PieceStream() = default;
    // The next pieces of the content, valid until the next call; none once it is all given.
    virtual std::span<const std::span<const std::uint8_t>> next() = 0;
};

// The same for the bytes of a stream, written as they are made. What the stream throws is
// thrown here, after the write was undone as for any failed write: no new file or hidden name
// is left, a file written in place gets its old content back. Its size is not known before: no
// space is reserved, the writes themselves find out. A stream can be made only once: where the
// new file cannot be put in place of the target at the end (see above: the file would have to
// be written in place), that is the error. (On Windows the stream is gathered whole first.)
void writeFileReplacing(const std::string& path, PieceStream& stream);

// The same for bytes in one piece.
void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes);

// The descriptor `path` names by itself: 0, 1 and 2 for "/dev/stdin", "/dev/stdout" and
// "/dev/stderr"; N for "/dev/fd/N", "/proc/self/fd/N" and "/proc/thread-self/fd/N" (N decimal
// digits). Nothing for any other name, whether or not it leads to a descriptor.
std::optional<int> descriptorNamed(const std::string& path);

// Writes the concatenation of `pieces` into the descriptor `fd` as it is open: at its offset,
// or at the end when it was opened for appending; a pipe, a socket, a device or a regular file.
// Nothing is truncated: a shell's ">" has done that already, and ">>" keeps what was there. For
// a regular file, the space needed is reserved first where the file system allows it, and a
// failed write cuts the file back to the length it had, when the bytes were going past its end;
// the signals that writeFileReplacing handles wait for the write to end. Throws EFOpenError
// (CannotCreate) naming `shown`: a descriptor that is not open for writing ("Bad file
// descriptor"), a terminal ("Is a terminal"), or the system's reason for a failed write.
void writeIntoDescriptor(int fd, const std::string& shown,
                         std::span<const std::span<const std::uint8_t>> pieces);
void writeIntoDescriptor(int fd, const std::string& shown, PieceStream& stream);

}  // namespace orvane
