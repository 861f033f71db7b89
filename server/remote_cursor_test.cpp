// Remote cursors against the server: their lifecycle over both transports, the twins the
// server keeps, two clients on one server, and what the server refuses.
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "little_endian.h"
#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::ErrorCodeOf;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;
using ostrim::testkit::NumberedField;
using ostrim::testkit::VaultRequest;

class RemoteCursorTest : public ServerTest, public ::testing::WithParamInterface<bool> {
  protected:
    bool Lan() const { return GetParam(); }

    std::unique_ptr<TDataSession> Session() {
        return LoopbackSession(Port(), kUser, kPassword, Lan());
    }
    static std::unique_ptr<TDataCursor> NewCursor(TDataDirectory& db, const std::string& name,
                                                  bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(db);
        cursor->SetTableName(name);
        cursor->SetExclusive(exclusive);
        return cursor;
    }
    // "Cards": an auto-increment id as primary key, a title with a secondary index.
    static TCreateTableRequest CardsRequest() {
        TCreateTableRequest r;
        r.Fields = {NumberedField(1, "Id", ftInteger, 0, fstAutoInc),
                    NumberedField(2, "Title", ftString, 20)};
        r.Indexes[0] = IndexOver("", {1});
        r.Indexes[1] = IndexOver("ByTitle", {2});
        r.SecondaryCount = 1;
        r.Description = "Index cards";
        return r;
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, RemoteCursorTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "LAN" : "Internet"; });

TEST_P(RemoteCursorTest, CreateOpenCloneRefreshCloseAndFree) {
    Start();
    auto session = Session();
    TDataDirectory& db = session->OpenDataDirectory("Notes", "");
    {
        TCreateTableRequest request = CardsRequest();
        NewCursor(db, "Cards", true)->CreateTable(request);
    }
    EXPECT_TRUE(std::filesystem::exists(folder_ / "notes/Cards.DAT"));

    auto cursor = NewCursor(db, "Cards.DAT");
    EXPECT_NE(cursor->GetRemoteHandle(), 0u);
    cursor->Open();
    EXPECT_TRUE(cursor->IsOpen());
    EXPECT_EQ(cursor->GetFieldCount(), 2);
    EXPECT_EQ(cursor->GetFieldDefs()[1].Name(), "Title");
    EXPECT_TRUE(cursor->HasAutoIncrement());
    EXPECT_EQ(cursor->GetDescription(), "Index cards");
    // The descriptors came with request 139: the index is known by name and state.
    EXPECT_TRUE(cursor->HasKeyOperations());
    EXPECT_TRUE(cursor->IndexExists("bytitle"));
    EXPECT_EQ(cursor->GetIndexNumber(), 0);
    EXPECT_FALSE(cursor->IsRecordOrder());
    EXPECT_EQ(cursor->KeyState().GetKeySize(), 5);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 0);
    EXPECT_EQ(cursor->GetRemoteKey().size(), 5u);  // the twin's key is the index's size
    EXPECT_TRUE(cursor->IsBOF());

    // A second cursor of the same table gets no structure with its open reply; it has the
    // first one's.
    auto second = NewCursor(db, "Cards");
    second->Open();
    EXPECT_EQ(second->GetRecordSize(), cursor->GetRecordSize());
    EXPECT_TRUE(second->IndexExists("ByTitle"));

    auto clone = cursor->Clone();
    EXPECT_TRUE(clone->IsOpen());
    EXPECT_NE(clone->GetRemoteHandle(), cursor->GetRemoteHandle());
    EXPECT_EQ(clone->GetFieldCount(), 2);
    EXPECT_EQ(clone->GetIndexNumber(), 0);
    EXPECT_TRUE(clone->IsExclusiveClone() == cursor->IsExclusive());

    cursor->Refresh();
    cursor->SetSuppressAutoInc(true);
    EXPECT_TRUE(cursor->IsSuppressAutoInc());
    cursor->SetSuppressAutoInc(false);
    EXPECT_FALSE(cursor->IsSuppressAutoInc());

    clone.reset();
    second.reset();
    cursor->Close();
    EXPECT_FALSE(cursor->IsOpen());
    // Closed on the server too: the table opens exclusively now.
    auto exclusive = NewCursor(db, "Cards", true);
    exclusive->Open();
    exclusive->Close();
    cursor->Open();  // and the closed cursor opens again
    cursor.reset();
    exclusive.reset();
    session->CloseDataDirectory(&db);
    session->Logout();
}

