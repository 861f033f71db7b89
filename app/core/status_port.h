// The main window's status bar and the command groups the knowledge-base module keeps in
// step with its datasets, as a port: the window stands behind it when it lands, a recorder
// in the tests. Panels are those of the status bar: 1 the login, 2 categories, 3 documents,
// 4 attachments, 5 bookmarks, 6 the table being opened.
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>

#include "app_services.h"
#include "ui_port.h"

namespace noteweald {

class StatusPort {
  public:
    virtual ~StatusPort() = default;
    virtual void SetPanelText(int panel, const QString& text) = 0;
    // Paints the status bar now, not when the event loop comes round.
    virtual void Repaint() {}
    // The progress bar; 100 resets it.
    virtual void ShowProgress(int /*percent*/) {}
    // The bookmark-group box: its items replaced, the first selected.
    virtual void SetBookmarkGroups(const QStringList& /*names*/) {}
    virtual void SetBookmarkCommandsEnabled(bool /*enabled*/) {}
    virtual void SetAttachmentCommandsEnabled(bool /*enabled*/) {}
    // The attachments view button's image: 137 with attachments, -1 without.
    virtual void SetAttachmentsImage(int /*imageIndex*/) {}
};

// Until the main window stands behind the port: the panel texts go to the user interface
// port's status line, the rest has no one to show it.
class TUiStatusPort final : public StatusPort {
  public:
    void SetPanelText(int panel, const QString& text) override {
        if (UiPort* ui = Services().Ui) ui->StatusText(panel, text);
    }
};

}  // namespace noteweald
