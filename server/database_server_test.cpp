/*
 * Drives a running server with a raw client that builds its requests by hand, and checks the reply
 * codes, the closing of connections, the log and the session count. Limits, faults and a manual
 * clock are set before Start, so that the server runs with them from its first connection. A
 * connection has to pass the handshake, then the login, before databases can be opened and handles
 * used. A lost connection leaves its session detached for a RECONNECT, while a logout or a refusal
 * that ends the session leaves nothing to come back to.
 */
#include "database_server.h"

#include <atomic>

#include "file_list.h"
#include "server_test_support.h"
#include "test_file_layers.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;

TEST_F(ServerTest, ConnectLoginAndLogout) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // The handshake returns the session's id; 0 stands for a refusal, with the code left in the
    // reply.
    const uint32_t id = client.Handshake();
    ASSERT_NE(id, 0u);
    EXPECT_EQ(client.Reply().ReadInteger<int64_t>(), kClientEngineVersion);

    EXPECT_EQ(client.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_EQ(client.Login("nobody", kPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_EQ(client.Login(), 0);
    // The first refusal was for kUser and the second for 'nobody', yet the log says 2 of 3:
    // refusals are counted for the session, whatever user they name.
    EXPECT_TRUE(LogHolds("login refused for the user 'nobody' (2 of 3)"));

    // Send is used instead of Call, which would wait for an answer.
    client.Begin(REQUEST_LOGOUT);
    ASSERT_TRUE(client.Send());
    EXPECT_TRUE(client.ServerClosed());  // no reply, the session ends
    TRawClient again;
    ASSERT_TRUE(again.Connect(Port()));
    // The id was good until the logout. Had the client just closed its connection, this RECONNECT
    // would have found the session detached and taken it.
    EXPECT_EQ(again.Reconnect(id), OSTRIM_REMOTEINVLOGIN);
}

TEST_F(ServerTest, TheThirdRefusedLoginEndsTheSession) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port()));
    const uint32_t id = client.Handshake();
    // The third refusal is still answered with its code; the close comes after that reply.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_TRUE(client.ServerClosed());
    // Nothing to re-attach to, and the right password comes too late.
    TRawClient again;
    ASSERT_TRUE(again.Connect(Port()));
    EXPECT_EQ(again.Reconnect(id), OSTRIM_REMOTEINVLOGIN);
    // The ended session is removed, not kept as detached, and the refused RECONNECT has added none
    // of its own.
    EXPECT_EQ(server_->Sessions().Count(), 0u);
}

