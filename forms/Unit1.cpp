/*
 * Connects the main window's controls to handlers that move pictures between files, the input view
 * Image1 and the output view Image2. MakeNormalMap supplies what Image2 shows, for a single
 * conversion and for a series alike; saving and the lit preview then read it from Image2. The
 * button handlers wrap their work in guarded, so the steps they call may simply throw. CheckBox1
 * picks the mode, and the enabled state it gives Load and Save also decides whether their
 * shortcuts and dropped files are taken.
 */
#include "Unit1.h"

#include "Unit2.h"
#include "errors.h"
#include "filedrop.h"
#include "litpreview.h"
#include "messages.h"
#include "series.h"
#include "ui_Unit1.h"
#include "window.h"

#include <QCheckBox>
#include <QFile>
#include <QKeySequence>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QWindow>

#include <cstdint>
#include <string>

using orvane::widgets::guarded;
using orvane::widgets::ShowMessage;

namespace {

// File names go to the platform layer in the encoding the file system uses.
std::string localName(const QString& name)
{
    return QFile::encodeName(name).toStdString();
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TForm1>())
{
    // Creates the controls, so it has to come before any use of a ui member below.
    ui->setupUi(this);
    orvane::widgets::setDialogFrame(*this);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(ui->Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
    connect(ui->CheckBox1, &QCheckBox::clicked, this, &TForm1::CheckBox1Click);
    connect(ui->ShellTreeView1, &orvane::widgets::TShellTreeView::DblClick, this,
            &TForm1::ShellTreeView1DblClick);
    connect(ui->Button4, &QPushButton::clicked, this, &TForm1::Button4Click);
    connect(ui->Image2, &orvane::widgets::TImage::DblClick, this, &TForm1::openLitPreview);
    connect(new QShortcut(QKeySequence(Qt::Key_F3), this), &QShortcut::activated, this,
            &TForm1::openLitPreview);
    ui->Edit1->setFocus();

    addShortcuts();
    new orvane::widgets::FileDropTarget(
        this, [this](const QFileInfo& path) { return AcceptsDrop(path); },
        [this](const QFileInfo& path) { Dropped(path); });
}

// Defined here, where Ui::TForm1 and LitPreview are complete types: the header only declares them,
// and unique_ptr cannot delete an incomplete type.
TForm1::~TForm1() = default;

orvane::TPicture TForm1::MakeNormalMap()
{
    orvane::TPicture normalMap;
    orvane::makeNormalMap(ui->Image1->Picture(), normalMap);
    if (normalMap.Empty())
        normalMap = ui->Image2->Picture();
    return normalMap;
}

void TForm1::Button1Click()
{
    guarded([this] {
        if (ui->CheckBox1->isChecked()) {
            ConvertSeries();
            return;
        }
        ui->Image2->setPicture(MakeNormalMap());
        litPreviewChanged();
    });
}

// Runs inside Button1Click's guarded call. A picture that fails to load or save throws out of the
// loop and ends the run; files written for earlier numbers stay, and the bar keeps its last value.
void TForm1::ConvertSeries()
{
    bool valid = true;
    std::int32_t first = 0;
    std::int32_t last = 0;
    try {
        first = orvane::StrToInt(ui->Edit3->text().toStdString());
    } catch (const orvane::EConvertError&) {
        ShowMessage(QStringLiteral("No valid Value inserted in:  \"First number\""));
        valid = false;
    }
    // Parsed even when the first number was refused, so that one click reports both bad fields.
    try {
        last = orvane::StrToInt(ui->Edit4->text().toStdString());
    } catch (const orvane::EConvertError&) {
        ShowMessage(QStringLiteral("No valid Value inserted in:  \"Last number\""));
        valid = false;
    }
    // A reversed range ends silently with the bar untouched; equal numbers convert one file.
    if (!valid || last < first)
        return;

    const std::string prefix = localName(ui->Edit2->text());
    // The counter is wider than the limits: with last at the largest 32-bit value, a 32-bit n
    // would overflow on the final increment and the loop could not end.
    for (std::int64_t n = first; n <= last; ++n) {
        // The folder is read afresh for every name: the tree's selection is what counts.
        const std::string input =
            orvane::seriesInputName(localName(ui->ShellTreeView1->Path()), prefix, n);
        if (orvane::FileExists(input)) {
            ui->Image1->Picture().LoadFromFile(input);
            ui->Image2->setPicture(MakeNormalMap());
            litPreviewChanged();
            ui->Image2->Picture().SaveToFile(
                orvane::seriesOutputName(localName(ui->ShellTreeView1->Path()), n));
        } else {
            // A missing number is reported and skipped; the run goes on and the bar still advances
            // for it.
            ShowMessage(QStringLiteral("The requested file couldn`t be received!"));
        }
        ui->ProgressBar1->setValue(orvane::seriesProgress(n, first, last));
        // Paint now: no events are processed until the run ends.
        ui->ProgressBar1->repaint();
    }
}

void TForm1::Button2Click()
{
    guarded([this] {
        // A cancelled dialog leaves Image1 as it was.
        if (OpenPictureDialog1.Execute(this))
            LoadImage1(OpenPictureDialog1.FileName());
    });
}

void TForm1::LoadImage1(const QString& fileName)
{
    ui->Image1->Picture().LoadFromFile(localName(fileName));
}

void TForm1::OpenFile(const QString& fileName)
{
    guarded([&] { LoadImage1(fileName); });
}

// A path that is not a folder counts as a file, even if nothing exists there; the load then
// reports the error. Folders are taken in both modes, files only while Load is enabled.
bool TForm1::AcceptsDrop(const QFileInfo& path) const
{
    if (path.isDir())
        return ui->ShellTreeView1->holdsFolder(path.absoluteFilePath());
    return ui->Button2->isEnabled();
}

void TForm1::Dropped(const QFileInfo& path)
{
    if (path.isDir())
        ui->ShellTreeView1->setPath(path.absoluteFilePath());
    else
        OpenFile(path.filePath());
}

void TForm1::addShortcuts()
{
    // Fixed keys rather than the platform's standard ones: without a desktop theme (a bare X
    // session) Qt maps no key to "Quit".
    const auto add = [this](QKeyCombination keys, QPushButton* button, void (TForm1::*handler)()) {
        auto* shortcut = new QShortcut(QKeySequence(keys), this);
        connect(shortcut, &QShortcut::activated, this, [this, button, handler] {
            // Checked at each key press rather than when connecting, so the keys follow what
            // CheckBox1Click does to the buttons.
            if (button->isEnabled())
                (this->*handler)();
        });
    };
    add(Qt::CTRL | Qt::Key_O, ui->Button2, &TForm1::Button2Click);
    add(Qt::CTRL | Qt::Key_S, ui->Button3, &TForm1::Button3Click);
    add(QKeyCombination(Qt::Key_F1), ui->Button4, &TForm1::Button4Click);
    // No button stands behind this key, so it works in both modes.
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this), &QShortcut::activated, this,
            &QWidget::close);
}

