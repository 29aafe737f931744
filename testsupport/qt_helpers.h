// Small helpers of the Qt widget tests.
#pragma once

#include "shelltreeview.h"

#include <QColor>
#include <QImage>
#include <QString>

namespace orvane::testing {

// The folder tree's model, which only the tests reach into.
inline widgets::ShellFolderModel* folderModelOf(const widgets::TShellTreeView& tree)
{
    return qobject_cast<widgets::ShellFolderModel*>(tree.model());
}

// Writes a 16 x 16 icon file of one colour, as Qt's ICO writer makes it; true on success.
inline bool writeIcon(const QString& path, QColor colour)
{
    QImage square(16, 16, QImage::Format_ARGB32);
    square.fill(colour);
    return square.save(path, "ICO");
}

}  // namespace orvane::testing
