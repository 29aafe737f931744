// TForm2: the About window. Created hidden at start-up, shown by the main window's "?" button,
// hidden again by "Close" or the title bar's close button; it never ends the program.
#pragma once

#include <QWidget>

#include <memory>

namespace Ui {
class TForm2;
}

class TForm2 : public QWidget {
    Q_OBJECT

public:
    explicit TForm2(QWidget* parent = nullptr);
    ~TForm2() override;

    void Button1Click();

private:
    std::unique_ptr<Ui::TForm2> ui;
};
