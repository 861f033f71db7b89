// Edits, BLOB values, record copies, record locks and filters run three ways: on a local
// cursor, and on a remote cursor through a server on loopback over both transports. Each
// way must give the same answers. A local session beside the server stands for another
// process on the same files; a second remote session for another client.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "server_test_support.h"
#include "test_file_layers.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::CatchEngineError;
using ostrim::testkit::ErrorCodeOf;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;

// Notes with a memo Body and a unique index on Count.
TCreateTableRequest BodyNotes() {
    return ostrim::testkit::IndexedNotesRequest(true, false, true);
}

class RemoteEdits : public ThreeWayTest {
  protected:
    void SetUp() override {
        ThreeWayTest::SetUp();
        Start();
        local_.SetPrivateDirectory(private_.Path());
        Quick(local_);
        localDb_ = &local_.OpenDataDirectory("Notes", config_.Databases[0].Folder);
        CreateTable(*localDb_, "Notes", BodyNotes());
        if (GetParam() == TWay::Local) {
            db_ = localDb_;
            other_ = std::make_unique<TDataSession>(false);
            other_->SetPrivateDirectory(otherPrivate_.Path());
            Quick(*other_);
            otherDb_ = &other_->OpenDataDirectory("Notes", config_.Databases[0].Folder);
            return;
        }
        remote_ = Connect();
        db_ = &remote_->OpenDataDirectory("Notes", "");
        other_ = Connect();
        otherDb_ = &other_->OpenDataDirectory("Notes", "");
    }
    void TearDown() override {
        cursors_.clear();
        if (Remote())
            for (TDataSession* s : {remote_.get(), other_.get()})
                if (s) s->Logout();
        if (extra_) extra_->Logout();
        remote_.reset();
        other_.reset();
        extra_.reset();
        ThreeWayTest::TearDown();
    }
    std::unique_ptr<TDataSession> Connect(TLockProtocol protocol = lpPessimistic) {
        auto s = ConnectRemote([protocol](TDataSession& s) { s.SetLockProtocol(protocol); });
        Quick(*s);
        return s;
    }
    // A lock held elsewhere is refused at once rather than after the usual waits.
    static void Quick(TDataSession& s) {
        s.SetLockRetryCount(0);
        s.SetLockWaitTime(1);
    }

    TDataCursor& Cursor(TDataDirectory* db = nullptr, const char* index = "ByCount") {
        auto c = std::make_unique<TDataCursor>(db ? *db : *db_);
        c->SetTableName("Notes");
        c->Open();
        if (index) c->SetIndexName(index);
        cursors_.push_back(std::move(c));
        return *cursors_.back();
    }
    // A new record of the cursor: Title, Count and, when given, Body.
    Bytes NewRecord(TDataCursor& c, int32_t count, std::optional<std::string> body = {}) {
        Bytes r(c.GetRecordSize());
        c.InitRecord(r);
        const std::string title = "t" + std::to_string(count);
        c.PutFieldValue(kTitle, r, false, false, View(title));
        PutCount(c, r, count);
        if (body) PutBlobValue(c, kBody, r, *body);
        return r;
    }
    void Append(TDataCursor& c, int32_t count, std::optional<std::string> body = {}) {
        Bytes r = NewRecord(c, count, body);
        c.AppendRecord(r, true);
        if (body) {
            EXPECT_EQ(c.FreeBlob(kBody, r), 0);
        }
    }
    // The counts a fresh walk in index order sees.
    std::vector<int32_t> Counts(TDataCursor& c) {
        std::vector<int32_t> seen;
        Bytes r(c.GetRecordSize());
        c.First();
        while (c.GetNextRecord(r) == 0) seen.push_back(CountIn(c, r));
        return seen;
    }
    // Stands on the record of the count; its bytes, read with the edit lock when asked.
    Bytes Goto(TDataCursor& c, int32_t count, bool lock = false) {
        return StandOnRecord(c, NewRecord(c, count), lock);
    }
    // The Body of the record, read through an open of its own (or "<null>").
    std::string BodyOf(TDataCursor& c, int32_t count) {
        Bytes r = Goto(c, count);
        if (r[c.GetFieldDefs()[kBody - 1].Offset()] == 0) return "<null>";
        return BlobValue(c, kBody, r);
    }

