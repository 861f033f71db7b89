// The ports as the program's widgets answer them: the message and input dialogs, Qt's file
// and folder dialogs, a progress dialog, the status text through the main window's hook,
// balloon hints in the tray (the status text where there is no tray), and the desktop's
// shell for opening files and addresses.
//
// Thread contract: main thread only.
#pragma once

#include <QPointer>
#include <QProgressDialog>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <vector>

#include "shell.h"
#include "ui_port.h"

namespace noteweald {

class SettingsStore;

// "caption|masks|caption|masks" as Qt's "caption (masks);;caption (masks)"; a caption that
// already names its masks in parentheses keeps them there, blank-separated as Qt reads them.
QString QtFileFilter(const QString& pipeFilter);

class TWidgetUiPort final : public UiPort {
  public:
    explicit TWidgetUiPort(SettingsStore* settings) : settings_(settings) {}

    int Message(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons, int number) override;
    bool InputQuery(const QString& caption, const QString& prompt, QString& value,
                    bool password) override;
    QStringList ChooseOpenFiles(TFileDialogSetup& setup) override;
    std::optional<QString> ChooseSaveFile(TFileDialogSetup& setup) override;
    std::optional<QString> ChooseFolder(const QString& title, const QString& start) override;
    bool Progress(const QString& title, qint64 done, qint64 total) override;
    void StatusText(int panel, const QString& text) override;
    void Balloon(const QString& title, const QString& text) override;
    void SetBusy(bool busy) override;

    // Where status texts go (the main window's status bar).
    std::function<void(int panel, const QString& text)> OnStatusText;
    // The tray icon balloon hints appear at, when the desktop has a tray.
    QPointer<QSystemTrayIcon> Tray;

  private:
    SettingsStore* settings_;
    std::unique_ptr<QProgressDialog> progress_;
    std::vector<QPointer<QWidget>> disabled_;
};

class TDesktopShell final : public TProcessShell {
  public:
    // A path of an existing file opens as that file, anything else as an address.
    bool Open(const QString& fileOrAddress) override;
};

}  // namespace noteweald
