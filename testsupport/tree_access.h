// The folder tree's model, which only the tests reach into.
#pragma once

#include "shelltreeview.h"

namespace orvane::testing {

inline widgets::ShellFolderModel* folderModelOf(const widgets::TShellTreeView& tree)
{
    return qobject_cast<widgets::ShellFolderModel*>(tree.model());
}

}  // namespace orvane::testing
