// The program's main window. For now the frame the start-up creates and the session ends
// by closing: its caption, the "Database Options..." command, its Help menu with the about
// box, and the close path that stores its settings and ends the event loop.
//
// Thread contract: main thread only.
#pragma once

#include <QMainWindow>
#include <functional>
#include <vector>

namespace noteweald {

class TfrmMain : public QMainWindow {
    Q_OBJECT

  public:
    explicit TfrmMain(QWidget* parent = nullptr);

    // The permission gate: the refusal shown as an error, then the silent abort.
    [[noreturn]] void DenyPermission();
    // "Database Options...": administrators only.
    void btnDBInformationClick();
    // The options dialog of the open knowledge base, shown modally.
    void ShowDatabaseOptions();

    // Run, in order, when the window closes, before its settings are written (the open
    // knowledge base is closed there).
    std::vector<std::function<void()>> OnClosing;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void SaveSettings();
    void RestoreSettings();
};

extern TfrmMain* frmMain;

}  // namespace noteweald
