// The filter in pixels per second: the long double reference against the fast path, on one
// thread and on every core, on random heightmaps and on a flat one; and the 16-bit height
// fields with their options.
#include "heightfield.h"
#include "normalmap.h"
#include "normalmap_internal.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

enum class Map { Random, Flat, Smooth };

// Random: every red level equally likely at every pixel. Flat: red 128 everywhere. Smooth: gentle
// waves quantised to 8 bits, like a painted or sculpted heightmap, where many local sums are 0.
std::vector<std::uint32_t> heightmap(int side, Map kind)
{
    std::vector<std::uint32_t> src(static_cast<std::size_t>(side) * side);
    std::mt19937 rng(42);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            std::uint32_t red = 128;
            if (kind == Map::Random)
                red = rng() & 0xFF;
            else if (kind == Map::Smooth)
                red = static_cast<std::uint32_t>(127.5 +
                                                 60 * std::sin(x / 41.0) * std::cos(y / 67.0) +
                                                 60 * std::sin((x + y) / 97.0));
            src[static_cast<std::size_t>(y) * side + x] = red << 16;
        }
    }
    return src;
}

void run(benchmark::State& state, bool reference, Map kind)
{
    const int side = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const auto src = heightmap(side, kind);
    std::vector<std::uint32_t> dst(src.size());
    for (auto _ : state) {
        if (reference) {
            // The reference is split over threads the same way as the fast path.
            std::vector<std::jthread> workers;
            for (unsigned i = 0; i < threads; ++i)
                workers.emplace_back([&, i] {
                    orvane::detail::normalMapReferenceRows(
                        src.data(), side, side, dst.data(),
                        static_cast<int>(side * std::int64_t{i} / threads),
                        static_cast<int>(side * std::int64_t{i + 1} / threads));
                });
        } else {
            orvane::normalMap(src.data(), side, side, dst.data(), threads);
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* b)
{
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (std::int64_t side : {256, 1024, 4096})
        for (std::int64_t threads : {std::int64_t{1}, cores})
            b->Args({side, threads});
    b->ArgNames({"side", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void ReferenceRandom(benchmark::State& s)
{
    run(s, true, Map::Random);
}
void FastRandom(benchmark::State& s)
{
    run(s, false, Map::Random);
}
void ReferenceFlat(benchmark::State& s)
{
    run(s, true, Map::Flat);
}
void FastFlat(benchmark::State& s)
{
    run(s, false, Map::Flat);
}
void ReferenceSmooth(benchmark::State& s)
{
    run(s, true, Map::Smooth);
}
void FastSmooth(benchmark::State& s)
{
    run(s, false, Map::Smooth);
}

BENCHMARK(ReferenceRandom)->Apply(sizes);
BENCHMARK(FastRandom)->Apply(sizes);
BENCHMARK(ReferenceFlat)->Apply(sizes);
BENCHMARK(FastFlat)->Apply(sizes);
BENCHMARK(ReferenceSmooth)->Apply(sizes);
BENCHMARK(FastSmooth)->Apply(sizes);

// A 16-bit terrain: a few octaves of waves with a slope, every sample distinct from its
// neighbours almost everywhere, as a sculpted or scanned terrain is.
std::vector<std::uint16_t> terrain(int side)
{
    std::vector<std::uint16_t> s(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double v = 0.5 + 0.2 * std::sin(x / 301.0) * std::cos(y / 457.0) +
                             0.1 * std::sin((x + 2 * y) / 97.0) +
                             0.05 * std::sin((3 * x - y) / 23.0) + 0.1 * (x + y) / (2.0 * side);
            s[static_cast<std::size_t>(y) * side + x] =
                static_cast<std::uint16_t>(std::clamp(v, 0.0, 1.0) * 65535.0);
        }
    }
    return s;
}

void runField(benchmark::State& state, int outDepth, orvane::NormalMapOptions options)
{
    const int side = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const auto samples = terrain(side);
    const orvane::HeightField field{samples.data(), side, side, 16};
    std::vector<std::uint32_t> words(outDepth == 8 ? samples.size() : 0);
    std::vector<std::uint16_t> triples(outDepth == 16 ? 3 * samples.size() : 0);
    for (auto _ : state) {
        if (outDepth == 8)
            orvane::normalMap8(field, options, words.data(), threads);
        else
            orvane::normalMap16(field, options, triples.data(), threads);
        benchmark::DoNotOptimize(words.data());
        benchmark::DoNotOptimize(triples.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

void fieldSizes(benchmark::internal::Benchmark* b)
{
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (std::int64_t threads : {std::int64_t{1}, cores})
        b->Args({4096, threads});
    b->ArgNames({"side", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void Terrain16To8(benchmark::State& s)
{
    runField(s, 8, {});
}
void Terrain16To16(benchmark::State& s)
{
    runField(s, 16, {});
}
void Terrain16To8ClampDirectxStrength(benchmark::State& s)
{
    runField(s, 8, {40.0L, true, orvane::Edges::Clamp});
}
void Terrain16To16ClampDirectxStrength(benchmark::State& s)
{
    runField(s, 16, {40.0L, true, orvane::Edges::Clamp});
}

BENCHMARK(Terrain16To8)->Apply(fieldSizes);
BENCHMARK(Terrain16To16)->Apply(fieldSizes);
BENCHMARK(Terrain16To8ClampDirectxStrength)->Apply(fieldSizes);
BENCHMARK(Terrain16To16ClampDirectxStrength)->Apply(fieldSizes);

// Each kernel's fast path beside Sobel's, on one thread, with the switches off: a smooth 8-bit
// heightmap (many zero sums: the long double path's share) and a random one as height fields to
// 8-bit output, and the 16-bit terrain to 8- and 16-bit output. Arguments: the kernel (0 sobel,
// 1 scharr, 2 prewitt, 3 central, 4 sobel5), the map (0 smooth 8-bit, 1 random 8-bit, 2 terrain
// 16-bit) and the output depth.
void KernelSpeed(benchmark::State& state)
{
    const int side = 2048;
    const auto kernel = static_cast<orvane::Kernel>(state.range(0));
    const auto map = state.range(1);
    const int outDepth = static_cast<int>(state.range(2));
    std::vector<std::uint16_t> samples;
    int depth = 8;
    if (map == 2) {
        samples = terrain(side);
        depth = 16;
    } else {
        for (std::uint32_t word : heightmap(side, map == 0 ? Map::Smooth : Map::Random))
            samples.push_back(static_cast<std::uint16_t>(word >> 16));
    }
    const orvane::HeightField field{samples.data(), side, side, depth};
    orvane::NormalMapOptions options;
    options.kernel = kernel;
    std::vector<std::uint32_t> words(outDepth == 8 ? samples.size() : 0);
    std::vector<std::uint16_t> triples(outDepth == 16 ? 3 * samples.size() : 0);
    for (auto _ : state) {
        if (outDepth == 8)
            orvane::normalMap8(field, options, words.data(), 1);
        else
            orvane::normalMap16(field, options, triples.data(), 1);
        benchmark::DoNotOptimize(words.data());
        benchmark::DoNotOptimize(triples.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(KernelSpeed)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}, {8}})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {2}, {8, 16}})
    ->ArgNames({"kernel", "map", "out"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
