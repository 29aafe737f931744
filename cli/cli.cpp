#include "cli.h"

#include <cstdio>

namespace orvane {

int runCommandLine(int, char**)
{
    std::fputs("orvane: the command line is not built yet\n", stderr);
    return 2;
}

}  // namespace orvane
