// The rights the module holds edits to, for documents (and products, against the current
// document), categories and attachments.
#include <gtest/gtest.h>

#include "dm_engine.h"
#include "dm_engine_fixture.h"

namespace noteweald {
namespace {

using testing::FullRights;
using testing::TEngineUnderTest;

// Tries edits and inserts under different sets of rights and checks that each is either let
// through or refused with one message and no change of state. SetUp stores its records under full
// rights, and the tests then change only the workspace's user. Both tests go through Allowed,
// which cancels whatever a step opened, so each step starts from browse state.
constexpr int kMe = 20000;
constexpr int kSomeoneElse = 10072;

class DmEngineGates : public testing::DmEngineTest {
  protected:
    void SetUp() override {
        MakeKnowledgeBase();
        t = std::make_unique<TEngineUnderTest>(FullRights(kSomeoneElse));
        t->ConnectLocal(Folder());
        TdmEngine& e = t->engine;
        // The three documents cover the cases the author check tells apart: no author, the user
        // under test, and somebody else.
        AddDocument(e, 1000001, "Nobody's", std::nullopt);
        AddDocument(e, 1000002, "Mine", kMe);
        AddDocument(e, 1000003, "Theirs", kSomeoneElse);
        e.tProduct->Append();
        e.tProduct->FieldByName("Product").SetAsString("Widget");
        e.tProduct->Post();
        // Messages shown while storing the records must not count as refusals later.
        ui.Messages.clear();
    }
    void As(const TCurrentUser& user) { t->workspace.SetCurrentUser(user); }
    // Whether the step put the dataset into edit or insert state; a refusal must show the
    // one message and abort silently.
    bool Allowed(ostrim::TDataSet& ds, const std::function<void()>& step) {
        ui.Messages.clear();
        try {
            step();
        } catch (const EAbort&) {
            EXPECT_EQ(Shown(), std::vector<QString>{kNoPermissionText});
            EXPECT_EQ(ui.Messages.at(0).Type, mtError);
            // A refusal comes before the state changes, so the dataset must still be browsing and
            // there is nothing to cancel.
            EXPECT_EQ(ds.State(), ostrim::dsBrowse);
            return false;
        }
        EXPECT_TRUE(ui.Messages.empty());
        // Read before Cancel, which ends the edit or insert and would make the answer false each
        // time.
        const bool editing = ds.State() == ostrim::dsEdit || ds.State() == ostrim::dsInsert;
        ds.Cancel();
        return editing;
    }
    std::unique_ptr<TEngineUnderTest> t;
};

TEST_F(DmEngineGates, DocumentsAndProductsByAuthorAndRights) {
    TdmEngine& e = t->engine;
    struct Case {
        int32_t Document;
        bool DocumentsEdit, EditOthers, Allowed;
    };
    // Each document is tried with all four combinations of the two rights, twelve cases in all.
    // Only 1000003 depends on EditOthers: with DocumentsEdit alone it is refused, because its
    // author is 10072 and the user is 20000.
    const Case cases[] = {
        {1000001, false, false, false}, {1000001, false, true, false},
        {1000001, true, false, true},   {1000001, true, true, true},
        {1000002, false, false, false}, {1000002, false, true, false},
        {1000002, true, false, true},   {1000002, true, true, true},
        {1000003, false, false, false}, {1000003, false, true, false},
        {1000003, true, false, false},  {1000003, true, true, true},
    };
    for (const Case& c : cases) {
        TCurrentUser user;
        user.UserID = kMe;
        user.DocumentsEdit = c.DocumentsEdit;
        user.EditOthers = c.EditOthers;
        As(user);
        // The gate reads the author from the current record, so a failed search would test the
        // wrong document. The product edit below depends on this position as well.
        ASSERT_TRUE(e.qArticle->Locate("ArticleID", {ostrim::TVariant::Integer(c.Document)}, 0));
        const std::string label = std::to_string(c.Document) + " edit " +
                                  std::to_string(c.DocumentsEdit) + " others " +
                                  std::to_string(c.EditOthers);
        EXPECT_EQ(Allowed(*e.qArticle, [&] { e.qArticle->Edit(); }), c.Allowed) << label;
        EXPECT_EQ(Allowed(*e.tProduct, [&] { e.tProduct->Edit(); }), c.Allowed) << label;
        // Inserting has no author to compare, so the expected answer is DocumentsEdit alone for
        // every document.
        EXPECT_EQ(Allowed(*e.qArticle, [&] { e.qArticle->Insert(); }), c.DocumentsEdit) << label;
    }
}

TEST_F(DmEngineGates, CategoriesAndAttachmentsByTheirRight) {
    TdmEngine& e = t->engine;
    // One attachment to edit.
    e.tAttachment->Append();
    // Stored before the rights are cut down, because adding an attachment needs the very right
    // under test.
    e.tAttachment->FieldByName("AttachmentType").SetAsInteger(1);
    e.tAttachment->Post();
    for (const bool right : {false, true}) {
        TCurrentUser user;
        user.UserID = kMe;
        user.CategoriesEdit = right;
        As(user);
        EXPECT_EQ(Allowed(*e.tCategory, [&] { e.tCategory->Edit(); }), right);
        EXPECT_EQ(Allowed(*e.tCategory, [&] { e.tCategory->Insert(); }), right);
        // Refused in both rounds, which shows that the category right doesn't open attachments.
        // The last check below shows the reverse.
        EXPECT_EQ(Allowed(*e.tAttachment, [&] { e.tAttachment->Edit(); }), false);
        user.CategoriesEdit = false;
        user.AttachmentsEdit = right;
        As(user);
        EXPECT_EQ(Allowed(*e.tAttachment, [&] { e.tAttachment->Edit(); }), right);
        EXPECT_EQ(Allowed(*e.tAttachment, [&] { e.tAttachment->Insert(); }), right);
        EXPECT_EQ(Allowed(*e.tCategory, [&] { e.tCategory->Edit(); }), false);
    }
}

}  // namespace
}  // namespace noteweald
