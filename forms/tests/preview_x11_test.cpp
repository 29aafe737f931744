// The lit preview as a workbench on a real X display with a window manager: a heightmap opened
// through its own Open… or dropped onto it, the options recomputing the map, zoom and pan, and
// Export… writing the bytes `orvane convert` writes with the command it shows.
#include "exr.h"
#include "image.h"
#include "litpreview.h"
#include "modal_answerer.h"
#include "qt_helpers.h"
#include "scratch_files.h"
#include "x11_session.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::testing {
namespace {

class PreviewOnX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        const test_support::X11Unavailable& unavailable = test_support::x11Unavailable();
        if (unavailable.missingProgram)
            GTEST_SKIP() << "no X display with a window manager: " << unavailable.reason;
        ASSERT_TRUE(unavailable.reason.empty())
            << "no X display with a window manager: " << unavailable.reason;
        ASSERT_TRUE(dir.isValid());
        preview = std::make_unique<widgets::LitPreview>();
        QObject::connect(preview.get(), &widgets::LitPreview::normalMapShown,
                         [this](const QString& strength, bool reduced) {
                             shownStrengths
                                 << strength + (reduced ? QStringLiteral(" reduced") : QString());
                         });
        preview->resize(700, 500);
        preview->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get()));
        preview->activateWindow();
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == preview.get(); }));
    }

    void TearDown() override { preview.reset(); }

    QString file(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }
    static std::string local(const QString& name) { return QFile::encodeName(name).toStdString(); }

    template <class T>
    T* control(const char* name) const
    {
        T* found = preview->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QWidget* surface() const { return control<QWidget>("LitSurface"); }
    QImage shown() const { return surface()->grab().toImage(); }

    // Waits until an exact normal map (not a first picture) is shown after the `before` shown
    // so far.
    bool waitExact(qsizetype before)
    {
        return QTest::qWaitFor(
            [&] {
                return shownStrengths.size() > before &&
                       !shownStrengths.back().endsWith(QStringLiteral(" reduced"));
            },
            20000);
    }

    // Waits until the whole normal map computed with `strength` is shown.
    bool waitShown(const QString& strength)
    {
        return QTest::qWaitFor([&] { return shownStrengths.contains(strength); }, 20000);
    }

    // A 16-bit RGB PNG of smooth random hills, and its samples.
    std::vector<std::uint16_t> writeTerrainPng(const QString& path, int width, int height)
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> phase(0, 1000);
        const double a = phase(random) / 100.0, b = phase(random) / 100.0;
        std::vector<std::uint16_t> rgb(static_cast<std::size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] =
                        static_cast<std::uint16_t>(
                            32767.5 + 30000 * std::sin(x * 0.11 + a + c) * std::cos(y * 0.07 + b) +
                            random() % 97);
        const std::vector<std::uint8_t> png = encodePng16(rgb.data(), width, height, 1);
        test_support::writeText(
            local(path), std::string_view(reinterpret_cast<const char*>(png.data()), png.size()));
        return rgb;
    }

    // A PFM of float heights (metres of smooth hills) with a square hole of NaN at
    // [holeX, holeX + 8) x [holeY, holeY + 8), and its heights, rows top-down.
    std::vector<float> writeFloatPfm(const QString& path, int width, int height, int holeX,
                                     int holeY)
    {
        std::vector<float> heights(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool inHole = x >= holeX && x < holeX + 8 && y >= holeY && y < holeY + 8;
                heights[static_cast<std::size_t>(y) * width + x] =
                    inHole ? std::numeric_limits<float>::quiet_NaN()
                           : static_cast<float>(812.25 +
                                                37.5 * std::sin(x * 0.13) * std::cos(y * 0.09) +
                                                (x * 7 + y * 3) % 11 * 0.0625);
            }
        std::string pfm =
            "Pf\n" + std::to_string(width) + " " + std::to_string(height) + "\n-1.0\n";
        // Little-endian floats, the bottom row first.
        for (int y = height - 1; y >= 0; --y)
            for (int x = 0; x < width; ++x) {
                std::uint32_t bits = 0;
                std::memcpy(&bits, &heights[static_cast<std::size_t>(y) * width + x], 4);
                for (int b = 0; b < 4; ++b)
                    pfm += static_cast<char>((bits >> (8 * b)) & 0xFFu);
            }
        test_support::writeText(local(path), pfm);
        return heights;
    }

    // Opens `path` through Open… (Ctrl+O) as the user would.
    void openThroughDialog(const QString& path)
    {
        ModalAnswerer answerer;
        answerer.fileAnswers = {path};
        QTest::keyClick(preview.get(), Qt::Key_O, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.fileAnswers.empty(); }));
        ASSERT_EQ(answerer.fileDialogs.size(), 1u);
        const QStringList filters = answerer.fileDialogs[0].nameFilters;
        ASSERT_FALSE(filters.isEmpty());
        for (const char* pattern : {"*.png", "*.bmp", "*.tga", "*.pfm", "*.tif", "*.exr"})
            EXPECT_TRUE(filters[0].contains(QString::fromLatin1(pattern)))
                << filters[0].toStdString();
        EXPECT_EQ(answerer.messageTexts(), QStringList());
    }

    // Runs the command the status line shows, writing `output` instead of the exported file.
    QByteArray runShownCommand(const QString& exported, const QString& output)
    {
        QString command = control<QLabel>("CommandLine")->text();
        const qsizetype at = command.indexOf(QStringLiteral("orvane convert "));
        EXPECT_GE(at, 0) << command.toStdString();
        command = command.mid(at);
        EXPECT_TRUE(command.contains(exported));
        command.replace(exported, output);
        command.replace(0, 6, QStringLiteral(ORVANE_PROGRAM));
        QProcess process;
        process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
        EXPECT_TRUE(process.waitForFinished(60000));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return command.toUtf8();
    }

    // Exports the normal map to `name` through Export… and returns the file's bytes.
    std::vector<std::uint8_t> exportTo(const QString& name)
    {
        ModalAnswerer answerer;
        answerer.fileAnswers = {name};
        QTest::keyClick(preview.get(), Qt::Key_E, Qt::ControlModifier);
        EXPECT_TRUE(QTest::qWaitFor([&] { return answerer.fileAnswers.empty(); }));
        EXPECT_EQ(answerer.messageTexts(), QStringList());
        // The window is the active one again, as before the dialog.
        preview->activateWindow();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == preview.get(); }));
        return test_support::readBytes(local(name));
    }

    // The map pixel the status line reports under surface point `at`.
    std::optional<QPoint> pixelUnder(QPoint at)
    {
        QLabel* line = control<QLabel>("PixelLine");
        // From a point beside it: moving to where the pointer already is reports nothing. The
        // line reports a pixel only once the picture shown has its map (on a busy machine the
        // picture of a new view may still be on its way): until then the pointer moves again.
        auto arrive = [&] {
            QTest::mouseMove(surface(), at + QPoint(0, 1));
            line->clear();
            QTest::mouseMove(surface(), at);
        };
        arrive();
        const QRegularExpression report(QStringLiteral("^x (\\d+), y (\\d+) "));
        QRegularExpressionMatch match;
        if (!QTest::qWaitFor([&] {
                match = report.match(line->text());
                if (!match.hasMatch())
                    arrive();
                return match.hasMatch();
            })) {
            ADD_FAILURE() << "no pixel reported at " << at.x() << "," << at.y() << ": "
                          << line->text().toStdString();
            return std::nullopt;
        }
        return QPoint(match.captured(1).toInt(), match.captured(2).toInt());
    }

    // A point near `at` whose neighbours a pixel away show the same map pixel (so that where
    // the picture's pixels are drawn cannot put another map pixel under it), with that pixel.
    std::optional<std::pair<QPoint, QPoint>> inside(QPoint at)
    {
        for (int dy = 0; dy < 6; ++dy)
            for (int dx = 0; dx < 6; ++dx) {
                const QPoint p = at + QPoint(dx, dy);
                const std::optional<QPoint> pixel = pixelUnder(p);
                if (!pixel)
                    return std::nullopt;
                bool same = true;
                for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)})
                    same = same && pixelUnder(p + d) == pixel;
                if (same)
                    return std::pair{p, *pixel};
            }
        return std::nullopt;
    }

    QTemporaryDir dir;
    std::unique_ptr<widgets::LitPreview> preview;
    QStringList shownStrengths;
};

