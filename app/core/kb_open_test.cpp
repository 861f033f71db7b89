/*
 * Runs TKnowledgeBaseOpener against real local knowledge bases in a temporary folder and checks
 * what an open, a close or a failed open leaves behind. Dialog and login answers are queued before
 * the command that will ask for them, and the recording window, the captured messages and the
 * module's datasets are examined afterwards. The cases go from a plain open through missing files,
 * logins, rights and old tables to start-up and creating a new knowledge base. A refused open has
 * to end with the window's commands disabled.
 */
#include "kb_open.h"

#include <gtest/gtest.h>

#include <QFile>

#include "current_user.h"
#include "kb_create.h"
#include "kb_schema.h"
#include "kb_test_support.h"
#include "main_window_port.h"
#include "ostrim_query.h"
#include "recent_list.h"
#include "sql_routines.h"
#include "user_passwords.h"
#include "user_rights.h"

namespace noteweald {
namespace {

using ostrim::TOSTRIMTable;

// Gives each test a new knowledge base and an opener on it. catalog_ starts without callbacks; a
// test that needs one sets it and then builds a new opener, so that the change is in what the
// opener receives.
class Opening : public testing::TKbTest {
  protected:
    void SetUp() override {
        // The trailing slash is part of the expected value: caption, recent list and remembered
        // file are compared with folder_ exactly as written here.
        folder_ = MakeKnowledgeBase() + "/";
        opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), catalog_, window_);
    }
    // The opener is released before the fixture's members, which it was constructed from.
    void TearDown() override { opener_.reset(); }
    QString OpenCaption(const QString& where) const {
        return QString("Noteweald 2.2   [") + where + "]";
    }
    // Counts messages whose text matches exactly, so 0 proves that this one message was not shown
    // while others may have been.
    int Shown(const QString& text) const {
        int n = 0;
        for (const auto& m : ui.Messages) n += m.Text == text ? 1 : 0;
        return n;
    }

    QString folder_;
    testing::TTestModule module_;
    TCatalogAccess catalog_;
    testing::TRecordingWindow window_;
    std::unique_ptr<TKnowledgeBaseOpener> opener_;
};

TEST_F(Opening, AFolderOpensAsTheAutoLoginUserWithCaptionStatusAndMemory) {
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    EXPECT_EQ(window_.Prompts.Made, 0);
    EXPECT_EQ(window_.Caption, OpenCaption(folder_));
    EXPECT_TRUE(window_.Enabled);
    // 10072 is the UserID of the seeded Admin row. The status text below shows that row's Name,
    // "Administrator", and not its Username.
    EXPECT_EQ(module_.workspace.CurrentUser().UserID, 10072);
    ASSERT_FALSE(ui.Statuses.empty());
    EXPECT_EQ(ui.Statuses.back(), std::make_pair(1, QString("Logged as Administrator")));
    EXPECT_TRUE(module_.categories.Active() && module_.info.Active() && module_.users.Active());
    EXPECT_EQ(window_.Recent, QStringList{folder_});
    EXPECT_EQ(ReadLastOpenFile(), folder_);
    EXPECT_TRUE(window_.Reload);
    EXPECT_FALSE(window_.EditorReadOnly);
    EXPECT_EQ(module_.documents.Filter(), "");
}

TEST_F(Opening, CloseAndOpenAgainLeaveNothingOpenBetween) {
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    opener_->CloseKnowledgeBase();
    EXPECT_FALSE(module_.AnyDataSetOpen());
    EXPECT_FALSE(module_.database->Connected());
    EXPECT_FALSE(module_.session.Active());
    EXPECT_EQ(window_.Caption, "Noteweald 2.2");
    EXPECT_FALSE(window_.Enabled);
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    // Still one database after the second open: reopening must not add another to the session.
    EXPECT_EQ(module_.session.DatabaseCount(), 1);
    EXPECT_EQ(window_.Recent, QStringList{folder_}) << "a folder is remembered once";
}

TEST_F(Opening, AMissingTableFileStopsTheOpenAndLeavesTheRecentList) {
    // This first open puts the folder into the recent list; without it the check that the entry is
    // removed would pass for nothing.
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    ASSERT_TRUE(QFile::remove(folder_ + "user.IDX"));
    // Drops whatever the first open reported, so the size check below counts the failure's message
    // alone.
    ui.Messages.clear();
    opener_->RecentEntryCommand(folder_);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, "Can't open database in directory \"" + folder_ +
                                       "\".\r File \"user.IDX\" is missing.");
    // The entry must go from the window's menu and from the stored list, otherwise it would come
    // back at the next load.
    EXPECT_TRUE(window_.Recent.isEmpty());
    EXPECT_TRUE(TRecentList::Load().Items().isEmpty());
    EXPECT_FALSE(window_.Enabled);
    EXPECT_EQ(window_.Caption, "Noteweald 2.2");
}

