#include "litpreview.h"

#include "filedrop.h"
#include "format_table.h"
#include "formats.h"
#include "messages.h"
#include "shading.h"
#include "terrain.h"
#include "ui_litpreview.h"
#include "workbench.h"

#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QStandardItemModel>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>

namespace orvane::widgets {

namespace {

QString fromLocal(const std::string& text)
{
    return QString::fromStdString(text);
}

std::string local(const QString& name)
{
    return QFile::encodeName(name).toStdString();
}

}  // namespace

// A heightmap opened here and the computations of its normal map.
struct LitPreview::Computation {
    QString path;
    std::shared_ptr<const SampleImage> image;
    // An OpenEXR file's image holds one channel: the one read for this choice of channel.
    bool exr = false;
    cli::Channel exrReadFor = cli::Channel::Red;
    // The heights of the channel chosen, and the options of the last computation asked for.
    std::shared_ptr<const std::vector<std::uint16_t>> heights;
    // A 32-bit image's instead (then `heights` is empty), and what its pictures need that no
    // option changes.
    std::shared_ptr<const WideHeights> wide;
    struct WideViews;
    std::shared_ptr<WideViews> wideViews;
    cli::ConversionOptions options;
    std::string strength = "1";
    // The unit options' text as typed (empty: not given), and the terrain filter's options they
    // and the file's ground give (nothing: the plain filter).
    std::string pixelSize, heightRange;
    std::optional<TerrainOptions> terrain;
    // Each request's number; a computation whose number is no longer the latest stops.
    std::shared_ptr<std::atomic<unsigned>> latest = std::make_shared<std::atomic<unsigned>>(0);
    std::shared_ptr<std::atomic<int>> superseded = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::function<void()>> bandHook = std::make_shared<std::function<void()>>();
    std::vector<QFuture<void>> running;
    QString exported;  // the last file written, for the command shown

    // The heightmap view's colours of 32-bit heights, and a large map's reduced field with its
    // colours (in the whole map's scale): made once, on the computing threads, by the first
    // computation that needs them; which heights are NoData comes from the file alone.
    struct WideViews {
        std::once_flag made;
        std::shared_ptr<const std::vector<std::uint32_t>> colours;
        int factor = 1;
        std::shared_ptr<const WideHeights> reduced;
        std::shared_ptr<const std::vector<std::uint32_t>> reducedColours;

        void make(const WideHeights& wide, const TerrainOptions& terrain)
        {
            std::call_once(made, [&] {
                const HeightScale scale = heightScale(wide, terrain);
                colours = std::make_shared<const std::vector<std::uint32_t>>(
                    heightColours(wide, terrain, scale));
                if (static_cast<long long>(wide.width) * wide.height <= kReducedFirstAbove)
                    return;
                factor = reductionFactor(wide.width, wide.height, kReducedFirstAbove / 4);
                reduced = std::make_shared<const WideHeights>(reduceWide(wide, terrain, factor));
                reducedColours = std::make_shared<const std::vector<std::uint32_t>>(
                    heightColours(*reduced, terrain, scale));
            });
        }
    };

