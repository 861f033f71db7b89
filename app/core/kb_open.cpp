/*
 * Opens and closes knowledge bases for the main window, and remembers what was opened. The menu
 * commands, the start-up and the creation of a new knowledge base all lead to OpenKnowledgeBase,
 * which closes the current one, runs OpenSteps and cleans up if that throws. OpenSteps works on
 * the data module's session, database and tables, while results reach the user through the window.
 * The server entry found for a remote open is kept in server_ for the later steps. Commands run
 * inside RunGuarded; the other routines let errors pass to their caller.
 */
#include "kb_open.h"

#include <QFileInfo>
#include <exception>

#include "app_routines.h"
#include "app_services.h"
#include "command_guard.h"
#include "current_user.h"
#include "dm_engine.h"
#include "kb_create.h"
#include "login.h"
#include "main_window_port.h"
#include "ostrim_database.h"
#include "ostrim_dataset.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "recent_list.h"
#include "settings_store.h"
#include "sql_routines.h"
#include "table_text.h"
#include "ui_port.h"
#include "user_rights.h"
#include "workspace.h"

namespace noteweald {

namespace {

// Gives the folder with a closing slash: C:/kb/My.nwq becomes C:/kb/. For a file in the root the
// path already ends in a slash, and none is added.
QString FolderOf(const QString& file) {
    const QString folder = QFileInfo(file).path();
    return folder.endsWith('/') ? folder : folder + '/';
}

int Ask(const QString& text, TMsgDlgType type, TMsgDlgButtons buttons) {
    UiPort* ui = Services().Ui;
    // Without a user interface the answer is mrCancel, so a question that needs mrYes counts as
    // refused.
    return ui ? ui->Message(text, type, buttons, 0) : mrCancel;
}

}  // namespace

// The result points into the engine, and its function captures the engine by reference, so the
// engine must outlive every opener built from it.
TKbModule KbModuleOf(TdmEngine& engine) {
    return {engine.sMain,
            engine.DBMain,
            engine.tUser,
            engine.tInfo,
            engine.qArticle,
            &engine.GetWorkspace(),
            [&engine] { engine.OpenUntaggedDataSets(); }};
}

TKnowledgeBaseOpener::TKnowledgeBaseOpener(TKbModule module, TCatalogAccess catalog,
                                           TMainWindowPort& window)
    : module_(std::move(module)), catalog_(std::move(catalog)), window_(window) {
    // The member has the same name as the free function and hides it here, so the namespace has to
    // be written out. Callers may replace this default.
    CreateKnowledgeBase = [](QString& file) { return noteweald::CreateKnowledgeBase(file); };
    window_.RecentListChanged(TRecentList::Load().Items());
    window_.EnableReload(HasLastOpenFile());
}

// The order matters: the document is offered for saving while its dataset is still open, and the
// commands are disabled before the database and the session close. The session goes back to local
// only after it is closed, so each open starts from the same state.
void TKnowledgeBaseOpener::CloseKnowledgeBase() {
    if (module_.Documents && IsEditing(*module_.Documents)) window_.AskSaveDocument();
    window_.CloseSearchWindows();
    window_.EnableDatabaseUI(false);
    window_.ShowDocumentPanel(false);
    module_.Database->Close();
    module_.Session->Close();
    module_.Session->SetSessionType(ostrim::stLocal);
    open_ = false;
    window_.SetCaption(kMainCaption);
    window_.Repaint();
}

// False ends the current open, even when the user agreed to a conversion. A server database is
// never converted from here; the user only gets the advice. With no conversion routine set, a yes
// does nothing.
bool TKnowledgeBaseOpener::TablesAreCurrent(bool remote, const QString& folder) {
    ostrim::TOSTRIMTable& info = *module_.Info;
    if (IsCurrentVersion(info.GetUserMajorVersion(), info.GetUserMinorVersion())) return true;
    if (remote) {
        ShowInfo(QString(kOldDatabaseText) + " " + kConvertRemoteText);
    } else if (Ask(QString(kOldDatabaseText) + " " + kConvertLocalText, mtConfirmation, mbYesNo) ==
                   mrYes &&
               ConvertKnowledgeBase) {
        ConvertKnowledgeBase(folder);
    }
    return false;
}

void TKnowledgeBaseOpener::ForgetFolder(const QString& folder) {
    TRecentList recent = TRecentList::Load();
    if (!recent.Contains(folder)) return;
    recent.Remove(folder);
    recent.Save();
    window_.RecentListChanged(recent.Items());
}

// A remote open returns early and leaves the last folder as it was, so Reload still leads to the
// last local knowledge base. A folder already in the recent list keeps its place there.
void TKnowledgeBaseOpener::Remember(const QString& text, bool remote) {
    if (remote) {
        // An empty text meant the catalog's current entry, so the ID of the entry actually found
        // is stored and the next quick connect names it directly.
        WriteLastConnectedServer(text.isEmpty() && server_ ? server_->ID : text);
        return;
    }
    TRecentList recent = TRecentList::Load();
    if (!recent.Contains(text)) {
        recent.Add(text);
        recent.Save();
        window_.RecentListChanged(recent.Items());
    }
    WriteLastOpenFile(text);
    window_.EnableReload(true);
}

// False means the open stopped for a reason already handled, such as an unknown server, old tables
// or a login that did not succeed. Errors are thrown instead. Nothing is remembered and no command
// is enabled until every step before has passed.
bool TKnowledgeBaseOpener::OpenSteps(const QString& text, bool remote, bool forceLogin) {
    server_.reset();
    if (remote) {
        server_ = catalog_.FindServer ? catalog_.FindServer(text) : std::nullopt;
        if (!server_) {
            Ask(kUnknownServerText, mtInformation, mbOKOnly);
            return false;
        }
        SetupRemoteSession(*module_.Database, server_->Setup, &window_);
    } else {
        const int filter = catalog_.OpenFilterIndex ? catalog_.OpenFilterIndex() : 1;
        // Only filter 1 asks for the current set of table files. Otherwise the check is skipped,
        // and an older knowledge base gets as far as the version test, which offers the
        // conversion.
        if (filter == 1 && !CheckTableFiles(text)) {
            ForgetFolder(text);
            return false;
        }
        SetupLocalSession(*module_.Database, text, &window_);
    }
    if (!TablesAreCurrent(remote, text)) return false;
    if (!LoginStep(*module_.Users, *module_.Database, forceLogin, window_.LoginPrompts()))
        return false;
    // Read after the login, and the rights are applied before the commands are enabled, so the
    // window never offers commands under the previous user's rights.
    const TCurrentUser user = ReadCurrentUser(*module_.Users);
    if (module_.Space) module_.Space->SetCurrentUser(user);
    if (module_.Documents) ApplyUserRights(user, window_, *module_.Documents);
    if (UiPort* ui = Services().Ui) ui->StatusText(1, QString(kLoggedAsText).arg(user.Name));
    if (module_.OpenUntaggedDataSets) module_.OpenUntaggedDataSets();
    Remember(text, remote);
    // server_ is read only for a remote open, where the check above has made sure it holds an
    // entry.
    window_.SetCaption(QString(kMainCaption) + "   [" + (remote ? server_->Title : text) + "]");
    window_.EnableDatabaseUI(true);
    return true;
}

bool TKnowledgeBaseOpener::OpenKnowledgeBase(const QString& text, bool remote, bool forceLogin) {
    CloseKnowledgeBase();
    try {
        open_ = OpenSteps(text, remote, forceLogin);
    } catch (...) {
        // The open ends here: nothing of it stays open behind the disabled commands.
        open_ = false;
        window_.EnableDatabaseUI(false);
        window_.SetCaption(kMainCaption);
        try {
            module_.Database->Close();
            module_.Session->Close();
        } catch (const std::exception&) {
        }
        throw;
    }
    return open_;
}

void TKnowledgeBaseOpener::OpenOnStartup(const QStringList& arguments) {
    CloseKnowledgeBase();
    // The arguments DB and C:/kb/My.nwq open the folder C:/kb/. This comes before the manager
    // setting and the start-up rows.
    if (arguments.size() >= 2 && arguments[0] == "DB") {
        OpenKnowledgeBase(FolderOf(arguments[1]), false, false);
        return;
    }
    SettingsStore* settings = Services().Settings;
    if (settings && settings->Text(kOpenDBManagerKey) == "True") {
        window_.ShowDatabaseManager();
        return;
    }
    if (!catalog_.Database) return;
    const TSqlResult local =
        RunSQL(*catalog_.Database, "select path from DBManagerLocal where StartUp=true");
    // A local entry ends the search even if its open fails; the servers are asked only when no
    // local path is found.
    if (local.Status == TSqlResult::srValue && !local.Text.isEmpty()) {
        OpenKnowledgeBase(local.Text, false, false);
        return;
    }
    const TSqlResult remote =
        RunSQL(*catalog_.Database, "select id from DBManagerCS where StartUp=true");
    if (remote.Status == TSqlResult::srValue && !remote.Text.isEmpty()) {
        OpenKnowledgeBase(remote.Text, true, false);
    }
}

void TKnowledgeBaseOpener::NewKnowledgeBase() {
    QString file;
    if (!CreateKnowledgeBase || !CreateKnowledgeBase(file)) return;
    // Added before the open, so the new knowledge base is listed even if opening it fails.
    if (catalog_.AddKnowledgeBaseToList) catalog_.AddKnowledgeBaseToList(file);
    if (OpenKnowledgeBase(FolderOf(file), false, false)) window_.ShowDatabaseOptions();
}

void TKnowledgeBaseOpener::OpenCommand() {
    RunGuarded([&] {
        const std::optional<QString> file =
            catalog_.ChooseKnowledgeBase ? catalog_.ChooseKnowledgeBase() : std::nullopt;
        if (file) OpenKnowledgeBase(FolderOf(*file), false, false);
    });
}

void TKnowledgeBaseOpener::ReloadCommand() {
    // Nothing remembered: the command is disabled, and does nothing if reached.
    if (!HasLastOpenFile()) return;
    RunGuarded([&] { OpenKnowledgeBase(ReadLastOpenFile(), false, false); });
}

void TKnowledgeBaseOpener::RecentEntryCommand(const QString& folder) {
    RunGuarded([&] { OpenKnowledgeBase(folder, false, false); });
}

void TKnowledgeBaseOpener::QuickConnectCommand() {
    RunGuarded([&] { OpenKnowledgeBase(ReadLastConnectedServer(), true, false); });
}

void TKnowledgeBaseOpener::LoginAsCommand() {
    RunGuarded([&] {
        // The type is read before the open, because closing the current knowledge base sets the
        // session back to local.
        if (module_.Session->SessionType() == ostrim::stRemote) {
            OpenKnowledgeBase(ReadLastConnectedServer(), true, true);
        } else {
            OpenKnowledgeBase(ReadLastOpenFile(), false, true);
        }
    });
}

void TKnowledgeBaseOpener::CloseCommand() {
    RunGuarded([&] { CloseKnowledgeBase(); });
}

void TKnowledgeBaseOpener::NewCommand() {
    RunGuarded([&] { NewKnowledgeBase(); });
}

}  // namespace noteweald