TEST_F(PreviewOnX11, Opened16BitPngWithAStrongerStrengthExportsTheBytesOfConvert)
{
    const std::vector<std::uint16_t> rgb = writeTerrainPng(file("terrain.png"), 96, 64);
    openThroughDialog(file("terrain.png"));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    EXPECT_TRUE(control<QLabel>("SourceLabel")->text().contains(QStringLiteral("16 bits")));
    const QImage atOne = shown();

    // The slider, from the keyboard: a page up the scale.
    QSlider* slider = control<QSlider>("StrengthSlider");
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_PageUp);
    QTest::keyClick(slider, Qt::Key_PageUp);
    const QString strength = control<QLineEdit>("StrengthEdit")->text();
    EXPECT_NE(strength, QStringLiteral("1"));
    ASSERT_TRUE(waitShown(strength));
    EXPECT_NE(shown(), atOne);

    // The pixel under the cursor with its 16-bit height.
    QTest::mouseMove(surface(), surface()->rect().center() + QPoint(7, 5));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !control<QLabel>("PixelLine")->text().isEmpty(); }));
    const QString pixel = control<QLabel>("PixelLine")->text();
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^x (\\d+), y (\\d+)   height [0-9.]+ \\((\\d+)\\)"))
            .match(pixel);
    ASSERT_TRUE(match.hasMatch()) << pixel.toStdString();
    const int x = match.captured(1).toInt(), y = match.captured(2).toInt();
    EXPECT_EQ(match.captured(3).toUInt(), rgb[(static_cast<std::size_t>(y) * 96 + x) * 3]);

    // Every option, 16 bits out, then Export… (Ctrl+E) and the command it shows.
    control<QComboBox>("DepthBox")->setCurrentIndex(1);
    control<QComboBox>("EdgesBox")->setCurrentIndex(1);
    control<QComboBox>("ConventionBox")->setCurrentIndex(1);
    control<QComboBox>("ChannelBox")->setCurrentIndex(2);
    control<QComboBox>("KernelBox")->setCurrentIndex(1);
    control<QCheckBox>("InvertBox")->setChecked(true);
    control<QCheckBox>("FlipXBox")->setChecked(true);
    const QString exported = file("terrain_n.png");
    {
        ModalAnswerer answerer;
        answerer.fileAnswers = {exported};
        QTest::keyClick(preview.get(), Qt::Key_E, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.fileAnswers.empty(); }));
        EXPECT_EQ(answerer.messageTexts(), QStringList());
    }
    const QByteArray command = runShownCommand(exported, file("by_convert.png"));
    for (const char* option : {"--depth 16", "--edges clamp", "--directx", "--channel blue",
                               "--kernel scharr", "--invert", "--flip-x"})
        EXPECT_TRUE(command.contains(option)) << command.toStdString();
    EXPECT_TRUE(command.contains("--strength " + strength.toUtf8())) << command.toStdString();
    const std::vector<std::uint8_t> written = test_support::readBytes(local(exported));
    EXPECT_GT(written.size(), 96u * 64u);
    EXPECT_EQ(written, test_support::readBytes(local(file("by_convert.png"))));
    // 16 bits a channel: colour type 2, depth 16.
    ASSERT_GT(written.size(), 25u);
    EXPECT_EQ(written[24], 16);
}