TEST_P(RemoteCursorTest, OpenErrorsArriveCodedAndLeaveTheCursorClosed) {
    std::filesystem::create_directory(folder_ / "notes");
    Start();
    auto session = Session();
    TDataDirectory& db = session->OpenDataDirectory("Notes", "");
    auto missing = NewCursor(db, "Nothing");
    EXPECT_EQ(ErrorCodeOf([&] { missing->Open(); }), OSTRIM_OSENOENT);
    EXPECT_FALSE(missing->IsOpen());
    auto path = NewCursor(db, "../outside/Secret");
    EXPECT_EQ(ErrorCodeOf([&] { path->Open(); }), OSTRIM_OSEACCES);
    EXPECT_FALSE(path->IsOpen());
    auto memory = NewCursor(db, "Cards");
    memory->SetInMemory(true);
    EXPECT_EQ(ErrorCodeOf([&] { memory->Open(); }), OSTRIM_REMOTENOTAUTH);
    // The session goes on after each refusal.
    EXPECT_FALSE(db.TableExists("Cards", false));
}

// The password the server's twin needs is asked of the client's hook, which sends it
// while the open waits.
TEST_P(RemoteCursorTest, AnEncryptedTableAsksTheClientsPasswordHook) {
    Start();
    auto session = Session();
    TDataDirectory& db = session->OpenDataDirectory("Notes", "");
    {
        TCreateTableRequest request = VaultRequest("opensesame");
        NewCursor(db, "Vault", true)->CreateTable(request);
    }
    auto refused = NewCursor(db, "Vault");
    int asked = 0;
    refused->SetPasswordHook({&asked, [](void* owner, TDataCursor&) -> uint8_t {
                                  ++*static_cast<int*>(owner);
                                  return 0;
                              }});
    EXPECT_EQ(ErrorCodeOf([&] { refused->Open(); }), OSTRIM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(asked, 1);
    EXPECT_FALSE(refused->IsOpen());

    auto cursor = NewCursor(db, "Vault");
    TDataSession* s = session.get();
    cursor->SetPasswordHook({s, [](void* owner, TDataCursor&) -> uint8_t {
                                 static_cast<TDataSession*>(owner)->AddPassword("opensesame");
                                 return 1;
                             }});
    cursor->Open();
    EXPECT_TRUE(cursor->IsOpen());
    EXPECT_TRUE(cursor->IsEncrypted());
}

TEST_P(RemoteCursorTest, TwoClientsRefuseEachOthersExclusiveOpens) {
    Start();
    auto first = Session();
    auto second = Session();
    TDataDirectory& db1 = first->OpenDataDirectory("Notes", "");
    TDataDirectory& db2 = second->OpenDataDirectory("Notes", "");
    {
        TCreateTableRequest request = NotesRequest();
        NewCursor(db1, "Notes", true)->CreateTable(request);
    }
    auto holder = NewCursor(db1, "Notes", true);
    holder->Open();
    auto other = NewCursor(db2, "Notes");
    const uint16_t refused = ErrorCodeOf([&] { other->Open(); });
    EXPECT_NE(refused, 0);
    EXPECT_FALSE(other->IsOpen());
    // The local refusal of a table another process holds exclusively is the same code.
    {
        TDataSession local(false);
        TDataDirectory& localDb = local.OpenDataDirectory("L", folder_ / "notes");
        TDataCursor cursor(localDb);
        cursor.SetTableName("Notes");
        EXPECT_EQ(ErrorCodeOf([&] { cursor.Open(); }), refused);
    }
    holder->Close();
    other->Open();
    EXPECT_TRUE(other->IsOpen());
    // Now the first client is the one refused an exclusive open.
    EXPECT_EQ(ErrorCodeOf([&] { holder->Open(); }), refused);
}

// A reply lost on the way: the twins live with the session, so the client's cursors go on
// over the re-attached connection. A refresh is sent again; an open is not (it ran), and
// the failed open's close closes the twin the server did open.
TEST_P(RemoteCursorTest, TwinsOutliveALostReplyAndNothingRunsTwice) {
    config_.Faults.Enabled = true;
    config_.Faults.CloseBeforeReply = true;
    config_.Faults.FaultCount = 1;
    for (const uint16_t code : {REQUEST_REFRESH, REQUEST_OPENCURSOR}) {
        SCOPED_TRACE(code);
        config_.Faults.FaultRequest = code;
        std::filesystem::remove_all(folder_ / "notes");
        std::filesystem::create_directory(folder_ / "notes");
        Start();
        auto session = Session();
        TDataDirectory& db = session->OpenDataDirectory("Notes", "");
        {
            TCreateTableRequest request = CardsRequest();
            NewCursor(db, "Cards", true)->CreateTable(request);
        }
        auto cursor = NewCursor(db, "Cards", true);
        if (code == REQUEST_REFRESH) {
            cursor->Open();
            cursor->Refresh();
            EXPECT_TRUE(cursor->IsOpen());
            EXPECT_TRUE(cursor->IndexExists("ByTitle"));
            cursor->Close();
        } else {
            EXPECT_EQ(ErrorCodeOf([&] { cursor->Open(); }), OSTRIM_REMOTECOMMLOST);
            EXPECT_FALSE(cursor->IsOpen());
        }
        EXPECT_TRUE(LogHolds("re-connected"));
        // Whatever happened, the exclusive twin is closed: another exclusive open succeeds.
        auto other = NewCursor(db, "Cards", true);
        other->Open();
        other.reset();
        cursor.reset();
        session->Logout();
        Stop();
    }
}

// ---- the raw protocol: handles and lengths the server checks --------------------------------

class CursorRequestTest : public ServerTest {
  protected:
    // A logged-in client with the database open and one twin: its handle.
    uint32_t TwinOf(TRawClient& client, uint32_t* database = nullptr) {
        const uint32_t db = client.OpenDatabase("Notes");
        EXPECT_NE(db, 0u);
        if (database) *database = db;
        EXPECT_EQ(client.HandleRequest(REQUEST_CREATECURSOR, db), 0);
        return client.Reply().ReadInteger<uint32_t>();
    }
    // The open request of a twin on that table (shared, writable, on disk), begun.
    static TMessageWriter& BeginOpen(TRawClient& client, uint32_t twin, std::string_view name) {
        auto& w = client.Begin(REQUEST_OPENCURSOR);
        w.AddInteger<uint32_t>(twin);
        w.AddItem(name);
        w.AddBool(false);
        w.AddBool(false);
        w.AddBool(false);
        return w;
    }
};

TEST_F(CursorRequestTest, UnknownHandlesAndShortRequestsAreCodedRefusals) {
    Start();
    auto client = LoggedIn();
    uint32_t db = 0;
    const uint32_t twin = TwinOf(*client, &db);
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATECURSOR, db + 100), OSTRIM_REMOTEINVDB);
    for (const uint16_t code : {REQUEST_OPENCURSOR, REQUEST_CLOSECURSOR, REQUEST_REFRESH,
                                REQUEST_GETINDEXDESCRIPTORS, REQUEST_FREECURSOR}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(client->HandleRequest(code, twin + 1), OSTRIM_REMOTEINVREQUEST);
    }
    // An open without its items, and one whose name item is cut short by the payload.
    EXPECT_EQ(client->HandleRequest(REQUEST_OPENCURSOR, twin), OSTRIM_UNCOMPRESS);
    auto& w = client->Begin(REQUEST_OPENCURSOR);
    w.AddInteger<uint32_t>(twin);
    const uint8_t lying[] = {0xff, 0xff, 0x00, 0x00, 'N'};  // says 65535 bytes follow
    w.AddItem(lying, sizeof lying);
    EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    // A refresh whose key is longer than any key.
    auto& r = client->Begin(REQUEST_REFRESH);
    r.AddInteger<uint32_t>(twin);
    const std::vector<uint8_t> key(600, 1);
    r.AddItem(key.data(), key.size());
    r.AddBool(false);
    r.AddBool(false);
    EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    // A name longer than any name is refused rather than cut to another table's.
    BeginOpen(*client, twin, std::string(300, 'N'));
    EXPECT_EQ(client->Call(), OSTRIM_OSEACCES);
    // A freed handle is never given again and reaches nothing.
    EXPECT_EQ(client->HandleRequest(REQUEST_FREECURSOR, twin), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSECURSOR, twin), OSTRIM_REMOTEINVREQUEST);
    EXPECT_EQ(client->HandleRequest(REQUEST_CREATECURSOR, db), 0);
    EXPECT_GT(client->Reply().ReadInteger<uint32_t>(), twin);
    // The connection survived every refusal.
    bool exists = true;
    EXPECT_EQ(client->TableExists(db, "Cards", &exists), 0);
    EXPECT_FALSE(exists);
}

