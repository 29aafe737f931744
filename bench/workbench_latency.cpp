// The lit preview's time from a change of strength to the new picture, measured on the real
// window: a 16-bit RGB PNG terrain of side x side pixels is opened in a LitPreview of the default
// size, then the strength box is given a new value `changes` times. Each change is timed from
// the moment the text is set to the end of the surface's paint of the map computed with it (the
// normal map on the workers, the view's normals, then the shading and the picture on the
// window's thread): everything the window does for a change.
//
//   xvfb-run -a orvane_workbench_latency [--float] [SIDE] [CHANGES] [PIXEL_SIZE]
//
// SIDE defaults to 2048, CHANGES to 30; a PIXEL_SIZE (as --pixel-size takes it) also sets the
// height range to 1000, so the terrain filter's path is measured, and the time to the first
// picture shown before the exact one. With --float the same hills are a PFM of 32-bit float
// heights (the 16-bit sample / 64, in metres), whose map is always the terrain filter's. Prints the
// wall-clock times (median, fastest, slowest), the process's CPU time a change (every thread's) and
// the load averages before and after: the machine may be shared.
#include "file_writer.h"
#include "image.h"
#include "litpreview.h"
#include "workbench.h"

#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

std::string loads()
{
    double load[3] = {};
    if (getloadavg(load, 3) != 3)
        return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

// Smooth hills with a little noise in all three channels, as the benchmarks' terrains.
std::vector<std::uint16_t> terrain(int side)
{
    std::vector<std::uint16_t> rgb(static_cast<std::size_t>(side) * side * 3);
    std::uint32_t random = 1;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            random = random * 1664525u + 1013904223u;
            const auto h = static_cast<std::uint16_t>(
                32767.5 + 30000 * std::sin(x / 97.0) * std::cos(y / 71.0) + (random >> 24));
            for (int c = 0; c < 3; ++c)
                rgb[(static_cast<std::size_t>(y) * side + x) * 3 + c] = h;
        }
    return rgb;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool floats = std::erase(args, "--float") > 0;
    const int side = args.size() > 0 ? std::atoi(args[0].c_str()) : 2048;
    const int changes = args.size() > 1 ? std::atoi(args[1].c_str()) : 30;
    const std::string pixelSize = args.size() > 2 ? args[2] : "";
    if (side < 1 || changes < 1) {
        std::fprintf(stderr,
                     "usage: orvane_workbench_latency [--float] [SIDE] [CHANGES] [PIXEL_SIZE]\n");
        return 2;
    }

    QTemporaryDir dir;
    const std::string path =
        dir.filePath(floats ? QStringLiteral("terrain.pfm") : QStringLiteral("terrain.png"))
            .toStdString();
    {
        const std::vector<std::uint16_t> rgb = terrain(side);
        if (floats) {
            // Grey, little-endian, the bottom row first.
            const std::string header =
                "Pf\n" + std::to_string(side) + " " + std::to_string(side) + "\n-1.0\n";
            std::vector<std::uint8_t> pfm(header.begin(), header.end());
            for (int y = side - 1; y >= 0; --y)
                for (int x = 0; x < side; ++x) {
                    const float h = rgb[(static_cast<std::size_t>(y) * side + x) * 3] / 64.0f;
                    std::uint32_t bits = 0;
                    std::memcpy(&bits, &h, sizeof bits);
                    for (int b = 0; b < 4; ++b)
                        pfm.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
                }
            orvane::writeFileReplacing(path, pfm);
        } else {
            orvane::writeFileReplacing(path, orvane::encodePng16(rgb.data(), side, side));
        }
    }

    orvane::widgets::LitPreview preview;
    preview.show();
    QWidget* surface = preview.findChild<QWidget*>(QStringLiteral("LitSurface"));
    auto* strength = preview.findChild<QLineEdit*>(QStringLiteral("StrengthEdit"));
    if (surface == nullptr || strength == nullptr)
        return 1;

    // Each change ends when the map computed with its strength is painted.
    QString awaited;
    QEventLoop loop;
    // A first picture before the exact one (with the unit options), painted too.
    auto start = std::chrono::steady_clock::now();
    std::vector<double> first;
    auto since = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    QObject::connect(&preview, &orvane::widgets::LitPreview::normalMapShown,
                     [&](const QString& shown, bool early) {
                         if (shown != awaited)
                             return;
                         surface->repaint();
                         if (early) {
                             first.push_back(since());
                             return;
                         }
                         loop.quit();
                     });
    awaited = QStringLiteral("1");
    if (!preview.openHeightmap(QString::fromStdString(path)))
        return 1;
    loop.exec();
    if (!pixelSize.empty()) {
        awaited = strength->text();
        preview.findChild<QLineEdit*>(QStringLiteral("HeightRangeEdit"))
            ->setText(QStringLiteral("1000"));
        loop.exec();
        preview.findChild<QLineEdit*>(QStringLiteral("PixelSizeEdit"))
            ->setText(QString::fromStdString(pixelSize));
        loop.exec();
    }

    const std::string before = loads();
    std::vector<double> wall;
    double cpu = 0;
    first.clear();
    for (int i = 0; i < changes; ++i) {
        // Strengths from the slider's scale, a new one each time.
        awaited = QString::fromStdString(
            orvane::widgets::strengthText(orvane::widgets::strengthAt(150 + i % 200)));
        if (awaited == strength->text())
            continue;
        const double cpu0 = cpuSeconds();
        start = std::chrono::steady_clock::now();
        strength->setText(awaited);
        loop.exec();
        wall.push_back(since());
        cpu += cpuSeconds() - cpu0;
    }
    std::sort(wall.begin(), wall.end());
    std::printf("%d x %d %s heightmap%s, view %d x %d, %zu changes\n", side, side,
                floats ? "32-bit float" : "16-bit",
                pixelSize.empty() ? "" : " with --pixel-size and --height-range", surface->width(),
                surface->height(), wall.size());
    std::printf("change to picture: median %.1f ms, fastest %.1f ms, slowest %.1f ms\n",
                wall[wall.size() / 2], wall.front(), wall.back());
    if (!first.empty()) {
        std::sort(first.begin(), first.end());
        std::printf(
            "change to the first picture: median %.1f ms, fastest %.1f ms, slowest "
            "%.1f ms\n",
            first[first.size() / 2], first.front(), first.back());
    }
    std::printf("CPU time a change (all threads): %.1f ms\n", 1000 * cpu / double(wall.size()));
    std::printf("load average before: %s, after: %s\n", before.c_str(), loads().c_str());
    return 0;
}
