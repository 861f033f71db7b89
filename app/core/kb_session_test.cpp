/*
 * Runs the folder check, the version test and the local session setup against a knowledge base
 * made for each test that needs one. The folder check is judged by its result and by the messages
 * the fixture's ui recorded. The session setup is judged by opening a table through it.
 */
#include "kb_session.h"

#include <gtest/gtest.h>

#include <QFile>

#include "kb_test_support.h"
#include "ostrim_table.h"

namespace noteweald {
namespace {

class KbSession : public testing::TKbTest {};

TEST_F(KbSession, TheTableFileCheckFindsNamesInAnyCaseAndNamesTheFirstMissing) {
    const QString folder = MakeKnowledgeBase();
    EXPECT_TRUE(CheckTableFiles(folder));
    ASSERT_TRUE(QFile::rename(folder + "/user.IDX", folder + "/USER.idx"));
    // The trailing slash is given here and left out elsewhere, so both forms of the folder are
    // covered.
    EXPECT_TRUE(CheckTableFiles(folder + "/"));
    EXPECT_TRUE(ui.Messages.empty());
    ASSERT_TRUE(QFile::remove(folder + "/USER.idx"));
    // Two files are now missing, yet one message naming user.IDX is expected: the check stops at
    // the first missing name in its list.
    ASSERT_TRUE(QFile::remove(folder + "/product.IDX"));
    EXPECT_FALSE(CheckTableFiles(folder));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "Can't open database in directory \"" + folder +
                                       "/\".\r File \"user.IDX\" is missing.");
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    EXPECT_EQ(ui.Messages[0].Buttons, mbOKOnly);
}

TEST(KbVersion, CurrentFromTwoPointTwo) {
    EXPECT_FALSE(IsCurrentVersion(2, 0));
    EXPECT_FALSE(IsCurrentVersion(2, 1));
    EXPECT_TRUE(IsCurrentVersion(2, 2));
    EXPECT_TRUE(IsCurrentVersion(2, 3));
    EXPECT_TRUE(IsCurrentVersion(3, 0));
    EXPECT_FALSE(IsCurrentVersion(1, 0));
}

TEST_F(KbSession, ALocalSessionOpensTheFolderWithTheFirstPassword) {
    const QString folder = MakeKnowledgeBase();
    ostrim::TOSTRIMSession session(nullptr);
    session.SetSessionName("Setup");
    // Starts as remote so that the later stLocal can only come from the setup.
    session.SetSessionType(ostrim::stRemote);
    auto& database = ostrim::TComponent::Make<ostrim::TOSTRIMDatabase>(session);
    database.SetDatabaseName("SetupDB");
    SetupLocalSession(database, folder, nullptr);
    EXPECT_EQ(session.SessionType(), ostrim::stLocal);
    EXPECT_FALSE(session.PrivateDir().empty());
    ostrim::TOSTRIMTable users(nullptr);
    // The table finds the database by the session and database names, which must equal those set
    // above.
    users.SetSessionName("Setup");
    users.SetDatabaseName("SetupDB");
    users.SetTableName("user");
    users.Open();
    EXPECT_EQ(users.RecordCount(), 1);
    users.Close();
    database.Close();
}

}  // namespace
}  // namespace noteweald
