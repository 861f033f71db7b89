// The engine's own remote session against the server: what a client of this program does,
// over both transports, and how the two sides keep a session across dropped connections.
#include "data_session.h"
#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::ErrorCodeOf;

class RemoteSessionTest : public ServerTest {
  protected:
    std::unique_ptr<TDataSession> Session(bool lan) {
        auto session = LoopbackSession(Port(), kUser, kPassword, lan);
        session->SendSessionParams();
        return session;
    }
};

TEST_F(RemoteSessionTest, DatabasesAndTransactionsOverBothTransports) {
    ostrim::testkit::WriteWholeFile(folder_ / "notes/Cards.DAT", "");
    ostrim::testkit::WriteWholeFile(folder_ / "outside/Secret.DAT", "");
    Start();
    for (const bool lan : {true, false}) {
        SCOPED_TRACE(lan ? "LAN" : "Internet");
        auto session = Session(lan);
        EXPECT_TRUE(session->LoggedIn());
        EXPECT_EQ(session->ServerVersion(), kClientEngineVersion);
        session->SetLockWaitTime(250);  // sent again while logged in
        session->AddPassword("table secret");
        session->RemoveAllPasswords();

        TDataDirectory& notes = session->OpenDataDirectory("Notes", "");
        std::vector<std::string> names;
        notes.GetTableNames(names);
        EXPECT_EQ(names, std::vector<std::string>{"Cards"});
        EXPECT_TRUE(notes.TableExists("Cards", false));
        EXPECT_FALSE(notes.TableExists("Other", false));
        EXPECT_EQ(ErrorCodeOf([&] { notes.TableExists("../outside/Secret", false); }),
                  OSTRIM_OSEACCES);
        notes.StartTransaction(false);
        EXPECT_TRUE(notes.InTransaction);
        notes.Commit(true, false, false);
        EXPECT_FALSE(notes.InTransaction);
        notes.StartTransaction(false);
        notes.Rollback(false);
        session->CloseDataDirectory(&notes);
        EXPECT_EQ(ErrorCodeOf([&] { session->OpenDataDirectory("outside", ""); }),
                  OSTRIM_REMOTENODB);
        session->Logout();
        EXPECT_FALSE(session->Connected());
    }
}

TEST_F(RemoteSessionTest, AWrongPasswordIsRefusedThreeTimes) {
    Start();
    TDataSession session(false);
    session.SetRemotePort(Port());
    session.SetRemoteUser(kUser);
    session.SetRemotePassword(kWrongPassword);
    session.SetRemote(true);
    session.Connect();
    // The client asks its login hook after the first refusal; this one insists.
    session.SetLoginHook(nullptr,
                         [](void*, std::string& user, size_t, std::string& password, size_t) {
                             user = kUser;
                             password = kWrongPassword;
                             return true;
                         });
    EXPECT_EQ(ErrorCodeOf([&] { session.Login(); }), OSTRIM_REMOTEINVLOGIN);
    EXPECT_FALSE(session.Connected());
    EXPECT_TRUE(LogHolds("(3 of 3)"));
}

// The client reports a blocked address (and an in-memory request) with the server's code.
TEST_F(RemoteSessionTest, ABlockedAddressAndAnInMemoryRequestReachTheCaller) {
    config_.Limits.MaxRefusedLoginsPerAddress = 1;
    Start();
    auto session = Session(true);
    TDataDirectory& notes = session->OpenDataDirectory("Notes", "");
    EXPECT_EQ(ErrorCodeOf([&] { notes.TableExists("Cards", true); }), OSTRIM_REMOTENOTAUTH);
    EXPECT_FALSE(notes.TableExists("Cards", false));  // the connection goes on

    TDataSession guesser(false);
    guesser.SetRemotePort(Port());
    guesser.SetRemoteUser(kUser);
    guesser.SetRemotePassword(kWrongPassword);
    guesser.SetRemote(true);
    guesser.Connect();
    guesser.SetLoginHook(nullptr,
                         [](void*, std::string& user, size_t, std::string& password, size_t) {
                             user = kUser;
                             password = kPassword;  // the right one, too late
                             return true;
                         });
    EXPECT_EQ(ErrorCodeOf([&] { guesser.Login(); }), OSTRIM_REMOTEADDRESSBLOCK);
    EXPECT_FALSE(guesser.Connected());
    EXPECT_EQ(ErrorCodeOf([&] { guesser.Connect(); }), OSTRIM_REMOTEADDRESSBLOCK);
    session->Logout();
}

// A reply lost on the way: a pure read is sent again over the re-attached session; a
// commit is not (it may have run), and the client says the connection was lost.
TEST_F(RemoteSessionTest, ALostReplyIsResentOnlyWhereNothingCanRunTwice) {
    config_.Faults.Enabled = true;
    config_.Faults.DropAfterBytes = 3;
    config_.Faults.FaultCount = 1;
    for (const uint16_t code : {REQUEST_TABLEEXISTS, REQUEST_COMMITTXN}) {
        SCOPED_TRACE(code);
        config_.Faults.FaultRequest = code;
        Start();
        auto session = Session(true);
        TDataDirectory& notes = session->OpenDataDirectory("Notes", "");
        if (code == REQUEST_TABLEEXISTS) {
            EXPECT_FALSE(notes.TableExists("Cards", false));
        } else {
            notes.StartTransaction(false);
            EXPECT_EQ(ErrorCodeOf([&] { notes.Commit(true, false, false); }),
                      OSTRIM_REMOTECOMMLOST);
        }
        // The same server session goes on: the database is still open there.
        EXPECT_FALSE(notes.TableExists("Cards", false));
        EXPECT_TRUE(LogHolds("re-connected"));
        session->Logout();
        Stop();
    }
}

}  // namespace
}  // namespace noteweald::server::testing