    void stopAll()
    {
        ++*latest;
        for (QFuture<void>& future : running)
            future.waitForFinished();
        running.clear();
    }
};

// What the picture area shows: a normal map's words, either the main window's picture or a
// computed map, `shownWidth` x `shownHeight` words standing for a map of fullWidth x fullHeight
// pixels (smaller when a reduced map is shown first).
struct ShownMap {
    const std::uint32_t* words = nullptr;
    int width = 0, height = 0;
    int fullWidth = 0, fullHeight = 0;
};

namespace {

// What a view is drawn with: the placement, the tiling, the green convention and the area's
// size in device pixels.
struct ViewRequest {
    ViewPlacement placement;
    int tiles = 1;
    bool flipGreen = false;
    double areaWidth = 0, areaHeight = 0;
};

// The part of the tiled map in view, [x0, x1) x [y0, y1) in the shown map's pixels, drawn as
// width x height device pixels with its top left corner at `corner`.
struct ViewGeometry {
    bool fitted = true;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int width = 0, height = 0;
    QPointF corner;
    bool operator==(const ViewGeometry&) const = default;
};

// What the view's normals were prepared from.
struct ViewKey {
    ViewGeometry geometry;
    int tiles = 1;
    bool flipGreen = false;
    const std::uint32_t* words = nullptr;
    int width = 0, height = 0;
    bool operator==(const ViewKey&) const = default;
};

int viewSide(double v)
{
    return std::clamp(static_cast<int>(std::lround(v)), 1, NormalField::kMaxSide);
}

std::optional<ViewGeometry> viewGeometry(const ShownMap& map, const ViewRequest& view)
{
    const double tiledWidth = double(view.tiles) * map.fullWidth;
    const double tiledHeight = double(view.tiles) * map.fullHeight;
    ViewGeometry g;
    const ViewPlacement& placement = view.placement;
    if (placement.fitted) {
        const double scale =
            ViewPlacement::fitScale(tiledWidth, tiledHeight, view.areaWidth, view.areaHeight);
        g.x1 = view.tiles * map.width;
        g.y1 = view.tiles * map.height;
        g.width = viewSide(tiledWidth * scale);
        g.height = viewSide(tiledHeight * scale);
        g.corner = QPointF((view.areaWidth - g.width) / 2, (view.areaHeight - g.height) / 2);
        return g;
    }
    g.fitted = false;
    const double perFull = double(map.width) / map.fullWidth;
    const double perFullY = double(map.height) / map.fullHeight;
    const double halfW = view.areaWidth / 2 / placement.zoom;
    const double halfH = view.areaHeight / 2 / placement.zoom;
    g.x0 = std::max(0, static_cast<int>(std::floor((placement.centreX - halfW) * perFull)));
    g.y0 = std::max(0, static_cast<int>(std::floor((placement.centreY - halfH) * perFullY)));
    g.x1 = std::min(view.tiles * map.width,
                    static_cast<int>(std::ceil((placement.centreX + halfW) * perFull)));
    g.y1 = std::min(view.tiles * map.height,
                    static_cast<int>(std::ceil((placement.centreY + halfH) * perFullY)));
    if (g.x1 <= g.x0 || g.y1 <= g.y0)
        return std::nullopt;
    g.width = viewSide((g.x1 - g.x0) / perFull * placement.zoom);
    g.height = viewSide((g.y1 - g.y0) / perFullY * placement.zoom);
    g.corner =
        QPointF(view.areaWidth / 2 + (g.x0 / perFull - placement.centreX) * placement.zoom,
                view.areaHeight / 2 + (g.y0 / perFullY - placement.centreY) * placement.zoom);
    return g;
}

// The part [x0, x1) x [y0, y1) of the tiled map of width x height values, copied out.
template <class T>
std::vector<T> cropOf(const T* map, int width, int height, const ViewGeometry& g)
{
    const int cw = g.x1 - g.x0;
    const int ch = g.y1 - g.y0;
    std::vector<T> crop(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
    for (int r = 0; r < ch; ++r) {
        const T* row = map + static_cast<std::size_t>((g.y0 + r) % height) * width;
        for (int c = 0; c < cw; ++c)
            crop[static_cast<std::size_t>(r) * cw + c] = row[(g.x0 + c) % width];
    }
    return crop;
}

// Calls draw(values, width, height, tiles) with what a view shows of `map` (width x height
// values): the whole map tiled when fitted, else the part in view, copied out.
template <class T, class Draw>
auto drawView(const T* map, int width, int height, const ViewGeometry& g, int tiles,
              const Draw& draw)
{
    if (g.fitted)
        return draw(map, width, height, tiles);
    const std::vector<T> crop = cropOf(map, width, height, g);
    return draw(crop.data(), g.x1 - g.x0, g.y1 - g.y0, 1);
}

// The view's normals, on `threads` threads (0: one per core).
NormalField viewField(const ShownMap& map, const ViewGeometry& g, int tiles, bool flipGreen,
                      unsigned threads = 0)
{
    return drawView(map.words, map.width, map.height, g, tiles,
                    [&](const std::uint32_t* words, int w, int h, int t) {
                        return NormalField(words, w, h, g.width, g.height, t, flipGreen, threads);
                    });
}

}  // namespace

// The picture area. It keeps the light-independent normals for the size and placement it last
// drew at and re-shades only when the light or those normals change.
class LitPreview::Surface : public QWidget {
public:
    explicit Surface(QWidget* parent) : QWidget(parent)
    {
        setMinimumSize(64, 64);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::CrossCursor);
        setMouseTracking(true);
        setFocusPolicy(Qt::ClickFocus);
        setObjectName(QStringLiteral("LitSurface"));
        setToolTip(QStringLiteral(
            "Drag with the left button to move the light; the wheel zooms, the middle button or "
            "Space and the left button pan; Ctrl+0 fits, Ctrl+1 shows 1:1"));
    }

    const TPicture* source = nullptr;
    // A computed map, shown instead of the source when set.
    std::shared_ptr<const std::vector<std::uint32_t>> computed;
    int computedWidth = 0, computedHeight = 0;
    int fullWidth = 0, fullHeight = 0;
    // The heights of the computed map, for the pixel under the cursor, and those of the map
    // shown (the reduced field's while a reduced map is shown), for the heightmap view.
    std::shared_ptr<const std::vector<std::uint16_t>> heights;
    std::shared_ptr<const std::vector<std::uint16_t>> shownHeights;
    int depth = 8;
    // For 32-bit heights: the computed map's (with the options that say which are NoData), and
    // the heightmap view's colours of the map shown.
    std::shared_ptr<const WideHeights> wide;
    TerrainOptions wideOptions;
    std::shared_ptr<const std::vector<std::uint32_t>> shownColours;

    // What the picture shows (a Layer), and the layer mixed into it, by blendPercent.
    enum Layer { Lit = 0, Colours = 1, Heights = 2 };
    int view = Lit;
    int blendWith = Colours;
    int blendPercent = 0;

    int tiles = 1;
    bool flipGreen = false;
    // From the upper left, the usual direction of light in pictures.
    double azimuth = 3 * std::numbers::pi / 4;
    ViewPlacement placement;
    std::function<void(const QString&)> reportPixel;

    // The normals need rebuilding (new map, tiling or green convention).
    void invalidate()
    {
        fieldStale_ = true;
        update();
    }

    // Another view or blend: the layers there are stay.
    void viewChanged()
    {
        composeStale_ = true;
        update();
    }

    ShownMap shownMap() const
    {
        if (computed)
            return {computed->data(), computedWidth, computedHeight, fullWidth, fullHeight};
        const TBitmap* map = source ? source->bitmapIfAny() : nullptr;
        if (map == nullptr || map->Empty())
            return {};
        return {map->words(), map->Width(), map->Height(), map->Width(), map->Height()};
    }

    void fit()
    {
        placement = {};
        invalidate();
    }

    // One map pixel to one device pixel, about the view's centre.
    void oneToOne()
    {
        const ShownMap map = shownMap();
        if (map.words == nullptr)
            return;
        const QSizeF area = deviceArea();
        placement =
            placement.resolved(tiledWidth(map), tiledHeight(map), area.width(), area.height());
        placement.zoom = 1;
        invalidate();
    }

