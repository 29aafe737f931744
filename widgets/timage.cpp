#include "timage.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace orvane::widgets {

QImage imageOf(const TPicture& picture)
{
    if (const TBitmap* bitmap = picture.bitmapIfAny()) {
        if (bitmap->Empty())
            return {};
        return QImage(reinterpret_cast<const uchar*>(bitmap->words()), bitmap->Width(),
                      bitmap->Height(), static_cast<qsizetype>(bitmap->Width()) * 4,
                      QImage::Format_RGB32);
    }
    if (const TIcon* icon = picture.icon()) {
        return QImage::fromData(icon->data.data(), static_cast<int>(icon->data.size()), "ICO");
    }
    return {};
}

TImage::TImage(QWidget* parent) : QWidget(parent)
{
    picture_.OnChange = [this] { pictureChanged(); };
}

void TImage::setPicture(TPicture picture)
{
    picture_ = std::move(picture);
}

void TImage::pictureChanged()
{
    iconImage_ = picture_.icon() ? imageOf(picture_) : QImage();
    update();
}

void TImage::paintEvent(QPaintEvent* event)
{
    const QImage image = picture_.icon() ? iconImage_ : imageOf(picture_);
    if (image.isNull())
        return;
    // One picture pixel to one pixel of the screen at every scale: where the window is scaled
    // up, the view covers more pixels and shows more of the picture, never a stretched one.
    // Only the part of the picture that falls inside the damaged area is drawn, so a large
    // bitmap costs no more than the view's own size.
    const qreal ratio = devicePixelRatioF();
    const QRectF damaged(event->rect());
    const QRect area =
        QRectF(damaged.topLeft() * ratio, damaged.size() * ratio).toAlignedRect() & image.rect();
    if (area.isEmpty())
        return;
    QPainter painter(this);
    painter.drawImage(QRectF(QPointF(area.topLeft()) / ratio, QSizeF(area.size()) / ratio), image,
                      QRectF(area));
}

void TImage::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        emit DblClick();
    QWidget::mouseDoubleClickEvent(event);
}

}  // namespace orvane::widgets
