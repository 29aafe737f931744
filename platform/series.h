// Numbers and file names of a numbered series of heightmaps.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// Parses a 32-bit integer: any number of leading blanks (space only, no tabs); at most one sign,
// "+" or "-", directly before the number; then decimal digits worth -2147483648..2147483647, or
// hexadecimal digits after "$", "x", "X", "0x" or "0X" worth up to FFFFFFFF (80000000 and above
// wrap to negative values; a leading "-" negates); nothing after the last digit.
// Throws EConvertError "'<text>' is not a valid integer value" otherwise.
std::int32_t StrToInt(const std::string& text);

// Shortest decimal form, "-" before negative numbers, no leading zeros.
std::string IntToStr(std::int64_t n);

// True when `name` names a regular file, following symbolic links, by exactly that name: "*"
// and "?" are ordinary characters and the file's dates play no part. A folder is not a file.
bool FileExists(const std::string& name);

// folder + "/" + prefix + decimal(n) + ".bmp"; the prefix is used verbatim.
std::string seriesInputName(const std::string& folder, const std::string& prefix, std::int64_t n);
// folder + "/normalmap" + decimal(n) + ".bmp".
std::string seriesOutputName(const std::string& folder, std::int64_t n);

// trunc((n - first) / (last - first) * 100), the differences taken exactly in 64 bits and the
// quotient in long double (divide, then multiply, then truncate): with first 0 and last 100,
// number 53 gives 52. first == last gives 0.
int seriesProgress(std::int64_t n, std::int64_t first, std::int64_t last);

}  // namespace orvane
