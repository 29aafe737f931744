// Writing an output file, for every format: the encoders produce bytes, this puts them on disk.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace orvane {

// Writes the concatenation of `pieces` (empty pieces allowed) to `path`.
//
// What `path` names decides how:
// - nothing, or a regular file: the bytes go into a new file in the same folder, which takes the
//   name only once it is complete. A failure leaves an existing file as it was and no new name
//   behind. A replaced file keeps its permission bits, and its owner and group where the process
//   may set them (when it may not, the set-user-ID and set-group-ID bits that no longer fit are
//   dropped); a new file gets 0666 & ~umask, or the folder's default ACL. Other names of a file
//   with hard links keep the old content.
// - a symbolic link, or a chain of them: followed; the file at the end is written as above, in
//   its own folder, and the links stay. A link inside a sticky folder that others may write into
//   is followed only when it belongs to the process's user or to the folder's owner (the rule
//   the kernel applies when fs.protected_symlinks is on).
// - a FIFO or a device: opened and written into directly, as cp does (a FIFO with no reader
//   waits for one). A failure there may leave part of the bytes written.
// - a folder or a socket: an error.
//
// The new file is unnamed while it is written (O_TMPFILE) where the file system allows it, so no
// interrupt, not even SIGKILL, leaves anything behind; replacing an existing file then gives it a
// hidden name ".orvane-XXXXXX" for the two calls that link it and rename it over the target.
// Elsewhere the new file is a hidden ".orvane-XXXXXX" file from the start. On its first call the
// writer installs handlers for SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM and SIGXFSZ, for those
// of them whose action is still the default: each removes the hidden names being written, then
// ends the process by the same signal, so the exit status a shell sees is still 128 + signal.
// Hidden names are relative to the folder, so any path the system accepts can be written.
//
// The data is handed to the system, not forced to the disk (no fsync): a program that fails or
// is interrupted never leaves a half-written file, a power cut may.
//
// Throws EFOpenError naming `path`, or the file a link there points to:
// - CannotReplace when the file exists and the process may write it, but may not create the new
//   file in its folder (detail: the system's reason);
// - CannotCreate in every other case, with the system's reason ("Is a directory" for a folder,
//   "Is a socket" for a socket).
void writeFileReplacing(const std::string& path,
                        std::span<const std::span<const std::uint8_t>> pieces);

// The same for bytes in one piece.
void writeFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace orvane
