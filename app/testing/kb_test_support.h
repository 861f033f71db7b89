// A knowledge base made by the program's creation routine in a test's private folder, with a
// session and a database component on it: what the user, login and opening tests run on.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_test_support.h"
#include "kb_create.h"
#include "kb_open.h"
#include "login.h"
#include "main_window_port.h"
#include "ostrim_database.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "table_passwords.h"
#include "table_text.h"
#include "workspace.h"

namespace noteweald::testing {

// The login dialog's stand-in: answers from a queue (none: cancel) and counts what it did.
struct TPromptLog {
    // Each call of Ask takes one entry from the front. With an empty entry followed by a name and
    // password, the first Ask returns false and the second fills both strings and returns true.
    std::deque<std::optional<std::pair<QString, QString>>> Answers;
    int Made = 0;
    int Asked = 0;
    int Cleared = 0;
    // Counted in the log because the prompt itself is gone by then; when Freed equals Made, no
    // prompt is still alive.
    int Freed = 0;
};
// Holds only a reference to the log, so the log must outlive each prompt made on it. Counts and
// remaining answers carry over from one prompt to the next.
class TScriptedPrompt final : public TLoginPrompt {
  public:
    explicit TScriptedPrompt(TPromptLog& log) : log_(log) { ++log_.Made; }
    ~TScriptedPrompt() override { ++log_.Freed; }
    bool Ask(QString& userName, QString& password) override {
        ++log_.Asked;
        // Both kinds of cancel, an empty queue and an empty entry at the front, leave the caller's
        // userName and password as they were.
        if (log_.Answers.empty() || !log_.Answers.front()) {
            // A queued cancel is used up like an answer, or later calls would stay stuck on it.
            // The check is needed because popping an empty deque is undefined.
            if (!log_.Answers.empty()) log_.Answers.pop_front();
            return false;
        }
        userName = log_.Answers.front()->first;
        password = log_.Answers.front()->second;
        log_.Answers.pop_front();
        return true;
    }
    void Clear() override { ++log_.Cleared; }

  private:
    TPromptLog& log_;
};

// The setters keep just the last value they were given, so a test sees the end state and not the
// order of calls; the two dialogs are counted instead.
class TRecordingWindow final : public TMainWindowPort {
  public:
    void SetCaption(const QString& caption) override { Caption = caption; }
    void EnableDatabaseUI(bool enabled) override { Enabled = enabled; }
    TLoginPromptFactory LoginPrompts() override {
        // The factory captures this window, so it must not be called after the window is gone. Its
        // prompts share Prompts, and with it one queue of answers.
        return [this] { return std::make_unique<testing::TScriptedPrompt>(Prompts); };
    }
    void RecentListChanged(const QStringList& folders) override { Recent = folders; }
    void EnableReload(bool enabled) override { Reload = enabled; }
    void ShowEditor(bool visible) override { EditorShown = visible; }
    void SetEditorReadOnly(bool readOnly) override { EditorReadOnly = readOnly; }
    void SetAuthorReadOnly(bool readOnly) override { AuthorReadOnly = readOnly; }
    void ShowDatabaseManager() override { ++ManagerShown; }
    void ShowDatabaseOptions() override { ++OptionsShown; }