    // The value as a process that opens the table afresh reads it from the files.
    template <typename F>
    void Fresh(F&& check) {
        TBesideSession fresh(config_.Databases[0].Folder, "Notes");
        TDataCursor c(*fresh.Db);
        c.SetTableName("Notes");
        c.Open();
        c.SetIndexName("ByCount");
        check(c);
    }
    std::string FreshBodyOf(int32_t count) {
        std::string body;
        Fresh([&](TDataCursor& c) { body = BodyOf(c, count); });
        return body;
    }

    ostrim::testkit::TTestFolder private_, otherPrivate_;
    TDataSession local_{false};
    TDataDirectory* localDb_ = nullptr;
    std::unique_ptr<TDataSession> remote_, other_, extra_;
    TDataDirectory* db_ = nullptr;
    TDataDirectory* otherDb_ = nullptr;
    std::vector<std::unique_ptr<TDataCursor>> cursors_;
};

INSTANTIATE_TEST_SUITE_P(Ways, RemoteEdits, EveryWay(), WayName);

TEST_P(RemoteEdits, AppendModifyDeleteAndCancelAreSeenByEveryReader) {
    TDataCursor& c = Cursor();
    for (int32_t n : {5, 1, 3}) Append(c, n);
    EXPECT_EQ(c.GetRecordCount(), 3);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{1, 3, 5}));

    Bytes r = Goto(c, 3, true);
    PutCount(c, r, 4);
    c.ModifyRecord(r, true, true);
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    Bytes now(c.GetRecordSize());
    EXPECT_EQ(c.GetCurrentRecord(now), 0);
    EXPECT_EQ(CountIn(c, now), 4);

    r = Goto(c, 1);
    c.DeleteRecord(r, true);
    EXPECT_EQ(c.GetRecordCount(), 2);

    // A cancelled edit gives its lock back: another user can take it.
    Goto(c, 5, true);
    c.CancelRecord();
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    TDataCursor& other = Cursor(otherDb_);
    Goto(other, 5, true);
    other.CancelRecord();

    // A process beside the server and another client see the same table.
    EXPECT_EQ(Counts(Cursor(localDb_)), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(Counts(other), (std::vector<int32_t>{4, 5}));
    // A key taken is refused as locally.
    Bytes twin = NewRecord(c, 4);
    EXPECT_EQ(ErrorCodeOf([&] { c.AppendRecord(twin, true); }), OSTRIM_KEYVIOL);
    EXPECT_EQ(c.GetRecordCount(), 2);
}

TEST_P(RemoteEdits, RecordLocksConflictBetweenClientsAndProcesses) {
    TDataCursor& c = Cursor();
    for (int32_t n : {1, 2}) Append(c, n);
    Bytes mine = Goto(c, 1, true);
    for (TDataDirectory* db : {otherDb_, localDb_}) {
        TDataCursor& other = Cursor(db);
        Bytes r = Goto(other, 1);
        EXPECT_EQ(ErrorCodeOf([&] { other.GetCurrentRecord(r, true); }), OSTRIM_RECLOCKFAILED);
        // Another record is free.
        Goto(other, 2, true);
        other.CancelRecord();
    }
    // A second cursor of the same client is held off too.
    TDataCursor& sibling = Cursor();
    Bytes r = Goto(sibling, 1);
    EXPECT_EQ(ErrorCodeOf([&] { sibling.GetCurrentRecord(r, true); }), OSTRIM_RECLOCKFAILED);

    // The change is seen at the next read, and the lock went with the post.
    PutCount(c, mine, 7);
    c.ModifyRecord(mine, true, true);
    TDataCursor& other = Cursor(otherDb_);
    EXPECT_EQ(Counts(other), (std::vector<int32_t>{2, 7}));
    Goto(other, 7, true);
    // Closing the cursor that holds a lock gives it back.
    other.Close();
    Goto(sibling, 7, true);
    sibling.CancelRecord();
}

