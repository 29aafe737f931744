// Answers the modal dialogs and popup menus a handler opens, and records what they showed.
// Tests create one before clicking and read it afterwards; the click returns only once every
// dialog it opened has been answered.
#pragma once

#include <QAbstractItemView>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <vector>

// Readable QStrings in test failures.
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace orvane::testing {

struct SeenMessage {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
    bool keyClosed = true;  // the answering key (Enter unless told) closed it

    friend bool operator==(const SeenMessage&, const SeenMessage&) = default;
    friend void PrintTo(const SeenMessage& m, std::ostream* out)
    {
        *out << "{\"" << m.title.toStdString() << "\", \"" << m.text.toStdString() << "\", icon "
             << m.icon << ", " << m.buttons << " button(s)"
             << (m.keyClosed ? "" : ", the key did not close it") << "}";
    }
};

struct SeenFileDialog {
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::FileMode fileMode = QFileDialog::AnyFile;
    QFileDialog::Options options;
    QStringList nameFilters;
    QString defaultSuffix;
    QString typedName;  // the name field's text when the dialog opened
};

// A double click as the window system delivers it: a click, then a second press that arrives
// as a double click, then its release. (QTest::mouseDClick alone sends only the double click.)
inline void doubleClick(QWidget* widget, QPoint at)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

// A right click as the window system delivers it: the press, the context menu request, the
// release.
inline void rightClick(QWidget* widget, QPoint at)
{
    QTest::mousePress(widget, Qt::RightButton, {}, at);
    QContextMenuEvent request(QContextMenuEvent::Mouse, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &request);
    QTest::mouseRelease(widget, Qt::RightButton, {}, at);
}

class ModalAnswerer : public QObject {
public:
    // One entry per expected file dialog, in order: a name to type and accept, or nullopt to
    // cancel. A file dialog beyond the list is cancelled and counted in unexpectedFileDialogs.
    std::deque<std::optional<QString>> fileAnswers;
    // Called with each file dialog before it is answered.
    std::function<void(QFileDialog*)> inspectFileDialog;
    // The key that answers each message box.
    Qt::Key messageKey = Qt::Key_Return;

    std::vector<SeenMessage> messages;
    std::vector<SeenFileDialog> fileDialogs;
    std::vector<QStringList> menus;  // the action texts of each popup menu, closed unanswered
    int unexpectedFileDialogs = 0;

    ModalAnswerer()
    {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    QStringList messageTexts() const
    {
        QStringList texts;
        for (const auto& m : messages)
            texts << m.text;
        return texts;
    }

private:
    void poll()
    {
        if (QWidget* popup = QApplication::activePopupWidget()) {
            QStringList texts;
            if (auto* menu = qobject_cast<QMenu*>(popup))
                for (const QAction* action : menu->actions())
                    texts << action->text();
            menus.push_back(texts);
            popup->close();
            return;
        }
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr || !modal->isVisible())
            return;
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            SeenMessage seen{box->windowTitle(), box->text(), box->icon(),
                             static_cast<int>(box->buttons().size())};
            QTest::keyClick(box, messageKey);
            if (box->isVisible()) {
                seen.keyClosed = false;
                box->done(0);
            }
            messages.push_back(seen);
        } else if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            auto* nameEdit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            fileDialogs.push_back({dialog->acceptMode(), dialog->fileMode(), dialog->options(),
                                   dialog->nameFilters(), dialog->defaultSuffix(),
                                   nameEdit ? nameEdit->text() : QString()});
            if (inspectFileDialog)
                inspectFileDialog(dialog);
            if (fileAnswers.empty()) {
                ++unexpectedFileDialogs;
                dialog->reject();
                return;
            }
            const std::optional<QString> answer = fileAnswers.front();
            fileAnswers.pop_front();
            if (answer && nameEdit) {
                // Typing into the name field, which has the focus, drops whatever the file
                // list had selected. Offscreen no window gets the focus, so drop it here.
                for (auto* view : dialog->findChildren<QAbstractItemView*>())
                    view->clearSelection();
                nameEdit->setText(*answer);
                static_cast<QDialog*>(dialog)->accept();  // as the Open/Save button does
            } else {
                dialog->reject();
            }
        }
    }

    QTimer timer_;
};

}  // namespace orvane::testing
