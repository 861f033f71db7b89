// The main window's knowledge-base commands and what opening and closing show there: the
// caption, the commands that need an open knowledge base, the recently-used list, the
// login dialog, and the open at start-up, posted once after the window is first shown.
// It stands behind TMainWindowPort for the plain main window; the full window takes over
// its parts as they come.
//
// Thread contract: main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QStringList>
#include <memory>

#include "kb_open.h"
#include "main_window_port.h"

class QAction;
class QMainWindow;
class QMenu;

namespace noteweald {

class TdmEngine;
class Tdm;

class TMainWindowSession final : public QObject, public TMainWindowPort {
    Q_OBJECT

  public:
    // The commands go into a "File" menu of the window. arguments: the command line
    // without the program's name (the start-up open reads "DB <file>").
    TMainWindowSession(QMainWindow& window, TdmEngine& engine, Tdm* catalog, QStringList arguments);
    ~TMainWindowSession() override;

    TKnowledgeBaseOpener& Opener() noexcept { return *opener_; }
    // The first show's open (WM_USER + 1 of the old platform).
    void WMOpenOnStartup();

    // ---- TMainWindowPort ----------------------------------------------------------------------
    void SetCaption(const QString& caption) override;
    void EnableDatabaseUI(bool enabled) override;
    TLoginPromptFactory LoginPrompts() override;
    void RecentListChanged(const QStringList& folders) override;
    void EnableReload(bool enabled) override;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QAction* AddCommand(QMenu& menu, const char* name, const QString& caption,
                        void (TMainWindowSession::*slot)());
    void OpenCommand() { opener_->OpenCommand(); }
    void NewCommand() { opener_->NewCommand(); }
    void CloseCommand() { opener_->CloseCommand(); }
    void ReloadCommand() { opener_->ReloadCommand(); }
    void QuickConnectCommand() { opener_->QuickConnectCommand(); }
    void LoginCommand() { opener_->LoginAsCommand(); }
    void UserManagerCommand();
    void DatabaseManagerCommand() { ShowDatabaseManager(); }

    QMainWindow& window_;
    TdmEngine& engine_;
    QStringList arguments_;
    std::unique_ptr<TKnowledgeBaseOpener> opener_;
    // The commands that need an open knowledge base (bgrpClosedDB).
    QList<QAction*> databaseCommands_;
    QAction* reload_ = nullptr;
    QMenu* mruList_ = nullptr;
    bool shown_ = false;
};

}  // namespace noteweald
