/*
 * Words errors for the user and shows them, with plain messages, in modal boxes. An exception
 * caught by guarded passes through errorMessage, which picks the text, and showErrorReport, which
 * lets errorReportText finish the sentence before the box opens. Both kinds of box take their
 * title from applicationTitle, whose override is the one piece of state shared here, and run
 * through execCentred, which blocks until the user closes them.
 */
#include "messages.h"

#include "errors.h"
#include "window.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>

#include <exception>

namespace orvane::widgets {

namespace {

QString& titleOverride()
{
    static QString title;
    return title;
}

// A parentless box opens in the middle of the screen; this keeps it there, centred by its
// frame, when the box is modal to a window on another part of the desktop.
int execCentred(QMessageBox& box)
{
    box.setWindowModality(Qt::ApplicationModal);
    // The size must be settled before centring, because the position is worked out from it.
    box.adjustSize();
    centreOnScreen(box);
    return box.exec();
}

}  // namespace

// Without a slash lastIndexOf gives -1, so mid starts at 0 and keeps the whole path. The cut is at
// the first dot, not the last: "/opt/Foo.Bar.exe" gives "Foo", and "/opt/.tool" gives an empty
// title.
QString titleFromExecutable(const QString& path)
{
    QString name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.indexOf(QLatin1Char('.'));
    if (dot >= 0)
        name.truncate(dot);
    if (name.isEmpty())
        return name;
    // The first character keeps its case; the rest is lower case.
    return name.left(1) + name.mid(1).toLower();
}

QString applicationTitle()
{
    // An empty override counts as unset, so setApplicationTitle with an empty string brings back
    // the executable's name.
    if (!titleOverride().isEmpty())
        return titleOverride();
    return titleFromExecutable(QCoreApplication::applicationFilePath());
}

void setApplicationTitle(const QString& title)
{
    titleOverride() = title;
}

QString errorMessage(const std::exception& error)
{
    const auto* e = dynamic_cast<const Error*>(&error);
    if (e == nullptr)
        return QString::fromLocal8Bit(error.what());
    const QString file = QString::fromLocal8Bit(e->file());
    const QString detail = QString::fromLocal8Bit(e->detail());
    // What detail holds depends on the kind: the reason for a failed open, but the extension, the
    // size or the rejected text in others. With no default, a kind without a case falls through to
    // what() below.
    switch (e->kind()) {
        case ErrorKind::CannotOpen:
            // Passing both values in one arg call keeps a "%2" inside a file name literal; chained
            // calls would substitute into it.
            return QStringLiteral("Cannot open file \"%1\". %2").arg(file, detail);
        case ErrorKind::CannotRead:
            return QStringLiteral("Cannot read file \"%1\". %2").arg(file, detail);
        case ErrorKind::CannotCreate:
            return QStringLiteral("Cannot create file \"%1\". %2").arg(file, detail);
        case ErrorKind::CannotReplace:
            return QStringLiteral("Cannot replace file \"%1\": its folder is not writable. %2")
                .arg(file, detail);
        case ErrorKind::DamagedBitmap:
            return QStringLiteral("Cannot read bitmap \"%1\": %2").arg(file, detail);
        case ErrorKind::DamagedImage:
            return QStringLiteral("Cannot read image \"%1\": %2").arg(file, detail);
        case ErrorKind::DamagedIcon:
            return QStringLiteral("Icon image is not valid: \"%1\"").arg(file);
        case ErrorKind::DamagedMetafile:
            return QStringLiteral("Metafile is not valid: \"%1\"").arg(file);
        case ErrorKind::UnknownExtension:
            return QStringLiteral("Unknown picture file extension (.%1)").arg(detail);
        case ErrorKind::NotABitmap:
            return QStringLiteral("Can only modify an image if it contains a bitmap");
        case ErrorKind::BadSize:
            return QStringLiteral("Bitmap size %1 is out of range").arg(detail);
        case ErrorKind::NotAnInteger:
            return QStringLiteral("'%1' is not a valid integer value").arg(detail);
    }
    return QString::fromLocal8Bit(error.what());
}

QString errorReportText(const QString& message)
{
    // The emptiness test must come first, since back() needs a character. A closing ")" or "!"
    // sorts below "." and gets nothing added.
    if (!message.isEmpty() && message.back().unicode() > u'.')
        return message + QLatin1Char('.');
    return message;
}

void ShowMessage(const QString& text)
{
    QMessageBox box;
    box.setWindowTitle(applicationTitle());
    box.setIcon(QMessageBox::NoIcon);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    execCentred(box);
}

void showErrorReport(const QString& message)
{
    QMessageBox box;
    box.setWindowTitle(applicationTitle());
    box.setIcon(QMessageBox::Critical);
    box.setText(errorReportText(message));
    // Plain text keeps a file name containing markup such as "<b>" from being rendered as rich
    // text.
    box.setTextFormat(Qt::PlainText);
    QPushButton* ok = box.addButton(QMessageBox::Ok);
    box.setDefaultButton(ok);
    box.setEscapeButton(ok);
    execCentred(box);
}

void guarded(const std::function<void()>& handler) noexcept
{
    // Showing the report can itself fail (out of memory); then there is nothing left to tell.
    try {
        try {
            handler();
        } catch (const std::exception& e) {
            // The box runs its own event loop inside this handler, so other events can be
            // delivered before guarded returns.
            showErrorReport(errorMessage(e));
        } catch (...) {
            showErrorReport(QStringLiteral("Unknown error"));
        }
    } catch (...) {
    }
}

}  // namespace orvane::widgets