    // What a view of the current map is drawn with, for a computation to prepare it.
    ViewRequest request() const
    {
        const QSizeF area = deviceArea();
        return {placement, tiles, flipGreen, area.width(), area.height()};
    }

    ViewKey keyOf(const ShownMap& map, const ViewGeometry& geometry) const
    {
        return {geometry, tiles, flipGreen, map.words, map.width, map.height};
    }

    // Shows a computed map whose view's normals were prepared with `key`: used as they are
    // when the view is still the same when it is drawn.
    void adopt(std::shared_ptr<const std::vector<std::uint32_t>> words, int width, int height,
               std::shared_ptr<const std::vector<std::uint16_t>> shownSamples,
               std::shared_ptr<const std::vector<std::uint32_t>> heightColours, NormalField field,
               const ViewKey& key)
    {
        shownHeights = std::move(shownSamples);
        shownColours = std::move(heightColours);
        coloursValid_ = heightsValid_ = false;
        computed = std::move(words);
        computedWidth = width;
        computedHeight = height;
        field_ = std::move(field);
        key_ = key;
        fieldStale_ = false;
        shadeStale_ = true;
        update();
    }

    void zoomBy(double factor, QPointF at)
    {
        const ShownMap map = shownMap();
        if (map.words == nullptr)
            return;
        const QSizeF area = deviceArea();
        const qreal ratio = devicePixelRatioF();
        placement = placement.zoomedAt(factor, at.x() * ratio, at.y() * ratio, tiledWidth(map),
                                       tiledHeight(map), area.width(), area.height());
        invalidate();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Dark));
        // Nothing may unwind through Qt's event loop; a map that cannot be shown (out of
        // memory) leaves the area blank.
        try {
            if (prepare())
                painter.drawImage(target_, shaded_);
        } catch (const std::exception&) {
            field_ = {};
            shaded_ = {};
        }
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::MiddleButton ||
            (event->button() == Qt::LeftButton && spaceHeld_)) {
            panFrom_ = event->position();
            panning_ = true;
            setCursor(Qt::ClosedHandCursor);
        } else if (event->button() == Qt::LeftButton) {
            moveLight(event->position());
        }
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (panning_) {
            const ShownMap map = shownMap();
            const QPointF delta = (event->position() - panFrom_) * devicePixelRatioF();
            panFrom_ = event->position();
            if (map.words != nullptr) {
                const QSizeF area = deviceArea();
                placement = placement.pannedBy(delta.x(), delta.y(), tiledWidth(map),
                                               tiledHeight(map), area.width(), area.height());
                invalidate();
            }
        } else if (event->buttons() & Qt::LeftButton) {
            moveLight(event->position());
        }
        describePixel(event->position());
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (panning_ &&
            (event->button() == Qt::MiddleButton || event->button() == Qt::LeftButton)) {
            panning_ = false;
            setCursor(Qt::CrossCursor);
        }
    }

    void wheelEvent(QWheelEvent* event) override
    {
        const int steps = event->angleDelta().y();
        if (steps == 0)
            return;
        // One notch of the wheel (120) zooms by the square root of two.
        zoomBy(std::exp2(steps / 240.0), event->position());
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
            spaceHeld_ = true;
            return;
        }
        QWidget::keyPressEvent(event);
    }

    void keyReleaseEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
            spaceHeld_ = false;
            return;
        }
        QWidget::keyReleaseEvent(event);
    }

    void focusOutEvent(QFocusEvent* event) override
    {
        spaceHeld_ = false;
        QWidget::focusOutEvent(event);
    }

    // While the cursor is over the picture, Space is the panning key whichever control of the
    // window has the focus (a focused button would otherwise take it as a click).
    void enterEvent(QEnterEvent*) override
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    void leaveEvent(QEvent*) override
    {
        QCoreApplication::instance()->removeEventFilter(this);
        if (reportPixel)
            reportPixel(QString());
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const bool key = event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease;
        if (!key || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Space)
            return false;
        auto* target = qobject_cast<QWidget*>(watched);
        if (target == nullptr || target->window() != window())
            return false;
        if (!static_cast<QKeyEvent*>(event)->isAutoRepeat())
            spaceHeld_ = event->type() == QEvent::KeyPress;
        return true;
    }

