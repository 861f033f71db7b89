// Opening and closing a knowledge base, from a folder or through the database server: one
// routine does every open (close the current one; check the folder's table files or find
// the server entry; prepare the session; test the tables' version; log in; apply the
// rights; open the remaining tables; remember it; set the caption; enable the commands),
// and one closes. The start-up open and the session commands of the main window are here
// too; the window's side goes through TMainWindowPort.
//
// An engine error while the session is prepared or the knowledge base opens ends the open
// with the session closed and the commands disabled, and passes on to the caller's
// dispatcher (the commands here show it with ShowError).
//
// Thread contract: main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "kb_session.h"

namespace ostrim {
class TOSTRIMDatabase;
class TOSTRIMDataSet;
class TOSTRIMSession;
class TOSTRIMTable;
}  // namespace ostrim

namespace noteweald {

class TMainWindowPort;
class TdmEngine;
class Workspace;

inline constexpr const char* kMainCaption = "Noteweald 2.2";
inline constexpr const char* kUnknownServerText =
    "Could not connect to the server. Possible reasons: you have not been connected to any "
    "server before or server is deleted from servers list.";
inline constexpr const char* kOldDatabaseText =
    "You are trying to open old database. You have to convert it into new one.";
inline constexpr const char* kConvertRemoteText =
    "To convert the server database you have to open it using main program locally and it "
    "will be converted automatically.";
inline constexpr const char* kConvertLocalText =
    "Do you want to convert your database?\r\rNote: We strongly suggest making database backup "
    "before converting.";
inline constexpr const char* kLoggedAsText = "Logged as %1";
inline constexpr const char* kOpenDBManagerKey = "2.2/frmDBManager/chbOpenDBManager/Checked";

// The parts of the knowledge-base data module an open works on.
struct TKbModule {
    ostrim::TOSTRIMSession* Session = nullptr;
    ostrim::TOSTRIMDatabase* Database = nullptr;
    ostrim::TOSTRIMTable* Users = nullptr;
    ostrim::TOSTRIMTable* Info = nullptr;
    ostrim::TOSTRIMDataSet* Documents = nullptr;
    // Where the logged-in user is kept.
    Workspace* Space = nullptr;
    // Opens the module's tables and queries that no Part of their own opens.
    std::function<void()> OpenUntaggedDataSets;
};

// The parts of the program's knowledge-base data module.
TKbModule KbModuleOf(TdmEngine& engine);

// A server entry of the catalog, as an open needs it.
struct TServerEntry {
    QString ID;
    QString Title;
    TRemoteSetup Setup;
};

// What an open needs of the catalog of known knowledge bases.
struct TCatalogAccess {
    // The catalog's database: the start-up rows are read from it.
    ostrim::TOSTRIMDatabase* Database = nullptr;
    // The entry with the ID; an empty ID means the entry the catalog stands on.
    std::function<std::optional<TServerEntry>(const QString& id)> FindServer;
    std::function<void(const QString& knowledgeBaseFile)> AddKnowledgeBaseToList;
    // The open dialog of knowledge-base files: the chosen file, none when cancelled.
    std::function<std::optional<QString>()> ChooseKnowledgeBase;
    // The filter the open dialog last used: 1 current knowledge bases, 2 those of 2.0.
    std::function<int()> OpenFilterIndex;
};

class TKnowledgeBaseOpener {
  public:
    TKnowledgeBaseOpener(TKbModule module, TCatalogAccess catalog, TMainWindowPort& window);

    // The conversion of an older knowledge base in the folder (its own issue).
    std::function<void(const QString& folder)> ConvertKnowledgeBase;
    // Creates a knowledge base (the user picks the file): true with the .nwq file.
    std::function<bool(QString& knowledgeBaseFile)> CreateKnowledgeBase;

    // True when the knowledge base is open at the end.
    bool OpenKnowledgeBase(const QString& text, bool remote, bool forceLogin);
    void CloseKnowledgeBase();
    bool IsOpen() const noexcept { return open_; }
    // The first show's open: "DB <file>", else the manager when asked for, else the first
    // local then the first remote entry marked for start-up. arguments without the
    // program's name.
    void OpenOnStartup(const QStringList& arguments);
    void NewKnowledgeBase();

    // ---- the session commands (errors shown) --------------------------------------------------
    void OpenCommand();
    void ReloadCommand();
    void RecentEntryCommand(const QString& folder);
    void QuickConnectCommand();
    void LoginAsCommand();
    void CloseCommand();
    void NewCommand();

  private:
    bool OpenSteps(const QString& text, bool remote, bool forceLogin);
    bool TablesAreCurrent(bool remote, const QString& folder);
    void Remember(const QString& text, bool remote);
    void ForgetFolder(const QString& folder);

    TKbModule module_;
    TCatalogAccess catalog_;
    TMainWindowPort& window_;
    std::optional<TServerEntry> server_;
    bool open_ = false;
};

}  // namespace noteweald