    QString Caption;
    bool Enabled = false;
    testing::TPromptLog Prompts;
    QStringList Recent;
    bool Reload = false;
    // Starts true, unlike the other flags here, so a call of ShowEditor(false) can be told from no
    // call at all.
    bool EditorShown = true;
    bool EditorReadOnly = false;
    bool AuthorReadOnly = false;
    int ManagerShown = 0;
    int OptionsShown = 0;
};

// The knowledge-base module's parts an open works on: its session, database, user and info
// tables, the document query, and a category table among the untagged ones.
struct TTestModule {
    // Names the parts and links them by the session name "sMainTest" and the database name "NW",
    // which must match in each component. Nothing is opened and no directory is set here.
    TTestModule() {
        session.SetSessionName("sMainTest");
        database = &ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
        database->SetDatabaseName("NW");
        // The element type of the list comes from the first entry, which is why that one alone
        // spells out std::pair.
        for (auto [table, name] :
             {std::pair{&users, "user"}, {&info, "info"}, {&categories, "category"}}) {
            table->SetSessionName("sMainTest");
            table->SetDatabaseName("NW");
            table->SetTableName(name);
        }
        documents.SetSessionName("sMainTest");
        documents.SetDatabaseName("NW");
        documents.SetSQLText("SELECT * FROM Article");
        documents.SetRequestLive(true);
    }
    // This body runs before the members are destroyed, so the database closes while the session
    // and the tables still exist.
    ~TTestModule() { database->Close(); }
    // The result points into this struct and its callback captures this, so the struct must
    // outlive it. The callback opens categories and info; users and documents are not part of it.
    TKbModule Module() {
        return {&session, database, &users, &info, &documents, &workspace, [this] {
                    categories.Open();
                    info.Open();
                }};
    }
    // Covers the two tables the callback opens and the two data sets it leaves alone, so a false
    // result means that none of the four is open.
    bool AnyDataSetOpen() const {
        return users.Active() || info.Active() || categories.Active() || documents.Active();
    }
    // Declared before the data sets and so destroyed after them, as members go in reverse order.
    ostrim::TOSTRIMSession session{nullptr};
    ostrim::TOSTRIMDatabase* database = nullptr;
    ostrim::TOSTRIMTable users{nullptr}, info{nullptr}, categories{nullptr};
    ostrim::TOSTRIMQuery documents{nullptr};
    Workspace workspace;
};

class TKbHarness : public TAppHarness {
  public:
    // Makes the knowledge base in root/name.
    QString MakeKnowledgeBase(const QString& name = "kb") {
        // The name serves for both the folder and the file: "kb" gives root/kb/kb.nwq.
        const QString folder = root.path() + "/" + name;
        QDir().mkpath(folder);
        // Queued before the creation runs, because its save dialog takes the path from here.
        ui.SaveAnswers.push_back(folder + "/" + name + ".nwq");
        QString file;
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failed
        // creation the test goes on and still gets the folder.
        EXPECT_TRUE(CreateKnowledgeBase(file));
        // Clears what the creation recorded, so that a test finds only its own messages and file
        // dialogs.
        ui.Messages.clear();
        ui.FileDialogs.clear();
        return folder;
    }

    // A session of its own on a folder, with the first table password.
    struct TKbSession {
        // The password is added before the database opens. The database name is derived from the
        // session name: "Other" gives "OtherDB".
        TKbSession(const QString& folder, const char* name) {
            session.SetSessionName(name);
            session.AddPassword(FirstTablePassword());
            database = &ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
            database->SetDatabaseName(std::string(name) + "DB");
            database->SetDirectory(folder.toStdString());
            database->Open();
        }
        // A table component of this session, owned by the caller.
        std::unique_ptr<ostrim::TOSTRIMTable> Table(const char* tableName) {
            // Made without an owner and tied to this session by names alone. It comes back closed,
            // so the caller opens it.
            auto t = std::make_unique<ostrim::TOSTRIMTable>(nullptr);
            t->SetSessionName(session.SessionName());
            t->SetDatabaseName(database->DatabaseName());
            t->SetTableName(tableName);
            return t;
        }
        // Appends a user with the status and the permission values given.
        void AddUser(int id, const QString& userName, const std::string& password,
                     const char* status, const char* permissions = ";0,1",
                     const char* additional = ";0") {
            // Uses a table component of its own, so a table the caller has open keeps its position
            // and state.
            auto t = Table("user");
            t->Open();
            t->Append();
            t->FieldByName("UserID").SetAsInteger(id);
            t->FieldByName("Username").SetAsString(userName.toStdString());
            t->FieldByName("Password").SetAsString(password);
            // A null status leaves the field unset, which differs from writing an empty string.
            // The same holds for permissions and additional below.
            if (status) t->FieldByName("Status").SetAsString(status);
            // One value goes into all four fields; a user with different rights per field needs
            // another way to be written.
            for (const char* f : {"Categories", "Articles", "Attachments", "Output"}) {
                if (permissions) t->FieldByName(f).SetAsString(permissions);
            }
            if (additional) t->FieldByName("Additional").SetAsString(additional);
            t->FieldByName("Name").SetAsString(("Name of " + userName).toStdString());
            // Post ends the append begun above, so each field has to be set before it.
            t->Post();
            t->Close();
        }
        ostrim::TOSTRIMSession session{nullptr};
        ostrim::TOSTRIMDatabase* database = nullptr;
    };
};

// The harness is a separate base, so its helpers do not depend on the test framework's fixture
// class.
class TKbTest : public ::testing::Test, public TKbHarness {};

}  // namespace noteweald::testing