// Refusals are counted per peer address as well, so that fresh sessions do not buy fresh
// guesses; the block ends on the engine's clock.
TEST_F(ServerTest, RefusedLoginsFromOneAddressBlockItForAWhile) {
    // The clock is a local, gone before the fixture's TearDown runs, so the test has to call Stop
    // itself while the clock is still installed.
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    // One session ends after three refusals, so a limit of 4 can be reached only by adding up
    // sessions: three in the first and one in the second.
    config_.Limits.MaxRefusedLoginsPerAddress = 4;
    config_.Limits.AddressBlockSeconds = 60;
    Start();
    TRawClient early;  // a session opened before the block
    ASSERT_TRUE(early.Connect(Port()));
    ASSERT_NE(early.Handshake(), 0u);
    TRawClient first;
    ASSERT_TRUE(first.Connect(Port()));
    ASSERT_NE(first.Handshake(), 0u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(first.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    TRawClient second;
    ASSERT_TRUE(second.Connect(Port()));
    ASSERT_NE(second.Handshake(), 0u);
    // The refusal that reaches the limit is still reported as a wrong login; the code for the
    // block appears from the next try on.
    EXPECT_EQ(second.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);  // the fourth
    EXPECT_TRUE(LogHolds("127.0.0.1: the address is blocked for 60 seconds"));
    // Blocked: the next try in that session, a new connection, a re-connection and the
    // session opened before all hear 11283, even with the right password, and are closed.
    EXPECT_EQ(second.Login(), OSTRIM_REMOTEADDRESSBLOCK);
    EXPECT_TRUE(second.ServerClosed());
    EXPECT_EQ(early.Login(), OSTRIM_REMOTEADDRESSBLOCK);
    EXPECT_TRUE(early.ServerClosed());
    TRawClient blocked;
    ASSERT_TRUE(blocked.Connect(Port()));
    EXPECT_EQ(blocked.Handshake(), 0u);
    EXPECT_EQ(blocked.Reply().Code(), OSTRIM_REMOTEADDRESSBLOCK);
    EXPECT_TRUE(blocked.ServerClosed());
    // Another address is not affected.
    TRawClient other;
    ASSERT_TRUE(other.Connect(Port(), "127.0.0.2"));
    ASSERT_NE(other.Handshake(), 0u);
    EXPECT_EQ(other.Login(), 0);

    // 59 of the 60 seconds have passed, so the block holds. The handshake refused here must not
    // lengthen it: one more second ends the block counted from the fourth refusal.
    OSFileLayer().Sleep(59'000);
    TRawClient stillBlocked;
    ASSERT_TRUE(stillBlocked.Connect(Port()));
    EXPECT_EQ(stillBlocked.Handshake(), 0u);
    OSFileLayer().Sleep(1'000);
    TRawClient after;
    ASSERT_TRUE(after.Connect(Port()));
    ASSERT_NE(after.Handshake(), 0u);
    EXPECT_EQ(after.Login(), 0);
    // The count started afresh: three more refusals in a new session do not block.
    TRawClient again;
    ASSERT_TRUE(again.Connect(Port()));
    ASSERT_NE(again.Handshake(), 0u);
    // Had the earlier four refusals still counted, the first of these would block the address
    // again. Counted afresh they make 3, one below the limit of 4.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(again.Login(kUser, kWrongPassword), OSTRIM_REMOTEINVLOGIN);
    EXPECT_FALSE(server_->Addresses().Blocked("127.0.0.1"));
    Stop();  // before the clock goes
}

// Exercises the guard alone, without a server: the first argument is the number of refusals that
// blocks, the second the block time in seconds. CountRefusal returns true when the refusal it
// counts brings the block.
TEST(AddressGuardTest, RefusalsAgeOutAndZeroTurnsTheGuardOff) {
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    TAddressGuard guard(2, 10);
    EXPECT_FALSE(guard.CountRefusal("::1"));
    OSFileLayer().Sleep(10'000);  // a block time without refusals: forgotten
    EXPECT_EQ(guard.Count(), 0u);
    // This would be the second refusal, and return true, if the one from before the sleep were
    // still remembered. It counts as the first, and the next one reaches the limit of 2.
    EXPECT_FALSE(guard.CountRefusal("::1"));
    EXPECT_TRUE(guard.CountRefusal("::1"));
    EXPECT_TRUE(guard.Blocked("::1"));
    EXPECT_FALSE(guard.Blocked("127.0.0.1"));

    // With a limit of 1 the first refusal would block if the guard were on. A block time of 0
    // turns it off, and no entry is kept for the address either.
    TAddressGuard off(1, 0);
    EXPECT_FALSE(off.CountRefusal("::1"));
    EXPECT_FALSE(off.Blocked("::1"));
    EXPECT_EQ(off.Count(), 0u);
}

TEST_F(ServerTest, RequestsBeforeTheHandshakeOrLoginAreRefused) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // Two stages are told apart by their codes: before the handshake a request is invalid,
    // whatever it is, and after it a request that needs a login is answered as not authorised.
    // Neither refusal closes the connection, which the test goes on using.
    EXPECT_EQ(client.Login(), OSTRIM_REMOTEINVREQUEST);
    client.Begin(REQUEST_OPENDATADIR).AddItem("Notes");
    EXPECT_EQ(client.Call(), OSTRIM_REMOTEINVREQUEST);
    ASSERT_NE(client.Handshake(), 0u);
    int code = 0;
    EXPECT_EQ(client.OpenDatabase("Notes", &code), 0u);
    EXPECT_EQ(code, OSTRIM_REMOTENOTAUTH);
    EXPECT_EQ(client.Handshake(), 0u);  // one handshake per connection
    EXPECT_EQ(client.Reply().Code(), OSTRIM_REMOTEINVREQUEST);
}

// However the stream splits a request (here a byte per segment), the server waits for
// all of it; a client-made text cannot add lines of its own to the log.
TEST_F(ServerTest, ARequestArrivingByteByByteIsReadWhole) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port()));
    // The handshake is put together field by field because the test needs the finished bytes, to
    // send them one at a time. Finish has to come before Bytes, once the last field is added.
    auto& w = client.Begin(REQUEST_CONNECTPARAMS);
    w.AddInteger<int64_t>(kClientEngineVersion);
    w.AddBool(true);
    w.AddItem("PC1");
    w.AddInteger<uint32_t>(1);
    w.Finish(false);
    for (const uint8_t byte : w.Bytes()) ASSERT_TRUE(client.SendRaw(&byte, 1));
    ASSERT_TRUE(client.Receive(REQUEST_CONNECTPARAMS));
    EXPECT_EQ(client.Reply().Code(), 0);
    // The line feed in the name comes out as '?' in the log, so the forged "logged in" stays
    // inside the quotes of the refusal's own line.
    EXPECT_EQ(client.Login("eve\n127.0.0.1: logged in", "x"), OSTRIM_REMOTEINVLOGIN);
    EXPECT_TRUE(LogHolds("login refused for the user 'eve?127.0.0.1: logged in'"));
}

TEST_F(ServerTest, AnotherClientVersionIsRefused) {
    Start();
    TRawClient client;
    ASSERT_TRUE(client.Connect(Port()));
    auto& w = client.Begin(REQUEST_CONNECTPARAMS);
    // The other fields are those of the handshake accepted in the byte-by-byte test, so the
    // version alone causes the refusal.
    w.AddInteger<int64_t>(30300);
    w.AddBool(true);
    w.AddItem("PC1");
    w.AddInteger<uint32_t>(1);
    EXPECT_EQ(client.Call(), OSTRIM_REMOTEVERSION);
}

// The session id is the only thing RECONNECT proves: with the right id but from another
// machine, another process or over the other transport it must not take the session.
TEST_F(ServerTest, ReconnectNeedsTheSameIdPeerIdentityAndTransport) {
    Start();
    uint32_t id = 0;
    auto owner = LoggedIn(&id);
    ASSERT_NE(owner->OpenDatabase("Notes"), 0u);
    // Closing without a logout is what detaches the session. The server notices the close in its
    // own time, hence the wait before the first RECONNECT.
    owner->Close();
    ASSERT_TRUE(WaitForDetached(1));

    struct TCase {
        const char* Source;
        const char* Identity;
        bool Lan;
        uint32_t Id;
    } refused[] = {
        {"127.0.0.2", "WORKSTATION4242", true, id},   // another peer address
        {"127.0.0.1", "WORKSTATION4243", true, id},   // another identity
        {"127.0.0.1", "WORKSTATION4242", false, id},  // the other transport
        {"127.0.0.1", "WORKSTATION4242", true, id + 1}, {"127.0.0.1", "WORKSTATION4242", true, 0},
    };
    // Each row differs from the owner's values in one field only, so a row that got through would
    // name the check that failed to hold. The last two try a neighbouring id and 0.
    for (const TCase& c : refused) {
        SCOPED_TRACE(std::string(c.Source) + " " + c.Identity);
        TRawClient thief;
        ASSERT_TRUE(thief.Connect(Port(), c.Source));
        EXPECT_EQ(thief.Reconnect(c.Id, c.Identity, c.Lan), OSTRIM_REMOTEINVLOGIN);
        // A refused RECONNECT gives no session and no second guess.
        EXPECT_TRUE(thief.ServerClosesWithin(std::chrono::seconds(10)));
    }

    TRawClient back;
    ASSERT_TRUE(back.Connect(Port()));
    // The five refused tries have not used up or ended the session; its owner still gets it.
    ASSERT_EQ(back.Reconnect(id), 0);
    // Logged in still, with the database it had open.
    bool exists = true;
    // Handle 1 is the one the owner was given for "Notes" before the close, used here without a
    // new login or open. exists starts as true so that the false has to come from the reply.
    EXPECT_EQ(back.TableExists(1, "A", &exists), 0);
    EXPECT_FALSE(exists);
}

TEST_F(ServerTest, AReconnectTakesTheSessionFromAConnectionTheServerStillHolds) {
    Start();
    uint32_t id = 0;
    auto stale = LoggedIn(&id);
    TRawClient fresh;
    ASSERT_TRUE(fresh.Connect(Port()));
    ASSERT_EQ(fresh.Reconnect(id), 0);
    // The session has one connection at a time: the newer takes it over and the server closes the
    // older, which the client had never closed.
    EXPECT_TRUE(stale->ServerClosed());
    EXPECT_NE(fresh.OpenDatabase("Notes"), 0u);
}

TEST_F(ServerTest, ADetachedSessionExpires) {
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    config_.Limits.DetachedSessionSeconds = 30;
    Start();
    uint32_t first = 0, second = 0;
    LoggedIn(&first)->Close();
    ASSERT_TRUE(WaitForDetached(1));
    // One second short of the 30 allowed, so the session can still be taken back.
    OSFileLayer().Sleep(29'000);
    TRawClient in;
    ASSERT_TRUE(in.Connect(Port()));
    EXPECT_EQ(in.Reconnect(first), 0);  // in time

    // The first session is attached again through in, so the one detached session waited for is
    // the second.
    LoggedIn(&second)->Close();
    ASSERT_TRUE(WaitForDetached(1));
    OSFileLayer().Sleep(30'000);
    TRawClient late;
    ASSERT_TRUE(late.Connect(Port()));
    EXPECT_EQ(late.Reconnect(second), OSTRIM_REMOTEINVLOGIN);
    // The session left is the first. 59 seconds have passed since it was detached, but the
    // RECONNECT stopped its countdown, and an attached session does not expire.
    EXPECT_EQ(server_->Sessions().Count(), 1u);
    Stop();  // before the clock goes
}

TEST_F(ServerTest, DatabasesOpenListAndClose) {
    // Only the two data files count as tables, whichever case their extension has; the index and
    // the text file must not show up in the list.
    for (const char* name : {"Cards.DAT", "cards.IDX", "books.dat", "notes.txt"})
        ostrim::testkit::WriteWholeFile(folder_ / ("notes/" + std::string(name)), "");
    Start();
    auto client = LoggedIn();
    // The served name is "Notes": spaces around the name and the case of its letters make no
    // difference, as the next open proves by giving the same handle.
    const uint32_t notes = client->OpenDatabase(" notes ");
    ASSERT_NE(notes, 0u);
    EXPECT_EQ(client->OpenDatabase("Notes"), notes);  // counted, same handle
    const uint32_t archive = client->OpenDatabase("Archive");
    ASSERT_NE(archive, 0u);
    EXPECT_NE(archive, notes);

    std::vector<std::string> names = client->TableNames(notes);
    // Sorted, so that the test does not depend on the order in which the folder is read. Capitals
    // sort before small letters, which puts "Cards" ahead of "books".
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Cards", "books"}));
    EXPECT_TRUE(client->TableNames(archive).empty());
    bool exists = false;
    EXPECT_EQ(client->TableExists(notes, "Cards", &exists), 0);
    EXPECT_TRUE(exists);
    EXPECT_EQ(client->TableExists(archive, "Cards", &exists), 0);
    EXPECT_FALSE(exists);

    // The two opens gave two holds. The first close leaves one and the handle works on; the second
    // releases it, and from then on the handle is refused for closing and listing alike.
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSEDATADIR, notes), 0);
    EXPECT_EQ(client->TableExists(notes, "Cards", &exists), 0);  // one hold is left
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSEDATADIR, notes), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSEDATADIR, notes), OSTRIM_REMOTEINVDB);
    int code = 0;
    client->TableNames(notes, &code);
    EXPECT_EQ(code, OSTRIM_REMOTEINVDB);
}