TEST_P(RemoteEdits, AClientThatIsGoneHoldsNoLock) {
    if (!Remote()) GTEST_SKIP() << "a connection drop has no local form";
    Append(Cursor(), 1);
    TDataCursor& c = Cursor();
    Goto(c, 1, true);
    // The connection ends without a logout or a close: the server's twin gives the lock
    // back.
    remote_->Disconnect();
    TDataCursor& local = Cursor(localDb_);
    Bytes r = Goto(local, 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (!CatchEngineError([&] { local.GetCurrentRecord(r, true); })) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(local.GetLockedRecordNumber(), local.GetCurrentRecordNumber());
    local.CancelRecord();
}

// An exclusive cursor has the table to itself: its edit start holds no record lock, and
// its post and its cancel give back none.
TEST_P(RemoteEdits, AnExclusiveCursorsEditStartHoldsNoLock) {
    auto owned = std::make_unique<TDataCursor>(*db_);
    owned->SetTableName("Notes");
    owned->SetExclusive(true);
    owned->Open();
    owned->SetIndexName("ByCount");
    TDataCursor& c = *owned;
    cursors_.push_back(std::move(owned));
    for (int32_t n : {1, 2}) Append(c, n);
    Bytes r = Goto(c, 1, true);
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    c.PutFieldValue(kTitle, r, false, false, View("changed"));
    c.ModifyRecord(r, true, true);
    Goto(c, 2, true);
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    c.CancelRecord();
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{1, 2}));
}

TEST_P(RemoteEdits, TheOptimisticProtocolRefusesAPostOverAChangeByAnother) {
    TDataDirectory* db = nullptr;
    if (Remote()) {
        extra_ = Connect(lpOptimistic);
        db = &extra_->OpenDataDirectory("Notes", "");
    } else {
        local_.SetLockProtocol(lpOptimistic);
        db = localDb_;
    }
    TDataCursor& c = Cursor(db);
    Append(c, 1);
    Bytes seen = Goto(c, 1, true);
    TDataCursor& other = Cursor(otherDb_);
    Bytes r = Goto(other, 1, true);
    other.PutFieldValue(kTitle, r, false, false, View("changed"));
    other.ModifyRecord(r, true, true);
    c.PutFieldValue(kTitle, seen, false, false, View("mine"));
    EXPECT_EQ(ErrorCodeOf([&] { c.ModifyRecord(seen, true, true); }), OSTRIM_KEYORRECDELETED);
    // Sticky until the edit is cancelled.
    EXPECT_EQ(ErrorCodeOf([&] { c.ModifyRecord(seen, true, true); }), OSTRIM_KEYORRECDELETED);
    c.CancelRecord();
    seen = Goto(c, 1, true);
    c.PutFieldValue(kTitle, seen, false, false, View("mine"));
    c.ModifyRecord(seen, true, true);
}

