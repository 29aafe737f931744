// The terrain filter (terrain_field.h) in pixels per second on a 4096 x 4096 field of 32-bit
// float heights: the whole map on one thread and on every core, to 8- and 16-bit output, plain
// and in physical units; and row by row as the PNG encoder asks for the rows (bands of 32 rows,
// each row asked for on its own, as many bands at once as there are threads).
#include "terrain_field.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

// A DEM in metres: a few octaves of waves over 0 .. 2000 m with a trend and a little noise, every
// height distinct from its neighbours, as a scanned terrain is.
std::vector<float> demMetres(int side)
{
    std::vector<float> s(static_cast<std::size_t>(side) * static_cast<std::size_t>(side));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double v = 1000 + 600 * std::sin(x / 301.0) * std::cos(y / 457.0) +
                             150 * std::sin((x + 2 * y) / 97.0) +
                             40 * std::sin((3 * x - y) / 23.0) + 200.0 * (x + y) / side;
            s[static_cast<std::size_t>(y) * static_cast<std::size_t>(side) +
              static_cast<std::size_t>(x)] = static_cast<float>(v) + noise(rng);
        }
    return s;
}

orvane::TerrainOptions optionsOf(bool physical)
{
    orvane::TerrainOptions o;
    if (physical) {
        // 30 m pixels, heights as stored.
        o.physical = true;
        o.factorH = orvane::physicalFactor(1.0L, 1.0L, 30.0L);
        o.factorV = o.factorH;
    }
    return o;
}

void runMap(benchmark::State& state, int outDepth, bool physical)
{
    const int side = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const auto heights = demMetres(side);
    const orvane::TerrainField field{heights.data(), orvane::SampleKind::Float32, side, side};
    const orvane::TerrainOptions o = optionsOf(physical);
    std::vector<std::uint32_t> words(outDepth == 8 ? heights.size() : 0);
    std::vector<std::uint16_t> triples(outDepth == 16 ? 3 * heights.size() : 0);
    for (auto _ : state) {
        if (outDepth == 8)
            orvane::terrainNormalMap8(field, o, words.data(), threads);
        else
            orvane::terrainNormalMap16(field, o, triples.data(), threads);
        benchmark::DoNotOptimize(words.data());
        benchmark::DoNotOptimize(triples.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

void sizes(benchmark::internal::Benchmark* b)
{
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (std::int64_t threads : {std::int64_t{1}, cores})
        b->Args({4096, threads});
    b->ArgNames({"side", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

void FloatTo8(benchmark::State& s)
{
    runMap(s, 8, false);
}
void FloatTo16(benchmark::State& s)
{
    runMap(s, 16, false);
}
void FloatUnitsTo8(benchmark::State& s)
{
    runMap(s, 8, true);
}

BENCHMARK(FloatTo8)->Apply(sizes);
BENCHMARK(FloatTo16)->Apply(sizes);
BENCHMARK(FloatUnitsTo8)->Apply(sizes);

// The rows of an 8-bit map asked for one at a time (terrainRows8 for a single row), in bands
// of 32 rows shared among the threads: how the PNG encoder used to take them.
void FloatRowAtATimeTo8(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const auto heights = demMetres(side);
    const orvane::TerrainField field{heights.data(), orvane::SampleKind::Float32, side, side};
    const orvane::TerrainOptions o = optionsOf(false);
    std::vector<std::uint32_t> words(heights.size());
    for (auto _ : state) {
        std::vector<std::jthread> workers;
        for (unsigned t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int band = static_cast<int>(t) * 32; band < side;
                     band += 32 * static_cast<int>(threads))
                    for (int y = band; y < std::min(side, band + 32); ++y)
                        orvane::terrainRows8(field, o, y, y + 1,
                                             words.data() + static_cast<std::size_t>(y) * side);
            });
        workers.clear();
        benchmark::DoNotOptimize(words.data());
        benchmark::ClobberMemory();
    }
    state.counters["Mpix/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * side * side / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK(FloatRowAtATimeTo8)->Apply(sizes);

}  // namespace
