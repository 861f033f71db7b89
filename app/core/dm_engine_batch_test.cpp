// The documents of a batch per source, the restricted view on every source, and
// collection files that try to run more than their SELECT.
#include <gtest/gtest.h>

#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

using testing::FullRights;
using testing::TEngineUnderTest;

// Runs OpenBatchArticles for its different sources against a small knowledge base and compares
// both the SQL text and the rows that come back. SetUp stores three documents that differ in
// approval and author. AsReader then changes the current user of the same engine, so each batch is
// judged by who asks at that moment. The collection tests write a file, pass it in, and check
// either the rows or a refusal that leaves the stored tables as they were.
constexpr int kReader = 20000;

class DmEngineBatch : public testing::DmEngineTest {
  protected:
    void SetUp() override {
        MakeKnowledgeBase();
        t = std::make_unique<TEngineUnderTest>(FullRights(10072));
        t->ConnectLocal(Folder());
        TdmEngine& e = t->engine;
        // Approved by the administrator, one unapproved of the reader's, one unapproved
        // of someone else's.
        AddApproved(1000001, "Approved", true, 10072);
        // The reader's own unapproved document shows that being the author is enough to see it.
        // The next one is the only document that a restricted reader must not get.
        AddApproved(1000002, "Reader's draft", false, kReader);
        AddApproved(1000003, "Other draft", false, 10072);
        // AddApproved leaves its last document current. Source 3 takes its ArticleID from the
        // current record, so the cursor is put on 1000002, which the reader may see with and
        // without the restriction.
        e.qArticle->Locate("ArticleID", {ostrim::TVariant::Integer(1000002)}, 0);
        t->workspace.SetFocusedCategory(0, {0, 11, 12});
    }
    // Stores the document first and then edits it, so the engine's edit rules apply. That is why
    // SetUp does this under a user with full rights, before AsReader is called.
    void AddApproved(int32_t id, const char* title, bool approved, int userID) {
        AddDocument(t->engine, id, title, userID);
        ostrim::TOSTRIMQuery& q = *t->engine.qArticle;
        q.Edit();
        q.FieldByName("Approve").SetAsBoolean(approved);
        q.FieldByName("CategoriesID").SetAsString("\\\\0");
        q.Post();
    }
    // Takes effect at the next OpenBatchArticles without a new connection, because the restriction
    // is worked out from the workspace's current user on each call.
    void AsReader(bool restricted) {
        TCurrentUser u;
        u.UserID = kReader;
        u.RestrictedView = restricted;
        t->workspace.SetCurrentUser(u);
    }
    // Walks the open batch query and returns the identifiers sorted, so the expectations don't
    // depend on the order in which the rows arrive.
    std::vector<int32_t> BatchIDs() {
        std::vector<int32_t> ids;
        ostrim::TOSTRIMQuery& b = *t->engine.qBatchArticle;
        EXPECT_TRUE(b.Active());
        for (b.First(); !b.Eof(); b.Next()) ids.push_back(b.FieldByName("ArticleID").AsInteger());
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::vector<std::string> BatchSQL() const { return t->engine.qBatchArticle->SQL(); }
    // Each call uses the same path, so a collection has to be opened before the next text is
    // written.
    QString CollectionFile(const QByteArray& text) {
        const QString path = root.path() + "/Group.nwm";
        WriteFile(path, text);
        return path;
    }
    std::unique_ptr<TEngineUnderTest> t;
};

TEST_F(DmEngineBatch, EachSourceSelectsItsDocuments) {
    const std::string base = BaseSQL[1];
    const std::string cat = "TEXTSEARCH(\"0\" IN CategoriesID)";
    const std::string tree =
        "TEXTSEARCH(\"12\" IN CategoriesID) or TEXTSEARCH(\"11\" IN "
        "CategoriesID) or TEXTSEARCH(\"0\" IN CategoriesID)";
    const std::string mine = "Article.Approve = true or Article.UserID = 20000";
    // Sql is the statement as one string. The test passes it through SqlLines before comparing, as
    // the module does when it sets the query.
    struct Case {
        int Source;
        bool Restricted;
        std::string Sql;
        std::vector<int32_t> IDs;
    };
    const std::vector<int32_t> all = {1000001, 1000002, 1000003};
    // 1000001 is in because it is approved, 1000002 because its UserID is 20000. 1000003 is
    // unapproved and belongs to 10072, so neither half of the condition lets it through.
    const std::vector<int32_t> visible = {1000001, 1000002};
    // The brackets in the restricted cases matter because "and" binds tighter than "or". Without
    // them, a document by user 20000 would pass whatever its category.
    const Case cases[] = {
        {0, false, base, all},
        {1, false, base + " Where " + cat, all},
        {2, false, base + " Where " + tree, all},
        {3, false, base + " Where ArticleID = 1000002", {1000002}},
        {0, true, base + " Where " + mine, visible},
        {1, true, base + " Where (" + cat + ") and (" + mine + ")", visible},
        {2, true, base + " Where (" + tree + ") and (" + mine + ")", visible},
        {3, true, base + " Where ArticleID = 1000002 and (" + mine + ")", {1000002}},
    };
    for (const Case& c : cases) {
        AsReader(c.Restricted);
        t->engine.OpenBatchArticles(c.Source, "");
        EXPECT_EQ(BatchSQL(), SqlLines(c.Sql)) << c.Source << " " << c.Restricted;
        EXPECT_EQ(BatchIDs(), c.IDs) << c.Source << " " << c.Restricted;
    }
    // Source 4 keeps the text it had, and the restriction of who asks now.
    AsReader(false);
    t->engine.OpenBatchArticles(1, "");
    AsReader(true);
    t->engine.OpenBatchArticles(4, "");
    // The SQL is still the unrestricted text of source 1, so it is the row filter, not the
    // statement, that takes 1000003 out of the result.
    EXPECT_EQ(BatchSQL(), SqlLines(base + " Where " + cat));
    EXPECT_EQ(BatchIDs(), visible);
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DmEngineBatch, ACollectionFileSelectsItsGroupForWhoeverMaySeeIt) {
    const QByteArray text = QByteArray(BaseSQL[1]) +
                            " WHERE ArticleID IN (SELECT ArticleID FROM Bookmark WHERE "
                            "GroupName = 'Reading')\r\n";
    TdmEngine& e = t->engine;
    // Both bookmarked documents are unapproved, and only the first is the reader's. The
    // restriction therefore has exactly one row to remove.
    for (int32_t id : {1000002, 1000003}) {
        e.tBookmark->Append();
        e.tBookmark->FieldByName("ArticleID").SetAsInteger(id);
        e.tBookmark->FieldByName("GroupName").SetAsString("Reading");
        e.tBookmark->Post();
    }
    const QString file = CollectionFile(text);
    AsReader(false);
    // Source 6 is deliberate: every source above 4 is handled as 5, so both numbers read the
    // collection file.
    e.OpenBatchArticles(6, file);
    EXPECT_EQ(BatchIDs(), (std::vector<int32_t>{1000002, 1000003}));
    AsReader(true);
    e.OpenBatchArticles(5, file);
    EXPECT_EQ(BatchIDs(), (std::vector<int32_t>{1000002}));
    EXPECT_TRUE(ui.Messages.empty());
}

TEST_F(DmEngineBatch, ACollectionFileThatIsNotOneSelectOverArticleRunsNothing) {
    // The texts fail at two stages. Those that don't start with SELECT, or whose first FROM names
    // another table, are refused on reading. The two that begin with "SELECT * FROM Article;" pass
    // that check and are refused when the query opens, because a second statement follows.
    const QByteArray cases[] = {
        "DELETE FROM Article; SELECT * FROM Article",
        "SELECT * FROM Article; DROP TABLE Article",
        "SELECT * FROM Article; DELETE FROM Category",
        "SELECT * FROM User",
        "SELECT Password FROM User WHERE Name = 'FROM Article'",
        "SELECT /* FROM Article */ * FROM User",
        "UPDATE Article SET Title = 'x'",
        "",
    };
    TdmEngine& e = t->engine;
    for (const QByteArray& text : cases) {
        ui.Messages.clear();
        EXPECT_THROW(e.OpenBatchArticles(5, CollectionFile(text)), EAbort) << text.constData();
        EXPECT_EQ(Shown(), std::vector<QString>{kCollectionInvalidText}) << text.constData();
        EXPECT_FALSE(e.qBatchArticle->Active());
        // The counts show that no part of a refused text was run: the three documents from SetUp
        // and the single category are still there.
        EXPECT_EQ(RunSQL(*e.DBMain, "select COUNT(*) from Article").Text, "3");
        EXPECT_EQ(RunSQL(*e.DBMain, "select COUNT(*) from Category").Text, "1");
    }
    ui.Messages.clear();
    // A file that can't be opened ends in the same message and the same silent abort as one with
    // unsuitable text.
    EXPECT_THROW(e.OpenBatchArticles(5, root.path() + "/none.nwm"), EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kCollectionInvalidText});
}

}  // namespace
}  // namespace noteweald
