// Whole files into memory, for the decoders that parse from a buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The bytes of the file at `path`, and its first bytes up to `limit`. Throw EFOpenError when the
// file cannot be opened or read (a folder counts as one that cannot be read), naming it and the
// system's reason.
std::vector<std::uint8_t> readFileBytes(const std::string& path);
std::vector<std::uint8_t> readFileHead(const std::string& path, std::size_t limit,
                                       std::uint64_t& fileSize);

// Every byte that can be read from the open descriptor `fd` (standard input, a pipe), until its
// end. Throws EFOpenError (CannotRead) naming `shown` when a read fails.
std::vector<std::uint8_t> readAllFrom(int fd, const std::string& shown);

}  // namespace orvane