// Float heights (a PFM with a hole of NaN) are opened and their map computed as `orvane convert`
// computes it: the strength and the other options recompute it and Export… writes the
// command's bytes; the status line gives a height as stored and NoData for NaN, and the
// heightmap view shows the heights from the least to the greatest, NoData in magenta.
TEST_F(PreviewOnX11, FloatHeightsAreOpenedShownAndExportedAsConvertWritesThem)
{
    // Wide enough that the command in the status line stays on one line.
    preview->resize(1200, 500);
    const int width = 80, height = 60;
    // The hole is under the picture's centre: the map's centre is (40, 30).
    const std::vector<float> heights = writeFloatPfm(file("dem.pfm"), width, height, 36, 26);
    openThroughDialog(file("dem.pfm"));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    EXPECT_TRUE(control<QLabel>("SourceLabel")
                    ->text()
                    .startsWith(QStringLiteral("dem.pfm (80 × 60, 32 bits, floats)")))
        << control<QLabel>("SourceLabel")->text().toStdString();
    const QImage atOne = shown();

    QSlider* slider = control<QSlider>("StrengthSlider");
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_PageDown);
    const QString strength = control<QLineEdit>("StrengthEdit")->text();
    EXPECT_NE(strength, QStringLiteral("1"));
    ASSERT_TRUE(waitShown(strength));
    EXPECT_NE(shown(), atOne);

    // The readout: NoData in the hole, elsewhere the float as stored.
    const QPoint centre = surface()->rect().center();
    const auto hole = inside(centre);
    ASSERT_TRUE(hole);
    EXPECT_TRUE(
        std::isnan(heights[static_cast<std::size_t>(hole->second.y()) * width + hole->second.x()]));
    EXPECT_TRUE(
        control<QLabel>("PixelLine")->text().contains(QStringLiteral("   height NoData   ")))
        << control<QLabel>("PixelLine")->text().toStdString();
    const auto land = inside(centre + QPoint(-150, -90));
    ASSERT_TRUE(land);
    const float v = heights[static_cast<std::size_t>(land->second.y()) * width + land->second.x()];
    ASSERT_FALSE(std::isnan(v));
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    EXPECT_TRUE(
        control<QLabel>("PixelLine")
            ->text()
            .contains(
                QStringLiteral("   height %1   ").arg(QString::fromLatin1(digits, end - digits))))
        << control<QLabel>("PixelLine")->text().toStdString() << " for " << v;

    // The heightmap view: magenta in the hole, grey from the least to the greatest height.
    float least = std::numeric_limits<float>::infinity(), greatest = -least;
    for (float h : heights)
        if (!std::isnan(h)) {
            least = std::min(least, h);
            greatest = std::max(greatest, h);
        }
    control<QComboBox>("ViewBox")->setCurrentIndex(2);
    const QImage grey = shown();
    EXPECT_EQ(grey.pixel(hole->first), qRgb(255, 0, 255));
    const int level =
        static_cast<int>(std::lround((double(v) - least) * 255.0 / (double(greatest) - least)));
    EXPECT_EQ(grey.pixel(land->first), qRgb(level, level, level));
    control<QComboBox>("ViewBox")->setCurrentIndex(0);

    // Options, then Export… and the command it shows: the same bytes, 8 and 16 bits.
    control<QComboBox>("EdgesBox")->setCurrentIndex(1);
    control<QComboBox>("KernelBox")->setCurrentIndex(1);
    control<QCheckBox>("InvertBox")->setChecked(true);
    qsizetype computed = shownStrengths.size();
    control<QLineEdit>("PixelSizeEdit")->setText(QStringLiteral("30"));
    ASSERT_TRUE(waitExact(computed));
    // The height range multiplies float slopes too, as on the command line.
    computed = shownStrengths.size();
    control<QLineEdit>("HeightRangeEdit")->setText(QStringLiteral("2.5"));
    ASSERT_TRUE(waitExact(computed));
    for (int depth : {8, 16}) {
        SCOPED_TRACE(depth);
        control<QComboBox>("DepthBox")->setCurrentIndex(depth == 16 ? 1 : 0);
        const QString name = QStringLiteral("dem_n%1.png").arg(depth);
        const QString exported = file(name.toUtf8().constData());
        const std::vector<std::uint8_t> written = exportTo(exported);
        const QString by = file((QStringLiteral("by_") + name).toUtf8().constData());
        const QByteArray command = runShownCommand(exported, by);
        for (const char* option :
             {"--edges clamp", "--kernel scharr", "--invert", "--pixel-size 30 --height-range 2.5"})
            EXPECT_TRUE(command.contains(option)) << command.toStdString();
        EXPECT_TRUE(command.contains("--strength " + strength.toUtf8())) << command.toStdString();
        EXPECT_GT(written.size(), 1000u);
        EXPECT_EQ(written, test_support::readBytes(local(by)));
        if (depth != 8)
            continue;
        // The map shown is the one written: in the normal map's view each pixel has the
        // written colour of the pixel the status line names there, in the hole and out of it.
        const SampleImage map = readPng(local(exported));
        ASSERT_EQ(map.channels, 3);
        control<QComboBox>("ViewBox")->setCurrentIndex(1);
        for (const QPoint near : {centre + QPoint(-150, -90), centre, centre + QPoint(120, 77)}) {
            const auto found = inside(near);
            ASSERT_TRUE(found);
            // Grabbed once the status line has settled: a longer command moves the picture.
            const QImage colours = shown();
            const auto i = static_cast<std::size_t>(found->second.y()) * width + found->second.x();
            EXPECT_EQ(colours.pixel(found->first),
                      qRgb(map.samples[3 * i], map.samples[3 * i + 1], map.samples[3 * i + 2]))
                << found->second.x() << "," << found->second.y();
        }
        control<QComboBox>("ViewBox")->setCurrentIndex(0);
    }
}

