/*
 * Runs one job on the calling thread and up to count - 1 helper threads.
 */
#include "workers.h"

#include <system_error>
#include <thread>
#include <vector>

namespace orvane {

unsigned runOnThreads(unsigned count, const std::function<void()>& work)
{
    std::vector<std::jthread> helpers;
    // Counts from 1 for the calling thread, so 0 or 1 starts no helpers.
    for (unsigned t = 1; t < count; ++t) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    const auto ran = static_cast<unsigned>(helpers.size()) + 1;
    work();
    return ran;  // the helpers are joined here
}

}  // namespace orvane
