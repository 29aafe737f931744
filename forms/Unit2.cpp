#include "Unit2.h"

#include "ui_Unit2.h"
#include "version.h"
#include "window.h"

#include <QPushButton>

TForm2::TForm2(QWidget* parent) : QWidget(parent), ui(std::make_unique<Ui::TForm2>())
{
    ui->setupUi(this);
    // The layout holds "%1" where the version goes; the build gives the version.
    ui->Label1->setText(ui->Label1->text().arg(QStringLiteral(ORVANE_VERSION)));
    // Owned by the main window, which it stays in front of while open.
    orvane::widgets::setDialogFrame(*this, orvane::widgets::WindowRole::Owned);
    // Closing this window hides it; only the main window's closing ends the program.
    setAttribute(Qt::WA_QuitOnClose, false);
    connect(ui->Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

TForm2::~TForm2() = default;

void TForm2::Button1Click()
{
    hide();
}