#if ORVANE_EXR
std::vector<std::uint8_t> joined(const ByteBlocks& blocks)
{
    std::vector<std::uint8_t> all;
    for (const auto& b : blocks)
        all.insert(all.end(), b.begin(), b.end());
    return all;
}

// An OpenEXR heightmap holds channels by name: the channel box reads the one the command shown
// names (its default, Y else R, for red; G for green), so Export… and the command write the same
// bytes for every choice, and the choices give different maps.
TEST_F(PreviewOnX11, AnOpenExrChannelChosenIsTheOneTheCommandReads)
{
    preview->resize(1200, 500);
    const int width = 64, height = 48;
    const QString path = file("layers.exr");
    test_support::writeBytes(
        local(path), joined(encodeExrRgb(width, height, [&](int first, int end, float* rgb) {
            for (int y = first; y < end; ++y)
                for (int x = 0; x < width; ++x) {
                    float* p = rgb + 3 * (static_cast<std::size_t>(y - first) * width + x);
                    p[0] = 0.01f * static_cast<float>(x * x % 37);        // R
                    p[1] = 0.02f * static_cast<float>((3 * y + x) % 29);  // G
                    p[2] = 0.5f;                                          // B: flat
                }
        })));
    ASSERT_TRUE(preview->openHeightmap(path));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    std::vector<std::vector<std::uint8_t>> maps;
    for (int channel : {0, 1, 2, 0}) {
        SCOPED_TRACE(channel);
        auto* box = control<QComboBox>("ChannelBox");
        if (box->currentIndex() != channel) {
            const qsizetype computed = shownStrengths.size();
            box->setCurrentIndex(channel);
            ASSERT_TRUE(waitExact(computed));
        }
        const QString name = QStringLiteral("layers_%1_%2.png").arg(channel).arg(maps.size());
        const QString exported = file(name.toUtf8().constData());
        maps.push_back(exportTo(exported));
        const QString by = file((QStringLiteral("by_") + name).toUtf8().constData());
        const QByteArray command = runShownCommand(exported, by);
        EXPECT_EQ(command.contains("--channel green"), channel == 1) << command.toStdString();
        EXPECT_EQ(maps.back(), test_support::readBytes(local(by)));
    }
    EXPECT_NE(maps[0], maps[1]);
    EXPECT_NE(maps[1], maps[2]);
    EXPECT_EQ(maps[0], maps[3]);  // back to red: the file's default channel again
}
#endif

