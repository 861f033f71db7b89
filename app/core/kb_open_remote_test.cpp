// Opening a knowledge base through the project's server on 127.0.0.1: the catalog entry's
// session settings, the login step, the rights and the caption with the entry's title; a
// wrong server login.
#include <gtest/gtest.h>

#include "app_dm.h"
#include "app_services.h"
#include "kb_catalog.h"
#include "kb_create.h"
#include "kb_open.h"
#include "kb_schema.h"
#include "kb_test_support.h"
#include "memory_secret_store.h"
#include "ostrim_table.h"
#include "recent_list.h"
#include "server_test_support.h"
#include "user_passwords.h"

namespace noteweald {
namespace {

namespace st = server::testing;

// Joins the server fixture with the knowledge-base harness: SetUp writes the tables below the
// server's folder, starts the server and describes it in entry_, and the tests then open it
// through an opener. module_ is the client's side, so its session and datasets show what an open
// or close left behind.
class RemoteOpening : public st::ServerTest, public testing::TKbHarness {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        // The tables are on disk before Start(), so the server has a complete knowledge base by
        // the first login.
        CreateKnowledgeBaseTables(QString::fromStdString(folder_.Path() + "/notes/"),
                                  QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)));
        Start();
        entry_.ID = "3";
        entry_.Title = "Office";
        entry_.Setup.RemoteType = ostrim::rtLAN;
        entry_.Setup.IPAddress = "127.0.0.1";
        entry_.Setup.UserName = st::kUser;
        entry_.Setup.Password = st::kPassword;
        entry_.Setup.DBName = "Notes";
        // Asked after Start(), because the server listens on a free port and not on a fixed one.
        entry_.Setup.Port = Port();
        entry_.Setup.GridMode = true;
        // The lookup copies entry_ when it is called, so a test may change entry_.Setup after
        // SetUp and the next open uses the new values. An ID other than "3" gives nullopt, the
        // answer for an unknown server.
        catalog_.FindServer = [this](const QString& id) -> std::optional<TServerEntry> {
            if (id == entry_.ID) return entry_;
            return std::nullopt;
        };
    }
    void TearDown() override {
        // The opener works on module_, so it goes first. The client's database and session are
        // closed next, before the server's own teardown.
        opener_.reset();
        module_.database->Close();
        module_.session.Close();
        ServerTest::TearDown();
    }
    // Builds a fresh opener at each call and drops the previous one. Steps that must go on with
    // the same opener, such as a close after an open, use opener_ directly.
    TKnowledgeBaseOpener& Opener() {
        opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), catalog_, window_);
        return *opener_;
    }

    TServerEntry entry_;
    testing::TTestModule module_;
    TCatalogAccess catalog_;
    testing::TRecordingWindow window_;
    // Declared last and so destroyed first, while the module and window it was given still exist.
    std::unique_ptr<TKnowledgeBaseOpener> opener_;
};

TEST_F(RemoteOpening, AServedKnowledgeBaseOpensWithTheEntrysTitle) {
    for (const ostrim::TRemoteType type : {ostrim::rtLAN, ostrim::rtInternet}) {
        entry_.Setup.RemoteType = type;
        ASSERT_TRUE(Opener().OpenKnowledgeBase("3", true, false)) << int(type);
        EXPECT_EQ(module_.session.SessionType(), ostrim::stRemote);
        EXPECT_EQ(module_.session.RemoteType(), type);
        EXPECT_EQ(window_.Caption, "Noteweald 2.2   [Office]");
        EXPECT_TRUE(window_.Enabled);
        EXPECT_EQ(module_.workspace.CurrentUser().UserID, 10072);
        EXPECT_TRUE(module_.categories.Active());
        EXPECT_EQ(ReadLastConnectedServer(), "3");
        EXPECT_TRUE(TRecentList::Load().Items().isEmpty()) << "servers are not in the list";
        // The close must put the session back to local; the second pass then starts from the same
        // state as the first.
        opener_->CloseKnowledgeBase();
        EXPECT_EQ(module_.session.SessionType(), ostrim::stLocal);
    }
}