TEST_P(RemoteEdits, BlobValuesTravelWithThePostAndReadBack) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("hello world"));
    Append(c, 2, std::string(70000, 'x'));
    Append(c, 3);
    TDataCursor& other = Cursor(otherDb_);
    EXPECT_EQ(BodyOf(other, 1), "hello world");
    EXPECT_EQ(BodyOf(other, 2), std::string(70000, 'x'));
    EXPECT_EQ(BodyOf(other, 3), "<null>");

    // Reads past the end copy what is there and say so.
    Bytes r = Goto(c, 1);
    int32_t size = -1, got = -1;
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(size, 11);
    uint8_t out[8] = {};
    EXPECT_EQ(c.GetBlob(kBody, r, 8, out, 5, got), OSTRIM_ENDOFBLOB);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "rld");
    // A second open counts up; the first free keeps it open.
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Read, false, false, size), 0);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(c.GetBlobSize(kBody, r, size), 0);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(c.GetBlobSize(kBody, r, size), OSTRIM_INVALIDBLOBHANDLE);
    EXPECT_EQ(c.OpenBlob(kCount, r, TBlobOpenMode::Read, false, false, size), OSTRIM_NOTABLOB);

    // Replaced, grown at an offset, emptied.
    r = Goto(c, 1, true);
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
    ASSERT_EQ(c.TruncateBlob(kBody, r, 0), 0);
    ASSERT_EQ(c.PutBlob(kBody, r, 3, View("new"), 3), 0);
    c.ModifyRecord(r, true, true);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(FreshBodyOf(1), std::string("\0\0\0new", 6));
    r = Goto(c, 2, true);
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
    ASSERT_EQ(c.TruncateBlob(kBody, r, 0), 0);
    c.ModifyRecord(r, true, true);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(FreshBodyOf(2), "<null>");
    EXPECT_EQ(FreshBodyOf(1), std::string("\0\0\0new", 6));
    // A value is gone with its record.
    r = Goto(c, 1);
    c.DeleteRecord(r, true);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{2, 3}));
}

// Readers that stay open across the changes, in another client and in a process beside the
// server, take every change in at their next refresh: new values, values rewritten in
// their own blocks, emptied values and deleted records.
TEST_P(RemoteEdits, ReadersThatStayOpenSeeEveryChangeAtTheirNextRefresh) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("hello world"));
    Append(c, 2, std::string(70000, 'x'));
    TDataCursor& other = Cursor(otherDb_);
    TDataCursor& local = Cursor(localDb_);
    for (TDataCursor* reader : {&other, &local}) {
        EXPECT_EQ(BodyOf(*reader, 1), "hello world");
        EXPECT_EQ(BodyOf(*reader, 2), std::string(70000, 'x'));
    }
    const auto rewrite = [&](int32_t count, const std::string& value, int32_t offset) {
        Bytes r = Goto(c, count, true);
        int32_t size = -1;
        ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
        ASSERT_EQ(c.TruncateBlob(kBody, r, 0), 0);
        if (!value.empty()) {
            ASSERT_EQ(c.PutBlob(kBody, r, offset, View(value), int32_t(value.size())), 0);
        }
        c.ModifyRecord(r, true, true);
        EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    };
    rewrite(1, "new", 3);
    rewrite(2, "", 0);
    Append(c, 3, std::string("third"));
    Bytes r = Goto(c, 3);
    c.DeleteRecord(r, true);
    Append(c, 4, std::string("fourth"));
    for (TDataCursor* reader : {&other, &local}) {
        reader->Refresh();
        EXPECT_EQ(Counts(*reader), (std::vector<int32_t>{1, 2, 4}));
        EXPECT_EQ(BodyOf(*reader, 1), std::string("\0\0\0new", 6));
        EXPECT_EQ(BodyOf(*reader, 2), "<null>");
        EXPECT_EQ(BodyOf(*reader, 4), "fourth");
    }
}

TEST_P(RemoteEdits, ARecordCopyOwnsItsValues) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("original"));
    Goto(c, 1);
    Bytes copy(c.GetRecordSize());
    ASSERT_EQ(c.CloneCurrentRecord(copy), 0);
    PutCount(c, copy, 2);
    c.AppendRecord(copy, true);
    TDataCursor& other = Cursor(otherDb_);
    EXPECT_EQ(BodyOf(other, 2), "original");
    // Changing the copy's value leaves the original's alone.
    Bytes r = Goto(c, 2, true);
    int32_t size = -1;
    ASSERT_EQ(c.OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
    ASSERT_EQ(c.PutBlob(kBody, r, 0, View("CHANGED!"), 8), 0);
    c.ModifyRecord(r, true, true);
    EXPECT_EQ(c.FreeBlob(kBody, r), 0);
    EXPECT_EQ(BodyOf(other, 1), "original");
    EXPECT_EQ(BodyOf(other, 2), "CHANGED!");
    // Without a record there is nothing to copy.
    c.First();
    EXPECT_EQ(c.CloneCurrentRecord(copy), OSTRIM_BOF);
}

