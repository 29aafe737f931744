// TImage: a view that owns a picture and paints it unscaled at its top-left corner, clipped to
// the view: one picture pixel to one pixel of the screen, whatever the window's scale (a view
// scaled up with its window shows more of the picture). Every change of its picture repaints it.
#pragma once

#include "picture.h"

#include <QImage>
#include <QWidget>

namespace orvane::widgets {

// The pixels of `picture` as Qt draws them. A bitmap is wrapped without copying: the image
// points into the bitmap's rows (0x00RRGGBB words are QImage::Format_RGB32) and is valid only
// while the bitmap is neither changed in size nor destroyed. An icon is decoded with Qt's ICO
// reader; a metafile, an empty picture or an icon Qt cannot read gives a null image.
QImage imageOf(const TPicture& picture);

class TImage : public QWidget {
    Q_OBJECT

public:
    explicit TImage(QWidget* parent = nullptr);

    // The view's own picture. Any change to it (assignment, load, pixel access) repaints the
    // view once events are processed; its OnChange belongs to the view.
    TPicture& Picture() { return picture_; }
    const TPicture& Picture() const { return picture_; }

    // Makes `picture` the view's picture.
    void setPicture(TPicture picture);

signals:
    // The left button was double-clicked on the view, whatever it holds.
    void DblClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void pictureChanged();

    TPicture picture_;
    QImage iconImage_;  // decoded once per change: an icon is not a bitmap we can wrap
};

}  // namespace orvane::widgets