// A float map of more than 2048 x 2048 pixels is shown from a reduced field first, then whole;
// the status line reads the whole map's heights.
TEST_F(PreviewOnX11, ALargeFloatMapIsShownReducedFirst)
{
    const std::vector<float> heights = writeFloatPfm(file("large.pfm"), 2048, 2049, 1020, 1020);
    ASSERT_TRUE(preview->openHeightmap(file("large.pfm")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    EXPECT_EQ(shownStrengths, (QStringList{QStringLiteral("1 reduced"), QStringLiteral("1")}));
    const std::optional<QPoint> land = pixelUnder(surface()->rect().center() + QPoint(-40, 30));
    ASSERT_TRUE(land);
    EXPECT_GT(land->y(), 900);
    const float v = heights[static_cast<std::size_t>(land->y()) * 2048 + land->x()];
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    EXPECT_TRUE(
        control<QLabel>("PixelLine")
            ->text()
            .contains(
                QStringLiteral("   height %1   ").arg(QString::fromLatin1(digits, end - digits))))
        << control<QLabel>("PixelLine")->text().toStdString() << " for " << v;
}

TEST_F(PreviewOnX11, ADroppedTgaIsOpened)
{
    std::mt19937 random(3);
    std::vector<std::uint32_t> words(40 * 30);
    for (std::uint32_t& w : words)
        w = static_cast<std::uint32_t>(random()) & 0x00FFFFFFu;
    const std::vector<std::uint8_t> tga = encodeTga24(words.data(), 40, 30);
    test_support::writeText(
        local(file("texture.tga")),
        std::string_view(reinterpret_cast<const char*>(tga.data()), tga.size()));
    const QImage empty = shown();

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file("texture.tga"))});
    QWindow* window = preview->windowHandle();
    const QPoint at = surface()->mapTo(preview.get(), surface()->rect().center());
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &enter);
    ASSERT_TRUE(enter.isAccepted());
    QDragMoveEvent move(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
    ASSERT_TRUE(move.isAccepted());
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    EXPECT_TRUE(drop.isAccepted());
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    EXPECT_TRUE(control<QLabel>("SourceLabel")
                    ->text()
                    .startsWith(QStringLiteral("texture.tga (40 × 30, 8 bits)")));
    EXPECT_NE(shown(), empty);

    // The same picture as the file opened directly in another preview of the same size.
    widgets::LitPreview other;
    other.resize(preview->size());
    other.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&other));
    bool done = false;
    QObject::connect(&other, &widgets::LitPreview::normalMapShown, [&] { done = true; });
    ASSERT_TRUE(other.openHeightmap(file("texture.tga")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 20000));
    QWidget* otherSurface = other.findChild<QWidget*>(QStringLiteral("LitSurface"));
    ASSERT_EQ(otherSurface->size(), surface()->size());
    EXPECT_EQ(otherSurface->grab().toImage(), shown());
}

TEST_F(PreviewOnX11, ZoomAndPanChangeWhatIsShownAndNothingElse)
{
    writeTerrainPng(file("terrain.png"), 120, 80);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    const QImage fitted = shown();
    const QString command = control<QLabel>("CommandLine")->text();
    const double azimuth = preview->lightAzimuth();
    const qsizetype computed = shownStrengths.size();
    auto nothingElseChanged = [&] {
        QCoreApplication::processEvents();
        EXPECT_EQ(control<QLabel>("CommandLine")->text(), command);
        EXPECT_EQ(preview->lightAzimuth(), azimuth);
        EXPECT_EQ(shownStrengths.size(), computed);
    };

    // Two notches of the wheel in, about a point left of the centre.
    const QPointF at = QPointF(surface()->rect().center()) - QPointF(60, 0);
    QWheelEvent wheel(at, surface()->mapToGlobal(at), {}, QPoint(0, 240), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(surface(), &wheel);
    const QImage zoomed = shown();
    EXPECT_NE(zoomed, fitted);
    nothingElseChanged();

    // A middle-button drag pans.
    const QPoint centre = surface()->rect().center();
    QTest::mousePress(surface(), Qt::MiddleButton, {}, centre);
    QTest::mouseMove(surface(), centre + QPoint(40, 10));
    QTest::mouseRelease(surface(), Qt::MiddleButton, {}, centre + QPoint(40, 10));
    const QImage panned = shown();
    EXPECT_NE(panned, zoomed);
    nothingElseChanged();

    // Space and the left button pan too, and leave the light where it is, even while a button
    // has the focus: with the cursor over the picture, Space clicks nothing.
    QPushButton* open = control<QPushButton>("OpenButton");
    open->setFocus();
    QTest::mouseMove(surface(), centre);
    ASSERT_TRUE(QTest::qWaitFor([&] { return surface()->underMouse(); }));
    {
        ModalAnswerer answerer;
        QTest::keyPress(open, Qt::Key_Space);
        QTest::mousePress(surface(), Qt::LeftButton, {}, centre);
        QTest::mouseMove(surface(), centre + QPoint(-30, 0));
        QTest::mouseRelease(surface(), Qt::LeftButton, {}, centre + QPoint(-30, 0));
        QTest::keyRelease(open, Qt::Key_Space);
        QCoreApplication::processEvents();
        EXPECT_TRUE(answerer.fileDialogs.empty());
        EXPECT_EQ(answerer.unexpectedFileDialogs, 0);
    }
    EXPECT_NE(shown(), panned);
    nothingElseChanged();

    // 1:1 shows a map pixel a screen pixel; Ctrl+0 fits again, exactly as before.
    QTest::keyClick(preview.get(), Qt::Key_1, Qt::ControlModifier);
    EXPECT_NE(shown(), fitted);
    QTest::keyClick(preview.get(), Qt::Key_0, Qt::ControlModifier);
    EXPECT_EQ(shown(), fitted);
    nothingElseChanged();
}

TEST_F(PreviewOnX11, ANewerChangeStopsASlowerComputation)
{
    writeTerrainPng(file("terrain.png"), 256, 512);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    const int supersededBefore = preview->supersededComputations();

    // Computations wait at their bands until the gate opens: the first change cannot finish
    // before the second is made.
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    preview->setBandHook([&] {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return open; });
    });
    QLineEdit* edit = control<QLineEdit>("StrengthEdit");
    edit->setText(QStringLiteral("3"));
    edit->setText(QStringLiteral("4"));
    {
        const std::lock_guard lock(mutex);
        open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(waitShown(QStringLiteral("4")));
    EXPECT_FALSE(shownStrengths.contains(QStringLiteral("3")));
    EXPECT_EQ(preview->supersededComputations(), supersededBefore + 1);

    // What is shown is strength 4's map, as a fresh computation of it shows it.
    const QImage four = shown();
    edit->setText(QStringLiteral("1"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownStrengths.back() == QStringLiteral("1"); }));
    edit->setText(QStringLiteral("4.0"));
    ASSERT_TRUE(waitShown(QStringLiteral("4.0")));
    EXPECT_EQ(shown(), four);
    // The window waits for its computations, which call the hook, before the gate goes.
    preview.reset();
}