TEST_P(RemoteEdits, ABlockNumberInAPostedRecordPointsAtNoOtherValue) {
    TDataCursor& c = Cursor();
    Append(c, 1, std::string("first value"));
    Append(c, 2, std::string("second value"));
    // A record whose Body carries the first record's chain, posted over the second and
    // as a new record: the engine's client never sends such a record, a bad one may.
    const size_t at = c.GetFieldDefs()[kBody - 1].Offset();
    const Bytes first = Goto(c, 1);
    Bytes second = Goto(c, 2, true);
    std::memcpy(second.data() + at, first.data() + at, 9);
    if (!Remote()) {
        c.CancelRecord();
        GTEST_SKIP() << "a local caller owns its record buffers";
    }
    c.ModifyRecord(second, true, true);
    Bytes fresh = NewRecord(c, 3);
    std::memcpy(fresh.data() + at, first.data() + at, 9);
    c.AppendRecord(fresh, true);
    TDataCursor& other = Cursor(otherDb_);
    EXPECT_EQ(BodyOf(other, 2), "second value");
    EXPECT_EQ(BodyOf(other, 3), "<null>");
    // Freeing the second record's value leaves the first one's.
    Bytes r = Goto(c, 2);
    c.DeleteRecord(r, true);
    EXPECT_EQ(BodyOf(other, 1), "first value");
}

TEST_P(RemoteEdits, ExpressionAndCallbackFiltersNarrowWhatTheCursorSees) {
    TDataCursor& c = Cursor();
    for (int32_t n = 1; n <= 8; ++n) Append(c, n);
    TFilter* big = c.AddFilter("Title >= 't4'");
    TFilter* even = c.AddFilter(
        nullptr, [](void*, TDataCursor& cursor, const uint8_t* record, int32_t) -> uint8_t {
            return CountIn(cursor, std::span(record, cursor.GetRecordSize())) % 2 == 0;
        });
    EXPECT_EQ(Counts(c).size(), 8u);
    c.ActivateFilter(big);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{4, 5, 6, 7, 8}));
    c.ActivateFilter(even);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{4, 6, 8}));
    EXPECT_EQ(c.GetRecordCount(), 3);
    c.DeactivateFilter(big);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{2, 4, 6, 8}));
    // A clone sees through the same filters.
    std::unique_ptr<TDataCursor> clone = c.Clone();
    EXPECT_EQ(Counts(*clone), (std::vector<int32_t>{2, 4, 6, 8}));
    clone.reset();
    // An edit through the filtered cursor updates what it sees.
    Append(c, 10);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{2, 4, 6, 8, 10}));
    c.DropFilter(nullptr);
    EXPECT_EQ(Counts(c).size(), 9u);
    EXPECT_EQ(ErrorCodeOf([&] { c.ActivateFilter(big); }), OSTRIM_NOSUCHFILTER);
    EXPECT_EQ(ErrorCodeOf([&] { c.AddFilter("Title +"); }), OSTRIM_INVALIDFILTER);
}

TEST_P(RemoteEdits, WithTwoCallbackFiltersTheServerAsksTheFirst) {
    TDataCursor& c = Cursor();
    for (int32_t n = 1; n <= 6; ++n) Append(c, n);
    const auto keeps = [](int32_t mod) {
        return [mod](void*, TDataCursor& cursor, const uint8_t* record, int32_t) -> uint8_t {
            return CountIn(cursor, std::span(record, cursor.GetRecordSize())) % mod == 0;
        };
    };
    c.ActivateFilter(c.AddFilter(nullptr, keeps(2)));
    c.ActivateFilter(c.AddFilter(nullptr, keeps(3)));
    // The server's question names no filter, so the client's first callback filter answers
    // for both: a limit of the protocol.
    const std::vector<int32_t> expected =
        Remote() ? std::vector<int32_t>{2, 4, 6} : std::vector<int32_t>{6};
    EXPECT_EQ(Counts(c), expected);
}

