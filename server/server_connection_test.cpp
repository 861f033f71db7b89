// What a connection must earn before the server spends on it: a session id guessed is
// refused as a password is, a connection that does not log in in time goes, a request
// from nobody known inflates to little, and no table name leads out of a served folder.
#include "server_connection.h"

#include <unistd.h>

#include <filesystem>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_table_testing.h"
#include "server_test_support.h"
#include "test_file_layers.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::ErrorCodeOf;

// A guesser gets one RECONNECT per connection, and its wrong guesses block the address
// as wrong passwords do; a wrong guess and a wrong password add up.
TEST_F(ServerTest, RefusedReconnectsCountAgainstTheAddressAndEndTheirConnection) {
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    config_.Limits.MaxRefusedLoginsPerAddress = 3;
    config_.Limits.AddressBlockSeconds = 60;
    Start();
    uint32_t id = 0;
    LoggedIn(&id)->Close();
    ASSERT_TRUE(WaitForDetached(1));

    for (uint32_t guess : {id + 1, id ^ 0x8000'0000u, id - 1}) {
        TRawClient guesser;
        ASSERT_TRUE(guesser.Connect(Port()));
        EXPECT_EQ(guesser.Reconnect(guess), OSTRIM_REMOTEINVLOGIN);
        EXPECT_TRUE(guesser.ServerClosesWithin(std::chrono::seconds(10)));
    }
    EXPECT_TRUE(LogHolds("127.0.0.1: the address is blocked for 60 seconds"));
    // Blocked: now even the right id is refused, and so is a new session.
    TRawClient right;
    ASSERT_TRUE(right.Connect(Port()));
    EXPECT_EQ(right.Reconnect(id), OSTRIM_REMOTEADDRESSBLOCK);
    EXPECT_TRUE(right.ServerClosed());
    TRawClient fresh;
    ASSERT_TRUE(fresh.Connect(Port()));
    EXPECT_EQ(fresh.Handshake(), 0u);
    EXPECT_EQ(fresh.Reply().Code(), OSTRIM_REMOTEADDRESSBLOCK);

    TRawClient otherGuess;
    ASSERT_TRUE(otherGuess.Connect(Port(), "127.0.0.2"));
    EXPECT_EQ(otherGuess.Reconnect(id + 2), OSTRIM_REMOTEINVLOGIN);
    TRawClient otherLogin;
    ASSERT_TRUE(otherLogin.Connect(Port(), "127.0.0.2"));
    ASSERT_NE(otherLogin.Handshake(), 0u);
    EXPECT_EQ(otherLogin.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_FALSE(server_->Addresses().Blocked("127.0.0.2"));
    EXPECT_EQ(otherLogin.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_TRUE(server_->Addresses().Blocked("127.0.0.2"));

    // The block passes and the session, still detached, is taken up by its client.
    OSFileLayer().Sleep(60'000);
    TRawClient back;
    ASSERT_TRUE(back.Connect(Port()));
    EXPECT_EQ(back.Reconnect(id), 0);
    EXPECT_NE(back.OpenDatabase("Notes"), 0u);  // logged in still
    Stop();                                     // before the clock goes
}

// Each way of holding a slot without logging in ends after login_seconds; a logged-in
// connection idles on.
TEST_F(ServerTest, AConnectionThatHasNotLoggedInInTimeIsClosed) {
    config_.Limits.LoginSeconds = 1;
    Start();
    auto member = LoggedIn();
    const struct {
        const char* What;
        std::function<void(TRawClient&)> Start;
    } cases[] = {
        {"silent", [](TRawClient&) {}},
        {"half a header", [](TRawClient& c) { EXPECT_TRUE(c.SendRaw("\x20\0\0", 3)); }},
        {"connected only", [](TRawClient& c) { EXPECT_NE(c.Handshake(), 0u); }},
        {"refused once",
         [](TRawClient& c) {
             EXPECT_NE(c.Handshake(), 0u);
             EXPECT_EQ(c.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
         }},
    };
    std::vector<TRawClient> idle(std::size(cases));
    for (size_t i = 0; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i].Connect(Port()));
        cases[i].Start(idle[i]);
    }
    for (size_t i = 0; i < idle.size(); ++i)
        EXPECT_TRUE(idle[i].ServerClosesWithin(std::chrono::seconds(30))) << cases[i].What;
    EXPECT_TRUE(LogHolds("closed: no login within 1 seconds"));
    // Older than every one of them, the logged-in connection is served.
    EXPECT_NE(member->OpenDatabase("Notes"), 0u);
}

TEST_F(ServerTest, BeforeLoginARequestInflatesTo64KiBAtMost) {
    Start();
    const auto loginOfSize = [&](TRawClient& client, size_t passwordBytes) {
        if (!client.Connect(Port()) || client.Handshake("WORKSTATION4242", false) == 0) return -2;
        auto& w = client.Begin(REQUEST_LOGIN);
        w.AddItem(kUser);
        w.AddItem(std::string(passwordBytes, 'p'));  // a few hundred bytes packed
        return client.Call();
    };
    TRawClient bomb, small;
    EXPECT_EQ(loginOfSize(bomb, 64 * 1024), -1);  // with its items' lengths, past the cap
    EXPECT_TRUE(LogHolds("does not inflate within 65536 bytes"));
    EXPECT_EQ(loginOfSize(small, 60 * 1024), OSTRIM_REMOTEINVLOGIN);
    // Logged in, the configured cap holds again.
    auto member = LoggedIn(nullptr, false);
    member->Begin(REQUEST_ADDPASSWORD).AddItem(std::string(256 * 1024, 'x'));
    EXPECT_EQ(member->Call(), 0);
}

// Links in the served folder to a table outside it: beside a plain table, the files of
// Esc lead out (data and index by their usual names, the BLOB file in lower case, which
// the engine finds too), and Ghost's data file is a link to where no file is yet.
class EscapeTest : public ServerTest {
  protected:
    void SetUp() override {
        ServerTest::SetUp();
        {
            TBesideSession outside(folder_ / "outside", "Outside");
            ostrim::TCreateTableRequest request = ostrim::testkit::NotesRequest(true);
            CreateTable(*outside.Db, "Secret", request);
            TDataCursor cursor(*outside.Db);
            cursor.SetTableName("Secret");
            cursor.Open();
            ostrim::testkit::AppendCountRows(*cursor.GetTable(), 0, 3);
            TBesideSession notes(folder_ / "notes", "Notes");
            request = ostrim::testkit::NotesRequest(true);
            CreateTable(*notes.Db, "Plain", request);
        }
        const std::filesystem::path out = folder_ / "outside";
        const std::filesystem::path in = folder_ / "notes";
        std::filesystem::create_symlink(out / "Secret.DAT", in / "Esc.DAT");
        std::filesystem::create_symlink(out / "Secret.IDX", in / "Esc.IDX");
        std::filesystem::create_symlink(out / "Secret.BLB", in / "esc.blb");
        std::filesystem::create_symlink(out / "New.DAT", in / "Ghost.DAT");
        Start();
        session_ = LoopbackSession(Port(), kUser, kPassword, true);
        db_ = &session_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        session_.reset();
        ServerTest::TearDown();
        // Nothing outside was made, emptied or moved.
        EXPECT_FALSE(std::filesystem::exists(folder_ / "outside/New.DAT"));
        EXPECT_GT(std::filesystem::file_size(folder_ / "outside/Secret.DAT"), 0u);
        EXPECT_TRUE(std::filesystem::exists(folder_ / "outside/Secret.IDX"));
    }
    uint16_t Refusal(const std::string& name, const std::function<void(TDataCursor&)>& act) {
        TDataCursor cursor(*db_);
        cursor.SetTableName(name);
        cursor.SetExclusive(true);
        return ErrorCodeOf([&] { act(cursor); });
    }

    std::unique_ptr<TDataSession> session_;
    TDataDirectory* db_ = nullptr;
};

TEST_F(EscapeTest, NoTableFileIsReachedThroughALinkOutOfTheServedFolder) {
    const auto open = [](TDataCursor& c) { c.Open(); };
    const auto create = [](TDataCursor& c) {
        ostrim::TCreateTableRequest request = ostrim::testkit::NotesRequest(true);
        c.CreateTable(request);
    };
    const struct {
        const char* Name;
        std::function<void(TDataCursor&)> Act;
    } cases[] = {
        {"Esc", open},
        {"ESC", open},
        {" Esc.dat", open},
        {"Esc", [](TDataCursor& c) { c.DeleteTable(); }},
        {"Esc", create},
        {"Ghost", create},
        {"Plain", [](TDataCursor& c) { c.RenameTable("Ghost"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Refusal(c.Name, c.Act), OSTRIM_OSEACCES);
    }
    EXPECT_TRUE(LogHolds("a file of it leads out of the folder"));
    // The table beside them is served as ever.
    TDataCursor plain(*db_);
    plain.SetTableName("Plain");
    EXPECT_NO_THROW(plain.Open());
}

}  // namespace
}  // namespace noteweald::server::testing