TEST_F(Opening, TheTwoPointZeroFilterSkipsTheFileCheck) {
    // With user.IDX renamed the file check would refuse this folder, so a successful open shows
    // that filter index 2 went round it.
    ASSERT_TRUE(QFile::rename(folder_ + "user.IDX", folder_ + "elsewhere.IDX"));
    catalog_.OpenFilterIndex = [] { return 2; };
    opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), catalog_, window_);
    // Past the check, what the engine makes of the folder decides.
    opener_->RecentEntryCommand(folder_);
    EXPECT_EQ(Shown(QString(kMissingFileText).arg(folder_, "user.IDX")), 0);
    EXPECT_TRUE(opener_->IsOpen());
}

// Reader and Plain are created alike except for the last argument, ";1" against ";", so the
// difference in their document filters comes from that right.
TEST_F(Opening, LoginAsAsksAndAPlainRestrictedUserGetsTheFilter) {
    {
        TKbSession kb(folder_, "Add");
        kb.AddUser(20001, "Reader", HashUserPassword("read"), ";", ";", ";1");
        kb.AddUser(20002, "Plain", HashUserPassword("plain"), ";", ";", ";");
    }
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    window_.Prompts.Answers.push_back(std::make_pair(QString("Reader"), QString("read")));
    opener_->LoginAsCommand();
    // The plain open before did not ask, so the single prompt belongs to LoginAsCommand.
    EXPECT_EQ(window_.Prompts.Made, 1);
    EXPECT_EQ(module_.workspace.CurrentUser().UserID, 20001);
    EXPECT_EQ(module_.documents.Filter(), "Approve = true or UserID = 20001");
    EXPECT_FALSE(window_.EditorShown);
    EXPECT_TRUE(window_.EditorReadOnly);
    EXPECT_TRUE(window_.AuthorReadOnly);
    EXPECT_EQ(window_.Caption, OpenCaption(folder_));

    window_.Prompts.Answers.push_back(std::make_pair(QString("Plain"), QString("plain")));
    opener_->LoginAsCommand();
    EXPECT_EQ(module_.workspace.CurrentUser().UserID, 20002);
    // The filter set for Reader must not survive the change of user.
    EXPECT_EQ(module_.documents.Filter(), "");
}

TEST_F(Opening, ARestrictedUserListsOnlyApprovedAndOwnDocuments) {
    {
        TKbSession kb(folder_, "Docs");
        kb.AddUser(20001, "Reader", HashUserPassword("read"), ";", ";", ";1");
        auto article = kb.Table("article");
        article->Open();
        const struct {
            int ID;
            bool Approve;
            int UserID;
        } rows[] = {{1, true, 10072}, {2, false, 10072}, {3, false, 20001}, {4, true, 20001}};
        for (const auto& r : rows) {
            article->Append();
            article->FieldByName("ArticleID").SetAsInteger(r.ID);
            article->FieldByName("Approve").SetAsBoolean(r.Approve);
            article->FieldByName("UserID").SetAsInteger(r.UserID);
            article->Post();
        }
        article->Close();
    }
    // Queued before the open, because the third argument, true, makes OpenKnowledgeBase ask for a
    // login at once.
    window_.Prompts.Answers.push_back(std::make_pair(QString("Reader"), QString("read")));
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, true));
    module_.documents.Open();
    std::vector<int> listed;
    for (module_.documents.First(); !module_.documents.Eof(); module_.documents.Next())
        listed.push_back(module_.documents.FieldByName("ArticleID").AsInteger());
    // Comparing whole vectors checks the order as well as the selection.
    EXPECT_EQ(listed, (std::vector<int>{1, 3, 4}));
}

TEST_F(Opening, ACancelledLoginEndsTheOpenWithTheCommandsDisabled) {
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    // An empty answer stands for a cancelled prompt. The knowledge base that was open beforehand
    // does not stay open.
    window_.Prompts.Answers.push_back(std::nullopt);
    opener_->LoginAsCommand();
    EXPECT_FALSE(opener_->IsOpen());
    EXPECT_FALSE(window_.Enabled);
    EXPECT_EQ(window_.Caption, "Noteweald 2.2");
}

