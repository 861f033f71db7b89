/*
 * Runs the user rules through a real table's events, so each test edits or appends a record, posts
 * or deletes it, and looks at the outcome. The fixture holds two users: administrator 10072 and
 * plain user 20001, who has neither status. Post() turns a refusal into its message text and
 * cancels the edit, which lets one test make several attempts in a row. The messages themselves
 * are read from the scripted user interface.
 */
#include "user_rules.h"

#include <gtest/gtest.h>

#include "app_errors.h"
#include "kb_create.h"
#include "kb_test_support.h"
#include "user_passwords.h"

namespace noteweald {
namespace {

using ostrim::TOSTRIMTable;

// The user table of a knowledge base made by the creation routine (one administrator,
// "Admin", with automatic login, ID 10072) with the rules on its events.
class UserRules : public testing::TKbTest {
  protected:
    void SetUp() override {
        kb_ = std::make_unique<TKbSession>(MakeKnowledgeBase(), "Rules");
        kb_->AddUser(20001, "Second", HashUserPassword("pw"), ";");
        users_ = kb_->Table("user");
        TOSTRIMTable& t = *users_;
        t.OnNewRecord = [](ostrim::TDataSet& d) { UserNewRecord(d, 12345); };
        t.BeforePost = [this](ostrim::TDataSet& d) { UserBeforePost(d, *kb_->database); };
        // Reads ownID_ when the delete happens, so a test can choose the logged-in user after the
        // set-up.
        t.BeforeDelete = [this](ostrim::TDataSet& d) { UserBeforeDelete(d, ownID_); };
        t.Open();
        SetUpUserFields(t);
    }
    void TearDown() override {
        // The table goes first, as its handlers reach into the session object.
        users_.reset();
        kb_.reset();
    }
    void Edit(int id, const char* field, const char* value) {
        ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(id)}, 0));
        users_->Edit();
        users_->FieldByName(field).SetAsString(value);
    }
    // The post's outcome: "posted", or the refusal's message ("" for a silent one).
    QString Post() {
        // Messages from earlier attempts would otherwise be taken for this one's outcome.
        ui.Messages.clear();
        try {
            users_->Post();
        } catch (const EAbort&) {
            EXPECT_TRUE(users_->State() == ostrim::dsEdit || users_->State() == ostrim::dsInsert)
                << "a refused post stays in edit";
            const QString shown = ui.Messages.empty() ? QString() : ui.Messages.back().Text;
            // Drops the refused values and leaves edit mode, so the next attempt starts from the
            // stored record.
            users_->Cancel();
            return shown;
        }
        return "posted";
    }
    std::unique_ptr<TKbSession> kb_;
    std::unique_ptr<TOSTRIMTable> users_;
    // Matches neither user of the fixture, so deletes are allowed unless a test sets it.
    int ownID_ = 0;
};

// The cases build on each other and must keep their order. Item 0 in a status is the administrator
// and item 1 the automatic login. The fourth case makes 20001 a second administrator, which lets
// the fifth demote 10072; then 20001 is the only one left, and the sixth is refused.
TEST_F(UserRules, StatusChangesFollowTheAdministratorAndAutoLoginRules) {
    struct TCase {
        const char* What;
        int ID;
        const char* Status;
        QString Outcome;
    };
    const TCase cases[] = {
        {"the only administrator demoted", 10072, ";1", kLastAdminText},
        {"a second automatic login", 20001, ";1", kOneAutoLoginText},
        {"automatic login kept by its user", 10072, ";0,1", "posted"},
        {"a second administrator", 20001, ";0", "posted"},
        {"one of two administrators demoted", 10072, ";1", "posted"},
        {"the last one left demoted", 20001, ";", kLastAdminText},
    };
    for (const TCase& c : cases) {
        Edit(c.ID, "Status", c.Status);
        EXPECT_EQ(Post(), c.Outcome) << c.What;
    }
}

// Only the name changes here, yet the notice appears, because the rule looks at the status held
// and not at what was edited.
TEST_F(UserRules, KeepingAutoLoginShowsTheSilenceableNotice) {
    Edit(10072, "Name", "Boss");
    EXPECT_EQ(Post(), "posted");
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, kAutoLoginNoticeText);
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    EXPECT_EQ(ui.Messages[0].Number, 259);
}

TEST_F(UserRules, TheFirstMissingRequiredFieldIsNamedByItsLabel) {
    users_->Append();
    EXPECT_EQ(users_->FieldByName("UserID").AsInteger(), 12345);
    users_->FieldByName("Password").SetAsString("secret");
    // Full Name is missing too, but the check stops at the first field. The blank before the
    // closing quote belongs to the label.
    EXPECT_EQ(Post(), "Field \"Username \" must be filed");
    users_->Append();
    users_->FieldByName("Username").SetAsString("Third");
    users_->FieldByName("Password").SetAsString("secret");
    EXPECT_EQ(Post(), "Field \"Full Name\" must be filed");
}

TEST_F(UserRules, ATypedPasswordIsStoredAsItsHash) {
    Edit(20001, "Password", "new secret");
    EXPECT_EQ(Post(), "posted");
    const std::string stored = users_->FieldByName("Password").AsString();
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_EQ(stored.find("new secret"), std::string::npos);
    EXPECT_TRUE(VerifyUserPassword(stored, "new secret"));
    // Differs only in the case of one letter.
    EXPECT_FALSE(VerifyUserPassword(stored, "New secret"));
}

TEST_F(UserRules, ACountThatCannotBeHadRefusesThePost) {
    // The count's statement opens the user table anew and finds no password to open it.
    kb_->session.RemoveAllPasswords();
    kb_->session.OnPassword = [](ostrim::TOSTRIMSession&, bool& continueOn) { continueOn = false; };
    // The status includes item 0, so the last-administrator rule cannot be what refuses this post.
    Edit(20001, "Status", ";0,1");
    const QString shown = Post();
    EXPECT_NE(shown, "posted");
    EXPECT_NE(shown, kAutoLoginNoticeText);
    ASSERT_FALSE(ui.Messages.empty());
    // The refusal for a second automatic login is an information message, so the error type shows
    // that the failed count stopped the post.
    EXPECT_EQ(ui.Messages.back().Type, mtError);
}

TEST_F(UserRules, TheOwnAccountCannotBeDeletedEvenByAnAdministrator) {
    ownID_ = 10072;
    ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(10072)}, 0));
    EXPECT_THROW(users_->Delete(), EAbort);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, kOwnAccountText);
    EXPECT_EQ(ui.Messages[0].Type, mtError);
    EXPECT_EQ(users_->RecordCount(), 2);
    ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(20001)}, 0));
    // The same handler lets another user's record go, which shows that the refusal above depends
    // on the ID alone.
    users_->Delete();
    EXPECT_EQ(users_->RecordCount(), 1);
}

}  // namespace
}  // namespace noteweald
