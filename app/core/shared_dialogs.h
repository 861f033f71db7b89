// The file dialogs several windows share (the application data module's), as set-ups the
// UiPort shows: their names, filters, titles, default extensions and options.
#pragma once

#include <QString>
#include <vector>

#include "ui_port.h"

namespace noteweald {

// odDB, sdBackUp, odBackUp, odCollection, sdCollection, odSelectFiles, odSelectWebPage,
// sdExportWebPage, sdSaveAttachment.
const std::vector<TFileDialogSetup>& SharedDialogSetups();
// The set-up of that name; an empty one (Name empty) for an unknown name.
TFileDialogSetup SharedDialogSetup(const QString& name);

}  // namespace noteweald