// `orvane --preview FILE` opens the preview alone with that file: its picture is this program's
// own preview's of the same file at the same size, read back from the screen.
TEST_F(PreviewOnX11, ThePreviewAloneOpensTheFileNamedOnTheCommandLine)
{
    namespace x11 = test_support::x11;
    writeTerrainPng(file("terrain.png"), 64, 48);
    preview->resize(widgets::LitPreview().size());
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    const QImage ours = shown().convertToFormat(QImage::Format_RGB32);
    const QRect area(surface()->mapTo(preview.get(), QPoint(0, 0)), surface()->size());

    const std::vector<std::uintptr_t> before = x11::stackingOrder();
    QProcess program;
    program.start(QStringLiteral(ORVANE_PROGRAM),
                  {QStringLiteral("--preview"), file("terrain.png")});
    std::uintptr_t theirs = 0;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            for (std::uintptr_t window : x11::stackingOrder())
                if (std::find(before.begin(), before.end(), window) == before.end())
                    theirs = window;
            return theirs != 0;
        },
        20000));
    QImage seen;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::optional<QPoint> origin = x11::originOf(theirs);
            if (!origin)
                return false;
            seen = x11::grab(area.translated(*origin));
            return seen == ours;
        },
        20000));
    program.terminate();
    program.waitForFinished();
}

// A map of more than 2048 x 2048 pixels is shown from a reduced field first, then whole; the
// pixel under the cursor is the whole map's.
TEST_F(PreviewOnX11, ALargeMapIsShownReducedFirst)
{
    const std::vector<std::uint16_t> rgb = writeTerrainPng(file("large.png"), 2049, 2048);
    ASSERT_TRUE(preview->openHeightmap(file("large.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    EXPECT_EQ(shownStrengths, (QStringList{QStringLiteral("1 reduced"), QStringLiteral("1")}));

    QTest::mouseMove(surface(), surface()->rect().center() + QPoint(3, 2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !control<QLabel>("PixelLine")->text().isEmpty(); }));
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^x (\\d+), y (\\d+)   height [0-9.]+ \\((\\d+)\\)"))
            .match(control<QLabel>("PixelLine")->text());
    ASSERT_TRUE(match.hasMatch());
    const int x = match.captured(1).toInt(), y = match.captured(2).toInt();
    EXPECT_GT(x, 900);
    EXPECT_GT(y, 900);
    EXPECT_EQ(match.captured(3).toUInt(), rgb[(static_cast<std::size_t>(y) * 2049 + x) * 3]);
}

// Export… writes the format its name's extension gives, in either case. A name without such an
// extension, or a format that cannot hold the depth chosen, gets a message and no file (the
// command line would write a name without a dot as BMP; here the name must say the format).
TEST_F(PreviewOnX11, ExportNamesTheFormatByItsExtension)
{
    writeTerrainPng(file("terrain.png"), 30, 20);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    struct Case {
        const char* name;
        int depthIndex;              // 0: 8 bits, 1: 16 bits
        const char* message;         // the start of the message shown; null: written
        std::string_view signature;  // the written file's first bytes
    };
    using namespace std::string_view_literals;
    const Case cases[] = {
        {"n.txt", 0, "Name the file with the extension of a format to write", {}},
        {"n", 0, "Name the file with the extension of a format to write", {}},
        {"n.tga", 1, "TGA cannot hold 16 bits a channel", {}},
        {"n.bmp", 0, nullptr, "BM"sv},
        {"n.TGA", 0, nullptr, "\0\0\2"sv},
        {"n.dds", 0, nullptr, "DDS "sv},
        {"n.png", 1, nullptr, "\x89PNG"sv},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control<QComboBox>("DepthBox")->setCurrentIndex(c.depthIndex);
        ModalAnswerer answerer;
        answerer.fileAnswers = {file(c.name)};
        QTest::keyClick(preview.get(), Qt::Key_E, Qt::ControlModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return answerer.fileAnswers.empty(); }));
        QCoreApplication::processEvents();
        const bool written = QFile::exists(file(c.name));
        if (c.message != nullptr) {
            ASSERT_EQ(answerer.messages.size(), 1u);
            EXPECT_TRUE(answerer.messages[0].text.startsWith(QString::fromUtf8(c.message)))
                << answerer.messages[0].text.toStdString();
            EXPECT_FALSE(written);
            continue;
        }
        EXPECT_EQ(answerer.messageTexts(), QStringList());
        ASSERT_TRUE(written);
        const std::vector<std::uint8_t> bytes = test_support::readBytes(local(file(c.name)));
        ASSERT_GE(bytes.size(), c.signature.size());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), c.signature.size()),
                  c.signature);
    }
}