private:
    double tiledWidth(const ShownMap& map) const { return double(tiles) * map.fullWidth; }
    double tiledHeight(const ShownMap& map) const { return double(tiles) * map.fullHeight; }

    QSizeF deviceArea() const
    {
        const qreal ratio = devicePixelRatioF();
        return {std::floor(width() * ratio), std::floor(height() * ratio)};
    }

    void moveLight(QPointF at)
    {
        const double dx = at.x() - width() / 2.0;
        const double dy = at.y() - height() / 2.0;
        if (dx == 0 && dy == 0)
            return;                     // no direction: keep the light where it is
        azimuth = std::atan2(-dy, dx);  // the picture's y grows downward, the light's upward
        shadeStale_ = true;
        update();
    }

    // The map pixel under `at`, its height and its normal, for the status line.
    void describePixel(QPointF at)
    {
        if (!reportPixel)
            return;
        const ShownMap map = shownMap();
        if (map.words == nullptr) {
            reportPixel(QString());
            return;
        }
        const QSizeF area = deviceArea();
        const qreal ratio = devicePixelRatioF();
        const ViewPlacement shown =
            placement.resolved(tiledWidth(map), tiledHeight(map), area.width(), area.height());
        double mx = 0, my = 0;
        shown.mapPoint(at.x() * ratio, at.y() * ratio, area.width(), area.height(), mx, my);
        if (mx < 0 || my < 0 || mx >= tiledWidth(map) || my >= tiledHeight(map)) {
            reportPixel(QString());
            return;
        }
        const int x = static_cast<int>(mx) % map.fullWidth;
        const int y = static_cast<int>(my) % map.fullHeight;
        const auto sx = static_cast<std::size_t>(std::min<long long>(
            map.width - 1, static_cast<long long>(x) * map.width / map.fullWidth));
        const auto sy = static_cast<std::size_t>(std::min<long long>(
            map.height - 1, static_cast<long long>(y) * map.height / map.fullHeight));
        const std::uint32_t word = map.words[sy * static_cast<std::size_t>(map.width) + sx];
        const std::size_t index = static_cast<std::size_t>(y) * map.fullWidth + x;
        if (computed && wide && wide->kind == SampleKind::Float32) {
            reportPixel(fromLocal(floatPixelReport(
                x, y, wide->reals[index], terrainNoData(wide->field(), wideOptions, index), word)));
            return;
        }
        std::optional<std::uint32_t> sample;
        if (computed && wide)
            sample = wide->wide[index];
        else if (computed && heights)
            sample = (*heights)[index];
        reportPixel(fromLocal(pixelReport(x, y, sample, depth, word)));
    }

    // Brings field_ and shaded_ up to date for the current size and placement; false when there
    // is nothing to draw.
    bool prepare()
    {
        const ShownMap map = shownMap();
        if (map.words == nullptr) {
            field_ = {};
            return false;
        }
        const std::optional<ViewGeometry> geometry = viewGeometry(map, request());
        if (!geometry)
            return false;
        const ViewKey key = keyOf(map, *geometry);
        if (fieldStale_ || key != key_) {
            field_ = viewField(map, *geometry, tiles, flipGreen);
            key_ = key;
            fieldStale_ = false;
            shadeStale_ = true;
            coloursValid_ = heightsValid_ = false;
        }
        const int w = geometry->width;
        const int h = geometry->height;
        const std::size_t count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        const bool blended = blendPercent > 0 && blendWith != view;
        auto needed = [&](int layer) { return view == layer || (blended && blendWith == layer); };
        if (needed(Lit) && (shadeStale_ || lit_.size() != count)) {
            lit_.resize(count);
            shade(field_, lightFrom(azimuth, kLightElevation), lit_.data(), w);
            shadeStale_ = false;
            composeStale_ = true;
        }
        if (needed(Colours) && !coloursValid_) {
            colours_.resize(count);
            drawView(map.words, map.width, map.height, *geometry, tiles,
                     [&](const std::uint32_t* words, int mw, int mh, int t) {
                         paintColours(words, mw, mh, w, h, t, colours_.data(), w);
                     });
            coloursValid_ = true;
            composeStale_ = true;
        }
        if (needed(Heights) && !heightsValid_) {
            heightLayer_.resize(count);
            if (computed && shownColours) {
                drawView(shownColours->data(), map.width, map.height, *geometry, tiles,
                         [&](const std::uint32_t* words, int mw, int mh, int t) {
                             paintColours(words, mw, mh, w, h, t, heightLayer_.data(), w);
                         });
            } else if (computed && shownHeights) {
                drawView(shownHeights->data(), map.width, map.height, *geometry, tiles,
                         [&](const std::uint16_t* samples, int mw, int mh, int t) {
                             paintHeights(samples, mw, mh, depth, w, h, t, heightLayer_.data(), w);
                         });
            } else {
                // The main window's normal map comes without its heights.
                std::fill(heightLayer_.begin(), heightLayer_.end(),
                          palette().color(QPalette::Dark).rgb());
            }
            heightsValid_ = true;
            composeStale_ = true;
        }
        if (composeStale_ || shaded_.size() != QSize(w, h)) {
            if (shaded_.size() != QSize(w, h))
                shaded_ = QImage(w, h, QImage::Format_RGB32);
            const std::vector<std::uint32_t>* layers[] = {&lit_, &colours_, &heightLayer_};
            const std::uint32_t* first = layers[view]->data();
            const std::uint32_t* second = layers[blendWith]->data();
            for (int r = 0; r < h; ++r) {
                auto* row = reinterpret_cast<std::uint32_t*>(shaded_.scanLine(r));
                const std::size_t at = static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
                if (blended)
                    blendWords(first + at, second + at, static_cast<std::size_t>(w), blendPercent,
                               row);
                else
                    std::copy(first + at, first + at + w, row);
            }
            composeStale_ = false;
        }
        const qreal ratio = devicePixelRatioF();
        target_ = QRectF(geometry->corner / ratio, QSizeF(w / ratio, h / ratio));
        return true;
    }

    NormalField field_;
    // The layers of the view, w x h words each, and the picture made of them.
    std::vector<std::uint32_t> lit_, colours_, heightLayer_;
    bool coloursValid_ = false;
    bool heightsValid_ = false;
    bool composeStale_ = true;
    QImage shaded_;
    QRectF target_;
    ViewKey key_;
    bool fieldStale_ = true;
    bool shadeStale_ = true;
    bool spaceHeld_ = false;
    bool panning_ = false;
    QPointF panFrom_;
};

