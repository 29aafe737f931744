// TForm1: the main window. Load a heightmap into the input view, convert it into the output
// view, save the normal map; or, with the batch switch on, convert a numbered series of files
// in the folder chosen in the tree. A focused button answers Enter as a click (the layout
// makes every button an auto-default one).
#pragma once

#include "picture.h"
#include "picturedialogs.h"

#include <QFileInfo>
#include <QWidget>

#include <memory>

namespace Ui {
class TForm1;
}
class TForm2;
namespace orvane::widgets {
class LitPreview;
}

class TForm1 : public QWidget {
    Q_OBJECT

public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // The About window that "?" shows. Both windows live for the whole run.
    void setForm2(TForm2* form2) { Form2 = form2; }

    // The handlers. Each reports its own errors (the default error report) and returns.
    void Button1Click();  // Convert
    void Button2Click();  // Load
    void Button3Click();  // Save
    void CheckBox1Click();
    void ShellTreeView1DblClick();
    void Button4Click();  // "?"

    // Loads the heightmap `fileName` into the input view exactly as Load does with the name its
    // dialog returns, reporting a failure the same way. For a file named on the command line.
    void OpenFile(const QString& fileName);

private:
    // The load shared by Load, OpenFile and a dropped file; throws what the picture throws.
    void LoadImage1(const QString& fileName);
    // Drops: one local file is loaded as Load would, when Load is enabled; one folder becomes the
    // folder tree's selection when the tree holds it.
    bool AcceptsDrop(const QFileInfo& path) const;
    void Dropped(const QFileInfo& path);
    // Ctrl+O, Ctrl+S, F1 run Load, Save, "?" while their button is enabled; Ctrl+Q closes the
    // window. Keys only: nothing shows on the window.
    void addShortcuts();

    // The normal map of Image1's picture, as a new picture for the caller to assign to Image2.
    // When there is nothing to convert (Image1 holds no pixels) nothing is read and the result
    // is what Image2 holds already, so that the assignment leaves the view as it was.
    orvane::TPicture MakeNormalMap();
    // The batch branch of Button1Click.
    void ConvertSeries();

    // Opens the lit preview of Image2's normal map (double click on Image2, F3), or raises it
    // when it is open already. Does nothing while Image2 holds no bitmap.
    void openLitPreview();
    // Shows Image2's new normal map in the lit preview, if there is one.
    void litPreviewChanged();

    std::unique_ptr<Ui::TForm1> ui;
    orvane::widgets::TOpenPictureDialog OpenPictureDialog1;
    orvane::widgets::TSavePictureDialog SavePictureDialog1;
    TForm2* Form2 = nullptr;
    std::unique_ptr<orvane::widgets::LitPreview> litPreview_;  // made on first opening
};
