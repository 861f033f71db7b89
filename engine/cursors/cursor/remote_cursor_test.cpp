// The remote cursor against a scripted server: the bytes of its requests, the structure
// rule of the open reply by server version, the index descriptors and a server that
// refuses them, the kept reply, and replies whose items do not fit what they fill.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "expression_stream.h"
#include "remote_test_peer.h"

namespace ostrim {
namespace {

using namespace testkit;

constexpr uint32_t kSessionId = 77;
constexpr uint32_t kDatabase = 5;
constexpr uint32_t kHandle = 9;

TBytes F64(double v) {
    return LittleEndian(v);
}

// The primary index over Count: a 1 + 4 byte key.
const TBytes kKey = {1, 0, 0, 0, 0};
// The server version of the scripts that do not vary it.
constexpr int64_t kVersion = 31100;

// A real table's structure, taken from a local table, to be sent as a server would.
class RemoteCursor : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest request = NotesRequest(WithBody());
        request.AllowNoPrimary = false;
        request.Indexes[0] = IndexOver("", {2});
        request.Indexes[1] = IndexOver("ByTitle", {1});
        request.SecondaryCount = 1;
        CreateThroughCursor("Notes", request);
        auto local = OpenCursor("Notes");
        const DataHeader header = local->GetTable()->GetDataHeader();
        header_.assign(header.Data(), header.Data() + kDataHeaderSize);
        for (int p = 1; p <= local->GetFieldCount(); ++p) {
            const FieldDescriptor& f = local->GetTable()->GetFieldDescriptor(p);
            fields_.emplace_back(f.Data(), f.Data() + kFieldDescriptorSize);
        }
        secondaryCount_ = local->GetTable()->GetIndexCount();
        for (uint8_t slot = 0; slot < kIndexSlotCount; ++slot) {
            TBytes d(kIdxDescriptorSize);
            local->GetTable()->GetIndexDescriptor(slot, d.data());
            descriptors_.push_back(d);
        }
        recordSize_ = local->GetRecordSize();
    }

    virtual bool WithBody() const { return false; }

    void Prepare(TDataSession& s, const TScriptedPeer& peer) {
        s.SetRemoteAddress("127.0.0.1");
        s.SetRemotePort(peer.Port());
        s.SetRemote(true);
        s.SetRemoteUser("ann");
        s.SetRemotePassword("pw");
    }
    // Connection, login and the database's open, as the client sends them.
    static void Greet(TPeerLink& link, int64_t version) {
        link.Read();
        link.Write(Message(0, {U32(kSessionId), I64(version)}));
        link.Read();
        link.Write(Message(0, {}));
        link.Expect(Message(REQUEST_OPENDATADIR, {Text("Main")}));
        link.Write(Message(0, {U32(kDatabase)}));
    }
    TDataDirectory& Connect(TDataSession& s, const TScriptedPeer& peer) {
        Prepare(s, peer);
        s.Connect();
        s.Login();
        return s.OpenDataDirectory("Main", "");
    }

