// TOpenPictureDialog and TSavePictureDialog: Qt's own file dialog with a picture preview.
#pragma once

#include <QByteArray>
#include <QString>

class QWidget;

namespace orvane::widgets {

// Shows a modal QFileDialog (never the desktop's native one, so it looks the same everywhere)
// with the single filter "Bitmaps (*.bmp)" and, beside the file list, a preview of the chosen
// file as the program would load it. No suffix is ever appended to a typed name. Each dialog
// opens on the name it returned last, with the folder history, view and layout it was left
// with. That memory lives in this object only: nothing is read from or written to the user's
// configuration, so nothing carries over to the next run.
class TPictureDialog {
public:
    // Runs the dialog. True when the user confirmed a name, which FileName() then returns as
    // an absolute path; false on cancel, FileName() unchanged.
    bool Execute(QWidget* parent);

    QString FileName() const { return fileName_; }
    // FileName is assignable too; the program only reads it, the tests set it.
    void setFileName(const QString& name) { fileName_ = name; }

protected:
    explicit TPictureDialog(bool save) : save_(save) {}

private:
    bool save_;
    QString fileName_;
    QByteArray state_;  // QFileDialog::saveState of the last opening
};

// The open dialog accepts a name whether or not the file exists: loading reports the error.
class TOpenPictureDialog : public TPictureDialog {
public:
    TOpenPictureDialog() : TPictureDialog(false) {}
};

// The save dialog asks nothing before replacing an existing file.
class TSavePictureDialog : public TPictureDialog {
public:
    TSavePictureDialog() : TPictureDialog(true) {}
};

}  // namespace orvane::widgets
