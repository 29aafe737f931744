#include "startup.h"

#include "Unit1.h"
#include "Unit2.h"

#include <QFileInfo>
#include <QTimer>

namespace orvane::forms {

void showWindows(TForm1& Form1, TForm2& Form2, const QString& fileToOpen)
{
    Form1.setForm2(&Form2);
    Form1.show();
    if (fileToOpen.isEmpty())
        return;
    // Named in full, as the open dialog names what it returns.
    const QString file = QFileInfo(fileToOpen).absoluteFilePath();
    QTimer::singleShot(0, &Form1, [&Form1, file] { Form1.OpenFile(file); });
}

}  // namespace orvane::forms