TEST_P(RemoteEdits, ACallbackMaySendOtherRequestsButNotToItsOwnCursor) {
    TDataCursor& c = Cursor();
    for (int32_t n = 1; n <= 4; ++n) Append(c, n);
    TDataCursor& helper = Cursor();
    int served = 0;
    TFilter* asking =
        c.AddFilter(nullptr, [&](void*, TDataCursor&, const uint8_t*, int32_t) -> uint8_t {
            // Another cursor of the same client is served while the answer waits.
            helper.First();
            Bytes r(helper.GetRecordSize());
            if (helper.GetNextRecord(r) == 0) ++served;
            return 1;
        });
    c.ActivateFilter(asking);
    EXPECT_GT(served, 0);
    EXPECT_EQ(Counts(c).size(), 4u);
    // Dropped, as the first callback filter answers for all.
    c.DropFilter(asking);
    TFilter* reentering =
        c.AddFilter(nullptr, [&](void*, TDataCursor& self, const uint8_t*, int32_t) -> uint8_t {
            self.Last();
            return 1;
        });
    // The cursor whose request waits refuses to move; locally it has no such guard, and
    // moving from inside its own filter build is left to the caller.
    if (Remote()) {
        EXPECT_EQ(ErrorCodeOf([&] { c.ActivateFilter(reentering); }), OSTRIM_REMOTEINVREQUEST);
    }
    // The cursor goes on as before.
    EXPECT_EQ(Counts(c).size(), 4u);
}

// SETTOCURSOR reads the other cursor while this one moves, and with strict change
// detection the move after another session's append asks the client's callback filter:
// the callback may not free, close or move the cursor being read (a coded refusal), and
// both sessions go on.
TEST_P(RemoteEdits, ACursorReadByAWaitingRequestIsHeldUntilItEnds) {
    if (!Remote()) GTEST_SKIP() << "a local filter runs in the caller, with no request waiting";
    remote_->SetStrictChangeDetection(true);
    TDataCursor& a = Cursor();
    for (int32_t n = 1; n <= 4; ++n) Append(a, n);
    auto b = std::make_unique<TDataCursor>(*db_);
    b->SetTableName("Notes");
    b->Open();
    b->SetIndexName("ByCount");
    Goto(*b, 3);
    bool armed = false;
    std::vector<int> refusals;
    TFilter* freeing =
        a.AddFilter(nullptr, [&](void*, TDataCursor&, const uint8_t*, int32_t) -> uint8_t {
            if (armed && b) {
                refusals.push_back(ErrorCodeOf([&] { b->First(); }));
                refusals.push_back(ErrorCodeOf([&] { b->Refresh(); }));
                // Its FREECURSOR is refused as well (a destructor does not raise): the
                // twin stays until the session ends.
                b.reset();
            }
            return 1;
        });
    a.ActivateFilter(freeing);
    Append(Cursor(otherDb_), 5);
    armed = true;
    EXPECT_EQ(a.SetToCursor(*b), 0);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(refusals, (std::vector<int>{OSTRIM_REMOTEINVREQUEST, OSTRIM_REMOTEINVREQUEST}));
    Bytes r(a.GetRecordSize());
    EXPECT_EQ(a.GetCurrentRecord(r), 0);
    EXPECT_EQ(CountIn(a, r), 3);
    armed = false;
    EXPECT_EQ(Counts(a), (std::vector<int32_t>{1, 2, 3, 4, 5}));
    Append(Cursor(otherDb_), 6);
    EXPECT_EQ(Counts(Cursor(otherDb_)), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
}

// Record order is the engine's own: a remote cursor refuses it rather than answer in the
// order of its primary index, and stays on its index; an index chosen by its slot is
// served in that index's order.
TEST_P(RemoteEdits, RecordOrderByIndexNumberIsLocalOnly) {
    TDataCursor& c = Cursor();
    for (int32_t n : {3, 1, 2}) Append(c, n);
    const uint8_t byCount = c.GetIndexNumber();
    if (Remote()) {
        const auto e = CatchEngineError([&] { c.SelectIndexNumber(kNoIndex); });
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->ErrorCode(), OSTRIM_REMOTEINVREQUEST);
        EXPECT_EQ(e->TableName(), "Notes");
        EXPECT_EQ(c.GetIndexNumber(), byCount);
        EXPECT_EQ(Counts(c), (std::vector<int32_t>{1, 2, 3}));
    } else {
        c.SelectIndexNumber(kNoIndex);
        EXPECT_EQ(Counts(c), (std::vector<int32_t>{3, 1, 2}));
    }
}

