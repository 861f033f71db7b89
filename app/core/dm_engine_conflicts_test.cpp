// Two users of one knowledge base, each with a module of their own: the engine's record
// locks and change checks reach each user as the module's messages.
#include <gtest/gtest.h>

#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "engine_error.h"
#include "ostrim_database.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

using testing::FullRights;
using testing::TEngineUnderTest;

TCurrentUser Editor(int userID) {
    TCurrentUser u = FullRights(userID);
    u.IsAdmin = false;
    return u;
}

class DmEngineConflicts : public testing::DmEngineTest {
  protected:
    void SetUp() override {
        MakeKnowledgeBase();
        first = std::make_unique<TEngineUnderTest>(FullRights(10072));
        second = std::make_unique<TEngineUnderTest>(Editor(20000));
        first->ConnectLocal(Folder());
        second->ConnectLocal(Folder());
        // The second user gives up on a lock at once rather than after the retries.
        second->engine.sMain->SetLockRetryCount(0);
        AddDocument(first->engine, 1234567, "Plan", std::nullopt);
        Reload(second->engine);
    }
    static void Reload(TdmEngine& e) {
        e.qArticle->Close();
        e.qArticle->Open();
    }
    static std::string Title(TdmEngine& e) { return e.qArticle->FieldByName("Title").AsString(); }
    std::unique_ptr<TEngineUnderTest> first, second;
};

TEST_F(DmEngineConflicts, AnEditOfADocumentAnotherUserEditsIsRefusedSilently) {
    first->engine.qArticle->Edit();
    ASSERT_EQ(first->engine.qArticle->State(), ostrim::dsEdit);
    TdmEngine& other = second->engine;
    EXPECT_THROW(other.qArticle->Edit(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordLockedText});
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    EXPECT_EQ(second->window.Reloads, 0);
    // The dataset goes on as before.
    EXPECT_EQ(other.qArticle->State(), ostrim::dsBrowse);
    EXPECT_EQ(Title(other), "Plan");
    other.qArticle->First();
    EXPECT_FALSE(other.qArticle->Eof());
    // Once the first user is done, the second edits.
    first->engine.qArticle->Cancel();
    other.qArticle->Edit();
    EXPECT_EQ(other.qArticle->State(), ostrim::dsEdit);
    other.qArticle->Cancel();
}

TEST_F(DmEngineConflicts, AnEditAfterAnotherUsersChangeReloadsTheDocumentList) {
    TdmEngine& mine = first->engine;
    mine.qArticle->Edit();
    mine.qArticle->FieldByName("Title").SetAsString("Plan B");
    mine.qArticle->Post();
    TdmEngine& other = second->engine;
    ASSERT_EQ(Title(other), "Plan");
    EXPECT_THROW(other.qArticle->Edit(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordChangedText});
    EXPECT_EQ(second->window.Reloads, 1);
    EXPECT_EQ(other.qArticle->State(), ostrim::dsBrowse);
    EXPECT_EQ(Title(other), "Plan B");
    // Now the second user works on what is stored.
    other.qArticle->Edit();
    EXPECT_EQ(other.qArticle->State(), ostrim::dsEdit);
    other.qArticle->Cancel();
}

TEST_F(DmEngineConflicts, ADeleteOfADocumentAnotherUserEditsIsRefusedSilently) {
    first->engine.qArticle->Edit();
    TdmEngine& other = second->engine;
    EXPECT_THROW(other.qArticle->Delete(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordLockedText});
    first->engine.qArticle->Cancel();
    EXPECT_EQ(RunSQL(*other.DBMain, "select COUNT(*) from Article").Text, "1");
    other.qArticle->Delete();
    EXPECT_EQ(RunSQL(*other.DBMain, "select COUNT(*) from Article").Text, "0");
}

TEST_F(DmEngineConflicts, AChangedCategoryIsRefreshedInPlace) {
    TdmEngine& mine = first->engine;
    mine.tCategory->Edit();
    mine.tCategory->FieldByName("Name").SetAsString("Library");
    mine.tCategory->Post();
    TdmEngine& other = second->engine;
    EXPECT_THROW(other.tCategory->Edit(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordChangedText});
    EXPECT_EQ(second->window.Reloads, 0);
    EXPECT_EQ(other.tCategory->FieldByName("Name").AsString(), "Library");
}

TEST_F(DmEngineConflicts, OtherEngineErrorsPassOn) {
    // A duplicate key on a table without a random identifier keeps the default action.
    TdmEngine& other = second->engine;
    ostrim::EOSTRIMEngineError error(ostrim::OSTRIM_KEYVIOL);
    ostrim::TDataAction action = ostrim::daFail;
    other.tDeleteError(*other.tBookmark, error, action);
    EXPECT_EQ(action, ostrim::daFail);
    other.tDeleteError(*other.tBookmark, ostrim::EDatabaseError("plain"), action);
    EXPECT_EQ(action, ostrim::daFail);
    EXPECT_TRUE(ui.Messages.empty());
}

}  // namespace
}  // namespace noteweald