TEST_F(CursorRequestTest, ErrorRepliesNeverNameTheServersFolder) {
    Start();
    auto client = LoggedIn();
    const uint32_t twin = TwinOf(*client);
    BeginOpen(*client, twin, "Missing");
    EXPECT_EQ(client->Call(), OSTRIM_OSENOENT);
    const std::vector<std::string> texts = client->ErrorTexts();
    EXPECT_EQ(texts[2], "Missing.DAT");
    for (const std::string& text : texts) EXPECT_EQ(text.find(folder_.Path()), std::string::npos);
}

// Closing the database frees its twins; the cursors' handles then reach nothing.
TEST_F(CursorRequestTest, ClosingTheDatabaseFreesItsTwins) {
    Start();
    auto client = LoggedIn();
    uint32_t db = 0;
    const uint32_t twin = TwinOf(*client, &db);
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSEDATADIR, db), 0);
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSECURSOR, twin), OSTRIM_REMOTEINVREQUEST);
}

// While an open waits for the client's password answer the server serves the client's
// other requests (a password, another cursor) and refuses the waiting cursor's; the answer
// then decides the open.
TEST_F(CursorRequestTest, ACallbackServesOtherRequestsButNotTheWaitingCursors) {
    {
        TDataSession local(false);
        TDataDirectory& db = local.OpenDataDirectory("L", folder_ / "notes");
        TDataCursor cursor(db);
        cursor.SetTableName("Vault");
        cursor.SetExclusive(true);
        TCreateTableRequest request = VaultRequest("opensesame");
        cursor.CreateTable(request);
    }
    Start();
    auto client = LoggedIn();
    uint32_t db = 0;
    const uint32_t twin = TwinOf(*client, &db);
    for (const bool give : {false, true}) {
        SCOPED_TRACE(give);
        BeginOpen(*client, twin, "Vault");
        ASSERT_EQ(client->Call(), OSTRIM_REMOTECALLBACK);
        EXPECT_EQ(client->Reply().ReadInteger<uint16_t>(), kCallbackPassword);
        // The waiting cursor's request while the open waits: refused, the wait goes on.
        EXPECT_EQ(client->HandleRequest(REQUEST_CLOSECURSOR, twin), OSTRIM_REMOTEINVREQUEST);
        // Another cursor is served.
        EXPECT_EQ(client->HandleRequest(REQUEST_CREATECURSOR, db), 0);
        if (give) {
            client->Begin(REQUEST_ADDPASSWORD).AddItem("opensesame");
            EXPECT_EQ(client->Call(), 0);
        }
        client->Begin(REQUEST_CALLBACKRESPONSE).AddInteger<uint8_t>(give ? 1 : 0);
        EXPECT_EQ(client->Call(), give ? 0 : OSTRIM_NOTSUFFTABLERIGHTS);
    }
    EXPECT_EQ(client->HandleRequest(REQUEST_CLOSECURSOR, twin), 0);
}