// The engine's in-memory store is one for the whole server process: a client asking for
// an in-memory table is refused rather than shown what other clients keep there.
TEST_F(ServerTest, InMemoryTablesAreNotServed) {
    Start();
    auto client = LoggedIn();
    const uint32_t notes = client->OpenDatabase("Notes");
    // Another session of the server process keeps an in-memory table under that folder.
    const std::string probe = config_.Databases[0].Folder + "Probe.DAT";
    std::shared_ptr<TAbstractFile> file;
    // The server runs inside the test's process, so the test can put the table straight into the
    // engine's shared store, without a client.
    const int32_t handle = EngineFileList().CreateFile(probe, true, false, file);
    ASSERT_GT(handle, 0);
    bool exists = true;
    // The last argument asks for the in-memory table. The refusal comes although the table exists,
    // and its texts name the user and the served database.
    EXPECT_EQ(client->TableExists(notes, "Probe", &exists, true), OSTRIM_REMOTENOTAUTH);
    const std::vector<std::string> texts = client->ErrorTexts();
    EXPECT_EQ(texts[0], kUser);
    EXPECT_EQ(texts[1], "Notes");
    EXPECT_TRUE(LogHolds("in-memory tables are not served"));
    EXPECT_EQ(client->TableExists(notes, "Probe", &exists), 0);  // the disk: no such table
    EXPECT_FALSE(exists);
    // The store outlasts this server and this test, so the table is closed and then deleted, or
    // later tests in the process would find it.
    EngineFileList().CloseFile(file.get(), true, handle);
    EngineFileList().DeleteFile(probe, true);
}