    // The state items: position, record number, count, the table counters, key, BOF, EOF.
    static std::vector<TBytes> State(const TBytes& key, int32_t live = 3) {
        return {I32(0),    I32(0), I32(live), I32(live), I32(0), F64(693594.0 + 10),
                I32(live), key,    U8(1),     U8(1)};
    }
    std::vector<TBytes> Structure(int64_t version) const {
        std::vector<TBytes> items;
        if (version >= kServerVersion30800) items.push_back(U8(0));
        items.push_back(U8(0));
        items.push_back(header_);
        for (const TBytes& f : fields_) items.push_back(f);
        items.push_back(I32(4));
        items.push_back(I32(0));
        return items;
    }
    std::vector<TBytes> Descriptors() const {
        std::vector<TBytes> items = {U8(secondaryCount_), U8(0)};
        items.insert(items.end(), descriptors_.begin(), descriptors_.end());
        return items;
    }
    static TBytes OpenRequest(uint32_t handle, bool exclusive = false) {
        return Message(REQUEST_OPENCURSOR,
                       {U32(handle), Text("Notes"), U8(exclusive), U8(0), U8(0)});
    }
    static TBytes Concat(std::vector<TBytes> a, const std::vector<TBytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return Items(a);
    }
    static TBytes Reply(const std::vector<TBytes>& items) { return Message(0, items); }
    static std::vector<TBytes> Join(std::vector<TBytes> a, const std::vector<TBytes>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // An open reply's items: the structure (none for a table in use already), the state
    // with the key, the index number.
    static std::vector<TBytes> OpenItems(std::vector<TBytes> structure, const TBytes& key = kKey,
                                         uint8_t index = 0) {
        return Join(Join(std::move(structure), State(key)), {U8(index)});
    }

    // The server's side of the usual exchanges: a cursor's creation with its handle; its
    // open with the structure by the version's rule, then the index descriptors the client
    // asks for; its close and free.
    static void ServeCreate(TPeerLink& link, uint32_t handle = kHandle) {
        link.Expect(Message(REQUEST_CREATECURSOR, {U32(kDatabase)}));
        link.Write(Reply({U32(handle)}));
    }
    void ServeOpen(TPeerLink& link, uint32_t handle = kHandle, int64_t version = kVersion) const {
        link.Expect(OpenRequest(handle));
        link.Write(Reply(OpenItems(Structure(version))));
        ServeDescriptors(link, handle);
    }
    void ServeDescriptors(TPeerLink& link, uint32_t handle = kHandle) const {
        link.Expect(Message(REQUEST_GETINDEXDESCRIPTORS, {U32(handle)}));
        link.Write(Reply(Descriptors()));
    }
    // A server before 31100 keeps the cursor's BLOB values: the close tells it they all go.
    static void ServeCloseAndFree(TPeerLink& link, uint32_t handle = kHandle,
                                  int64_t version = kVersion) {
        link.Expect(Message(REQUEST_CLOSECURSOR, {U32(handle)}));
        link.Write(Reply({}));
        if (version < 31100) {
            link.Expect(Message(REQUEST_FREEALLBLOBS, {U32(handle), U8(1)}));
            link.Write(Reply({}));
        }
        link.Expect(Message(REQUEST_FREECURSOR, {U32(handle)}));
        link.Write(Reply({}));
    }

    // A script that answers the next request, whatever it is, with a reply of the items.
    static TScriptedPeer::TScript Answer(const std::vector<TBytes>& items) {
        return [&items](TPeerLink& link) {
            link.Read();
            link.Write(Reply(items));
        };
    }

    // The client's work on a session connected to the script's server, logged in and with
    // the database open; every request must have come as the script expects.
    void Against(const TScriptedPeer::TScript& script,
                 const std::function<void(TDataDirectory&)>& client) {
        TScriptedPeer peer({script});
        TDataSession s(false);
        client(Connect(s, peer));
        EXPECT_EQ(peer.Failures(), "");
    }
    // A cursor of "Notes" created and opened, the exchanges of the test, then its close and
    // free.
    void RunOpened(const TScriptedPeer::TScript& script,
                   const std::function<void(TDataCursor&)>& use) {
        Against(
            [&](TPeerLink& link) {
                Greet(link, kVersion);
                ServeCreate(link);
                ServeOpen(link);
                script(link);
                ServeCloseAndFree(link);
            },
            [&](TDataDirectory& remote) {
                TDataCursor cursor(remote);
                cursor.SetTableName("Notes");
                cursor.Open();
                use(cursor);
            });
    }

    TBytes header_;
    std::vector<TBytes> fields_;
    std::vector<TBytes> descriptors_;
    uint8_t secondaryCount_ = 0;
    uint16_t recordSize_ = 0;
};

TEST_F(RemoteCursor, TheLifecycleSendsTheseRequestsAndReadsTheseReplies) {
    Against(
        [&](TPeerLink& link) {
            Greet(link, kVersion);
            ServeCreate(link);
            ServeOpen(link);
            link.Expect(Message(REQUEST_REFRESH, {U32(kHandle), kKey, U8(1), U8(1)}));
            link.Write(Reply(State(kKey, 7)));
            link.Expect(Message(REQUEST_CLONECURSOR, {U32(kHandle), kKey, U8(1), U8(1)}));
            // A clone's table is in use already: no structure.
            link.Write(Reply(Join(Join({U32(kHandle + 1)}, State(kKey, 7)), {U8(1)})));
            ServeCloseAndFree(link, kHandle + 1);
            ServeCloseAndFree(link);
        },
        [&](TDataDirectory& remote) {
            TDataCursor cursor(remote);
            EXPECT_EQ(cursor.GetRemoteHandle(), kHandle);
            cursor.SetTableName("Notes");
            cursor.Open();
            EXPECT_EQ(cursor.GetFieldCount(), 2);
            EXPECT_EQ(cursor.GetRecordSize(), recordSize_);
            EXPECT_EQ(cursor.GetLiveRecordCount(), 3);
            EXPECT_EQ(cursor.GetPhysicalRecordCount(), 3);
            EXPECT_DOUBLE_EQ(cursor.GetTable()->GetDataHeader().LastUpdated(), 10.0);
            EXPECT_TRUE(cursor.IndexExists("ByTitle"));
            EXPECT_EQ(cursor.GetIndexNumber(), 0);
            EXPECT_EQ(cursor.KeyState().GetKeySize(), 5);
            EXPECT_TRUE(cursor.IsBOF() && cursor.IsEOF());
            cursor.Refresh();
            EXPECT_EQ(cursor.GetRemoteRecordCount(), 7);
            EXPECT_EQ(cursor.GetLiveRecordCount(), 7);
            {
                auto clone = cursor.Clone();
                EXPECT_EQ(clone->GetRemoteHandle(), kHandle + 1);
                EXPECT_EQ(clone->GetIndexNumber(), 1);
                EXPECT_EQ(clone->KeyState().GetIndexName(), "ByTitle");
            }
        });
}

// The server decides from its own counts when an open reply carries the structure; the
// client reads by the same rule, which has changed with the server versions.
TEST_F(RemoteCursor, TheOpenReplyCarriesTheStructureByTheServersVersionRule) {
    for (const int64_t version : {int64_t(30300), int64_t(30500), int64_t(30800)}) {
        SCOPED_TRACE(version);
        // Before 30500 every open reply carries it; after that only the first open's.
        const bool secondCarries = version < kServerVersion30500;
        Against(
            [&](TPeerLink& link) {
                Greet(link, version);
                for (uint32_t handle : {kHandle, kHandle + 1}) ServeCreate(link, handle);
                ServeOpen(link, kHandle, version);
                link.Expect(OpenRequest(kHandle + 1));
                link.Write(
                    Reply(OpenItems(secondCarries ? Structure(version) : std::vector<TBytes>{})));
                if (secondCarries) ServeDescriptors(link, kHandle + 1);
                for (uint32_t handle : {kHandle + 1, kHandle}) ServeCloseAndFree(link, handle, version);
            },
            [&](TDataDirectory& remote) {
                TDataCursor first(remote);
                TDataCursor second(remote);
                first.SetTableName("Notes");
                second.SetTableName("Notes");
                first.Open();
                second.Open();
                EXPECT_EQ(second.GetFieldCount(), 2);
                EXPECT_TRUE(second.IndexExists("ByTitle"));
            });
    }
}

// A server that does not know request 139: the cursor works on, without key operations.
TEST_F(RemoteCursor, AServerThatRefusesTheIndexDescriptorsLeavesNoKeyOperations) {
    Against(
        [&](TPeerLink& link) {
            Greet(link, kVersion);
            ServeCreate(link);
            link.Expect(OpenRequest(kHandle));
            link.Write(Reply(OpenItems(Structure(kVersion), kKey, 1)));
            link.Expect(Message(REQUEST_GETINDEXDESCRIPTORS, {U32(kHandle)}));
            link.Write(Message(OSTRIM_REMOTEINVREQUEST,
                               {Text(""), Text(""), Text(""), Text(""), Text(""), Text("")}));
            link.Expect(Message(REQUEST_REFRESH, {U32(kHandle), kKey, U8(1), U8(1)}));
            link.Write(Reply(State(kKey)));
            ServeCloseAndFree(link);
        },
        [&](TDataDirectory& remote) {
            TDataCursor cursor(remote);
            cursor.SetTableName("Notes");
            cursor.Open();
            EXPECT_TRUE(cursor.IsOpen());
            EXPECT_FALSE(cursor.HasKeyOperations());
            EXPECT_EQ(cursor.GetRemoteIndexNumber(), 1);
            EXPECT_EQ(cursor.GetFieldCount(), 2);
            EXPECT_EQ(ErrorCodeOf([&] { cursor.IndexExists("ByTitle"); }), OSTRIM_REMOTEINVREQUEST);
            EXPECT_EQ(ErrorCodeOf([&] { cursor.CheckKeyOperations(); }), OSTRIM_REMOTEINVREQUEST);
            cursor.Refresh();  // everything else goes on
        });
}

// Items of another size than what they fill: 15002, the cursor closed again, nothing
// written past a buffer.
TEST_F(RemoteCursor, OpenRepliesWhoseItemsDoNotFitAreRefused) {
    TBytes longKey(kMaxKeySize + 2, 7);
    std::vector<TBytes> shortHeader = Structure(kVersion);
    shortHeader[2].pop_back();
    std::vector<TBytes> longField = Structure(kVersion);
    longField[3].push_back(0);
    std::vector<TBytes> manyFields = Structure(kVersion);
    manyFields[2][dh::FieldCount] = 0xff;  // far more fields than the reply holds
    const std::vector<std::pair<const char*, std::vector<TBytes>>> cases = {
        {"key longer than any key", OpenItems(Structure(kVersion), longKey)},
        {"header one byte short", OpenItems(shortHeader)},
        {"descriptor one byte long", OpenItems(longField)},
        {"field count beyond the reply", OpenItems(manyFields)},
        {"state cut off", Join(Structure(kVersion), {I32(0), I32(0)})},
        {"no index number", Join(Structure(kVersion), State(kKey))},
    };
    ASSERT_EQ(LoadLE<uint16_t>(header_.data() + dh::FieldCount), 2);
    for (const auto& [what, items] : cases) {
        SCOPED_TRACE(what);
        Against(
            [&](TPeerLink& link) {
                Greet(link, kVersion);
                ServeCreate(link);
                link.Expect(OpenRequest(kHandle));
                link.Write(Reply(items));
                ServeCloseAndFree(link);
            },
            [&](TDataDirectory& remote) {
                TDataCursor cursor(remote);
                cursor.SetTableName("Notes");
                EXPECT_EQ(ErrorCodeOf([&] { cursor.Open(); }), OSTRIM_UNCOMPRESS);
                EXPECT_FALSE(cursor.IsOpen());
            });
    }
}

// The kept reply serves later reads of the same request; any other request that moves or
// reads the cursor abandons it, one that does neither leaves it.
TEST_F(RemoteCursor, TheKeptReplyServesOnlyTheRequestItCameWith) {
    RunOpened(
        [&](TPeerLink& link) {
            link.Expect(Message(REQUEST_GETNEXTRECORD, {U32(kHandle), kKey, U8(1), U8(1), I32(2)}));
            link.Write(Reply(Join(Join({LittleEndian<int16_t>(0)}, State(kKey, 5)),
                                  {TBytes(recordSize_, 1), LittleEndian<int16_t>(0)})));
            link.Expect(Message(REQUEST_SUPPRESSAUTOINC, {U32(kHandle), U8(1)}));
            link.Write(Reply({}));
            link.Expect(Message(REQUEST_REFRESH, {U32(kHandle), kKey, U8(1), U8(1)}));
            link.Write(Reply(State(kKey)));
        },
        [&](TDataCursor& cursor) {
            EXPECT_TRUE(cursor.NeedsRecordRequest(REQUEST_GETNEXTRECORD));
            cursor.SetRecordsPerRequest(2);
            cursor.CheckConnection();
            cursor.BeginRequest(REQUEST_GETNEXTRECORD);
            cursor.AddPositionItems();
            cursor.AddRequestInteger<int32_t>(cursor.GetRecordsPerRequest());
            cursor.FinishRequest();
            cursor.SendAndReceive();
            cursor.KeepReply();
            cursor.CheckReplyError();
            EXPECT_EQ(cursor.GetLastRequestCode(), REQUEST_GETNEXTRECORD);
            EXPECT_FALSE(cursor.NeedsRecordRequest(REQUEST_GETNEXTRECORD));
            EXPECT_TRUE(cursor.NeedsRecordRequest(REQUEST_GETPRIORRECORD));
            int16_t result = -1;
            EXPECT_EQ(cursor.ReadBufferedReplyItem(&result, sizeof result), sizeof result);
            cursor.ReadBufferedState();
            EXPECT_EQ(cursor.GetRemoteRecordCount(), 5);
            // A record item must be the record's size: a smaller buffer is refused.
            std::vector<uint8_t> small(recordSize_ - 1);
            EXPECT_EQ(
                ErrorCodeOf([&] { cursor.ReadBufferedReplyItem(small.data(), small.size()); }),
                OSTRIM_UNCOMPRESS);
            EXPECT_GT(cursor.GetBufferedReplyRemaining(), 0u);

            // Setting a flag neither moves nor reads: the kept reply stays good.
            cursor.SetSuppressAutoInc(false);  // no auto-increment field: nothing is sent
            cursor.CheckConnection();
            cursor.BeginRequest(REQUEST_SUPPRESSAUTOINC);
            cursor.AddRequestInteger<uint8_t>(1);
            cursor.FinishRequest();
            cursor.SendAndReceive();
            EXPECT_EQ(cursor.GetLastRequestCode(), REQUEST_GETNEXTRECORD);
            EXPECT_FALSE(cursor.NeedsRecordRequest(REQUEST_GETNEXTRECORD));
            cursor.Refresh();
            EXPECT_EQ(cursor.GetLastRequestCode(), REQUEST_REFRESH);
            EXPECT_TRUE(cursor.NeedsRecordRequest(REQUEST_GETNEXTRECORD));
        });
}

// Closing and freeing go on whatever became of the server.
TEST_F(RemoteCursor, CloseAndFreeSwallowALostServer) {
    auto peer =
        std::make_unique<TScriptedPeer>(std::vector<TScriptedPeer::TScript>{[&](TPeerLink& link) {
            Greet(link, kVersion);
            ServeCreate(link);
            ServeOpen(link);
        }});
    TDataSession s(false);
    TDataDirectory& remote = Connect(s, *peer);
    auto cursor = std::make_unique<TDataCursor>(remote);
    cursor->SetTableName("Notes");
    cursor->Open();
    EXPECT_EQ(peer->Failures(), "");
    peer.reset();  // the server is gone: every reconnection is refused
    EXPECT_NO_THROW(cursor->Close());
    EXPECT_FALSE(cursor->IsOpen());
    EXPECT_NO_THROW(cursor.reset());
}

// A result cursor the server made is adopted from a reply: its handle, name and flags,
// then the open reads structure, state and index from the same reply. The server frees
// such a cursor itself: its close and destruction send nothing.
TEST_F(RemoteCursor, AnAdoptedResultCursorReadsEverythingFromOneReply) {
    TBytes shortDescriptor = fields_[0];
    shortDescriptor.pop_back();
    // A computed column "Ten" and the stream of its expression, the constant 10.
    FieldDescriptor computed = NumberedField(3, "Ten", ftInteger);
    computed.SetComputed(true);
    const TBytes ten(computed.Data(), computed.Data() + kFieldDescriptorSize);
    ExpressionTree constant = NewExpToken();
    constant->Kind = enkConstant;
    constant->DataType = ftInteger;
    constant->SetValueInt32(10);
    std::vector<uint8_t> stream;
    WriteExpressionTree(constant.Get(), stream);
    TScriptedPeer peer({[&](TPeerLink& link) {
        Greet(link, kVersion);
        link.Expect(Message(REQUEST_EXECUTESTMT, {}));
        // Exactly one of query result and SQL-internal: the structure follows.
        link.Write(Reply(Join({U32(kHandle), Text("Result"), U8(0), U8(0), U8(1), U8(1), U8(0)},
                              OpenItems(Structure(kVersion)))));
        ServeDescriptors(link);
        link.Expect(Message(REQUEST_EXECUTESTMT, {}));
        link.Write(
            Reply(Join(Join({U16(3)}, fields_), {ten, I32(int32_t(stream.size())), stream})));
        link.Expect(Message(REQUEST_EXECUTESTMT, {}));
        // The expression's length item says one byte more than its stream has.
        link.Write(
            Reply(Join(Join({U16(3)}, fields_), {ten, I32(int32_t(stream.size() + 1)), stream})));
        link.Expect(Message(REQUEST_EXECUTESTMT, {}));
        link.Write(Reply(Join({U16(2)}, fields_)));
        link.Expect(Message(REQUEST_EXECUTESTMT, {}));
        link.Write(Reply({U16(2), fields_[0], shortDescriptor}));
    }});
    TDataSession s(false);
    TDataDirectory& remote = Connect(s, peer);
    const auto execute = [&] {
        s.BeginRequest(REQUEST_EXECUTESTMT);
        s.FinishRequest();
        s.SendAndReceive();
    };
    {
        TDataCursor result(remote, true);
        execute();
        result.ReadRemoteOpenParams();
        EXPECT_EQ(result.GetRemoteHandle(), kHandle);
        EXPECT_EQ(result.GetTableName(), "Result");
        EXPECT_TRUE(result.IsTemporary());
        EXPECT_TRUE(result.IsQueryResult());
        result.Open(true);
        EXPECT_EQ(result.GetFieldCount(), 2);
        execute();
        result.ReadRemoteFieldDefs();
        ASSERT_EQ(result.GetFieldDefs().size(), 3u);
        EXPECT_TRUE(result.HasComputedFields());
        EXPECT_EQ(result.GetFieldDefs()[2].Name(), "Ten");
        execute();
        EXPECT_EQ(ErrorCodeOf([&] { result.ReadRemoteFieldDefs(); }), OSTRIM_UNCOMPRESS);
        execute();
        result.ReadRemoteFieldDefs();  // without computed columns
        EXPECT_FALSE(result.HasComputedFields());
        execute();
        EXPECT_EQ(ErrorCodeOf([&] { result.ReadRemoteFieldDefs(); }), OSTRIM_UNCOMPRESS);
        EXPECT_EQ(result.GetFieldDefs().size(), 2u);  // the installed ones stay
    }
    EXPECT_EQ(peer.Failures(), "");
}

// Record items that are not exactly one record, and blocks whose bytes are not the records
// the reply says it read, are refused; the caller's buffers get nothing past their end.
TEST_F(RemoteCursor, RecordRepliesThatDoNotFitAreRefused) {
    const TBytes shortRecord(recordSize_ - 1, 1), longRecord(recordSize_ + 1, 1);
    const TBytes zero = LittleEndian<int16_t>(0);
    const std::vector<TBytes> read = Join({zero}, State(kKey));
    enum TRead { Next, Current, Block };
    struct TCase {
        const char* What;
        TRead Read;
        std::vector<TBytes> Items;
    };
    const TCase cases[] = {
        {"next: a record one byte short", Next, Join(read, {shortRecord})},
        {"next: a record one byte long", Next, Join(read, {longRecord})},
        {"next: a failed read without its record", Next,
         Join({LittleEndian<int16_t>(int16_t(OSTRIM_EOF))}, State(kKey))},
        {"current: a record one byte long", Current, Join(read, {longRecord})},
        {"block: more records than asked", Block,
         Join(read, {I32(3), TBytes(size_t(recordSize_) * 3, 1)})},
        {"block: bytes of three for a count of two", Block,
         Join(read, {I32(2), TBytes(size_t(recordSize_) * 3, 1)})},
        {"block: a count below zero", Block, Join(read, {I32(-1), TBytes{}})},
        {"block: bytes that are not whole records", Block,
         Join(read, {I32(1), TBytes(size_t(recordSize_) + 3, 1)})},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        RunOpened(Answer(c.Items), [&](TDataCursor& cursor) {
            // Two records and a guard after them that nothing may write.
            std::vector<uint8_t> buffers(size_t(recordSize_) * 2 + 16, 0xEE);
            const std::span<uint8_t> two(buffers.data(), size_t(recordSize_) * 2);
            const uint16_t code = ErrorCodeOf([&] {
                if (c.Read == Next) {
                    (void)cursor.GetNextRecord(two.first(recordSize_));
                } else if (c.Read == Current) {
                    (void)cursor.GetCurrentRecord(two.first(recordSize_));
                } else {
                    int32_t count = 2;
                    (void)cursor.ReadRecordBlock(count, two);
                }
            });
            EXPECT_EQ(code, OSTRIM_UNCOMPRESS);
            EXPECT_TRUE(std::all_of(buffers.begin() + two.size(), buffers.end(),
                                    [](uint8_t b) { return b == 0xEE; }));
        });
    }
}

// The notes with a memo Body: its values come with the open reply of each.
class RemoteBlobCursor : public RemoteCursor {
  protected:
    bool WithBody() const override { return true; }
    size_t BodyAt() { return OpenCursor("Notes")->GetFieldDefs()[2].Offset(); }
    // A record whose Body names its value by the first block (or, opened, by a handle)
    // and the BLOB id.
    TBytes BodyRecord(int32_t first, int32_t id = 0) {
        const size_t at = BodyAt();
        TBytes record(recordSize_, 0);
        record[at] = 1;
        StoreLE<int32_t>(record.data() + at + 1, first);
        StoreLE<int32_t>(record.data() + at + 5, id);
        return record;
    }
};

TEST_F(RemoteBlobCursor, AValueComesWithItsOpenAndTheLastFreeNamesTheServersHandle) {
    const size_t at = BodyAt();
    // The record as the client holds it: block 12 of BLOB id 34.
    const TBytes record = BodyRecord(12, 34);
    const TBytes opened = BodyRecord(-501, 34);
    RunOpened(
        [&](TPeerLink& link) {
            link.Expect(
                Message(REQUEST_OPENBLOB, {U32(kHandle), U16(3), record, U8(1), U8(0), U8(0)}));
            link.Write(Reply({LittleEndian<int16_t>(0), opened, I32(5), Text("hello")}));
            link.Expect(Message(REQUEST_FREEBLOB, {U32(kHandle), U16(3), opened, U8(0), U8(0)}));
            link.Write(Reply({LittleEndian<int16_t>(0)}));
        },
        [&](TDataCursor& cursor) {
            std::vector<uint8_t> r(record.begin(), record.end());
            int32_t size = -1, got = -1;
            ASSERT_EQ(cursor.OpenBlob(3, r, TBlobOpenMode::Read, false, false, size), 0);
            EXPECT_EQ(size, 5);
            // The client's own handle, not the server's.
            EXPECT_LT(LoadLE<int32_t>(r.data() + at + 1), 0);
            EXPECT_NE(LoadLE<int32_t>(r.data() + at + 1), -501);
            uint8_t out[5] = {};
            EXPECT_EQ(cursor.GetBlob(3, r, 0, out, 5, got), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "hello");
            EXPECT_EQ(cursor.FreeBlob(3, r), 0);
            EXPECT_EQ(LoadLE<int32_t>(r.data() + at + 1), 12);
            EXPECT_EQ(LoadLE<int32_t>(r.data() + at + 5), 34);
        });
}

TEST_F(RemoteBlobCursor, OpenRepliesThatDoNotFitAreRefused) {
    const size_t at = BodyAt();
    const TBytes record = BodyRecord(12);
    const TBytes opened = BodyRecord(-501);
    const TBytes zero = LittleEndian<int16_t>(0);
    struct TCase {
        const char* What;
        std::vector<TBytes> Items;
    };
    const TCase cases[] = {
        {"a record one byte short", {zero, TBytes(opened.begin(), opened.end() - 1)}},
        {"a field that still holds a block number", {zero, record, I32(1), Text("x")}},
        {"a length that is not the value's", {zero, opened, I32(5), Text("abc")}},
        {"a length below zero", {zero, opened, I32(-1), TBytes{}}},
        {"no value at all", {zero, opened}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        RunOpened(Answer(c.Items), [&](TDataCursor& cursor) {
            std::vector<uint8_t> r(record.begin(), record.end());
            int32_t size = -1;
            EXPECT_EQ(ErrorCodeOf([&] {
                          (void)cursor.OpenBlob(3, r, TBlobOpenMode::Read, false, false, size);
                      }),
                      OSTRIM_UNCOMPRESS);
            // Nothing was opened: the record still names its stored value.
            EXPECT_EQ(cursor.FindOpenBlob(3, r), nullptr);
            EXPECT_EQ(LoadLE<int32_t>(r.data() + at + 1), 12);
        });
    }
}

}  // namespace
}  // namespace ostrim