// Strengths the command line refuses change nothing; the picture and command stay those of the
// last strength it takes.
TEST_F(PreviewOnX11, RefusedStrengthsChangeNothing)
{
    writeTerrainPng(file("terrain.png"), 40, 30);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    QLineEdit* edit = control<QLineEdit>("StrengthEdit");
    edit->setText(QStringLiteral("2.5"));
    ASSERT_TRUE(waitShown(QStringLiteral("2.5")));
    const QImage picture = shown();
    const QString command = control<QLabel>("CommandLine")->text();
    const int position = control<QSlider>("StrengthSlider")->value();
    for (const char* refused : {"", "abc", "0", "-2", "1e99999", "0x10", " 2", "inf"}) {
        SCOPED_TRACE(refused);
        const qsizetype computed = shownStrengths.size();
        edit->setText(QString::fromLatin1(refused));
        QCoreApplication::processEvents();
        EXPECT_EQ(shownStrengths.size(), computed);
        EXPECT_EQ(control<QLabel>("CommandLine")->text(), command);
        EXPECT_EQ(control<QSlider>("StrengthSlider")->value(), position);
        EXPECT_EQ(shown(), picture);
    }
    edit->setText(QStringLiteral("1e-3"));
    ASSERT_TRUE(waitShown(QStringLiteral("1e-3")));
    EXPECT_TRUE(control<QLabel>("CommandLine")->text().endsWith(QStringLiteral("--strength 1e-3")));
    EXPECT_EQ(control<QSlider>("StrengthSlider")->value(), 0);
}

// The view and the blend change what is shown and nothing else: in the normal map's view each
// pixel is the exported map's colour of the pixel the status line names there, in the
// heightmap's view its height as grey; the exported bytes, the command, the light and the
// computations stay as they were.
TEST_F(PreviewOnX11, ViewsAndBlendChangeWhatIsShownAndNothingElse)
{
    const std::vector<std::uint16_t> rgb = writeTerrainPng(file("terrain.png"), 90, 60);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    control<QLineEdit>("StrengthEdit")->setText(QStringLiteral("5"));
    ASSERT_TRUE(waitShown(QStringLiteral("5")));
    // The normal map as `orvane convert` writes it with the options shown.
    runShownCommand(file("terrain_normal.png"), file("by_convert.png"));
    const SampleImage map = readPng(local(file("by_convert.png")));
    ASSERT_EQ(map.channels, 3);
    ASSERT_EQ(map.depth, 8);
    const QString command = control<QLabel>("CommandLine")->text();
    const double azimuth = preview->lightAzimuth();
    const qsizetype computed = shownStrengths.size();
    const QImage lit = shown();

    QComboBox* view = control<QComboBox>("ViewBox");
    QComboBox* with = control<QComboBox>("BlendBox");
    QSlider* blend = control<QSlider>("BlendSlider");
    ASSERT_EQ(view->currentIndex(), 0);
    ASSERT_EQ(blend->value(), 0);
    // Blending in 0 % of another picture shows the view alone.
    with->setCurrentIndex(2);
    EXPECT_EQ(shown(), lit);

    const QPoint centre = surface()->rect().center();
    const QPoint points[] = {centre, centre + QPoint(-101, -37), centre + QPoint(88, 61),
                             centre + QPoint(5, -3)};
    struct Case {
        int view;
        // The colour a map pixel is shown in.
        std::function<QRgb(std::size_t)> colour;
    };
    const Case cases[] = {
        {1,
         [&](std::size_t i) {
             return qRgb(map.samples[3 * i], map.samples[3 * i + 1], map.samples[3 * i + 2]);
         }},
        {2,
         [&](std::size_t i) {
             const int level = static_cast<int>(std::lround(rgb[3 * i] * 255.0 / 65535));
             return qRgb(level, level, level);
         }},
    };
    QImage views[3] = {lit};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.view);
        view->setCurrentIndex(c.view);
        views[c.view] = shown();
        EXPECT_NE(views[c.view], lit);
        for (const QPoint near : points) {
            const auto found = inside(near);
            ASSERT_TRUE(found);
            const auto& [at, pixel] = *found;
            const auto i = static_cast<std::size_t>(pixel.y()) * 90 + pixel.x();
            EXPECT_EQ(views[c.view].pixel(at), c.colour(i))
                << at.x() << "," << at.y() << " shows " << pixel.x() << "," << pixel.y();
        }
    }

    // All of the second picture is that picture; half of it, between the two.
    view->setCurrentIndex(0);
    with->setCurrentIndex(1);
    blend->setValue(100);
    EXPECT_EQ(shown(), views[1]);
    blend->setValue(50);
    const QImage half = shown();
    EXPECT_NE(half, views[1]);
    EXPECT_NE(half, lit);
    const QRgb a = lit.pixel(centre), b = views[1].pixel(centre), m = half.pixel(centre);
    EXPECT_EQ(qGreen(m), (qGreen(a) * 50 + qGreen(b) * 50 + 50) / 100);
    blend->setValue(0);
    EXPECT_EQ(shown(), lit);

    QCoreApplication::processEvents();
    EXPECT_EQ(control<QLabel>("CommandLine")->text(), command);
    EXPECT_EQ(preview->lightAzimuth(), azimuth);
    EXPECT_EQ(shownStrengths.size(), computed);
    // Exported in the lit view and in another, blended: the same bytes, convert's.
    const std::vector<std::uint8_t> litBytes = exportTo(file("lit.png"));
    EXPECT_EQ(litBytes, test_support::readBytes(local(file("by_convert.png"))));
    view->setCurrentIndex(2);
    with->setCurrentIndex(1);
    blend->setValue(30);
    EXPECT_EQ(exportTo(file("blended.png")), litBytes);
}