TEST_F(ServerTest, NothingOutsideTheServedFoldersCanBeReached) {
    // Both files exist, so a refusal below cannot be put down to a missing file.
    ostrim::testkit::WriteWholeFile(folder_ / "outside/Secret.DAT", "");
    ostrim::testkit::WriteWholeFile(folder_ / "archive/Old.DAT", "");
    Start();
    auto client = LoggedIn();
    int code = 0;
    for (const std::string& name :
         std::vector<std::string>{"Outside", "outside", "", "../outside", folder_ / "outside"}) {
        EXPECT_EQ(client->OpenDatabase(name, &code), 0u) << name;
        EXPECT_EQ(code, OSTRIM_REMOTENODB) << name;
    }
    EXPECT_EQ(client->ErrorTexts()[1], folder_ / "outside");  // the name asked for
    const uint32_t notes = client->OpenDatabase("Notes");
    // "../archive/Old" leads into a folder that is served, but under another database, and is
    // refused just the same. The string with the zero byte is given its length, 7, because a plain
    // literal would end at "Sec".
    for (const std::string& name : std::vector<std::string>{
             "../outside/Secret", "..\\outside\\Secret", "../archive/Old",
             folder_ / "outside/Secret", "sub/Secret", std::string("Sec\0ret", 7), "Secret\n"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(client->TableExists(notes, name), OSTRIM_OSEACCES);
        const std::vector<std::string> texts = client->ErrorTexts();
        EXPECT_EQ(texts[1], "Notes");  // the served name, never the server's folder
        EXPECT_EQ(texts[2], name.substr(0, 255));
    }
    EXPECT_TRUE(LogHolds("holds a path"));
}

TEST_F(ServerTest, TransactionsStartCommitAndRollBack) {
    Start();
    auto client = LoggedIn();
    const uint32_t notes = client->OpenDatabase("Notes");
    EXPECT_EQ(client->HandleRequest(REQUEST_STARTTXN, notes), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_STARTTXN, notes), 0);  // already running: nothing
    auto& w = client->Begin(REQUEST_COMMITTXN);
    w.AddInteger<uint32_t>(notes);
    w.AddBool(true);
    w.AddBool(true);
    EXPECT_EQ(client->Call(), 0);
    // A new transaction can start only because the commit ended the first; the rollback then has
    // one to end.
    EXPECT_EQ(client->HandleRequest(REQUEST_STARTTXN, notes), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_ROLLBACKTXN, notes), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_STARTTXN, notes + 7), OSTRIM_REMOTEINVDB);
    client->Begin(REQUEST_COMMITTXN).AddInteger<uint32_t>(notes);  // the flags are missing
    EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
}

