// Objects a thread gives back for the next one it needs to take, so that working buffers made
// for one band of rows are reused by the next band on the same thread instead of being allocated
// and cleared again: on these machines touching fresh memory costs more than the work done in
// it. What a thread keeps is freed when the thread ends.
//
// On Windows nothing is kept: with mingw-w64 the destructors of thread_local objects can run
// after the thread's storage for them is gone, so take() always makes a new object there.
#pragma once

#include <utility>
#include <vector>

namespace orvane {

template <class T>
class KeptPerThread {
public:
    // An object this thread gave back, or a new one.
    static T take()
    {
        std::vector<T>* kept = pool();
        if (kept == nullptr || kept->empty())
            return T{};
        T object = std::move(kept->back());
        kept->pop_back();
        return object;
    }

    // Keeps `object` for this thread's next take(); when there is no room for it, it is left
    // to its owner to destroy. Called from destructors: throws nothing.
    static void giveBack(T&& object) noexcept
    {
        std::vector<T>* kept = pool();
        if (kept == nullptr)
            return;
        try {
            kept->push_back(std::move(object));
        } catch (...) {
        }
    }

private:
    static std::vector<T>* pool()
    {
#if defined(_WIN32)
        return nullptr;
#else
        thread_local std::vector<T> kept;
        return &kept;
#endif
    }
};

}  // namespace orvane
