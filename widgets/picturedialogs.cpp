#include "picturedialogs.h"

#include "picture.h"
#include "timage.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QPixmap>
#include <QSettings>

#include <exception>

namespace orvane::widgets {

namespace {

constexpr int kPreviewSize = 160;

// Shows `path` as Load would read it, scaled down to fit; blank for anything that fails to load.
void showPreview(QLabel* preview, const QString& path)
{
    QImage image;
    if (QFileInfo(path).isFile()) {
        try {
            TPicture picture;
            picture.LoadFromFile(QFile::encodeName(path).toStdString());
            image = imageOf(picture);
            if (!image.isNull())
                image = image.width() > kPreviewSize || image.height() > kPreviewSize
                            ? image.scaled(kPreviewSize, kPreviewSize, Qt::KeepAspectRatio,
                                           Qt::SmoothTransformation)
                            : image.copy();  // the wrapped rows die with `picture`
        } catch (const std::exception&) {
            image = QImage();
        }
    }
    preview->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}

// Qt's own file dialog keeps its folder history, last folder, view and layout in the settings
// of the organisation "QtProject" ($XDG_CONFIG_HOME/QtProject.conf, read also from
// /etc/xdg): it reads them when it is built and writes them when it is destroyed, and no option
// turns either off. This program keeps nothing between runs, so Qt's settings folders are moved
// below /dev/null, which is no folder: every settings file then lies in a folder that cannot
// exist, a read finds nothing, and a write fails before anything is created, since QSettings
// first makes sure the file's folder exists or can be made, before any lock file or write.
// Settings named by an explicit file are not affected; the program itself has none at all.
void keepQtSettingsOffDisk()
{
    const QString nowhere = QStringLiteral("/dev/null");
    for (const auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (const auto scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, nowhere);
}

}  // namespace

bool TPictureDialog::Execute(QWidget* parent)
{
    keepQtSettingsOffDisk();
    QFileDialog dialog(parent);
    // Restored first: restoring also moves the dialog to the folder it was left in.
    if (!state_.isEmpty())
        dialog.restoreState(state_);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(save_ ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(QStringLiteral("Bitmaps (*.bmp)"));
    dialog.setDefaultSuffix(QString());
    // The last name returned, or the working folder on first use (not whatever folder Qt's
    // dialog remembers from earlier runs).
    if (fileName_.isEmpty()) {
        dialog.setDirectory(QDir::currentPath());
    } else {
        dialog.setDirectory(QFileInfo(fileName_).absolutePath());
        dialog.selectFile(fileName_);
    }

    auto* preview = new QLabel(&dialog);
    preview->setObjectName(QStringLiteral("preview"));
    preview->setFixedSize(kPreviewSize, kPreviewSize);
    preview->setAlignment(Qt::AlignCenter);
    preview->setFrameShape(QFrame::StyledPanel);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()))
        grid->addWidget(preview, 0, grid->columnCount(), grid->rowCount() - 1, 1, Qt::AlignTop);
    QObject::connect(&dialog, &QFileDialog::currentChanged, preview,
                     [preview](const QString& path) { showPreview(preview, path); });
    if (!fileName_.isEmpty())
        showPreview(preview, fileName_);  // the list has not loaded yet to report it
    dialog.resize(dialog.sizeHint().expandedTo(QSize(800, 440)));

    const int result = dialog.exec();
    state_ = dialog.saveState();
    if (result != QDialog::Accepted)
        return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty())
        return false;
    fileName_ = files.front();
    return true;
}

}  // namespace orvane::widgets
