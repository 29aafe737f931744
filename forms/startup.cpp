#include "startup.h"

#include "Unit1.h"
#include "Unit2.h"

#include <QTimer>

namespace orvane::forms {

void showWindows(TForm1& Form1, TForm2& Form2, const QString& fileToOpen)
{
    Form1.setForm2(&Form2);
    Form1.show();
    if (!fileToOpen.isEmpty())
        QTimer::singleShot(0, &Form1, [&Form1, fileToOpen] { Form1.OpenFile(fileToOpen); });
}

}  // namespace orvane::forms