TEST_F(RemoteOpening, ACatalogEntryOpensWithItsPasswordFromTheSecretStore) {
    testing::TMemorySecretStore secrets;
    testing::TScopedEnv xdg("XDG_DATA_HOME", (root.path() + "/xdg").toLocal8Bit());
    TAppServices services = Services();
    services.Paths = TAppPaths::FromEnvironment(root.path() + "/bin");
    services.Secrets = &secrets;
    // The scope is entered before the catalog is constructed, so whatever the catalog does with
    // secrets meets the memory store.
    TServicesScope scope(services);
    Tdm catalog;
    ostrim::TOSTRIMTable& servers = catalog.tDBManagerCS;
    servers.Append();
    servers.FieldByName("Title").SetAsString("Office");
    servers.FieldByName("Username").SetAsString(st::kUser);
    servers.FieldByName("Password").SetAsString(st::kPassword);
    servers.FieldByName("DBName").SetAsString("Notes");
    servers.FieldByName("IPAddress").SetAsString("127.0.0.1");
    // The server's free port may well be above 32767.
    servers.FieldByName("Port").SetAsInteger(Port());
    servers.FieldByName("RemoteType").SetAsInteger(0);
    servers.Post();
    // After Post the field holds something other than the typed password, yet the open below still
    // has to log in with the right one.
    EXPECT_NE(servers.FieldByName("Password").AsString(), st::kPassword);
    // The test sets no ID itself; it reads back the one the posted record received and opens by
    // that.
    const QString id = QString::number(servers.FieldByName("ID").AsInteger());
    opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(), CatalogAccessOf(catalog),
                                                     window_);
    ASSERT_TRUE(opener_->OpenKnowledgeBase(id, true, false));
    EXPECT_EQ(module_.session.RemotePort(), Port());
    EXPECT_EQ(window_.Caption, "Noteweald 2.2   [Office]");
    opener_->CloseKnowledgeBase();
    // opener_ belongs to the fixture and would outlive the local catalog, services and secret
    // store, so it is dropped while they still exist.
    opener_.reset();
}

TEST_F(RemoteOpening, LoginAsOnAServerAsksAndQuickConnectReopens) {
    ASSERT_TRUE(Opener().OpenKnowledgeBase("3", true, false));
    window_.Prompts.Answers.push_back(std::make_pair(QString("Admin"), QString("Vasp")));
    opener_->LoginAsCommand();
    // One prompt in total: the first open logged in without asking, and LoginAsCommand asked once.
    EXPECT_EQ(window_.Prompts.Made, 1);
    EXPECT_TRUE(opener_->IsOpen());
    opener_->CloseCommand();
    opener_->QuickConnectCommand();
    EXPECT_TRUE(opener_->IsOpen());
    EXPECT_EQ(window_.Caption, "Noteweald 2.2   [Office]");
}

TEST_F(RemoteOpening, AWrongServerLoginShowsTheEnginesErrorWithTheCommandsDisabled) {
    entry_.Setup.Password = st::kWrongPassword;
    // The user types the same wrong password into the server's login each time.
    module_.session.OnRemoteLogin = [](ostrim::TOSTRIMSession&, std::string& user,
                                       std::string& password, bool&) {
        user = st::kUser;
        password = st::kWrongPassword;
    };
    // Nothing has been opened in this test, so the server that QuickConnectCommand goes back to is
    // written by hand.
    WriteLastConnectedServer("3");
    Opener().QuickConnectCommand();
    EXPECT_FALSE(opener_->IsOpen());
    EXPECT_FALSE(window_.Enabled);
    EXPECT_EQ(window_.Caption, "Noteweald 2.2");
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Type, mtError);
    EXPECT_FALSE(module_.session.Active());
    for (const auto& m : ui.Messages) {
        EXPECT_EQ(m.Text.indexOf(st::kWrongPassword), -1) << "no password is shown";
    }
}

TEST_F(RemoteOpening, OldTablesOnAServerAreExplainedNotConverted) {
    {
        // A local session on the server's own folder sets the table's user version to 2.1, below
        // the current 2.2. The block ends that session before the remote open.
        testing::TKbHarness::TKbSession kb(QString::fromStdString(folder_.Path() + "/notes/"),
                                           "Old");
        auto info = kb.Table("info");
        SetKbRestructureDefs(*info, *FindKbTable("info"));
        info->AlterTable(0, 0, 2, 1, true, FirstTablePassword(), "Info Table", 512, -1, "", nullptr,
                         "", "", true);
    }
    bool converted = false;
    // Opener() creates the object that gets the callback; the next line must use opener_, as a
    // second Opener() call would replace it and lose the callback.
    Opener().ConvertKnowledgeBase = [&](const QString&) { converted = true; };
    EXPECT_FALSE(opener_->OpenKnowledgeBase("3", true, false));
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, QString(kOldDatabaseText) + " " + kConvertRemoteText);
    EXPECT_EQ(ui.Messages[0].Type, mtInformation);
    EXPECT_FALSE(converted);
    EXPECT_FALSE(window_.Enabled);
}

}  // namespace
}  // namespace noteweald
