// The knowledge-base module's tests: a knowledge base made as the program makes it, and
// modules connected to it as opening connects them, each with its own user and a status
// port and document window that record what they were told.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_test_support.h"
#include "dm_engine.h"
#include "fields.h"
#include "kb_create.h"
#include "ostrim_database.h"
#include "ostrim_query.h"
#include "ostrim_session.h"
#include "ostrim_table.h"
#include "table_passwords.h"
#include "workspace.h"

namespace noteweald::testing {

class TRecordingStatus final : public StatusPort {
  public:
    void SetPanelText(int panel, const QString& text) override { Panels.emplace_back(panel, text); }
    void Repaint() override { ++Repaints; }
    void ShowProgress(int percent) override { Progress.push_back(percent); }
    void SetBookmarkGroups(const QStringList& names) override { BookmarkGroups = names; }
    void SetBookmarkCommandsEnabled(bool on) override { BookmarkCommands = on; }
    void SetAttachmentCommandsEnabled(bool on) override { AttachmentCommands = on; }
    void SetAttachmentsImage(int image) override { AttachmentsImage = image; }
    // The last text of the panel.
    QString Panel(int panel) const {
        for (auto it = Panels.rbegin(); it != Panels.rend(); ++it)
            if (it->first == panel) return it->second;
        return {};
    }
    std::vector<std::pair<int, QString>> Panels;
    int Repaints = 0;
    std::vector<int> Progress;
    QStringList BookmarkGroups;
    bool BookmarkCommands = false;
    bool AttachmentCommands = false;
    int AttachmentsImage = 0;
};

// The module's own document window, counting the reloads of the document list.
class TCountingWindow final : public DocumentWindow {
  public:
    void ReloadDocumentList(TdmEngine& engine) override {
        ++Reloads;
        DocumentWindow::ReloadDocumentList(engine);
    }
    void SetDocumentModified(TdmEngine&, bool modified) override { Modified.push_back(modified); }
    QString GetFirstText(TdmEngine&) override { return FirstText; }
    void StoreEditorText(TdmEngine&) override { ++Stores; }
    int Reloads = 0;
    std::vector<bool> Modified;
    QString FirstText;
    int Stores = 0;
};

// Every right, as the administrator has them.
inline TCurrentUser FullRights(int userID) {
    TCurrentUser u;
    u.UserID = userID;
    u.IsAdmin = u.CategoriesEdit = u.CategoriesDelete = u.DocumentsEdit = u.DocumentsDelete =
        u.EditOthers = u.AttachmentsEdit = u.AttachmentsDelete = u.CanPrint = u.CanExport = true;
    return u;
}

// A module with its recorders, connected to a local folder or to a served database.
struct TEngineUnderTest {
    explicit TEngineUnderTest(const TCurrentUser& user) : engine(&workspace) {
        workspace.SetCurrentUser(user);
        engine.SetStatusPort(&status);
        engine.SetDocumentWindow(&window);
    }
    void ConnectLocal(const QString& folder) {
        engine.sMain->AddPassword(FirstTablePassword());
        engine.DBMain->SetDirectory(folder.toStdString());
        Connect();
    }
    void Connect() {
        engine.DBMain->Open();
        engine.OpenUntaggedDataSets();
        engine.tUser->Open();
        engine.qArticle->Open();
        engine.tAttachment->Open();
    }
    // The ports outlive the module, which still reports while it closes.
    TRecordingStatus status;
    TCountingWindow window;
    Workspace workspace;
    TdmEngine engine;
};

class DmEngineTest : public TAppTest {
  protected:
    QString Folder() const { return root.path() + "/kb"; }
    // A new knowledge base in Folder(), made through the creation's dialogs.
    void MakeKnowledgeBase() {
        QDir().mkpath(Folder());
        ui.SaveAnswers.push_back(Folder() + "/Test.nwq");
        QString file;
        ASSERT_TRUE(CreateKnowledgeBase(file));
        ui.Messages.clear();
    }
    // The texts the user was shown, in order.
    std::vector<QString> Shown() const {
        std::vector<QString> texts;
        for (const auto& m : ui.Messages) texts.push_back(m.Text);
        return texts;
    }
    // Appends a document through the module's own query, outside any gate.
    static int32_t AddDocument(TdmEngine& e, int32_t id, const char* title,
                               std::optional<int> userID) {
        ostrim::TOSTRIMQuery& q = *e.qArticle;
        const auto before = q.BeforeInsert;
        q.BeforeInsert = nullptr;
        q.Append();
        q.BeforeInsert = before;
        q.FieldByName("ArticleID").SetAsInteger(id);
        q.FieldByName("Title").SetAsString(title);
        if (userID) q.FieldByName("UserID").SetAsInteger(*userID);
        q.Post();
        return id;
    }
};

}  // namespace noteweald::testing