// The pixel size and height range recompute the map with physical slopes, and Export… writes
// the bytes `orvane convert` writes with the same options, which the command shows; texts the
// command line refuses change nothing.
TEST_F(PreviewOnX11, UnitOptionsExportWhatConvertWritesWithThem)
{
    // Wide enough that the command in the status line stays on one line: the picture keeps its
    // size.
    preview->resize(1200, 500);
    writeTerrainPng(file("terrain.png"), 64, 40);
    ASSERT_TRUE(preview->openHeightmap(file("terrain.png")));
    ASSERT_TRUE(waitShown(QStringLiteral("1")));
    const QImage plain = shown();
    const std::vector<std::uint8_t> plainBytes = exportTo(file("plain.png"));
    QLineEdit* pixelSize = control<QLineEdit>("PixelSizeEdit");
    QLineEdit* heightRange = control<QLineEdit>("HeightRangeEdit");

    qsizetype computed = shownStrengths.size();
    pixelSize->setText(QStringLiteral("0.5,2"));
    ASSERT_TRUE(waitExact(computed));
    computed = shownStrengths.size();
    heightRange->setText(QStringLiteral("3e2"));
    ASSERT_TRUE(waitExact(computed));
    const QImage physical = shown();
    ASSERT_EQ(physical.size(), plain.size());
    EXPECT_NE(physical, plain);
    const QString command = control<QLabel>("CommandLine")->text();
    EXPECT_TRUE(command.endsWith(QStringLiteral("--pixel-size 0.5,2 --height-range 3e2")))
        << command.toStdString();

    for (const auto& [edit, refused] :
         {std::pair{pixelSize, "abc"}, std::pair{pixelSize, "0"}, std::pair{pixelSize, "1,"},
          std::pair{pixelSize, ",1"}, std::pair{pixelSize, "1,2,3"}, std::pair{heightRange, "-3"},
          std::pair{heightRange, "0"}, std::pair{heightRange, "1 "}}) {
        SCOPED_TRACE(refused);
        const QString kept = edit->text();
        computed = shownStrengths.size();
        edit->setText(QString::fromLatin1(refused));
        QCoreApplication::processEvents();
        EXPECT_EQ(shownStrengths.size(), computed);
        EXPECT_EQ(control<QLabel>("CommandLine")->text(), command);
        EXPECT_EQ(shown(), physical);
        edit->setText(kept);
        ASSERT_TRUE(waitExact(computed));
    }

    for (const char* name : {"n.png", "n.bmp"}) {
        SCOPED_TRACE(name);
        const QString exported = file(name);
        const std::vector<std::uint8_t> written = exportTo(exported);
        const QString by = file((std::string("by_") + name).c_str());
        const QByteArray run = runShownCommand(exported, by);
        EXPECT_TRUE(run.contains("--pixel-size 0.5,2 --height-range 3e2")) << run.toStdString();
        EXPECT_GT(written.size(), 64u * 40u);
        EXPECT_EQ(written, test_support::readBytes(local(by)));
    }

    // Emptied, the options are not given: the plain map again.
    computed = shownStrengths.size();
    pixelSize->clear();
    ASSERT_TRUE(waitExact(computed));
    computed = shownStrengths.size();
    heightRange->clear();
    ASSERT_TRUE(waitExact(computed));
    EXPECT_EQ(shown(), plain);
    EXPECT_EQ(exportTo(file("plain_again.png")), plainBytes);
    EXPECT_FALSE(control<QLabel>("CommandLine")->text().contains(QStringLiteral("--pixel-size")));

    // Square pixels: the plain filter's picture at the equivalent strength first, then the
    // exact one, whose export is still convert's.
    computed = shownStrengths.size();
    pixelSize->setText(QStringLiteral("4"));
    ASSERT_TRUE(waitExact(computed));
    EXPECT_EQ(shownStrengths.mid(computed),
              (QStringList{QStringLiteral("1 reduced"), QStringLiteral("1")}));
    EXPECT_NE(shown(), plain);
    const std::vector<std::uint8_t> square = exportTo(file("square.png"));
    const QByteArray run = runShownCommand(file("square.png"), file("by_square.png"));
    EXPECT_TRUE(run.contains("--pixel-size 4")) << run.toStdString();
    EXPECT_EQ(square, test_support::readBytes(local(file("by_square.png"))));
}

}  // namespace
}  // namespace orvane::testing
