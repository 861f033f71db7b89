/*
 * Drives the user dialog against the real user table of a small knowledge base with two users, the
 * administrator and Reader (ID 20001). The fixture finds the dialog's widgets by object name and
 * works them as a user would, by cell focus, clicks and keys. The checks then read the table's
 * state and field values as well as the widgets. Message boxes take their answers from
 * `ui.MessageAnswers`, which must be filled before the step that asks, and `ui.Messages` keeps
 * what was shown.
 */
#include "users_dlg.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "app_errors.h"
#include "current_user.h"
#include "kb_create.h"
#include "kb_test_support.h"
#include "message_memory.h"
#include "permissions.h"
#include "user_passwords.h"
#include "user_rules.h"

namespace noteweald {
namespace {

class UsersDialog : public testing::TKbTest {
  protected:
    void SetUp() override {
        kb_ = std::make_unique<TKbSession>(MakeKnowledgeBase(), "Users");
        kb_->AddUser(20001, "Reader", HashUserPassword("read"), ";", ";", ";1");
        users_ = kb_->Table("user");
        // Hooked up before the dialog exists, so that each post it makes runs `UserBeforePost`.
        // The lambda reads `kb_` at the time of the post, so the session must outlive the table.
        users_->BeforePost = [this](ostrim::TDataSet& d) { UserBeforePost(d, *kb_->database); };
        users_->Open();
        SetUpUserFields(*users_);
        form_ = std::make_unique<TfrmUsers>(*users_);
        form_->show();
    }
    void TearDown() override {
        // The dialog holds a reference to the table, and the table's hook uses the session, so
        // they go in that order.
        form_.reset();
        users_.reset();
        kb_.reset();
    }
    // An editor's object name is "row" plus its field: "Status" is looked up as "rowStatus".
    QWidget* RowEditor(const char* field) {
        auto* w = form_->findChild<QWidget*>(QString("row") + field);
        EXPECT_NE(w, nullptr) << field;
        return w;
    }
    QCheckBox* Tick(const char* field, int item) {
        return RowEditor(field)->findChild<QCheckBox*>(QString("item%1").arg(item));
    }
    // The five permission rows must switch together; a count of 3, say, fails the expectation
    // instead of passing for greyed.
    bool PermissionRowsEnabled() {
        int enabled = 0;
        for (const char* f : {"Categories", "Articles", "Attachments", "Output", "Additional"})
            enabled += RowEditor(f)->isEnabled() ? 1 : 0;
        EXPECT_TRUE(enabled == 0 || enabled == 5) << enabled;
        return enabled == 5;
    }
    // Changing the current cell moves the table's record too, and with an edit pending it first
    // brings up the save question.
    void FocusUser(int row) { form_->findChild<QTableWidget*>("gUsers")->setCurrentCell(row, 0); }
    // Reads the table's current record, which includes values set in an edit but not yet posted.
    QString Stored(const char* field) {
        return QString::fromStdString(users_->FieldByName(field).AsString());
    }

    std::unique_ptr<TKbSession> kb_;
    std::unique_ptr<ostrim::TOSTRIMTable> users_;
    std::unique_ptr<TfrmUsers> form_;
};

TEST_F(UsersDialog, ListsTheUsersAndGreysThePermissionRowsOfAnAdministrator) {
    auto* grid = form_->findChild<QTableWidget*>("gUsers");
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->item(0, 0)->text(), "Admin");
    EXPECT_EQ(grid->item(0, 1)->text(), "Admin, Auto Login");
    EXPECT_EQ(grid->item(1, 0)->text(), "Reader");
    EXPECT_FALSE(PermissionRowsEnabled());
    EXPECT_EQ(RowEditor("Categories")->focusPolicy(), Qt::NoFocus);
    // The stored password is never shown.
    EXPECT_TRUE(qobject_cast<QLineEdit*>(RowEditor("Password"))->text().isEmpty());
    EXPECT_EQ(qobject_cast<QLineEdit*>(RowEditor("Password"))->echoMode(), QLineEdit::Password);

    // Focusing the second row moves the table to Reader, who is no administrator, so the
    // permission rows come back.
    FocusUser(1);
    EXPECT_EQ(users_->FieldByName("UserID").AsInteger(), 20001);
    EXPECT_TRUE(PermissionRowsEnabled());
    EXPECT_EQ(qobject_cast<QLineEdit*>(RowEditor("Username"))->text(), "Reader");
}

TEST_F(UsersDialog, TickingAdminWritesFullRightsAndLeavingTheRowAsksToSave) {
    FocusUser(1);
    Tick("Status", kStatusAdmin)->click();
    EXPECT_EQ(users_->State(), ostrim::dsEdit);
    EXPECT_FALSE(PermissionRowsEnabled());
    // The rights are written into the record as soon as Admin is ticked, while the table is still
    // in edit.
    EXPECT_EQ(Stored("Categories"), ";0,1");
    EXPECT_EQ(Stored("Output"), ";0,1");
    EXPECT_EQ(Stored("Additional"), ";0");
    EXPECT_TRUE(Tick("Articles", kPermissionDelete)->isChecked());

    // Queued first because the question is asked inside the row change itself.
    ui.MessageAnswers.push_back({mrNo, false});
    FocusUser(0);
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Text, "Do you want to save data?");
    EXPECT_EQ(ui.Messages.back().Type, mtConfirmation);
    EXPECT_EQ(ui.Messages.back().Buttons, mbYesNo);
    EXPECT_EQ(users_->State(), ostrim::dsBrowse);
    EXPECT_EQ(users_->FieldByName("UserID").AsInteger(), 10072);
    // The focus has moved on to the administrator, so the test goes back to Reader's record to see
    // that No threw the edit away.
    ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(20001)}, 0));
    EXPECT_EQ(Stored("Status"), ";");
}

TEST_F(UsersDialog, ANewPasswordTypedAndSavedIsStoredAsAHash) {
    FocusUser(1);
    // Key events, unlike setting the text, reach the editor as typing does, and the first one is
    // enough to put the table in edit.
    QTest::keyClicks(RowEditor("Password"), "fresh");
    EXPECT_EQ(users_->State(), ostrim::dsEdit);
    ui.MessageAnswers.push_back({mrYes, false});
    FocusUser(0);
    ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(20001)}, 0));
    const std::string stored = users_->FieldByName("Password").AsString();
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_TRUE(VerifyUserPassword(stored, "fresh"));
}

TEST_F(UsersDialog, TheManagerNeedsAnAdministrator) {
    // A default user has no administrator rights. The refusal must both show its message and
    // throw.
    EXPECT_THROW(ShowUserManager(TCurrentUser{}, *users_, nullptr), EPermissionDenied);
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Text, kNoPermissionText);
}

}  // namespace
}  // namespace noteweald