TEST_F(ServerTest, SessionSettingsAndPasswords) {
    Start();
    auto client = LoggedIn();
    // Writes one field per entry, one or two bytes wide, so that a test can send a layout that the
    // real client would not.
    const auto params = [&](std::vector<int> widths, std::vector<uint16_t> values) {
        auto& w = client->Begin(REQUEST_SESSIONPARAMS);
        for (size_t i = 0; i < widths.size(); ++i) {
            if (widths[i] == 1) w.AddInteger<uint8_t>(static_cast<uint8_t>(values[i]));
            if (widths[i] == 2) w.AddInteger<uint16_t>(values[i]);
        }
        return client->Call();
    };
    EXPECT_EQ(params({1, 1, 1, 2, 1, 2}, {1, 1, 3, 250, 1, 40}), 0);
    // Two layouts are accepted: six fields, or five when the one-byte lock protocol before the
    // last field is left out.
    EXPECT_EQ(params({1, 1, 1, 2, 2}, {0, 0, 15, 100, 20}), 0);  // without the lock protocol
    EXPECT_EQ(params({1, 1, 1, 2}, {0, 0, 15, 100}), OSTRIM_UNCOMPRESS);
    // The values take 7 bytes, as in the accepted five-field layout, but are divided differently.
    // The refusal shows that the width of each field is checked and not just the sum.
    EXPECT_EQ(params({1, 1, 1, 1, 1, 2}, {0, 0, 15, 100, 0, 20}), OSTRIM_UNCOMPRESS);
    // The layout is right and the lock protocol, 2, is not a value the server takes, so the code
    // is that of an invalid request, not of an unreadable one.
    EXPECT_EQ(params({1, 1, 1, 2, 1, 2}, {0, 0, 15, 100, 2, 20}), OSTRIM_REMOTEINVREQUEST);

    client->Begin(REQUEST_ADDPASSWORD).AddItem("table secret");
    EXPECT_EQ(client->Call(), 0);
    client->Begin(REQUEST_DELPASSWORD).AddItem("table secret");
    EXPECT_EQ(client->Call(), 0);
    client->Begin(REQUEST_DELALLPASSWORDS);
    EXPECT_EQ(client->Call(), 0);
    EXPECT_FALSE(LogHolds("table secret"));
}

