#include "litpreview.h"

#include "shading.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

namespace orvane::widgets {

// The picture area. It keeps the light-independent normals for the size it last drew at and
// re-shades only when the light or those normals change.
class LitPreview::Surface : public QWidget {
public:
    explicit Surface(QWidget* parent) : QWidget(parent)
    {
        setMinimumSize(64, 64);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setCursor(Qt::CrossCursor);
        setObjectName(QStringLiteral("LitSurface"));
        setToolTip(QStringLiteral("Drag with the left button to move the light"));
    }

    const TPicture* source = nullptr;
    int tiles = 1;
    bool flipGreen = false;
    // From the upper left, the usual direction of light in pictures.
    double azimuth = 3 * std::numbers::pi / 4;

    // The normals need rebuilding (new map, tiling or green convention).
    void invalidate()
    {
        fieldStale_ = true;
        update();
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
        if (event->button() == Qt::LeftButton)
            moveLight(event->position());
    }

    void mouseMoveEvent(QMouseEvent* event) override
    {
        if (event->buttons() & Qt::LeftButton)
            moveLight(event->position());
    }

private:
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

    // Brings field_ and shaded_ up to date for the current size; false when there is nothing
    // to draw.
    bool prepare()
    {
        const TBitmap* map = source ? source->bitmapIfAny() : nullptr;
        if (map == nullptr || map->Empty()) {
            field_ = {};
            return false;
        }
        // Work in device pixels so that the map is shaded at the screen's own resolution.
        const qreal ratio = devicePixelRatioF();
        const double areaWidth = std::floor(width() * ratio);
        const double areaHeight = std::floor(height() * ratio);
        const double tiledWidth = double(tiles) * map->Width();
        const double tiledHeight = double(tiles) * map->Height();
        const double scale = std::min(areaWidth / tiledWidth, areaHeight / tiledHeight);
        auto side = [](double v) {
            return std::clamp(static_cast<int>(std::lround(v)), 1, NormalField::kMaxSide);
        };
        const int w = side(tiledWidth * scale);
        const int h = side(tiledHeight * scale);

        if (fieldStale_ || field_.width() != w || field_.height() != h) {
            field_ = NormalField(map->words(), map->Width(), map->Height(), w, h, tiles, flipGreen);
            fieldStale_ = false;
            shadeStale_ = true;
        }
        if (shadeStale_ || shaded_.size() != QSize(w, h)) {
            if (shaded_.size() != QSize(w, h))
                shaded_ = QImage(w, h, QImage::Format_RGB32);
            shade(field_, lightFrom(azimuth, kLightElevation),
                  reinterpret_cast<std::uint32_t*>(shaded_.bits()), shaded_.bytesPerLine() / 4);
            shadeStale_ = false;
        }
        const QSizeF shown(w / ratio, h / ratio);
        target_ =
            QRectF(QPointF((width() - shown.width()) / 2, (height() - shown.height()) / 2), shown);
        return true;
    }

    NormalField field_;
    QImage shaded_;
    QRectF target_;
    bool fieldStale_ = true;
    bool shadeStale_ = true;
};

LitPreview::LitPreview(QWidget* parent)
    : QWidget(parent, Qt::Window),
      surface_(new Surface(this)),
      tile_(new QCheckBox(QStringLiteral("Tile 2 × 2"), this)),
      flipGreen_(new QCheckBox(QStringLiteral("Flip green (DirectX)"), this))
{
    setWindowTitle(QStringLiteral("Lit preview"));
    setAttribute(Qt::WA_QuitOnClose, false);

    auto* options = new QHBoxLayout;
    options->addWidget(tile_);
    options->addWidget(flipGreen_);
    options->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(surface_, 1);
    layout->addLayout(options);

    connect(tile_, &QCheckBox::toggled, this, [this](bool on) {
        surface_->tiles = on ? 2 : 1;
        surface_->invalidate();
    });
    connect(flipGreen_, &QCheckBox::toggled, this, [this](bool on) {
        surface_->flipGreen = on;
        surface_->invalidate();
    });
    resize(540, 580);
}

LitPreview::~LitPreview() = default;

void LitPreview::setSource(const TPicture* picture)
{
    surface_->source = picture;
    surface_->invalidate();
}

void LitPreview::sourceChanged()
{
    surface_->invalidate();
    if (isVisible())
        surface_->repaint();
}

double LitPreview::lightAzimuth() const
{
    return surface_->azimuth;
}

void LitPreview::placeBeside(const QWidget& other)
{
    // As tall as the other window, a little wider so that a square map fills the height
    // above the check boxes.
    resize(other.height() + 40, other.height());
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

}  // namespace orvane::widgets
