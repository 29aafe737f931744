// BMP reading and writing in bytes per second, beside memcpy of the same number of bytes.
// Reading includes allocating the bitmap; writing goes through the page cache.
#include "bitmaps.h"
#include "bmp.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

orvane::TBitmap randomBitmap(int side)
{
    return orvane::test_support::randomBitmap(side, side, 1);
}

std::string scratch(const std::string& name)
{
    return (fs::temp_directory_path() / ("orvane-bench-" + name)).string();
}

// The file's size: 54 bytes of headers, then four bytes a pixel, so rows need no padding. Widening
// `side` first keeps the product out of int: side 1024 gives 54 + 4194304 = 4194358.
std::int64_t fileBytes(int side)
{
    return 54 + std::int64_t{side} * side * 4;
}

void BmpWrite(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto bitmap = randomBitmap(side);
    const std::string path = scratch("write.bmp");
    // Each pass writes the same path again, so at most one scratch file exists; its removal falls
    // outside the timed loop.
    for (auto _ : state)
        orvane::writeBmp(bitmap, path);
    fs::remove(path);
    state.SetBytesProcessed(state.iterations() * fileBytes(side));
}

void BmpRead(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const std::string path = scratch("read.bmp");
    // Made before the timing starts, so that the loop measures the read alone.
    orvane::writeBmp(randomBitmap(side), path);
    for (auto _ : state) {
        auto b = orvane::readBmp(path);
        // Keeps the compiler from dropping a result nothing else uses.
        benchmark::DoNotOptimize(b.words());
    }
    fs::remove(path);
    state.SetBytesProcessed(state.iterations() * fileBytes(side));
}

void BmpDecodeInMemory(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    // Encoded once, untimed: the loop then decodes from memory, with no file access, which sets it
    // apart from BmpRead.
    const auto bytes = orvane::encodeBmp(randomBitmap(side));
    for (auto _ : state) {
        auto b = orvane::decodeBmp(bytes, "bench");
        benchmark::DoNotOptimize(b.words());
    }
    state.SetBytesProcessed(state.iterations() * fileBytes(side));
}

// The yardstick: copying the same number of bytes between two buffers already in memory.
void Memcpy(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(fileBytes(static_cast<int>(state.range(0))));
    // Filling both buffers touches their pages here, so the first timed copy doesn't pay for
    // mapping them in.
    std::vector<char> from(n, 1);
    std::vector<char> to(n, 2);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), n);
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// Wall-clock time sets the rates, so time spent waiting on the file system counts too.
BENCHMARK(Memcpy)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BmpDecodeInMemory)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BmpRead)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BmpWrite)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
