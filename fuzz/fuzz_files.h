// A private scratch folder for the fuzzers that write files.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>

namespace orvane::fuzz {

// A folder of the fuzzer's own, made once: /tmp/orvane-NAME-XXXXXX (NAME the first call's).
inline const std::string& scratchFolder(const char* name)
{
    static const std::string dir = [name] {
        std::string pattern = std::string("/tmp/orvane-") + name + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return dir;
}

}  // namespace orvane::fuzz
