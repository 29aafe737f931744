// LitPreview: the "Lit preview" window, the program's workbench. It shows a normal map as a
// surface lit by one directional light, drawn by the processor (see shading.h for the shading
// itself): the main window's normal map, or the normal map of a heightmap opened here (Open…,
// Ctrl+O, a file dropped onto the window, `orvane --preview FILE`) in any format the command
// line reads, recomputed with the options beside the picture whenever one changes.
//
// The whole map, or the map repeated 2 x 2 when "Tile 2 × 2" is ticked, is scaled to fit the
// window, keeping its proportions, and centred; the wheel zooms about the cursor, Ctrl+0 fits,
// Ctrl+1 shows one map pixel a screen pixel, and dragging with the middle button (or the left
// one while Space is held) pans. While the left mouse button is held over the picture the light
// comes from the point under the cursor: its azimuth is the direction from the picture's centre
// to the cursor, its elevation is fixed at kLightElevation. "Flip green (DirectX)" reads the
// map with the green axis pointing down. Esc or the title bar's button hides the window; it is
// resizable. Nothing is kept from one run to the next: the options start at their defaults.
//
// A heightmap's normal map is computed off the window's thread (workbench.h's normalMapWords, or
// terrainMapWords for unit options, NoData and 32-bit heights, floats as stored):
// a newer change stops an older computation at its next band of rows, and a large map shows a
// reduced picture first (a map with a pixel size or height range, the plain filter's picture at
// the equivalent strength, while the exact one is computed). Export… (Ctrl+E) writes it through the
// command line's own conversion (cli::convertImage), so the file has the bytes `orvane convert`
// writes with the same options; the status line shows that command.
#pragma once

#include "picture.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <numbers>

class QCheckBox;
class QLabel;

namespace Ui {
class LitPreviewOptions;
}

namespace orvane::widgets {

class LitPreview : public QWidget {
    Q_OBJECT

public:
    static constexpr double kLightElevation = std::numbers::pi / 4;
    // Maps of more pixels than this are first shown from a reduced field.
    static constexpr long long kReducedFirstAbove = 2048LL * 2048;

    // A top-level window that does not keep the program running once the other windows close.
    explicit LitPreview(QWidget* parent = nullptr);
    ~LitPreview() override;

    // The picture to show, read whenever the window draws: it must outlive this window. A
    // picture that holds no bitmap, or an empty one, shows nothing.
    void setSource(const TPicture* picture);

    // The source picture's pixels or size have changed: shows it (instead of a heightmap opened
    // here) and redraws at once when visible (a batch run processes no events until it ends,
    // and each map should still be seen).
    void sourceChanged();

    // Reads the heightmap at `path` and shows its normal map with the current options. False,
    // with the reason in a message box, when it cannot be read.
    bool openHeightmap(const QString& path);

    // The light's azimuth in radians, counter-clockwise from the right (pi / 2: from the top).
    double lightAzimuth() const;

    // Gives the window `other`'s height and places it to the right of `other`'s frame when it
    // fits on the screen there.
    void placeBeside(const QWidget& other);

    // For tests: called on the computing threads before each band of rows is computed. Set it
    // while no computation runs; it must stay callable until the window is destroyed.
    void setBandHook(std::function<void()> hook);
    // Computations of a heightmap's normal map stopped because a newer one superseded them.
    int supersededComputations() const;

signals:
    // A heightmap's normal map is shown, computed with the strength written as `strength`;
    // `first`: a first picture before the exact one, from a reduced field for a large map, or
    // with the plain filter when the unit options make the exact one slow.
    void normalMapShown(const QString& strength, bool first);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Computation;
    class Surface;

    void openDialog();
    void exportDialog();
    void optionsChanged();
    void recompute();
    void showCommand();
    void showPixel(const QString& text);

    std::unique_ptr<Ui::LitPreviewOptions> ui_;
    std::unique_ptr<Computation> computation_;
    Surface* surface_;
    QCheckBox* tile_;
    QCheckBox* flipGreen_;
    QLabel* pixelLine_;
    QLabel* commandLine_;
};

}  // namespace orvane::widgets
