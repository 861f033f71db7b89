// Opening through the program's knowledge-base data module: the rules of its user table
// and the rights on its document query.
#include <gtest/gtest.h>

#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "kb_create.h"
#include "kb_open.h"
#include "kb_test_support.h"
#include "ostrim_query.h"
#include "user_rules.h"

namespace noteweald {
namespace {

class ModuleOpening : public testing::TKbTest {
  protected:
    void SetUp() override {
        folder_ = MakeKnowledgeBase() + "/";
        TKbSession kb(folder_, "Add");
        kb.AddUser(20001, "Reader", HashUserPassword("read"), ";", ";", ";1");
    }
    QString folder_;
    testing::TEngineUnderTest t{TCurrentUser{}};
    testing::TRecordingWindow window_;
};

TEST_F(ModuleOpening, TheRightsReachTheDocumentQueryAndTheRulesTheUserTable) {
    TKnowledgeBaseOpener opener(KbModuleOf(t.engine), {}, window_);
    window_.Prompts.Answers.push_back(std::make_pair(QString("Reader"), QString("read")));
    ASSERT_TRUE(opener.OpenKnowledgeBase(folder_, false, true));
    EXPECT_EQ(t.workspace.CurrentUser().UserID, 20001);
    EXPECT_EQ(t.engine.qArticle->Filter(), "Approve = true or UserID = 20001");
    EXPECT_TRUE(t.engine.qArticle->Filtered());
    EXPECT_TRUE(t.engine.qArticle->FieldByName("Approve").ReadOnly);

    // Deleting the own account is refused by the module's user table.
    ostrim::TOSTRIMTable& users = *t.engine.tUser;
    ASSERT_TRUE(users.Locate("UserID", {ostrim::TVariant::Integer(20001)}, 0));
    ui.Messages.clear();
    EXPECT_THROW(users.Delete(), EAbort);
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Text, kOwnAccountText);

    // An administrator's login: no filter, Approve editable.
    window_.Prompts.Answers.push_back(std::make_pair(QString("Admin"), QString("Vasp")));
    ASSERT_TRUE(opener.OpenKnowledgeBase(folder_, false, true));
    EXPECT_EQ(t.engine.qArticle->Filter(), "");
    EXPECT_FALSE(t.engine.qArticle->FieldByName("Approve").ReadOnly);
    users.Append();
    EXPECT_GE(users.FieldByName("UserID").AsInteger(), 10000);
    users.Cancel();
}

}  // namespace
}  // namespace noteweald