TEST_F(ServerTest, ARequestNotServedGetsACodedRefusalAndTheConnectionGoesOn) {
    Start();
    auto client = LoggedIn();
    // The casts give the list a single element type, without which the range would not compile.
    for (const uint16_t code : {REQUEST_ADDUSER, REQUEST_GETDBNAMES, uint16_t(117),
                                REQUEST_STOPSERVER, uint16_t(60000)}) {
        client->Begin(code).AddInteger<uint32_t>(1);
        EXPECT_EQ(client->Call(), OSTRIM_REMOTEINVREQUEST) << code;
    }
    EXPECT_NE(client->OpenDatabase("Notes"), 0u);
}

TEST_F(ServerTest, TheInternetTransportCompressesAllButTheHandshakes) {
    Start();
    // The false selects the internet transport, whose payloads are compressed; LoggedIn has
    // already passed the handshake and the login over it.
    auto client = LoggedIn(nullptr, false);
    const uint32_t notes = client->OpenDatabase("Notes");
    ASSERT_NE(notes, 0u);
    client->Begin(REQUEST_DELALLPASSWORDS);  // an empty payload travels compressed too
    EXPECT_EQ(client->Call(), 0);
    EXPECT_TRUE(client->TableNames(notes).empty());
    // A plain payload where a compressed one belongs is a bad frame.
    client->SetInternet(false);
    client->Begin(REQUEST_OPENDATADIR).AddItem("Notes");
    // Call returns -1 when the connection ends without a reply, as opposed to a code sent by the
    // server.
    EXPECT_EQ(client->Call(), -1);
}