LitPreview::LitPreview(QWidget* parent)
    : QWidget(parent, Qt::Window),
      ui_(std::make_unique<Ui::LitPreviewOptions>()),
      computation_(std::make_unique<Computation>()),
      surface_(new Surface(this)),
      tile_(new QCheckBox(QStringLiteral("Tile 2 × 2"), this)),
      flipGreen_(new QCheckBox(QStringLiteral("Flip green (DirectX)"), this)),
      pixelLine_(new QLabel(this)),
      commandLine_(new QLabel(this))
{
    setWindowTitle(QStringLiteral("Lit preview"));
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* panel = new QWidget(this);
    ui_->setupUi(panel);
    ui_->StrengthSlider->setRange(0, kStrengthSteps);
    ui_->StrengthSlider->setValue(positionOf(1.0));
    tile_->setToolTip(QStringLiteral("Show the map repeated 2 × 2, to judge its seams"));
    flipGreen_->setToolTip(QStringLiteral("Read the shown map with green pointing down"));
    pixelLine_->setObjectName(QStringLiteral("PixelLine"));
    commandLine_->setObjectName(QStringLiteral("CommandLine"));
    commandLine_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    commandLine_->setWordWrap(true);
    commandLine_->setToolTip(
        QStringLiteral("The command that writes the same file; select it to copy"));

    auto* options = new QHBoxLayout;
    options->addWidget(tile_);
    options->addWidget(flipGreen_);
    options->addStretch();
    auto* left = new QVBoxLayout;
    left->addWidget(surface_, 1);
    left->addLayout(options);
    auto* columns = new QHBoxLayout;
    columns->addLayout(left, 1);
    columns->addWidget(panel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(columns, 1);
    layout->addWidget(pixelLine_);
    layout->addWidget(commandLine_);

    surface_->reportPixel = [this](const QString& text) { showPixel(text); };
    connect(tile_, &QCheckBox::toggled, this, [this](bool on) {
        surface_->tiles = on ? 2 : 1;
        surface_->placement = {};
        surface_->invalidate();
    });
    connect(flipGreen_, &QCheckBox::toggled, this, [this] { optionsChanged(); });
    connect(ui_->OpenButton, &QPushButton::clicked, this, &LitPreview::openDialog);
    connect(ui_->ExportButton, &QPushButton::clicked, this, &LitPreview::exportDialog);
    connect(ui_->StrengthSlider, &QSlider::valueChanged, this, [this](int position) {
        // The box shows the slider's strength; its own text is then what is computed.
        const QSignalBlocker quiet(ui_->StrengthSlider);
        ui_->StrengthEdit->setText(fromLocal(strengthText(strengthAt(position))));
    });
    connect(ui_->StrengthEdit, &QLineEdit::textChanged, this, [this](const QString& text) {
        // A strength the command line would refuse is shown in red and changes nothing.
        const cli::StrengthText read = cli::readStrength(text.toStdString());
        if (read.problem != cli::StrengthText::Fine) {
            QPalette refused = ui_->StrengthEdit->palette();
            refused.setColor(QPalette::Text, Qt::red);
            ui_->StrengthEdit->setPalette(refused);
            return;
        }
        ui_->StrengthEdit->setPalette(QPalette());
        {
            const QSignalBlocker quiet(ui_->StrengthSlider);
            ui_->StrengthSlider->setValue(positionOf(static_cast<double>(read.value)));
        }
        optionsChanged();
    });
    for (QComboBox* box :
         {ui_->ConventionBox, ui_->EdgesBox, ui_->ChannelBox, ui_->DepthBox, ui_->KernelBox})
        connect(box, &QComboBox::currentIndexChanged, this, [this] { optionsChanged(); });
    for (QCheckBox* box : {ui_->InvertBox, ui_->FlipXBox})
        connect(box, &QCheckBox::toggled, this, [this] { optionsChanged(); });
    // A unit option the command line would refuse is shown in red and changes nothing; empty,
    // it is not given.
    auto unitEdit = [this](QLineEdit* edit, auto accepted) {
        connect(edit, &QLineEdit::textChanged, this, [this, edit, accepted](const QString& text) {
            if (!text.isEmpty() && !accepted(text.toStdString())) {
                QPalette refused = edit->palette();
                refused.setColor(QPalette::Text, Qt::red);
                edit->setPalette(refused);
                return;
            }
            edit->setPalette(QPalette());
            optionsChanged();
        });
    };
    unitEdit(ui_->PixelSizeEdit,
             [](const std::string& text) { return cli::parsePixelSize(text).has_value(); });
    unitEdit(ui_->HeightRangeEdit, [](const std::string& text) {
        return cli::readStrength(text).problem == cli::StrengthText::Fine;
    });
    // The view and the blend change only what is drawn.
    auto viewControls = [this] {
        surface_->view = ui_->ViewBox->currentIndex();
        surface_->blendWith = ui_->BlendBox->currentIndex();
        surface_->blendPercent = ui_->BlendSlider->value();
        surface_->viewChanged();
    };
    for (QComboBox* box : {ui_->ViewBox, ui_->BlendBox})
        connect(box, &QComboBox::currentIndexChanged, this, viewControls);
    connect(ui_->BlendSlider, &QSlider::valueChanged, this, viewControls);
    viewControls();

    auto shortcut = [this](QKeySequence keys, auto handler) {
        connect(new QShortcut(keys, this), &QShortcut::activated, this, handler);
    };
    shortcut(QKeySequence::Open, [this] { openDialog(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_E), [this] { exportDialog(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_0), [this] { surface_->fit(); });
    shortcut(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { surface_->oneToOne(); });
    shortcut(QKeySequence::ZoomIn, [this] {
        surface_->zoomBy(2, QPointF(surface_->width() / 2.0, surface_->height() / 2.0));
    });
    shortcut(QKeySequence::ZoomOut, [this] {
        surface_->zoomBy(0.5, QPointF(surface_->width() / 2.0, surface_->height() / 2.0));
    });

    new FileDropTarget(
        this, [](const QFileInfo& path) { return path.isFile(); },
        [this](const QFileInfo& path) { openHeightmap(path.absoluteFilePath()); });

    optionsChanged();
    resize(760, 580);
}

LitPreview::~LitPreview()
{
    computation_->stopAll();
}

void LitPreview::setSource(const TPicture* picture)
{
    surface_->source = picture;
    surface_->invalidate();
}

void LitPreview::sourceChanged()
{
    // The main window's map is shown again; a heightmap opened here is let go.
    if (surface_->computed || computation_->image) {
        computation_->stopAll();
        computation_->image.reset();
        computation_->heights.reset();
        computation_->wide.reset();
        computation_->wideViews.reset();
        computation_->path.clear();
        surface_->computed.reset();
        surface_->heights.reset();
        surface_->shownHeights.reset();
        surface_->wide.reset();
        surface_->shownColours.reset();
        surface_->placement = {};
        optionsChanged();
    }
    surface_->invalidate();
    if (isVisible())
        surface_->repaint();
}

bool LitPreview::openHeightmap(const QString& path)
{
    try {
        auto image = std::make_shared<SampleImage>(readHeightmapFile(local(path)));
        computation_->stopAll();
        computation_->image = std::move(image);
        computation_->path = path;
        computation_->exr = sniffFile(local(path)) == ImageFormat::Exr;
        computation_->exrReadFor = cli::Channel::Red;  // the file's default channel
        computation_->heights.reset();
        computation_->wide.reset();
        computation_->wideViews.reset();
        surface_->computed.reset();
        surface_->placement = {};
    } catch (const std::exception& e) {
        showErrorReport(errorMessage(e));
        return false;
    }
    optionsChanged();
    return true;
}

double LitPreview::lightAzimuth() const
{
    return surface_->azimuth;
}

void LitPreview::setBandHook(std::function<void()> hook)
{
    *computation_->bandHook = std::move(hook);
}

int LitPreview::supersededComputations() const
{
    return computation_->superseded->load();
}

void LitPreview::placeBeside(const QWidget& other)
{
    // As tall as the other window, wider by the options beside the picture so that a square
    // map fills the height above the check boxes.
    resize(other.height() + 40 + ui_->OpenButton->parentWidget()->sizeHint().width(),
           other.height());
    const QScreen* screen = other.screen();
    if (screen == nullptr)
        return;
    const QRect frame = other.frameGeometry();
    // The frame this window will get: its client area plus the decoration the other one has.
    const QSize decoration = frame.size() - other.size();
    const QRect room = screen->availableGeometry();
    const QPoint at(frame.right() + 1, frame.top());
    if (at.x() + width() + decoration.width() <= room.right() + 1)
        move(at);
}

void LitPreview::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LitPreview::openDialog()
{
    QFileDialog dialog(this, QStringLiteral("Open a heightmap"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(fromLocal(heightmapFilters()).split(QStringLiteral(";;")));
    if (!computation_->path.isEmpty())
        dialog.selectFile(computation_->path);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    openHeightmap(dialog.selectedFiles().front());
}

void LitPreview::exportDialog()
{
    Computation& c = *computation_;
    if (!c.image) {
        ShowMessage(QStringLiteral("Open a heightmap in this window first (Open…, Ctrl+O)."));
        return;
    }
    QFileDialog dialog(this, QStringLiteral("Export the normal map"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilters(fromLocal(normalMapFilters()).split(QStringLiteral(";;")));
    const QFileInfo input(c.path);
    dialog.selectFile(c.exported.isEmpty() ? input.dir().filePath(input.completeBaseName() +
                                                                  QStringLiteral("_normal.png"))
                                           : c.exported);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString output = dialog.selectedFiles().front();
    const std::optional<cli::OutputFormat> format = cli::outputFormatOf(local(output));
    if (!format) {
        ShowMessage(
            QStringLiteral("Name the file with the extension of a format to write: ") +
            fromLocal(normalMapFilters()).replace(QStringLiteral(";;"), QStringLiteral(", ")));
        return;
    }
    if (!cli::holdsDepth(*format, c.options.depth)) {
        ShowMessage(QStringLiteral("%1 cannot hold %2 bits a channel: choose 8 bits.")
                        .arg(fromLocal(std::string(formatRow(*format).name)))
                        .arg(c.options.depth));
        return;
    }
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    const std::optional<std::string> problem =
        cli::convertImage(local(c.path), local(output), *format, c.options, 0);
    QGuiApplication::restoreOverrideCursor();
    if (problem) {
        showErrorReport(fromLocal(*problem));
        return;
    }
    c.exported = output;
    showCommand();
}

void LitPreview::optionsChanged()
{
    Computation& c = *computation_;
    const bool own = static_cast<bool>(c.image);
    for (QWidget* w : std::initializer_list<QWidget*>{
             ui_->StrengthSlider, ui_->StrengthEdit, ui_->ConventionBox, ui_->EdgesBox,
             ui_->ChannelBox, ui_->DepthBox, ui_->KernelBox, ui_->InvertBox, ui_->FlipXBox,
             ui_->PixelSizeEdit, ui_->HeightRangeEdit, ui_->ExportButton})
        w->setEnabled(own);
    // The main window's normal map comes without its heights: nothing to show of them.
    for (QComboBox* box : {ui_->ViewBox, ui_->BlendBox})
        if (auto* model = qobject_cast<QStandardItemModel*>(box->model()))
            model->item(Surface::Heights)->setEnabled(own);
    ui_->SourceLabel->setText(
        own ? QFileInfo(c.path).fileName() +
                  QStringLiteral(" (%1 × %2, %3 bits%4)")
                      .arg(c.image->width)
                      .arg(c.image->height)
                      .arg(c.image->depth)
                      .arg(c.image->floating ? QStringLiteral(", floats") : QString())
            : QStringLiteral("The main window's normal map"));
    surface_->flipGreen = flipGreen_->isChecked();
    if (!own) {
        surface_->invalidate();
        showCommand();
        return;
    }
    const cli::StrengthText read = cli::readStrength(ui_->StrengthEdit->text().toStdString());
    cli::ConversionOptions options;
    options.channel = static_cast<cli::Channel>(ui_->ChannelBox->currentIndex());
    // As the command shown reads it: red, the default, is not named (an OpenEXR file's default
    // channel is then its own: Y, else R, else its only one).
    options.channelGiven = options.channel != cli::Channel::Red;
    options.filter.strength =
        read.problem == cli::StrengthText::Fine ? read.value : c.options.filter.strength;
    options.filter.directx = ui_->ConventionBox->currentIndex() == 1;
    options.filter.edges = ui_->EdgesBox->currentIndex() == 1 ? Edges::Clamp : Edges::Wrap;
    options.filter.kernel = static_cast<Kernel>(ui_->KernelBox->currentIndex());
    options.filter.invert = ui_->InvertBox->isChecked();
    options.filter.flipX = ui_->FlipXBox->isChecked();
    options.depth = ui_->DepthBox->currentIndex() == 1 ? 16 : 8;
    if (read.problem == cli::StrengthText::Fine)
        c.strength = ui_->StrengthEdit->text().toStdString();
    // The unit options: a text the command line refuses keeps the value before it.
    const std::string pixelSize = ui_->PixelSizeEdit->text().toStdString();
    options.units = c.options.units;
    if (pixelSize.empty()) {
        options.units.pixelX.reset();
        options.units.pixelY.reset();
        c.pixelSize.clear();
    } else if (const auto size = cli::parsePixelSize(pixelSize)) {
        options.units.pixelX = size->first;
        options.units.pixelY = size->second;
        c.pixelSize = pixelSize;
    }
    const std::string heightRange = ui_->HeightRangeEdit->text().toStdString();
    if (heightRange.empty()) {
        options.units.range.reset();
        c.heightRange.clear();
    } else if (const cli::StrengthText range = cli::readStrength(heightRange);
               range.problem == cli::StrengthText::Fine) {
        options.units.range = range.value;
        c.heightRange = heightRange;
    }
    // A DirectX map's green points down: read it so, and the light falls as on the OpenGL one.
    surface_->flipGreen = flipGreen_->isChecked() != options.filter.directx;
    const bool deep = c.image->depth == 32;
    const bool exrChannelChanged = c.exr && options.channel != c.exrReadFor;
    const bool newHeights =
        (deep ? !c.wide : !c.heights) || options.channel != c.options.channel || exrChannelChanged;
    c.options = options;
    if (newHeights) {
#if ORVANE_EXR
        // An OpenEXR image holds the one channel it was read for: another is read from the file
        // again, as the command reads it, and then is the image's only channel.
        if (exrChannelChanged) {
            try {
                c.image =
                    std::make_shared<const SampleImage>(cli::readExrFor(local(c.path), options));
                c.exrReadFor = options.channel;
            } catch (const std::exception& e) {
                c.heights.reset();
                c.wide.reset();
                surface_->computed.reset();
                surface_->heights.reset();
                surface_->wide.reset();
                surface_->invalidate();
                commandLine_->setText(errorMessage(e));
                return;
            }
        }
#endif
        const cli::Channel picked = c.exr ? cli::Channel::Red : options.channel;
        bool found = false;
        if (deep) {
            auto wide = channelWideHeights(*c.image, picked);
            found = wide.has_value();
            c.wide = found ? std::make_shared<const WideHeights>(std::move(*wide)) : nullptr;
        } else {
            auto heights = channelHeights(*c.image, picked);
            found = heights.has_value();
            c.heights =
                found ? std::make_shared<const std::vector<std::uint16_t>>(std::move(*heights))
                      : nullptr;
        }
        c.wideViews = std::make_shared<Computation::WideViews>();
        if (!found) {
            surface_->computed.reset();
            surface_->heights.reset();
            surface_->wide.reset();
            surface_->invalidate();
            commandLine_->setText(
                QStringLiteral("%1 has no alpha channel").arg(QFileInfo(c.path).fileName()));
            return;
        }
    }
    try {
        c.terrain = unitOptionsFor(*c.image, c.options, local(c.path));
    } catch (const std::exception& e) {
        // The command would refuse these heights with these options, and says why.
        c.terrain.reset();
        commandLine_->setText(errorMessage(e));
        return;
    }
    showCommand();
    recompute();
}

void LitPreview::recompute()
{
    Computation& c = *computation_;
    const unsigned number = ++*c.latest;
    // Finished computations are forgotten; the rest stop at their next band.
    std::erase_if(c.running, [](const QFuture<void>& f) { return f.isFinished(); });
    const int w = c.image->width, h = c.image->height;
    const QString strength = fromLocal(c.strength);
    QPointer<LitPreview> self(this);
    const ViewRequest view = surface_->request();
    // Shows a computed map, with its view's normals prepared on the computing thread.
    auto deliver = [this, self, number, strength, view, heights = c.heights, wide = c.wide,
                    wideOptions = c.terrain.value_or(TerrainOptions{}), depth = c.image->depth, w,
                    h](std::vector<std::uint32_t> computed, int width, int height,
                       std::shared_ptr<const std::vector<std::uint16_t>> shownHeights,
                       std::shared_ptr<const std::vector<std::uint32_t>> shownColours, bool first) {
        auto words = std::make_shared<const std::vector<std::uint32_t>>(std::move(computed));
        const ShownMap map{words->data(), width, height, w, h};
        std::optional<ViewGeometry> geometry = viewGeometry(map, view);
        auto normals = std::make_shared<NormalField>();
        if (geometry)
            *normals = viewField(map, *geometry, view.tiles, view.flipGreen);
        QMetaObject::invokeMethod(
            this,
            [=, this] {
                if (!self || *computation_->latest != number)
                    return;
                surface_->fullWidth = w;
                surface_->fullHeight = h;
                surface_->heights = heights;
                surface_->wide = wide;
                surface_->wideOptions = wideOptions;
                surface_->depth = depth;
                const ViewKey key{geometry.value_or(ViewGeometry{}),
                                  view.tiles,
                                  view.flipGreen,
                                  words->data(),
                                  width,
                                  height};
                surface_->adopt(words, width, height, shownHeights, shownColours,
                                std::move(*normals), key);
                emit normalMapShown(strength, first);
            },
            Qt::QueuedConnection);
    };
    if (c.wide) {
        // 32-bit heights: the terrain filter's map, as the command makes it; a large map is
        // first shown from a reduced field, its colours in the whole map's scale.
        c.running.push_back(QtConcurrent::run(
            [wide = c.wide, views = c.wideViews, terrain = *c.terrain, number, latest = c.latest,
             superseded = c.superseded, hook = c.bandHook, deliver] {
                auto stopped = [&] {
                    if (*hook)
                        (*hook)();
                    return latest->load() != number;
                };
                try {
                    views->make(*wide, terrain);
                    if (const auto& reduced = views->reduced) {
                        // Heights a factor apart: as steep slopes want the strength divided.
                        TerrainOptions t = terrain;
                        t.filter.strength /= views->factor;
                        if (auto words = terrainMapWords(reduced->field(), t, 0, stopped))
                            deliver(std::move(*words), reduced->width, reduced->height, nullptr,
                                    views->reducedColours, true);
                    }
                    if (auto words = terrainMapWords(wide->field(), terrain, 0, stopped))
                        deliver(std::move(*words), wide->width, wide->height, nullptr,
                                views->colours, false);
                    else
                        ++*superseded;
                } catch (const std::exception&) {
                    // Out of memory: the picture before stays.
                }
            }));
        return;
    }
    const HeightField field{c.heights->data(), w, h, c.image->depth};
    c.running.push_back(QtConcurrent::run([field, options = c.options.filter, terrain = c.terrain,
                                           number, latest = c.latest, superseded = c.superseded,
                                           hook = c.bandHook, heights = c.heights, deliver] {
        auto stopped = [&] {
            if (*hook)
                (*hook)();
            return latest->load() != number;
        };
        // The map of `f`, its strength divided by `divisor`: with the terrain filter's options
        // when there are any, as the command then computes it, else the plain filter's.
        auto compute = [&](const HeightField& f, long double divisor) {
            if (terrain) {
                TerrainOptions t = *terrain;
                t.filter.strength /= divisor;
                const TerrainField samples{f.samples,
                                           f.depth == 8 ? SampleKind::UInt8 : SampleKind::UInt16,
                                           f.width, f.height};
                return terrainMapWords(samples, t, 0, stopped);
            }
            NormalMapOptions plain = options;
            plain.strength /= divisor;
            return normalMapWords(f, plain, 0, stopped);
        };
        // The terrain filter computes every pixel in long double, many times slower than the
        // plain filter. With square pixels and no NoData its slopes are the plain filter's at
        // the strength times the pixels' factor, to within a rounding: that picture is shown
        // first, then the exact one.
        const bool quickUnits = terrain && terrain->physical && !terrain->hasNoData &&
                                terrain->factorH == terrain->factorV;
        auto quick = [&](const HeightField& f, long double divisor) {
            if (terrain && !quickUnits)
                return compute(f, divisor);
            NormalMapOptions plain = options;
            plain.strength = plain.strength * (quickUnits ? terrain->factorH : 1.0L) / divisor;
            return normalMapWords(f, plain, 0, stopped);
        };
        try {
            if (static_cast<long long>(field.width) * field.height > kReducedFirstAbove) {
                const int factor =
                    reductionFactor(field.width, field.height, kReducedFirstAbove / 4);
                auto reduced = std::make_shared<ReducedField>(reduceField(field, factor));
                // Heights a factor apart: slopes as steep as the whole map's need the strength
                // divided by it.
                if (auto words = quick(reduced->field, factor))
                    deliver(std::move(*words), reduced->field.width, reduced->field.height,
                            std::shared_ptr<const std::vector<std::uint16_t>>(reduced,
                                                                              &reduced->samples),
                            nullptr, true);
            } else if (quickUnits) {
                if (auto words = quick(field, 1))
                    deliver(std::move(*words), field.width, field.height, heights, nullptr, true);
            }
            if (auto words = compute(field, 1))
                deliver(std::move(*words), field.width, field.height, heights, nullptr, false);
            else
                ++*superseded;
        } catch (const std::exception&) {
            // Out of memory: the picture before stays.
        }
    }));
}

void LitPreview::showCommand()
{
    const Computation& c = *computation_;
    if (!c.image) {
        commandLine_->setText(
            QStringLiteral("Open a heightmap (Ctrl+O) or drop one here to set its options."));
        return;
    }
    const QFileInfo input(c.path);
    const QString output =
        c.exported.isEmpty()
            ? input.dir().filePath(input.completeBaseName() + QStringLiteral("_normal.png"))
            : c.exported;
    const QString command = fromLocal(convertCommand(local(c.path), local(output), c.options,
                                                     c.strength, c.pixelSize, c.heightRange));
    commandLine_->setText(
        c.exported.isEmpty() ? command : QStringLiteral("Exported; the same file: ") + command);
}

void LitPreview::showPixel(const QString& text)
{
    pixelLine_->setText(text);
}

}  // namespace orvane::widgets
