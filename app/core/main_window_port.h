// What opening, closing and the rights need of the main window, as a port: the main window
// implements it (the plain window only the caption, command enabling and the login
// dialog; the rest as it comes), the tests record it. Status texts go through UiPort.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include "login.h"

namespace noteweald {

class TMainWindowPort {
  public:
    virtual ~TMainWindowPort() = default;
    virtual void SetCaption(const QString& caption) = 0;
    // The commands that need an open knowledge base, the category tree and the document
    // grid; disabling also empties the editor and clears status panels 1 to 5.
    virtual void EnableDatabaseUI(bool enabled) = 0;
    // The login dialog, made for one login and freed after it.
    virtual TLoginPromptFactory LoginPrompts() = 0;
    // The recently-used list changed (its menu shows the new entries).
    virtual void RecentListChanged(const QStringList& /*folders*/) {}
    // Whether "Reload the Last File" has a folder to open.
    virtual void EnableReload(bool /*enabled*/) {}

    // ---- the rights -----------------------------------------------------------------------
    virtual void ShowEditor(bool /*visible*/) {}
    virtual void SetEditorReadOnly(bool /*readOnly*/) {}
    // The author's editor of the document views (the repository item of the author).
    virtual void SetAuthorReadOnly(bool /*readOnly*/) {}

    // ---- opening and closing ------------------------------------------------------------------
    // Grid mode of the five data grids.
    virtual void SetGridMode(bool /*on*/) {}
    // Asks to save a document being edited; false when the user chose to stay.
    virtual bool AskSaveDocument() { return true; }
    virtual void CloseSearchWindows() {}
    virtual void ShowDocumentPanel(bool /*visible*/) {}
    virtual void Repaint() {}
    virtual void ShowDatabaseManager() {}
    virtual void ShowDatabaseOptions() {}
};

}  // namespace noteweald