TEST_F(ServerTest, ABadFrameEndsThatConnectionOnly) {
    config_.Limits.MaxMessageBytes = 4096;
    config_.Limits.MaxInflatedBytes = 4096;
    Start();
    auto bystander = LoggedIn();
    const auto header = [](uint32_t total, uint16_t code, uint32_t payload) {
        std::vector<uint8_t> bytes(kMessageHeaderSize);
        WriteMessageHeader(bytes.data(), {total, code, payload});
        return bytes;
    };
    // A frame's total is its 10-byte header plus the payload: 20 would need a payload of 10, not
    // 11. The last two rows add up correctly (4087 + 10 = 4097), so only the cap of 4096 can
    // refuse them.
    const std::vector<uint8_t> bad[] = {
        header(5, REQUEST_LOGIN, 0),                    // shorter than a header
        header(20, REQUEST_LOGIN, 11),                  // lengths that disagree
        header(0xFFFFFFFF, REQUEST_LOGIN, 0xFFFFFFF5),  // far past the cap, never allocated
        header(4097, REQUEST_LOGIN, 4087),
    };
    for (const auto& bytes : bad) {
        TRawClient client;
        ASSERT_TRUE(client.Connect(Port()));
        // Just the header is sent. The server has to decide from it alone, since waiting for the
        // announced payload would keep the connection open.
        ASSERT_TRUE(client.SendRaw(bytes.data(), bytes.size()));
        EXPECT_TRUE(client.ServerClosed());
    }
    // A compressed request that inflates past the cap.
    TRawClient bomb;
    ASSERT_TRUE(bomb.Connect(Port()));
    ASSERT_NE(bomb.Handshake("PC", false), 0u);
    // The text alone fills the 4096 bytes, so with what AddItem puts around it the request
    // inflates past the cap. Compressed, a run of one letter is tiny and passes the limit on
    // message size.
    bomb.Begin(REQUEST_LOGIN).AddItem(std::string(4096, 'a'));
    EXPECT_EQ(bomb.Call(), -1);
    EXPECT_TRUE(LogHolds("does not inflate within 4096 bytes"));

    EXPECT_NE(bystander->OpenDatabase("Notes"), 0u);
}

TEST_F(ServerTest, TheConnectionLimitIsAnswered) {
    config_.Limits.MaxConnections = 2;
    Start();
    auto first = LoggedIn();
    auto second = LoggedIn();
    TRawClient third;
    ASSERT_TRUE(third.Connect(Port()));
    // The connection over the limit is accepted and its handshake answered, so that the client
    // learns the reason before the close.
    EXPECT_EQ(third.Handshake(), 0u);
    EXPECT_EQ(third.Reply().Code(), OSTRIM_REMOTEMAXCONNECT);
    EXPECT_TRUE(third.ServerClosed());
}

// The faults the clients' tests ask for: each is made once and the session survives it.
TEST_F(ServerTest, InjectedFaultsDropTheConnectionAndKeepTheSession) {
    // With a 10-byte header, a cut at 0 comes before anything, at 2 inside the header and at 12
    // just behind it. The -1 leaves out the cut by bytes, so that CloseBeforeReply acts alone.
    struct TCase {
        int64_t DropAfterBytes;
        bool CloseBeforeReply;
    } cases[] = {{0, false}, {2, false}, {12, false}, {-1, true}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.DropAfterBytes);
        // The configuration is shared by all rounds, so the faults of the last round are cleared
        // before the next server starts.
        config_.Faults = {};
        config_.Faults.Enabled = true;
        config_.Faults.FaultRequest = REQUEST_TABLEEXISTS;
        config_.Faults.DropAfterBytes = c.DropAfterBytes;
        config_.Faults.CloseBeforeReply = c.CloseBeforeReply;
        Start();
        uint32_t id = 0;
        auto client = LoggedIn(&id);
        const uint32_t notes = client->OpenDatabase("Notes");
        EXPECT_EQ(client->TableExists(notes, "A"), -1);
        client->Close();
        TRawClient back;
        ASSERT_TRUE(back.Connect(Port()));
        ASSERT_EQ(back.Reconnect(id), 0);
        // The same request on the same handle now succeeds: the fault is spent, and the session
        // has kept its open database.
        EXPECT_EQ(back.TableExists(notes, "A"), 0);  // once only
        Stop();
    }
}

