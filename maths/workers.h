// A fixed number of threads running the same loop.
#pragma once

#include <functional>

namespace orvane {

// Runs `work` on `count` threads at once (at least one), the calling thread being one of them,
// and returns when every one has returned. When the system refuses a thread, the threads there
// are run `work` alone: `work` must finish the whole job with any number of threads. Returns
// how many threads ran it.
unsigned runOnThreads(unsigned count, const std::function<void()>& work);

}  // namespace orvane