// An explicit record lock conflicts as an edit lock does, whoever holds the record: a
// client, a process beside the server or another cursor of the session; given back, it
// leaves nothing held that would stop another user's edit.
TEST_P(RemoteEdits, ExplicitRecordLocksConflictAsEditLocksDo) {
    TDataCursor& c = Cursor();
    for (int32_t n = 1; n <= 6; ++n) Append(c, n);
    c.First();
    c.LockCurrentRecord(5);
    EXPECT_EQ(c.GetLockedRecordNumber(), 5);
    for (TDataDirectory* db : {otherDb_, localDb_, db_}) {
        TDataCursor& other = Cursor(db);
        EXPECT_EQ(ErrorCodeOf([&] { other.LockCurrentRecord(5); }), OSTRIM_RECLOCKFAILED);
        Bytes r = Goto(other, 5);
        EXPECT_EQ(ErrorCodeOf([&] { other.GetCurrentRecord(r, true); }), OSTRIM_RECLOCKFAILED);
        Bytes six = Goto(other, 6, true);
        other.ModifyRecord(six, true, true);
    }
    c.UnlockRecord(5);
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    for (TDataDirectory* db : {otherDb_, localDb_}) {
        TDataCursor& other = Cursor(db);
        for (int32_t n : {5, 6}) {
            Bytes r = Goto(other, n, true);
            other.ModifyRecord(r, true, true);
        }
        other.LockCurrentRecord(5);
        other.UnlockRecord(5);
    }
    // The other way round: held beside the server, refused to the client.
    TDataCursor& local = Cursor(localDb_);
    local.LockCurrentRecord(3);
    EXPECT_EQ(ErrorCodeOf([&] { c.LockCurrentRecord(3); }), OSTRIM_RECLOCKFAILED);
    Bytes r = Goto(c, 3);
    EXPECT_EQ(ErrorCodeOf([&] { c.GetCurrentRecord(r, true); }), OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(c.GetLockedRecordNumber(), 0);
    local.UnlockRecord(3);
    Goto(c, 3, true);
    c.CancelRecord();
}

// A table write lock held elsewhere stops every edit through the server, as it stops a
// local one, and once let go the edits go through.
TEST_P(RemoteEdits, ATableWriteLockHeldElsewhereStopsEdits) {
    // The client's twin tries as often as the client asks; a local cursor as its session
    // tries the table files' locks.
    local_.SetFileLockRetry({.Tries = 2, .WaitMilliseconds = 1});
    TDataCursor& c = Cursor();
    for (int32_t n : {1, 2}) Append(c, n);
    // A process beside the server, or locally another session (the same one would hold the
    // lock itself).
    // The edit lock comes first: while the write lock is held, not even a read gets in.
    Bytes r = Goto(c, 2, true);
    PutCount(c, r, 7);
    {
        TDataCursor& writer = Cursor(Remote() ? localDb_ : otherDb_);
        writer.LockTableForWrite();
        EXPECT_EQ(ErrorCodeOf([&] { Append(c, 3); }), OSTRIM_LOCKTIMEOUT);
        EXPECT_EQ(ErrorCodeOf([&] { c.ModifyRecord(r, true, true); }), OSTRIM_LOCKTIMEOUT);
        writer.UnlockTableForWrite();
    }
    c.ModifyRecord(r, true, true);
    Append(c, 3);
    EXPECT_EQ(Counts(c), (std::vector<int32_t>{1, 3, 7}));
}

// The server's file layer fails one write in the middle of an edit: the client gets a
// coded error, the table opens and verifies clean and holds what it held, and the edit did
// not run twice (the server's request log has it once: the client does not send it again).
class RemoteEditFaults : public RemoteEdits {
  protected:
    void SetUp() override {
        config_.LogRequests = true;
        RemoteEdits::SetUp();
    }
    void FailOneEdit(int edit) {
        static constexpr const char* kRequests[] = {"REQUEST_APPENDRECORD", "REQUEST_MODIFYRECORD",
                                                    "REQUEST_DELETERECORD"};
        TDataCursor& c = Cursor();
        for (int32_t n : {1, 2}) Append(c, n, "v" + std::to_string(n));
        const Bytes stored = Goto(Cursor(localDb_), 2);
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        Bytes r = Goto(c, 2, edit == 1);
        Bytes fresh = edit == 0 ? NewRecord(c, 3, std::string("new")) : Bytes{};
        const size_t sent = RequestsLogged(kRequests[edit]);
        faults.Arm(TFileOperation::Write, 1, EIO);
        const auto e = CatchEngineError([&] {
            if (edit == 0) c.AppendRecord(fresh, true);
            if (edit == 1) {
                c.PutFieldValue(kTitle, r, false, false, View("changed"));
                c.ModifyRecord(r, true, true);
            }
            if (edit == 2) c.DeleteRecord(r, true);
        });
        faults.Disarm(TFileOperation::Write);
        ASSERT_TRUE(e.has_value());
        EXPECT_NE(e->ErrorCode(), 0);
        if (Remote()) {
            EXPECT_EQ(RequestsLogged(kRequests[edit]), sent + 1);
        }
        c.FreeAllBlobs(true);
        if (edit == 1) c.CancelRecord();
        EXPECT_EQ(c.GetLockedRecordNumber(), 0);
        // Opened afresh beside the server: as before, with its values.
        Fresh([&](TDataCursor& check) {
            EXPECT_EQ(Counts(check), (std::vector<int32_t>{1, 2}));
            EXPECT_EQ(BodyOf(check, 2), "v2");
            EXPECT_EQ(Goto(check, 2), stored);
        });
        // And the cursor goes on reading.
        EXPECT_EQ(Counts(c), (std::vector<int32_t>{1, 2}));
        // With every cursor closed, a verification beside the server finds nothing wrong.
        cursors_.clear();
        TBesideSession beside(config_.Databases[0].Folder, "Notes");
        TDataCursor check(*beside.Db);
        check.SetTableName("Notes");
        check.SetExclusive(true);
        EXPECT_TRUE(check.VerifyOrRepairTable(false, false, false));
    }
};

INSTANTIATE_TEST_SUITE_P(Ways, RemoteEditFaults, EveryWay(), WayName);

TEST_P(RemoteEditFaults, AFailedAppendLeavesTheTableAsItWas) {
    FailOneEdit(0);
}
TEST_P(RemoteEditFaults, AFailedModifyLeavesTheTableAsItWas) {
    FailOneEdit(1);
}
TEST_P(RemoteEditFaults, AFailedDeleteLeavesTheTableAsItWas) {
    FailOneEdit(2);
}

}  // namespace
}  // namespace noteweald::server::testing
