/*
 * Drives the opener through a real catalog to check which entry is chosen and what the user is
 * told. The fixture points the data folder at a scratch directory and builds the catalog there.
 * The start-up tests add their rows first, then ask Opener for an opener over them and look at the
 * module, the window and the messages.
 */
#include "kb_catalog.h"

#include <gtest/gtest.h>

#include "app_dm.h"
#include "app_services.h"
#include "command_guard.h"
#include "kb_test_support.h"
#include "memory_secret_store.h"

namespace noteweald {
namespace {

// The start-up open over the catalog of a first run in a private XDG data folder.
class CatalogOpening : public testing::TKbTest {
  protected:
    // The order matters: the variable is set before FromEnvironment reads it, and the services are
    // in scope before Tdm is built.
    CatalogOpening() : xdg_("XDG_DATA_HOME", (root.path() + "/xdg").toLocal8Bit()) {
        TAppServices s = Services();
        s.Paths = TAppPaths::FromEnvironment(root.path() + "/bin");
        s.Secrets = &secrets_;
        scope_ = std::make_unique<TServicesScope>(s);
        catalog_ = std::make_unique<Tdm>();
    }
    void AddLocal(const QString& folder, bool startUp) {
        ostrim::TOSTRIMTable& t = catalog_->tDBManagerLocal;
        t.Append();
        t.FieldByName("FileName").SetAsString("kb.nwq");
        t.FieldByName("Path").SetAsString(folder.toStdString());
        t.FieldByName("StartUp").SetAsBoolean(startUp);
        t.Post();
    }
    void AddServer(bool startUp) {
        ostrim::TOSTRIMTable& t = catalog_->tDBManagerCS;
        t.Append();
        t.FieldByName("Title").SetAsString("Office");
        t.FieldByName("Username").SetAsString("ann");
        t.FieldByName("Password").SetAsString("secret");
        t.FieldByName("DBName").SetAsString("kb");
        t.FieldByName("IPAddress").SetAsString("127.0.0.1");
        // A loopback port nothing listens on.
        t.FieldByName("Port").SetAsInteger(9);
        t.FieldByName("RemoteType").SetAsInteger(0);
        t.FieldByName("StartUp").SetAsBoolean(startUp);
        t.Post();
    }
    // Each call replaces the opener, so a test calls this once and then looks at opener_.
    TKnowledgeBaseOpener& Opener() {
        opener_ = std::make_unique<TKnowledgeBaseOpener>(module_.Module(),
                                                         CatalogAccessOf(*catalog_), window_);
        return *opener_;
    }

    // Members are destroyed from the last to the first, so the opener goes before the window, the
    // module and the catalog it was given.
    testing::TMemorySecretStore secrets_;
    testing::TScopedEnv xdg_;
    std::unique_ptr<TServicesScope> scope_;
    std::unique_ptr<Tdm> catalog_;
    testing::TTestModule module_;
    testing::TRecordingWindow window_;
    std::unique_ptr<TKnowledgeBaseOpener> opener_;
};

TEST_F(CatalogOpening, TheFirstLocalStartUpRowWinsOverTheOthersAndTheServer) {
    const QString first = MakeKnowledgeBase("one") + "/";
    const QString second = MakeKnowledgeBase("two") + "/";
    AddServer(true);
    // This folder was never made, and its row comes first: the test fails if the mark is ignored.
    AddLocal(root.path() + "/unmarked/", false);
    AddLocal(first, true);
    AddLocal(second, true);
    Opener().OpenOnStartup({});
    ASSERT_TRUE(opener_->IsOpen());
    // The caption carries the folder that was opened, which tells the first marked row from the
    // second.
    EXPECT_EQ(window_.Caption, "Noteweald 2.2   [" + first + "]");
}

TEST_F(CatalogOpening, AMarkedServerOpensRemotelyWhenNoLocalRowIs) {
    AddLocal(MakeKnowledgeBase("one") + "/", false);
    AddServer(true);
    // The connection can't succeed; the guard keeps its failure from ending the test, so the
    // settings it used can be checked.
    RunGuarded([&] { Opener().OpenOnStartup({}); });
    EXPECT_FALSE(opener_->IsOpen());
    EXPECT_EQ(module_.session.RemoteAddress(), "127.0.0.1");
    EXPECT_EQ(module_.database->RemoteDatabase(), "kb");
    EXPECT_EQ(module_.session.RemotePort(), 9);
    // The connection's failure was shown; the commands stay disabled.
    ASSERT_FALSE(ui.Messages.empty());
    EXPECT_EQ(ui.Messages.back().Type, mtError);
    EXPECT_FALSE(window_.Enabled);
    // The password stored by AddServer must not turn up in what the user is shown.
    for (const auto& m : ui.Messages) EXPECT_EQ(m.Text.indexOf("secret"), -1);
}

TEST_F(CatalogOpening, AnUnknownEntryIsExplained) {
    // No server row was added, so 77 can't be found.
    Opener().OpenKnowledgeBase("77", true, false);
    ASSERT_EQ(ui.Messages.size(), 1u);
    EXPECT_EQ(ui.Messages[0].Text, kUnknownServerText);
}

}  // namespace
}  // namespace noteweald