// Edits, BLOB values and filters: every record, field, BLOB and filter handle the server
// reads is checked, and a bad one is a coded refusal that leaves the table as it was.
TEST_F(CursorRequestTest, EditItemsThatDoNotFitAreCodedRefusals) {
    size_t recordSize = 0, bodyAt = 0;
    {
        TDataSession local(false);
        TDataDirectory& db = local.OpenDataDirectory("L", folder_ / "notes");
        TDataCursor cursor(db);
        cursor.SetTableName("Memo");
        cursor.SetExclusive(true);
        TCreateTableRequest request = ostrim::testkit::NotesRequest(true);
        cursor.CreateTable(request);
        cursor.SetExclusive(false);
        cursor.Open();
        recordSize = cursor.GetRecordSize();
        bodyAt = cursor.GetFieldDefs()[2].Offset();
    }
    Start();
    auto client = LoggedIn();
    const uint32_t twin = TwinOf(*client);
    BeginOpen(*client, twin, "Memo");
    ASSERT_EQ(client->Call(), 0);
    const std::vector<uint8_t> record(recordSize, 0);
    // The position items of a cursor on no record, then the request's own.
    const auto begin = [&](uint16_t code) -> TMessageWriter& {
        auto& w = client->Begin(code);
        w.AddInteger<uint32_t>(twin);
        w.AddItem("");
        w.AddBool(true);
        w.AddBool(true);
        return w;
    };
    const auto append = [&](std::span<const uint8_t> r, int32_t blobs, uint32_t handle) {
        auto& w = begin(REQUEST_APPENDRECORD);
        w.AddItem(r.data(), r.size());
        w.AddBool(false);
        w.AddInteger<int32_t>(blobs);
        if (blobs > 0) {
            w.AddInteger<uint32_t>(handle);
            w.AddBool(false);
            w.AddInteger<int32_t>(1);
            w.AddItem("x");
        }
        return client->Call();
    };
    EXPECT_EQ(append({record.data(), recordSize - 1}, 0, 0), OSTRIM_UNCOMPRESS);
    // More changed values than the twin has open, or fewer than none.
    EXPECT_EQ(append(record, 1, 12345), OSTRIM_UNCOMPRESS);
    EXPECT_EQ(append(record, -1, 0), OSTRIM_UNCOMPRESS);
    // With a value open, a handle the twin never gave.
    auto& v = client->Begin(REQUEST_OPENBLOB);
    v.AddInteger<uint32_t>(twin);
    v.AddInteger<uint16_t>(3);
    v.AddItem(record.data(), record.size());
    v.AddInteger<uint8_t>(2);
    v.AddBool(false);
    v.AddBool(false);
    ASSERT_EQ(client->Call(), 0);
    EXPECT_EQ(client->Reply().ReadInteger<uint16_t>(), 0);
    EXPECT_EQ(append(record, 1, 12345), OSTRIM_INVALIDBLOBHANDLE);
    // A field past the table's, and a free of a value never opened.
    auto& b = client->Begin(REQUEST_OPENBLOB);
    b.AddInteger<uint32_t>(twin);
    b.AddInteger<uint16_t>(99);
    b.AddItem(record.data(), record.size());
    b.AddInteger<uint8_t>(1);
    b.AddBool(true);
    b.AddBool(false);
    EXPECT_EQ(client->Call(), OSTRIM_OUTOFRANGE);
    std::vector<uint8_t> stale(record);
    ostrim::StoreLE<int32_t>(stale.data() + bodyAt + 1, -7);
    auto& f = client->Begin(REQUEST_FREEBLOB);
    f.AddInteger<uint32_t>(twin);
    f.AddInteger<uint16_t>(3);
    f.AddItem(stale.data(), stale.size());
    f.AddBool(false);
    f.AddBool(false);
    ASSERT_EQ(client->Call(), 0);
    EXPECT_EQ(client->Reply().ReadInteger<uint16_t>(), OSTRIM_INVALIDBLOBHANDLE);
    // A filter handle the twin never gave.
    auto& d = begin(REQUEST_DROPFILTER);
    d.AddInteger<uint32_t>(77);
    EXPECT_EQ(client->Call(), OSTRIM_NOSUCHFILTER);
    // Nothing reached the table.
    TDataSession local(false);
    TDataDirectory& db = local.OpenDataDirectory("L", folder_ / "notes");
    TDataCursor check(db);
    check.SetTableName("Memo");
    check.Open();
    EXPECT_EQ(check.GetRecordCount(), 0);
}

}  // namespace
}  // namespace noteweald::server::testing
