/*
 * Adds the knowledge-base commands to an existing main window and shows there what opening and
 * closing change. Most commands go to the opener, which is given this object as its
 * TMainWindowPort; the port's methods set the caption, the enabled commands, the recent folders
 * and the reload command. The menu is therefore built before the opener. An event filter on the
 * window waits for its first show and posts the start-up open.
 */
#include "main_window_session.h"

#include <QAction>
#include <QEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include "app_dm.h"
#include "app_services.h"
#include "command_guard.h"
#include "dm_engine.h"
#include "ostrim_query.h"
#include "kb_catalog.h"
#include "login_dlg.h"
#include "ui_port.h"
#include "users_dlg.h"
#include "workspace.h"

namespace noteweald {

// The window becomes the QObject parent and so deletes this object with itself; the engine is held
// by reference and must outlive the commands.
TMainWindowSession::TMainWindowSession(QMainWindow& window, TdmEngine& engine, Tdm* catalog,
                                       QStringList arguments)
    : QObject(&window), window_(window), engine_(engine), arguments_(std::move(arguments)) {
    // The catalog's editors act on the knowledge base's document, products and attachments.
    if (catalog)
        catalog->KnowledgeBase = {engine.qArticle, engine.tProduct, engine.tAttachment,
                                  engine.DBMain};
    // The window's own File menu takes the knowledge-base commands first; its own commands
    // follow them.
    QMenu* file = window_.findChild<QMenu*>("mnuFile");
    QList<QAction*> own;
    if (file) {
        // removeAction takes the actions out of the menu without deleting them, so the same
        // objects, with their connections, go back in below the new commands. A menu holding
        // "Database Options..." ends with a separator and that entry.
        own = file->actions();
        for (QAction* action : own) file->removeAction(action);
    } else {
        // A plain window without a "mnuFile" menu gets one here, under the name looked up above.
        file = window_.menuBar()->addMenu("&File");
        file->setObjectName("mnuFile");
    }
    AddCommand(*file, "btnOpen", "Open", &TMainWindowSession::OpenCommand);
    AddCommand(*file, "btnNew", "New", &TMainWindowSession::NewCommand);
    // Close, "Login as..." and "User Manager" are collected in databaseCommands_, which
    // EnableDatabaseUI switches as one group.
    databaseCommands_ << AddCommand(*file, "btnClose", "Close", &TMainWindowSession::CloseCommand);
    reload_ =
        AddCommand(*file, "btnReload", "Reload the Last File", &TMainWindowSession::ReloadCommand);
    mruList_ = file->addMenu("MRU List");
    mruList_->setObjectName("mruList");
    file->addSeparator();
    AddCommand(*file, "btnQuickConnect", "Quick Connect to Server",
               &TMainWindowSession::QuickConnectCommand);
    databaseCommands_ << AddCommand(*file, "btnLogin", "Login as...",
                                    &TMainWindowSession::LoginCommand);
    databaseCommands_ << AddCommand(*file, "btnUserManager", "User Manager",
                                    &TMainWindowSession::UserManagerCommand);
    AddCommand(*file, "btnDatabaseManager", "Database Manager",
               &TMainWindowSession::DatabaseManagerCommand);
    if (!own.isEmpty()) {
        file->addSeparator();
        file->addActions(own);
    }

    // RecentListChanged and EnableReload use mruList_ and reload_ unchecked, so both must be set
    // before the opener receives *this. Without a catalog it gets an empty TCatalogAccess.
    opener_ = std::make_unique<TKnowledgeBaseOpener>(
        KbModuleOf(engine_), catalog ? CatalogAccessOf(*catalog) : TCatalogAccess{}, *this);
    // Starts in the closed state, with the group disabled and the status panels blank.
    EnableDatabaseUI(false);
    SetCaption(kMainCaption);
    window_.installEventFilter(this);
}

TMainWindowSession::~TMainWindowSession() {
    window_.removeEventFilter(this);
}

QAction* TMainWindowSession::AddCommand(QMenu& menu, const char* name, const QString& caption,
                                        void (TMainWindowSession::*slot)()) {
    QAction* action = menu.addAction(caption);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, slot);
    return action;
}

bool TMainWindowSession::eventFilter(QObject* watched, QEvent* event) {
    // shown_ is set before the open is posted, so hiding and showing the window again does not
    // post a second one.
    if (watched == &window_ && event->type() == QEvent::Show && !shown_) {
        shown_ = true;
        // A zero timer fires from the event loop, after the show event has been handled. Having
        // this as its context, it is dropped if the session is destroyed first.
        QTimer::singleShot(0, this, [this] { WMOpenOnStartup(); });
    }
    return QObject::eventFilter(watched, event);
}

void TMainWindowSession::WMOpenOnStartup() {
    RunGuarded([&] { opener_->OpenOnStartup(arguments_); });
}

void TMainWindowSession::SetCaption(const QString& caption) {
    window_.setWindowTitle(caption);
}

void TMainWindowSession::EnableDatabaseUI(bool enabled) {
    for (QAction* action : databaseCommands_) action->setEnabled(enabled);
    // Only disabling blanks status panels 1 to 5; enabling leaves their texts alone.
    if (enabled) return;
    if (UiPort* ui = Services().Ui) {
        for (int panel = 1; panel <= 5; ++panel) ui->StatusText(panel, QString());
    }
}

TLoginPromptFactory TMainWindowSession::LoginPrompts() {
    return WidgetLoginPromptFactory(&window_);
}

void TMainWindowSession::RecentListChanged(const QStringList& folders) {
    // The menu is rebuilt from the whole list each time, so the entries keep the order of folders
    // and none is left over.
    mruList_->clear();
    for (const QString& folder : folders) {
        QAction* entry = mruList_->addAction(folder);
        // The lambda holds its own copy of the folder, because the list passed in may be gone when
        // the entry is clicked.
        connect(entry, &QAction::triggered, this,
                [this, folder] { opener_->RecentEntryCommand(folder); });
    }
    mruList_->setEnabled(!folders.isEmpty());
}

void TMainWindowSession::EnableReload(bool enabled) {
    reload_->setEnabled(enabled);
}

void TMainWindowSession::UserManagerCommand() {
    // The current user is looked up at each click, not kept from an earlier one.
    RunGuarded(
        [&] { ShowUserManager(engine_.GetWorkspace().CurrentUser(), *engine_.tUser, &window_); });
}

}  // namespace noteweald
