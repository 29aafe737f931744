// The lit preview's workbench: from a change of an option to the new picture for a heightmap of
// side x side 16-bit heights, on 2 threads. The normal map is computed in stoppable bands
// (normalMapWords) and the view's normals prepared from it (NormalField), both off the window's
// thread and each shared among the workers, then shaded (shade) and copied into the picture on
// the window's thread when it paints: the window's own steps, without Qt's drawing (the
// orvane_workbench_latency tool times the real window). The goal for 2048 x 2048 is 50 ms in
// all. Arguments: map side, view side. The CPU time reported is the process's, every thread's.
#include "shading.h"
#include "workbench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr unsigned kThreads = 2;

// Smooth hills with a little noise, 16 bits.
std::vector<std::uint16_t> terrain(int side)
{
    std::mt19937 random(1);
    std::vector<std::uint16_t> heights(static_cast<std::size_t>(side) * side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            heights[static_cast<std::size_t>(y) * side + x] = static_cast<std::uint16_t>(
                32767.5 + 30000 * std::sin(x / 97.0) * std::cos(y / 71.0) + random() % 257);
    return heights;
}

// Each iteration is a new strength, as the slider gives them.
void BM_ChangeToPicture(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int view = static_cast<int>(state.range(1));
    const auto heights = terrain(side);
    const orvane::HeightField field{heights.data(), side, side, 16};
    std::vector<std::uint32_t> shaded(static_cast<std::size_t>(view) * view);
    std::vector<std::uint32_t> picture(shaded.size());
    int position = 0;
    for (auto _ : state) {
        orvane::NormalMapOptions options;
        options.strength = orvane::widgets::strengthAt(100 + position++ % 200);
        const auto words =
            orvane::widgets::normalMapWords(field, options, kThreads, [] { return false; });
        const orvane::NormalField normals(words->data(), side, side, view, view, 1, false,
                                          kThreads);
        orvane::shade(normals, orvane::lightFrom(2.4, 0.785), shaded.data(), view, kThreads);
        std::copy(shaded.begin(), shaded.end(), picture.begin());
        benchmark::DoNotOptimize(picture.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_ChangeToPicture)
    ->Args({2048, 512})
    ->Args({2048, 1024})
    ->Args({2048, 2048})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same with a pixel size and a height range: the terrain filter, exact in long double.
void BM_ChangeToPictureWithUnits(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int view = static_cast<int>(state.range(1));
    const auto heights = terrain(side);
    const orvane::TerrainField field{heights.data(), orvane::SampleKind::UInt16, side, side};
    std::vector<std::uint32_t> shaded(static_cast<std::size_t>(view) * view);
    std::vector<std::uint32_t> picture(shaded.size());
    int position = 0;
    for (auto _ : state) {
        orvane::TerrainOptions options;
        options.filter.strength = orvane::widgets::strengthAt(100 + position++ % 200);
        options.physical = true;
        options.factorH = options.factorV = orvane::physicalFactor(1000, 1, 2);
        const auto words =
            orvane::widgets::terrainMapWords(field, options, kThreads, [] { return false; });
        const orvane::NormalField normals(words->data(), side, side, view, view, 1, false,
                                          kThreads);
        orvane::shade(normals, orvane::lightFrom(2.4, 0.785), shaded.data(), view, kThreads);
        std::copy(shaded.begin(), shaded.end(), picture.begin());
        benchmark::DoNotOptimize(picture.data());
    }
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(BM_ChangeToPictureWithUnits)
    ->Args({2048, 512})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The parts alone: the normal map, then the view's normals and their shading.
void BM_NormalMapWords(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto heights = terrain(side);
    const orvane::HeightField field{heights.data(), side, side, 16};
    for (auto _ : state) {
        auto words = orvane::widgets::normalMapWords(field, {}, kThreads, [] { return false; });
        benchmark::DoNotOptimize(words->data());
    }
}
BENCHMARK(BM_NormalMapWords)->Arg(2048)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ViewOfMap(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int view = static_cast<int>(state.range(1));
    const auto heights = terrain(side);
    const orvane::HeightField field{heights.data(), side, side, 16};
    const auto words = orvane::widgets::normalMapWords(field, {}, kThreads, [] { return false; });
    std::vector<std::uint32_t> shaded(static_cast<std::size_t>(view) * view);
    for (auto _ : state) {
        const orvane::NormalField normals(words->data(), side, side, view, view, 1, false,
                                          kThreads);
        orvane::shade(normals, orvane::lightFrom(2.4, 0.785), shaded.data(), view, kThreads);
        benchmark::DoNotOptimize(shaded.data());
    }
}
BENCHMARK(BM_ViewOfMap)
    ->Args({2048, 512})
    ->Args({2048, 1024})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The other views of the same map, drawn on the window's thread when chosen: the normal map's
// colours, the heights, and a blend of two.
void BM_OtherViews(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int view = static_cast<int>(state.range(1));
    const auto heights = terrain(side);
    const orvane::HeightField field{heights.data(), side, side, 16};
    const auto words = orvane::widgets::normalMapWords(field, {}, kThreads, [] { return false; });
    const auto count = static_cast<std::size_t>(view) * view;
    std::vector<std::uint32_t> colours(count), grey(count), mixed(count);
    for (auto _ : state) {
        orvane::paintColours(words->data(), side, side, view, view, 1, colours.data(), view);
        orvane::paintHeights(heights.data(), side, side, 16, view, view, 1, grey.data(), view);
        orvane::blendWords(colours.data(), grey.data(), count, 40, mixed.data());
        benchmark::DoNotOptimize(mixed.data());
    }
}
BENCHMARK(BM_OtherViews)->Args({2048, 512})->Unit(benchmark::kMillisecond)->UseRealTime();

// The first, reduced picture of a 8192 x 8192 map (reduceField, then its normal map).
void BM_ReducedFirst(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const auto heights = terrain(side);
    const orvane::HeightField field{heights.data(), side, side, 16};
    const int factor = orvane::widgets::reductionFactor(side, side, 1024 * 1024);
    for (auto _ : state) {
        const auto reduced = orvane::widgets::reduceField(field, factor);
        auto words =
            orvane::widgets::normalMapWords(reduced.field, {}, kThreads, [] { return false; });
        benchmark::DoNotOptimize(words->data());
    }
}
BENCHMARK(BM_ReducedFirst)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
