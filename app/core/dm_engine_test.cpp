/*
 * Checks the engine from construction to daily use: which components it makes, what opening a
 * knowledge base reports, and how its events drive the document window. The first tests build an
 * engine and then connect one, since construction alone leaves the database closed. The event
 * tests share a fixture holding one document that still bears the placeholder title. They edit,
 * post, cancel or move between categories, then read what the recording window and the fields
 * show. Views, flags and window are set before the action, because the handlers consult them while
 * it runs.
 */
#include "dm_engine.h"

#include <gtest/gtest.h>

#include "data_source.h"
#include "dm_engine_fixture.h"

namespace noteweald {
namespace {

using testing::DmEngineTest;
using testing::FullRights;
using testing::TEngineUnderTest;

// Turns datasets into names, so a failed comparison prints readable text instead of addresses.
std::vector<std::string> Names(const std::vector<ostrim::TDataSet*>& list) {
    std::vector<std::string> names;
    for (const ostrim::TDataSet* ds : list) names.push_back(ds->Name());
    return names;
}

TEST_F(DmEngineTest, MakesItsComponentsInOrderOnItsOwnSession) {
    TdmEngine e;
    EXPECT_EQ(dmEngine, &e);
    std::vector<std::string> order;
    // Fields are components of the engine too, so they are passed over; what remains is the
    // creation order of the sessions, datasets and sources.
    for (int i = 0; i < e.ComponentCount(); ++i)
        if (!dynamic_cast<ostrim::TField*>(e.Components(i)))
            order.push_back(e.Components(i)->Name());
    EXPECT_EQ(order,
              (std::vector<std::string>{
                  "tInfo",          "dsInfo",    "DBMain",     "sMain",          "dsBookmarkGroup",
                  "qBookmarkGroup", "tBookmark", "dsBookmark", "tProduct",       "dsProduct",
                  "tUser",          "dsUser",    "tCategory",  "dsCategory",     "tAttachment",
                  "dsAttachment",   "qArticle",  "dsArticle",  "qDeleteArticle", "qBatchArticle"}));
    EXPECT_EQ(e.sMain->SessionName(), "sMain_1");
    EXPECT_TRUE(e.sMain->Active());
    EXPECT_EQ(e.sMain->LockRetryCount(), 15);
    EXPECT_EQ(e.sMain->LockWaitTime(), 100);
    // The session gets a numbered name, and the database and datasets have to carry that same
    // name, or they would look for another session.
    EXPECT_EQ(e.DBMain->SessionName(), "sMain_1");
    EXPECT_EQ(e.qArticle->SessionName(), "sMain_1");
    EXPECT_EQ(e.qArticle->DatabaseName(), "NW");
    EXPECT_FALSE(e.DBMain->Connected());
    // The order of this list is checked as well, and it differs from the creation order above. The
    // document, user and attachment datasets are not in it.
    EXPECT_EQ(Names(e.UntaggedDataSets()),
              (std::vector<std::string>{"qBatchArticle", "tCategory", "tProduct", "tBookmark",
                                        "qBookmarkGroup", "tInfo"}));
    EXPECT_EQ(e.qDeleteArticle->Params().Count(), 1);
    {
        // A second module names its own session and keeps the first as the program's.
        TdmEngine second;
        EXPECT_EQ(second.sMain->SessionName(), "sMain_2");
        EXPECT_EQ(second.tCategory->SessionName(), "sMain_2");
        EXPECT_EQ(dmEngine, &e);
    }
}

TEST_F(DmEngineTest, OpensOnANewKnowledgeBaseWithItsFieldsBound) {
    MakeKnowledgeBase();
    TEngineUnderTest t(FullRights(10072));
    t.ConnectLocal(Folder());
    TdmEngine& e = t.engine;
    // Nine datasets open on connecting. The delete query is left out of the list, as it is there
    // to be run with its one parameter.
    for (ostrim::TDataSet* ds : std::initializer_list<ostrim::TDataSet*>{
             e.tInfo, e.qBookmarkGroup, e.tBookmark, e.tProduct, e.tUser, e.tCategory,
             e.tAttachment, e.qArticle, e.qBatchArticle})
        EXPECT_TRUE(ds->Active()) << ds->Name();
    // Persistent fields only: the declared ones, with their settings.
    EXPECT_FALSE(e.qArticle->DefaultFields());
    // A fixed count guards the declared list: a field added to or dropped from the document query
    // has to be reflected here.
    EXPECT_EQ(e.qArticle->FieldCount(), 16);
    EXPECT_EQ(e.qArticle->FieldByName("ArticleID").DisplayLabel(), "SYS ID");
    EXPECT_FALSE(e.qArticle->FieldByName("CategoriesID").Visible);
    EXPECT_EQ(e.qArticle->FieldByName("CategoriesID").Tag, 1);
    EXPECT_TRUE(e.tInfo->FieldByName("CreateDate").ReadOnly);
    EXPECT_EQ(e.tBookmark->FieldByName("Title").DisplayWidth(), 200);
    EXPECT_EQ(e.tCategory->FieldByName("Name").AsString(), "Book");
    EXPECT_EQ(e.tCategory->FieldByName("CategoryID").AsInteger(), 0);
    EXPECT_EQ(e.tUser->FieldByName("Username").AsString(), "Admin");
    EXPECT_TRUE(e.tUser->FieldByName("Password").Required);
    EXPECT_TRUE(e.qBatchArticle->DefaultFields());
    // Opening told the status bar each table and the counts.
    std::vector<QString> opened;
    // Panels keeps the history of what was written, so each text sent to panel 6 is found, in
    // order, and not just the last. Products, bookmark groups and the batch query open without
    // such a text, which is why there are 6 and not 9.
    for (const auto& [panel, text] : t.status.Panels)
        if (panel == 6) opened.push_back(text);
    EXPECT_EQ(opened,
              (std::vector<QString>{"Opening table: Category", "Opening table: Bookmark",
                                    "Opening table: Info", "Opening table: User",
                                    "Opening table: Article", "Opening table: Attachment"}));
    EXPECT_EQ(t.status.Repaints, 6);
    EXPECT_EQ(t.status.Panel(2), "Categories: 1");
    EXPECT_EQ(t.status.Panel(3), "Documents: 0");
    // A bookmark shows in its panel and opens its commands.
    e.tBookmark->Append();
    e.tBookmark->FieldByName("GroupName").SetAsString("Reading");
    e.tBookmark->Post();
    EXPECT_EQ(t.status.Panel(5), "Bookmarks: 1");
    EXPECT_TRUE(t.status.BookmarkCommands);
    // The group list is filled when its query opens, so the query has to be reopened before a
    // newly posted group can show.
    e.qBookmarkGroup->Close();
    e.qBookmarkGroup->Open();
    EXPECT_EQ(t.status.BookmarkGroups, QStringList{"Reading"});
}

// The document query's events as the document window sees them.
class DmEngineDocumentEvents : public DmEngineTest {
  protected:
    // The record is cleared and the first text set after the document is added. Otherwise adding
    // it would leave its own entries in Modified, and its post could already take the title from
    // the text.
    void SetUp() override {
        MakeKnowledgeBase();
        t = std::make_unique<TEngineUnderTest>(FullRights(10072));
        t->ConnectLocal(Folder());
        AddDocument(t->engine, 1000001, kNewDocumentTitle, std::nullopt);
        t->window.Modified.clear();
        t->window.FirstText = "Minutes of the meeting";
    }
    std::string Title() { return t->engine.qArticle->FieldByName("Title").AsString(); }
    std::unique_ptr<TEngineUnderTest> t;
};

TEST_F(DmEngineDocumentEvents, SavingANewDocumentInTheDocumentViewTitlesItByItsFirstText) {
    ostrim::TOSTRIMQuery& q = *t->engine.qArticle;
    q.Edit();
    // Starting an edit reports true and finishing it reports false, so the window can follow
    // whether there are unsaved changes.
    EXPECT_EQ(t->window.Modified, std::vector<bool>{true});
    q.Post();
    EXPECT_EQ(t->window.Modified, (std::vector<bool>{true, false}));
    EXPECT_EQ(Title(), "Minutes of the meeting");
    // The title changes although the editor is not marked modified, so no text is stored; the
    // store below follows from setting that flag.
    EXPECT_EQ(t->window.Stores, 0);
    // Once titled, the first text no longer renames it; a modified editor is stored.
    t->window.FirstText = "Other";
    t->workspace.SetEditorModified(true);
    q.Edit();
    q.Post();
    EXPECT_EQ(Title(), "Minutes of the meeting");
    EXPECT_EQ(t->window.Stores, 1);
}

TEST_F(DmEngineDocumentEvents, TheNotesViewAndAnEmptyFirstTextKeepTheTitle) {
    ostrim::TOSTRIMQuery& q = *t->engine.qArticle;
    // A first text is present here, so the view alone keeps the title. The second half returns to
    // the document view and empties the text, which leaves the other condition to be tested.
    t->workspace.SetViewMode(vmNote);
    q.Edit();
    q.Post();
    EXPECT_EQ(Title(), kNewDocumentTitle);
    t->workspace.SetViewMode(vmArticle);
    t->window.FirstText.clear();
    q.Edit();
    q.Cancel();
    // Cancelling ends the edit for the window just as posting does: edit, post, edit, cancel give
    // true, false, true, false.
    EXPECT_EQ(t->window.Modified, (std::vector<bool>{true, false, true, false}));
    q.Edit();
    q.Post();
    EXPECT_EQ(Title(), kNewDocumentTitle);
}

TEST_F(DmEngineDocumentEvents, MovingToAnotherCategoryOffersToSaveTheDocumentFirst) {
    struct TAskingWindow final : DocumentWindow {
        // Plays a user who declines to save. Cancelling inside the callback returns the query to
        // browse before the move goes on.
        void AskSaveDocument(TdmEngine& e) override {
            ++Asked;
            e.qArticle->Cancel();
        }
        int Asked = 0;
    } asking;
    TdmEngine& e = t->engine;
    e.SetDocumentWindow(&asking);
    e.tCategory->Append();
    e.tCategory->FieldByName("Name").SetAsString("Second");
    e.tCategory->Post();
    e.qArticle->Edit();
    // Adding the category above moved to it with no edit open and asked nothing. This move is the
    // first with a document in edit, so the count becomes 1; the move back finds no edit and
    // leaves it there.
    e.tCategory->First();
    EXPECT_EQ(asking.Asked, 1);
    EXPECT_EQ(e.qArticle->State(), ostrim::dsBrowse);
    e.tCategory->Last();
    EXPECT_EQ(asking.Asked, 1);
    // The asking window ends with this test while the engine is released later with the fixture,
    // so the engine must not keep pointing to it.
    e.SetDocumentWindow(&t->window);
}

TEST_F(DmEngineDocumentEvents, ANewDocumentIsApprovedOnlyWhereTheUserMayApprove) {
    ostrim::TOSTRIMQuery& q = *t->engine.qArticle;
    q.Insert();
    EXPECT_TRUE(q.FieldByName("Approve").AsBoolean());
    q.Cancel();
    // Opening makes the field read-only for others; their documents keep its default.
    q.FieldByName("Approve").ReadOnly = true;
    // A new record is approved when the field can be written. With the field read-only the handler
    // leaves it alone, and the insert goes through with the default, false.
    q.Insert();
    EXPECT_FALSE(q.FieldByName("Approve").AsBoolean());
    q.Cancel();
}

}  // namespace
}  // namespace noteweald
