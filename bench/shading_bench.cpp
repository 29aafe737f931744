// The lit preview's cost: re-shading a view after the light moves (the figure that must stay
// under one frame, 16.7 ms at 60 Hz, for 1024 x 1024), and preparing the view's normals once per
// map, size or setting.
#include "shading.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// A normal map of gentle waves, like a converted sculpted heightmap.
std::vector<std::uint32_t> normalMapOf(int side)
{
    std::vector<std::uint32_t> map(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            const double nx = 0.4 * std::sin(x / 23.0);
            const double ny = 0.4 * std::cos(y / 31.0);
            const double nz = std::sqrt(1 - nx * nx - ny * ny);
            auto enc = [](double c) { return static_cast<std::uint32_t>(c * 127 + 128); };
            map[static_cast<std::size_t>(y) * side + x] = enc(nx) << 16 | enc(ny) << 8 | enc(nz);
        }
    return map;
}

// Arguments: view side, threads. Every iteration moves the light, as a drag does.
void BM_Reshade(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto threads = static_cast<unsigned>(state.range(1));
    const auto map = normalMapOf(side);
    const orvane::NormalField field(map.data(), side, side, side, side, 1, false);
    std::vector<std::uint32_t> out(map.size());
    double azimuth = 0;
    for (auto _ : state) {
        azimuth += 0.01;
        orvane::shade(field, orvane::lightFrom(azimuth, 0.785), out.data(), side, threads);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_Reshade)
    ->Args({1024, 1})
    ->Args({1024, 2})
    ->Args({2048, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: map side, view side, tiles. Once per new map, resize or setting change.
void BM_PrepareField(benchmark::State& state)
{
    const int mapSide = static_cast<int>(state.range(0));
    const int viewSide = static_cast<int>(state.range(1));
    const int tiles = static_cast<int>(state.range(2));
    const auto map = normalMapOf(mapSide);
    for (auto _ : state) {
        orvane::NormalField field(map.data(), mapSide, mapSide, viewSide, viewSide, tiles, false);
        benchmark::DoNotOptimize(field.x(0));
    }
}
BENCHMARK(BM_PrepareField)
    ->Args({1024, 1024, 1})
    ->Args({256, 1024, 2})
    ->Args({4096, 1024, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