TEST_F(Opening, ReloadWithNothingRememberedDoesNothing) {
    EXPECT_FALSE(window_.Reload);
    opener_->ReloadCommand();
    EXPECT_TRUE(ui.Messages.empty());
    EXPECT_FALSE(window_.Enabled);
    ASSERT_TRUE(opener_->OpenKnowledgeBase(folder_, false, false));
    opener_->CloseKnowledgeBase();
    // Closing keeps the memory of the folder, so the same command that did nothing above now
    // reopens it.
    opener_->ReloadCommand();
    EXPECT_TRUE(opener_->IsOpen());
}

TEST_F(Opening, OldTablesAreOfferedConversionLocallyAndExplainedRemotely) {
    {
        TKbSession kb(folder_, "Old");
        auto info = kb.Table("info");
        info->Open();
        info->Close();
        // The schema's definitions, version 2.1.
        SetKbRestructureDefs(*info, *FindKbTable("info"));
        // Writes user version 2.1 into the table, one minor step below kKbUserMinorVersion, which
        // is enough for the open to treat the tables as old.
        info->AlterTable(0, 0, 2, 1, true, FirstTablePassword(), "Info Table", 512, -1, "", nullptr,
                         "", "", true);
    }
    QString converted;
    opener_->ConvertKnowledgeBase = [&](const QString& f) { converted = f; };
    ui.MessageAnswers.push_back({mrYes, false});
    // The open returns false even though the user agrees: it hands the folder to
    // ConvertKnowledgeBase and leaves the window disabled.
    EXPECT_FALSE(opener_->OpenKnowledgeBase(folder_, false, false));
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Text, QString(kOldDatabaseText) +
                                           " Do you want to convert your database?\r\rNote: We "
                                           "strongly suggest making database backup before "
                                           "converting.");
    EXPECT_EQ(ui.Messages.back().Type, mtConfirmation);
    EXPECT_EQ(ui.Messages.back().Buttons, mbYesNo);
    EXPECT_EQ(converted, folder_);
    EXPECT_FALSE(window_.Enabled);
}

TEST_F(Opening, AServerIDNotInTheCatalogIsExplained) {
    catalog_.FindServer = [](const QString&) { return std::nullopt; };
    // The opener from SetUp was built before FindServer was set, so a new one is made.
    opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), catalog_, window_);
    EXPECT_FALSE(opener_->OpenKnowledgeBase("42", true, false));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, kUnknownServerText);
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    EXPECT_FALSE(window_.Enabled);
}

TEST_F(Opening, StartUpWithDBOpensTheFolderOfTheFileWithoutTheCatalog) {
    // The setting would bring up the manager at start-up; the "DB" argument has to win over it,
    // hence ManagerShown stays 0.
    settings.SetValue(kOpenDBManagerKey, "True");
    // The path names a file, but the caption shows that its folder is what gets opened.
    opener_->OpenOnStartup({"DB", folder_ + "kb.nwq"});
    EXPECT_TRUE(opener_->IsOpen());
    EXPECT_EQ(window_.Caption, OpenCaption(folder_));
    EXPECT_EQ(window_.ManagerShown, 0);
}

TEST_F(Opening, StartUpShowsTheManagerWhenAskedExactly) {
    // The comparison is case-sensitive: "true" does not count and "True" does.
    settings.SetValue(kOpenDBManagerKey, "true");
    opener_->OpenOnStartup({});
    EXPECT_EQ(window_.ManagerShown, 0);
    settings.SetValue(kOpenDBManagerKey, "True");
    opener_->OpenOnStartup({});
    EXPECT_EQ(window_.ManagerShown, 1);
    EXPECT_FALSE(opener_->IsOpen());
}

TEST_F(Opening, NewCreatesListsOpensAndShowsTheOptions) {
    const QString other = root.path() + "/new/";
    QDir().mkpath(other);
    QStringList listed;
    catalog_.AddKnowledgeBaseToList = [&](const QString& file) { listed << file; };
    opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), catalog_, window_);
    // Answers the save dialog with a file path; the list receives that file, while the caption
    // shows its folder.
    ui.SaveAnswers.push_back(other + "fresh.nwq");
    opener_->NewCommand();
    EXPECT_EQ(listed, QStringList{other + "fresh.nwq"});
    EXPECT_TRUE(opener_->IsOpen());
    EXPECT_EQ(window_.Caption, OpenCaption(other));
    EXPECT_EQ(window_.OptionsShown, 1);
    // A new knowledge base opens without a login prompt.
    EXPECT_EQ(window_.Prompts.Made, 0);
}

}  // namespace
}  // namespace noteweald
