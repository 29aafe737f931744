#include "messages.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <exception>

namespace orvane::widgets {

namespace {

QString& titleOverride()
{
    static QString title;
    return title;
}

// A parentless box opens in the middle of the screen; this keeps it there when the box is
// modal to a window on another part of the desktop.
int execCentred(QMessageBox& box)
{
    box.setWindowModality(Qt::ApplicationModal);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        box.adjustSize();
        const QRect area = screen->availableGeometry();
        box.move(area.center() - box.rect().center());
    }
    return box.exec();
}

}  // namespace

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
    if (!titleOverride().isEmpty())
        return titleOverride();
    return titleFromExecutable(QCoreApplication::applicationFilePath());
}

void setApplicationTitle(const QString& title)
{
    titleOverride() = title;
}

QString errorReportText(const QString& message)
{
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
            showErrorReport(QString::fromLocal8Bit(e.what()));
        } catch (...) {
            showErrorReport(QStringLiteral("Unknown error"));
        }
    } catch (...) {
    }
}

}  // namespace orvane::widgets
