/*
 * Drives LoginStep with scripted prompts against a real user table holding an administrator with
 * automatic login and an added plain user. Answers are queued in a shared log, which also counts
 * how often prompts were made, asked, cleared and freed. The result is then read from the table's
 * current record, since that is how the step reports its user. A derived fixture rebuilds the
 * table with a narrow password field to cover the change from clear values to hashes.
 */
#include "login.h"

#include <gtest/gtest.h>

#include "current_user.h"
#include "kb_create.h"
#include "kb_schema.h"
#include "kb_test_support.h"
#include "user_passwords.h"

namespace noteweald {
namespace {

using ostrim::TOSTRIMTable;

// Keeps one session, one user table and one prompt log per test. The log belongs to the fixture,
// not to the prompt, so its counts can still be read after the step has freed the prompt.
class Login : public testing::TKbTest {
  protected:
    void SetUp() override {
        kb_ = std::make_unique<TKbSession>(MakeKnowledgeBase(), "Login");
        kb_->AddUser(20001, "Reader", HashUserPassword("read"), ";", ";", ";1");
        users_ = kb_->Table("user");
    }
    void TearDown() override {
        // The table is released before the session it was taken from; the member order gives the
        // same sequence.
        users_.reset();
        kb_.reset();
    }
    bool LogIn(bool force) {
        // The table is passed as it is, closed on the first login and open on a later one, so both
        // starts of the step are used.
        return LoginStep(*users_, *kb_->database, force,
                         [this] { return std::make_unique<testing::TScriptedPrompt>(log_); });
    }
    void Answer(const QString& user, const QString& password) {
        log_.Answers.push_back(std::make_pair(user, password));
    }
    int LoggedID() const { return users_->FieldByName("UserID").AsInteger(); }
    int WrongLoginMessages() const {
        int n = 0;
        // Text, type and buttons must all agree, so another message does not count as a refused
        // try.
        for (const auto& m : ui.Messages) {
            if (m.Text == kWrongLoginText && m.Type == mtWarning && m.Buttons == mbOKOnly) ++n;
        }
        return n;
    }
    std::unique_ptr<TKbSession> kb_;
    std::unique_ptr<TOSTRIMTable> users_;
    testing::TPromptLog log_;
};

TEST_F(Login, TheAutoLoginUserIsLoggedInWithoutADialog) {
    ASSERT_TRUE(LogIn(false));
    // No prompt was even made: the factory is called only when the automatic login does not apply.
    EXPECT_EQ(log_.Made, 0);
    EXPECT_EQ(LoggedID(), 10072);
    const TCurrentUser u = ReadCurrentUser(*users_);
    EXPECT_EQ(u.UserID, 10072);
    EXPECT_EQ(u.Name, "Administrator");
    EXPECT_TRUE(u.IsAdmin && u.AutoLogin && u.DocumentsEdit && u.CanExport && u.RestrictedView);
}

TEST_F(Login, AForcedLoginAsksEvenWithAnAutoLoginUser) {
    Answer("Reader", "read");
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(log_.Made, 1);
    // The prompt is already gone when the step returns, not merely hidden.
    EXPECT_EQ(log_.Freed, 1);
    EXPECT_EQ(LoggedID(), 20001);
    const TCurrentUser u = ReadCurrentUser(*users_);
    EXPECT_FALSE(u.IsAdmin || u.AutoLogin || u.DocumentsEdit || u.EditOthers);
    EXPECT_TRUE(u.RestrictedView);
}

TEST_F(Login, WrongTriesAreWarnedAndEmptiedUntilTheRightOne) {
    // Three refused tries and one good one: four questions, but three warnings and three
    // clearings, because the match returns before either.
    Answer("admin", "Vasp");  // the name's letter case counts
    Answer("Admin", "vasp");  // and the password's
    Answer("Nobody", "Vasp");
    Answer("Admin", "Vasp");
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(log_.Asked, 4);
    EXPECT_EQ(WrongLoginMessages(), 3);
    EXPECT_EQ(log_.Cleared, 3);
    EXPECT_EQ(LoggedID(), 10072);
}

TEST_F(Login, CancelEndsTheLogin) {
    Answer("admin", "Vasp");
    // An empty optional stands for cancelling. The refused try before it accounts for the single
    // warning.
    log_.Answers.push_back(std::nullopt);
    EXPECT_FALSE(LogIn(true));
    EXPECT_EQ(WrongLoginMessages(), 1);
    EXPECT_EQ(log_.Freed, 1);
}

TEST_F(Login, TheStoredPasswordIsAHashOfTheTypedOne) {
    // Opened directly, without a login, to look at what the table really stores.
    users_->Open();
    ASSERT_TRUE(users_->Locate("UserID", {ostrim::TVariant::Integer(10072)}, 0));
    const std::string stored = users_->FieldByName("Password").AsString();
    EXPECT_TRUE(IsPasswordHash(stored));
    EXPECT_EQ(stored.find("Vasp"), std::string::npos);
    EXPECT_GE(users_->FieldByName("Password").Size(), kPasswordHashSize);
}

// A knowledge base of an older program: a 20-character Password field with clear values.
class LegacyLogin : public Login {
  protected:
    void SetUp() override {
        // The base fixture builds the normal table first; it is then restructured in place, so
        // both users keep their IDs and rights.
        Login::SetUp();
        TOSTRIMTable& t = *users_;
        SetKbRestructureDefs(t, *FindKbTable("user"));
        // The schema's fields with the older program's 20-character Password.
        t.RestructureFieldDefs().Clear();
        for (const TKbField& f : FindKbTable("user")->Fields) {
            t.RestructureFieldDefs().Add(f.Number, f.Name, f.Type,
                                         f.Name == std::string_view("Password") ? 20 : f.Size,
                                         f.Required);
        }
        // Shrinking the field to 20 characters can cut the stored hashes. Answering go lets the
        // restructure continue; the cut values do not matter, as the loop below replaces them.
        t.OnDataLost = [](TOSTRIMTable&, ostrim::TDataLossCause, const std::string&, bool& go,
                          bool&) { go = true; };
        t.AlterTable(0, 0, 2, 2, true, FirstTablePassword(), "User Table", 512, -1, "", nullptr, "",
                     "", true);
        t.OnDataLost = nullptr;
        t.Open();
        for (t.First(); !t.Eof(); t.Next()) {
            t.Edit();
            t.FieldByName("Password")
                .SetAsString(t.FieldByName("UserID").AsInteger() == 10072 ? "Vasp" : "read");
            t.Post();
        }
        // Guards the fixture itself: with a field wide enough for a hash, the widening under test
        // would never start.
        ASSERT_FALSE(CanHoldPasswordHash(t));
        // Left closed so that the first login opens the table itself.
        t.Close();
    }
    // The stored values, in key order.
    std::vector<std::string> Stored() {
        std::vector<std::string> values;
        users_->Open();
        for (users_->First(); !users_->Eof(); users_->Next()) {
            values.push_back(users_->FieldByName("Password").AsString());
        }
        // The table stays open with its cursor past the last record, so the logged-in ID has to be
        // read before this is called.
        return values;
    }
};

TEST_F(LegacyLogin, ClearValuesLogInAndBecomeHashesAtAnAdministratorsLogin) {
    // A plain user's login leaves the field as it is.
    Answer("Reader", "read");
    ASSERT_TRUE(LogIn(true));
    EXPECT_FALSE(CanHoldPasswordHash(*users_));
    // Key order puts 10072 before 20001, hence the administrator's value first.
    EXPECT_EQ(Stored(), (std::vector<std::string>{"Vasp", "read"}));

    Answer("Admin", "Vasp");
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(LoggedID(), 10072) << "the login stays on its user";
    EXPECT_TRUE(CanHoldPasswordHash(*users_));
    // The administrator's login converts every user's value, not just the one typed.
    for (const std::string& v : Stored()) EXPECT_TRUE(IsPasswordHash(v)) << v;

    // The same typed password works before and after the conversion, now checked against a hash.
    Answer("Reader", "read");
    ASSERT_TRUE(LogIn(true));
    EXPECT_EQ(LoggedID(), 20001);
    EXPECT_EQ(WrongLoginMessages(), 0);
}

TEST_F(LegacyLogin, AFieldThatCannotBeHadExclusivelyStaysNarrow) {
    // A second session on the same folder keeps the table open, so the first one cannot get it
    // exclusively.
    TKbSession other(kb_->database->Directory().c_str(), "Other");
    auto held = other.Table("user");
    held->Open();
    Answer("Admin", "Vasp");
    ASSERT_TRUE(LogIn(true));
    // Failing to widen does not fail the login: the step still succeeds, on the right record and
    // with the clear values intact.
    EXPECT_EQ(LoggedID(), 10072);
    EXPECT_FALSE(CanHoldPasswordHash(*users_));
    held->Close();
    EXPECT_EQ(Stored(), (std::vector<std::string>{"Vasp", "read"}));
}

}  // namespace
}  // namespace noteweald
