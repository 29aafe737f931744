// Advice for the large buffers of a conversion (a file's bytes, an image's samples): back them
// with the system's large pages where it offers them, so that filling one takes a page fault
// every 2 MiB instead of every 4 KiB. On these machines touching fresh memory costs more than
// the arithmetic done on it.
#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

// Advises the whole pages of [p, p + bytes) to be backed by large pages, when the buffer is
// at least one large page (2 MiB) and the system has such advice; does nothing
// otherwise. Call it before the buffer is first written. Advice only: nothing is changed if the
// system declines.
void adviseLargePages(const void* p, std::size_t bytes);

// v resized to n elements, its storage advised as above before it is first written when the
// vector has to grow into new storage.
template <class T>
void resizeAdvised(std::vector<T>& v, std::size_t n)
{
    if (n > v.capacity()) {
        v.reserve(n);
        adviseLargePages(v.data(), v.capacity() * sizeof(T));
    }
    v.resize(n);
}

}  // namespace orvane
