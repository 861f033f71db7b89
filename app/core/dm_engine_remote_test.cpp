// Two users of one knowledge base, one on the folder and one through the database server
// on 127.0.0.1: the conflicts reach the remote user as they reach a local one, and the
// trace of the remote session goes to its log.
#include <gtest/gtest.h>

#include <QDir>
#include <QString>

#include "dm_engine.h"
#include "dm_engine_fixture.h"
#include "ostrim_database.h"
#include "server_test_support.h"
#include "sql_routines.h"

namespace noteweald {
namespace {

namespace st = noteweald::server::testing;
using testing::FullRights;
using testing::TEngineUnderTest;

// Pairs an engine that opens the folder directly with one that reaches the same folder through the
// server. The tables are made before the server starts, and the remote engine is only built here:
// each test connects it when its starting data is in place.
class DmEngineRemote : public st::ServerTest, public testing::TAppHarness {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        folder = QString::fromStdString(std::string(folder_.Path()) + "/notes");
        CreateKnowledgeBaseTables(folder, clock.Now());
        Start();
        local = std::make_unique<TEngineUnderTest>(FullRights(10072));
        local->ConnectLocal(folder);
        TCurrentUser user = FullRights(20000);
        user.IsAdmin = false;
        remote = std::make_unique<TEngineUnderTest>(user);
    }
    void TearDown() override {
        // Both engines go before the server and its folder, so neither is left with open tables on
        // something already gone.
        remote.reset();
        local.reset();
        ServerTest::TearDown();
    }
    // What opening does for a server entry: the session made remote, then the database.
    void ConnectRemote(bool trace = false) {
        TdmEngine& e = remote->engine;
        e.RemoteTraceTitle = "Test server";
        // A new engine's session is already active, so it is closed before its type and address
        // change and opened again once the login handler is set.
        e.sMain->SetActive(false);
        e.sMain->SetSessionType(ostrim::stRemote);
        e.sMain->SetRemoteAddress("127.0.0.1");
        e.sMain->SetRemotePort(Port());
        e.sMain->SetRemoteTrace(trace);
        e.sMain->OnRemoteLogin = [](ostrim::TOSTRIMSession&, std::string& u, std::string& p,
                                    bool&) {
            u = st::kUser;
            p = st::kPassword;
        };
        e.sMain->SetActive(true);
        e.sMain->AddPassword(FirstTablePassword());
        // With no retries a locked row is refused at once. The engine's defaults, 15 retries at
        // 100 ms, would hold the lock test up for about a second and a half.
        e.sMain->SetLockRetryCount(0);
        e.DBMain->SetRemoteDatabase("Notes");
        remote->Connect();
    }
    // Writes straight through the document query with a fixed identifier, so neither random draws
    // nor AddNewArticle's transaction play a part in the conflict tests.
    static void AddPlan(TdmEngine& e) {
        ostrim::TOSTRIMQuery& q = *e.qArticle;
        q.Append();
        q.FieldByName("ArticleID").SetAsInteger(1234567);
        q.FieldByName("Title").SetAsString("Plan");
        q.Post();
    }
    std::vector<QString> Shown() const {
        std::vector<QString> texts;
        for (const auto& m : ui.Messages) texts.push_back(m.Text);
        return texts;
    }
    QString folder;
    std::unique_ptr<TEngineUnderTest> local, remote;
};

TEST_F(DmEngineRemote, ARemoteEditOfALockedDocumentIsRefusedSilently) {
    AddPlan(local->engine);
    ConnectRemote();
    TdmEngine& other = remote->engine;
    ASSERT_EQ(other.qArticle->FieldByName("Title").AsString(), "Plan");
    // Edit takes the row lock and keeps it until Cancel below. The remote user is told by a
    // message, and the EAbort only ends the operation.
    local->engine.qArticle->Edit();
    EXPECT_THROW(other.qArticle->Edit(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordLockedText});
    EXPECT_EQ(other.qArticle->State(), ostrim::dsBrowse);
    local->engine.qArticle->Cancel();
    // With the lock released and the row unchanged, the same edit goes through, so the refusal
    // left the remote query usable.
    other.qArticle->Edit();
    EXPECT_EQ(other.qArticle->State(), ostrim::dsEdit);
    other.qArticle->Cancel();
}

TEST_F(DmEngineRemote, ARemoteEditAfterALocalChangeReloadsTheDocumentList) {
    AddPlan(local->engine);
    ConnectRemote();
    TdmEngine& mine = local->engine;
    // Posted after the remote engine has loaded "Plan", which makes its copy outdated although no
    // lock is held any more. Its Edit is therefore refused as changed, not as locked, and one
    // reload brings in "Plan B".
    mine.qArticle->Edit();
    mine.qArticle->FieldByName("Title").SetAsString("Plan B");
    mine.qArticle->Post();
    TdmEngine& other = remote->engine;
    EXPECT_THROW(other.qArticle->Edit(), ostrim::EAbort);
    EXPECT_EQ(Shown(), std::vector<QString>{kRecordChangedText});
    EXPECT_EQ(remote->window.Reloads, 1);
    EXPECT_EQ(other.qArticle->FieldByName("Title").AsString(), "Plan B");
}

TEST_F(DmEngineRemote, TheRemoteUserAddsADocumentAndTracesTheSession) {
    ConnectRemote(true);
    ASSERT_TRUE(remote->engine.AddNewArticle(kNewDocumentTitle, "", ""));
    EXPECT_EQ(RunSQL(*local->engine.DBMain, "select COUNT(*) from Article").Text, "1");
    // Tracing stops before the log is read, so nothing more is written to it meanwhile. The file
    // name carries the title set in ConnectRemote.
    remote->engine.sMain->SetRemoteTrace(false);
    const QByteArray log = ReadFile(Services().Paths.State + "RemoteTrace_Test server.log");
    EXPECT_FALSE(log.isEmpty());
    // The login ran while tracing was on, so this shows that the password does not reach the log
    // in readable form.
    EXPECT_FALSE(log.contains(st::kPassword));
}

}  // namespace
}  // namespace noteweald
