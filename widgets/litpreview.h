// LitPreview: the "Lit preview" window. It shows a normal map as a surface lit by one
// directional light, drawn by the processor (see shading.h for the shading itself).
//
// The whole map, or the map repeated 2 x 2 when "Tile 2 × 2" is ticked, is scaled to fit the
// window, keeping its proportions, and centred. While the left mouse button is held over the
// picture the light comes from the point under the cursor: its azimuth is the direction from the
// picture's centre to the cursor, its elevation is fixed at kLightElevation. "Flip green
// (DirectX)" reads the map with the green axis pointing down. Esc or the title bar's button
// hides the window; it is resizable.
#pragma once

#include "picture.h"

#include <QWidget>

#include <numbers>

class QCheckBox;

namespace orvane::widgets {

class LitPreview : public QWidget {
    Q_OBJECT

public:
    static constexpr double kLightElevation = std::numbers::pi / 4;

    // A top-level window that does not keep the program running once the other windows close.
    explicit LitPreview(QWidget* parent = nullptr);
    ~LitPreview() override;

    // The picture to show, read whenever the window draws: it must outlive this window. A
    // picture that holds no bitmap, or an empty one, shows nothing.
    void setSource(const TPicture* picture);

    // The source picture's pixels or size have changed: redraws at once when visible (a batch
    // run processes no events until it ends, and each map should still be seen).
    void sourceChanged();

    // The light's azimuth in radians, counter-clockwise from the right (pi / 2: from the top).
    double lightAzimuth() const;

    // Gives the window `other`'s height and places it to the right of `other`'s frame when it
    // fits on the screen there.
    void placeBeside(const QWidget& other);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    class Surface;
    Surface* surface_;
    QCheckBox* tile_;
    QCheckBox* flipGreen_;
};

}  // namespace orvane::widgets