void TForm1::Button3Click()
{
    guarded([this] {
        if (SavePictureDialog1.Execute(this))
            ui->Image2->Picture().SaveToFile(localName(SavePictureDialog1.FileName()));
    });
}

// Runs on the clicked signal, which Qt sends after the box has toggled, so isChecked() is already
// the new state. A setChecked() call from code does not send it and would leave the buttons and
// the group box in the old mode.
void TForm1::CheckBox1Click()
{
    guarded([this] {
        const bool c = ui->CheckBox1->isChecked();
        ui->GroupBox1->setEnabled(c);
        ui->Button2->setEnabled(!c);
        ui->Button3->setEnabled(!c);
    });
}

// Only the label changes here; ConvertSeries takes its folder from the tree's selection, not from
// this text.
void TForm1::ShellTreeView1DblClick()
{
    guarded([this] {
        ui->Label6->setText(ui->ShellTreeView1->Path());
        // A label grows with its text, as far as the group box lets it show.
        ui->Label6->resize(ui->Label6->sizeHint().width(), ui->Label6->height());
    });
}

void TForm1::Button4Click()
{
    guarded([this] {
        // Null until setForm2 has been called; the button then does nothing.
        if (Form2 == nullptr)
            return;
        // Tied to this window, the About window opens above it and stays there: window
        // managers keep a new, unrelated window below the one that has the focus.
        orvane::widgets::showInFrontOf(*Form2, *this);
    });
}

void TForm1::openLitPreview()
{
    guarded([this] {
        const orvane::TBitmap* map = ui->Image2->Picture().bitmapIfAny();
        if (map == nullptr || map->Empty())
            return;
        // Made once and reused. It holds a pointer to Image2's picture, which stays valid:
        // litPreview_ is a member and is destroyed before the QWidget base deletes the child
        // controls.
        if (!litPreview_) {
            litPreview_ = std::make_unique<orvane::widgets::LitPreview>();
            litPreview_->setSource(&ui->Image2->Picture());
            litPreview_->placeBeside(*this);
            // Tied to this window, as the About window is, so that it opens above it.
            litPreview_->winId();
            if (QWindow* preview = litPreview_->windowHandle())
                preview->setTransientParent(window()->windowHandle());
        }
        litPreview_->show();
        litPreview_->raise();
        litPreview_->activateWindow();
    });
}

// Call it after each setPicture on Image2, or an open preview is not told of the new map.
void TForm1::litPreviewChanged()
{
    if (litPreview_)
        litPreview_->sourceChanged();
}