TEST_F(ServerTest, AnInjectedDelayWaitsOnTheEnginesClock) {
    TManualClockFileLayer clock(OSFileLayer());
    TScopedOSFileLayer installed(clock);
    config_.Faults.Enabled = true;
    config_.Faults.FaultRequest = REQUEST_OPENDATADIR;
    config_.Faults.DelayMilliseconds = 90'000;
    Start();
    auto client = LoggedIn();
    EXPECT_NE(client->OpenDatabase("Notes"), 0u);
    // The 90 seconds pass on the manual clock only, so the test does not take that long. Other
    // waits on this clock may add to the sum, hence "at least".
    EXPECT_GE(clock.SleptMilliseconds(), 90'000);
    Stop();
}

TEST_F(ServerTest, StopEndsIdleAndHalfSentConnections) {
    Start();
    auto idle = LoggedIn();
    TRawClient halfway;
    ASSERT_TRUE(halfway.Connect(Port()));
    // Two of the ten header bytes: the server is left in the middle of reading a header, while the
    // other connection waits between requests. Stop has to end both kinds of wait.
    const uint8_t twoBytes[2] = {40, 0};
    ASSERT_TRUE(halfway.SendRaw(twoBytes, 2));
    Stop();
    EXPECT_TRUE(idle->ServerClosed());
    EXPECT_TRUE(halfway.ServerClosed());
}

// Many clients at once, each with its own engine session over the same folders: the
// engine's process-wide guards keep them apart (run under ThreadSanitizer as well).
TEST_F(ServerTest, ManyClientsAtOnce) {
    for (int i = 0; i < 5; ++i)
        ostrim::testkit::WriteWholeFile(folder_ / ("notes/T" + std::to_string(i) + ".DAT"), "");
    config_.Limits.MaxConnections = 64;
    Start();
    constexpr int kClients = 16;
    constexpr int kRounds = 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClients; ++t) {
        // t is captured by value, since the loop changes it while earlier threads still run; the
        // rest is shared by reference and outlives the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                TRawClient client;
                // Each client switches transport from round to round, and neighbouring clients
                // differ, so both transports are in use at the same time.
                const bool lan = (t + round) % 2 == 0;
                bool ok = client.Connect(Port()) &&
                          client.Handshake("PC" + std::to_string(t), lan) != 0 &&
                          client.Login() == 0;
                // From the first failure on, ok keeps the later requests of the round from being
                // sent, so a round adds at most 1 to the failures.
                const uint32_t notes = ok ? client.OpenDatabase("Notes") : 0;
                ok = ok && notes != 0 && client.TableNames(notes).size() == 5;
                bool exists = false;
                ok = ok && client.TableExists(notes, "T3", &exists) == 0 && exists;
                ok = ok && client.HandleRequest(REQUEST_STARTTXN, notes) == 0;
                ok = ok && client.HandleRequest(REQUEST_ROLLBACKTXN, notes) == 0;
                ok = ok && client.HandleRequest(REQUEST_CLOSEDATADIR, notes) == 0;
                // Logging out ends the session; merely dropping the connection would leave up to
                // 160 detached ones behind.
                if (ok) {
                    client.Begin(REQUEST_LOGOUT);
                    ok = client.Send();
                }
                if (!ok) ++failures;
            }
        });
    }
    // The result is checked after the joins, when no thread can add to the count any more.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace noteweald::server::testing
