#include <fcntl.h>

#include <atomic>
#include <stdexcept>

#include "data_cursor_testing.h"
#include "data_table_testing.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;
using testkit::TableTest;
using testkit::TPeerProcess;

// The peer's side: a session of its own on the same folder, the table opened, what the
// test asks done, then held until the parent lets go. A failed expectation in the child
// ends it uncleanly, which the parent sees.
class TPeerTable {
  public:
    explicit TPeerTable(const std::string& folder, const TSharedTableRequest& request = {}) {
        session_.SetFileLockRetry({3, 3});
        session_.SetLockRetryCount(2);
        db_ = &session_.OpenDataDirectory("Notes", folder);
        if (db_->OpenSharedTable("Article", table_, request) != 0)
            throw std::runtime_error("peer open refused");
    }
    ~TPeerTable() {
        if (table_) db_->ReleaseSharedTable(table_, false, false, false);
    }
    TDataTable& operator*() { return *table_; }
    TDataTable* operator->() { return table_; }

  private:
    TDataSession session_{false};
    TDataDirectory* db_ = nullptr;
    TDataTable* table_ = nullptr;
};

void Require(bool condition) {
    if (!condition) throw std::runtime_error("peer expectation failed");
}

class TableLocks : public TableTest {
  protected:
    void SetUp() override {
        TableTest::SetUp();
        CreateTable("Article", true);
        table = Open("Article");
        ASSERT_NE(table, nullptr);
        AppendRow(*table, 1);
    }
    void TearDown() override {
        if (table) Release(table);
        TableTest::TearDown();
    }
    // Whether a peer process has record n's lock.
    bool PeerLocks(int32_t n) {
        TPeerProcess peer([&](const TPeerProcess::THold& hold) {
            TPeerTable other(folder.Path());
            (void)other->LockRecord(n);
            hold();
        });
        return peer.Ready() && peer.Release();
    }
    TDataTable* table = nullptr;
};

TEST_F(TableLocks, AWriterShutsOutReadersAndReadersShareTheTable) {
    {
        TPeerProcess writer([&](const TPeerProcess::THold& hold) {
            TPeerTable peer(folder.Path());
            Require(peer->BeginWrite() == TReadResult::Ok);
            hold();
            peer->EndWrite();
        });
        ASSERT_TRUE(writer.Ready());
        const int64_t slept = clock_.SleptMilliseconds();
        EXPECT_EQ(ErrorCodeOf([&] { (void)table->BeginRead(); }), OSTRIM_LOCKTIMEOUT);
        EXPECT_FALSE(table->IsReadLocked());
        // Three tries, 3 ms apart on the test's clock.
        EXPECT_EQ(clock_.SleptMilliseconds() - slept, 2 * 3);
        EXPECT_TRUE(writer.Release());
    }
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    {
        TPeerProcess reader([&](const TPeerProcess::THold& hold) {
            TPeerTable peer(folder.Path());
            Require(peer->BeginRead() == TReadResult::Ok);
            Require(ErrorCodeOf([&] { (void)peer->BeginWrite(); }) == OSTRIM_LOCKTIMEOUT);
            Require(!peer->IsWriteLocked());
            hold();
            peer->EndRead();
        });
        ASSERT_TRUE(reader.Ready());
        table->EndRead();
        // The other reader still holds its byte: no writer gets in.
        EXPECT_EQ(ErrorCodeOf([&] { (void)table->BeginWrite(); }), OSTRIM_LOCKTIMEOUT);
        EXPECT_TRUE(reader.Release());
    }
    EXPECT_EQ(table->BeginWrite(), TReadResult::Ok);
    table->EndWrite();
}

TEST_F(TableLocks, ARecordLockedInOneProcessIsRefusedInTheOther) {
    {
        TPeerProcess holder([&](const TPeerProcess::THold& hold) {
            TPeerTable peer(folder.Path());
            (void)peer->LockRecord(1);
            peer->EndRead();
            hold();
            peer->UnlockRecord(1);
        });
        ASSERT_TRUE(holder.Ready());
        const int64_t sleeps = clock_.Sleeps();
        const auto error = testkit::CatchEngineError([&] { (void)table->LockRecord(1); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->ErrorCode(), OSTRIM_RECLOCKFAILED);
        EXPECT_EQ(error->TableName(), "Article");
        // LockRetryCount + 1 tries, LockWaitTime apart; no read lock held while waiting.
        EXPECT_EQ(clock_.Sleeps() - sleeps, 2);
        EXPECT_FALSE(table->IsReadLocked());
        EXPECT_FALSE(table->IsRecordLocked(1));
        EXPECT_TRUE(holder.Release());
    }
    (void)table->LockRecord(1);
    table->EndRead();
    EXPECT_TRUE(table->IsRecordLocked(1));
    table->UnlockRecord(1);
    EXPECT_FALSE(table->IsRecordLocked(1));
}

// A cursor's explicit record lock holds the record against another process as an edit
// lock does, and one given back leaves nothing behind: neither the record's lock nor the
// header read lock the record lock took, which would stop the other process's writes.
TEST_F(TableLocks, ACursorsExplicitLockConflictsAcrossProcessesAndLeavesNothingBehind) {
    AppendRow(*table, 2);
    TPeerProcess peer([&](const TPeerProcess::THold& hold) {
        TDataSession session(false);
        session.SetFileLockRetry({3, 3});
        session.SetLockRetryCount(2);
        TDataDirectory& db = session.OpenDataDirectory("Notes", folder.Path());
        TDataCursor given(db), held(db);
        for (TDataCursor* c : {&given, &held}) {
            c->SetTableName("Article");
            c->Open();
        }
        given.LockCurrentRecord(2);
        given.UnlockRecord(2);
        held.LockCurrentRecord(1);
        Require(held.GetLockedRecordNumber() == 1);
        hold();
        held.UnlockRecord(1);
    });
    ASSERT_TRUE(peer.Ready());
    EXPECT_EQ(ErrorCodeOf([&] { (void)table->LockRecord(1); }), OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(ErrorCodeOf([&] { (void)table->BeginWrite(); }), 0);
    table->EndWrite();
    (void)table->LockRecord(2);
    table->EndRead();
    table->UnlockRecord(2);
    EXPECT_TRUE(peer.Release());
}

TEST_F(TableLocks, AChangeIsSeenAtTheNextReadBracketOnly) {
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    EXPECT_EQ(CountOf(*table, 1), 1);
    table->EndRead();
    TPeerProcess changer([&](const TPeerProcess::THold& hold) {
        TPeerTable peer(folder.Path());
        AppendRow(*peer, 2);
        hold();
    });
    ASSERT_TRUE(changer.Ready());
    // Nothing is re-read outside a bracket.
    EXPECT_EQ(table->GetPhysicalRecordCount(), 1);
    EXPECT_EQ(table->BeginRead(), TReadResult::Reloaded);
    EXPECT_EQ(table->GetPhysicalRecordCount(), 2);
    EXPECT_EQ(table->GetRecordCount(), 2);
    EXPECT_EQ(CountOf(*table, 2), 2);
    table->EndRead();
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    table->EndRead();
    EXPECT_TRUE(changer.Release());
}

TEST_F(TableLocks, AnExclusiveOpenRefusesEveryOpenElsewhere) {
    Release(table);
    table = nullptr;
    TPeerProcess owner([&](const TPeerProcess::THold& hold) {
        TPeerTable peer(folder.Path(), {.Exclusive = true});
        hold();
    });
    ASSERT_TRUE(owner.Ready());
    for (bool exclusive : {false, true}) {
        SCOPED_TRACE(exclusive);
        EXPECT_EQ(ErrorCodeOf([&] { Open("Article", {.Exclusive = exclusive}); }), OSTRIM_OSEACCES);
        EXPECT_TRUE(db->Tables().empty());
    }
    EXPECT_TRUE(owner.Release());
}

TEST_F(TableLocks, ARecordReleasedInATransactionStaysLockedUntilItEnds) {
    (void)table->LockRecord(1);
    table->EndRead();
    db->StartTransaction(false);
    table->UnlockRecord(1);
    EXPECT_TRUE(table->IsRecordLocked(1));
    EXPECT_TRUE(table->GetDeferredUnlocks().IsSet(1));
    // Locking it again inside the transaction is no new try.
    EXPECT_EQ(table->LockRecord(1), TReadResult::Ok);
    {
        TPeerProcess peer([&](const TPeerProcess::THold& hold) {
            TPeerTable other(folder.Path());
            Require(ErrorCodeOf([&] { (void)other->LockRecord(1); }) == OSTRIM_RECLOCKFAILED);
            hold();
        });
        EXPECT_TRUE(peer.Ready());
        EXPECT_TRUE(peer.Release());
    }
    db->Commit(true, false, false);
    EXPECT_FALSE(table->IsRecordLocked(1));
    TPeerProcess peer([&](const TPeerProcess::THold& hold) {
        TPeerTable other(folder.Path());
        (void)other->LockRecord(1);
        hold();
    });
    EXPECT_TRUE(peer.Ready());
    EXPECT_TRUE(peer.Release());
}

// Inside a transaction a record this process appended is locked in its own list alone: no
// other process knows of the record before a commit shows it, and the commit gives the
// lock back, or, when it goes on, makes the locks still held on such records seen by the
// others. A record that was there before is locked for everyone.
TEST_F(TableLocks, ARecordAppendedInATransactionIsLockedForThisProcessAlone) {
    AppendRow(*table, 2);
    db->StartTransaction(false);
    AppendRow(*table, 3);
    AppendRow(*table, 4);
    for (int32_t n = 2; n <= 4; ++n) (void)table->LockRecord(n);
    table->UnlockRecord(4);
    const auto peerLocks = [&](int32_t n) { return PeerLocks(n); };
    EXPECT_FALSE(peerLocks(2));
    EXPECT_TRUE(peerLocks(3));
    db->Commit(false, false, false);
    EXPECT_TRUE(table->IsRecordLocked(3));
    EXPECT_FALSE(table->IsRecordLocked(4));
    EXPECT_FALSE(peerLocks(2));
    EXPECT_FALSE(peerLocks(3));
    EXPECT_TRUE(peerLocks(4));
    table->UnlockRecord(2);
    table->UnlockRecord(3);
    db->Commit(true, false, false);
    for (int32_t n = 1; n <= 4; ++n) {
        EXPECT_FALSE(table->IsRecordLocked(n));
        EXPECT_TRUE(peerLocks(n));
    }
}

// A run of records a transaction is about to change is locked for everyone in one step;
// the records of it that were never changed are given back at once, the changed ones at
// the end of the transaction. A run with a record held already is not taken at all.
TEST_F(TableLocks, ARunLockedAheadHoldsItsRecordsAndGivesBackTheUnusedOnes) {
    for (int32_t v = 2; v <= 6; ++v) AppendRow(*table, v);
    const auto peerLocks = [&](int32_t n) { return PeerLocks(n); };
    EXPECT_EQ(table->LockRecordRunAhead(2, 3), 0) << "outside a transaction";
    db->StartTransaction(false);
    (void)table->LockRecord(6);
    EXPECT_EQ(table->LockRecordRunAhead(5, 2), 0);
    EXPECT_FALSE(table->IsRecordLocked(5));
    EXPECT_EQ(table->LockRecordRunAhead(2, 3), 3);
    for (int32_t n : {2, 3, 4}) EXPECT_FALSE(peerLocks(n)) << n;
    EXPECT_TRUE(peerLocks(1));
    EXPECT_TRUE(peerLocks(5));
    EXPECT_EQ(table->LockRecord(3), TReadResult::Ok);
    table->UnlockRecord(3);
    table->ReleaseUnusedRecordLocks(2, 3);
    EXPECT_FALSE(table->IsRecordLocked(2));
    EXPECT_TRUE(table->IsRecordLocked(3));
    EXPECT_FALSE(table->IsRecordLocked(4));
    EXPECT_TRUE(peerLocks(2));
    EXPECT_FALSE(peerLocks(3));
    EXPECT_TRUE(peerLocks(4));
    table->UnlockRecord(6);
    db->Commit(true, false, false);
    for (int32_t n = 1; n <= 6; ++n) {
        EXPECT_FALSE(table->IsRecordLocked(n)) << n;
        EXPECT_TRUE(peerLocks(n)) << n;
    }
}

// Scattered runs are locked ahead in one step for everyone, the records between them left
// free; a run whose gap holds another process's lock is not taken at all; and the commit
// gives every changed record back, however scattered.
TEST_F(TableLocks, ScatteredRunsLockedAheadLeaveTheRecordsBetweenThemFree) {
    for (int32_t v = 2; v <= 10; ++v) AppendRow(*table, v);
    const auto peerLocks = [&](int32_t n) { return PeerLocks(n); };
    db->StartTransaction(false);
    std::vector<TRecordRun> runs{{2, 2}, {6, 1}, {8, 2}};
    EXPECT_EQ(table->LockRecordRunsAhead(runs), 5);
    for (int32_t n = 1; n <= 10; ++n) {
        const bool taken = (n >= 2 && n <= 3) || n == 6 || (n >= 8 && n <= 9);
        EXPECT_EQ(table->IsRecordLocked(n), taken) << n;
        EXPECT_EQ(peerLocks(n), !taken) << n;
    }
    for (int32_t n : {2, 3, 6, 8, 9}) table->UnlockRecord(n);
    db->Commit(true, false, false);
    for (int32_t n = 1; n <= 10; ++n) {
        EXPECT_FALSE(table->IsRecordLocked(n)) << n;
        EXPECT_TRUE(peerLocks(n)) << n;
    }

    TPeerProcess holder([&](const TPeerProcess::THold& hold) {
        TPeerTable other(folder.Path());
        (void)other->LockRecord(5);
        other->EndRead();
        hold();
    });
    ASSERT_TRUE(holder.Ready());
    db->StartTransaction(false);
    runs = {{2, 2}, {7, 1}};
    EXPECT_EQ(table->LockRecordRunsAhead(runs), 0);
    for (int32_t n = 1; n <= 10; ++n) EXPECT_FALSE(table->IsRecordLocked(n)) << n;
    EXPECT_TRUE(peerLocks(2));
    db->Commit(true, false, false);
    EXPECT_TRUE(holder.Release());
}

TEST_F(TableLocks, RecordLockMistakesAreCoded) {
    EXPECT_EQ(ErrorCodeOf([&] { (void)table->LockRecord(0); }), OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(ErrorCodeOf([&] { table->UnlockRecord(0); }), OSTRIM_UNLOCKFAILED);
    EXPECT_EQ(ErrorCodeOf([&] { table->UnlockRecord(1); }), OSTRIM_UNLOCKFAILED);
    // With no retries a refused lock is tried once, without a wait.
    session.SetLockRetryCount(0);
    (void)table->LockRecord(1);
    table->EndRead();
    TDataSession other{false};
    other.SetFileLockRetry({1, 3});
    other.SetLockRetryCount(0);
    TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
    TDataTable* second = nullptr;
    ASSERT_EQ(otherDb.OpenSharedTable("Article", second, {}), 0);
    const int64_t sleeps = clock_.Sleeps();
    EXPECT_EQ(ErrorCodeOf([&] { (void)second->LockRecord(1); }), OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(clock_.Sleeps(), sleeps);
    otherDb.ReleaseSharedTable(second, false, false, false);
    table->UnlockRecords(false);
    EXPECT_FALSE(table->IsRecordLocked(1));
}

TEST_F(TableLocks, AFailedReadUnlockStillClearsTheReadLock) {
    TFaultFileLayer faults(clock_);
    TScopedOSFileLayer scoped(faults);
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    // The next lock call is the release of the BLOB file's read byte.
    faults.Arm(TFileOperation::SetLock, 1, EIO);
    EXPECT_EQ(ErrorCodeOf([&] { table->EndRead(); }), OSTRIM_UNLOCKFAILED);
    EXPECT_FALSE(table->IsReadLocked());
    // The next bracket really takes its bytes again instead of returning at once.
    const int before = faults.Calls(TFileOperation::SetLock);
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    EXPECT_TRUE(table->IsReadLocked());
    EXPECT_GT(faults.Calls(TFileOperation::SetLock), before);
    table->EndRead();
}

TEST_F(TableLocks, ReadBracketsNestWithTheWriteAndTransactionLocks) {
    EXPECT_EQ(table->BeginQueryRead(), TReadResult::Ok);
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    EXPECT_FALSE(table->IsReadLocked());
    // The statement's read byte is set aside while this process writes and comes back.
    EXPECT_EQ(table->BeginWrite(), TReadResult::Ok);
    EXPECT_TRUE(table->IsWriteLocked());
    table->EndWrite();
    EXPECT_TRUE(table->IsQueryReadLocked());
    TPeerProcess writer([&](const TPeerProcess::THold& hold) {
        TPeerTable peer(folder.Path());
        Require(ErrorCodeOf([&] { (void)peer->BeginWrite(); }) == OSTRIM_LOCKTIMEOUT);
        hold();
    });
    EXPECT_TRUE(writer.Ready());
    EXPECT_TRUE(writer.Release());
    table->EndQueryRead();
    db->StartTransaction(false);
    EXPECT_TRUE(table->IsTransactionLocked());
    EXPECT_EQ(table->BeginRead(), TReadResult::Ok);
    EXPECT_FALSE(table->IsReadLocked());
    db->Rollback(false);
    EXPECT_FALSE(table->IsTransactionLocked());
}

// Refuses to open the folder's files for writing, as a folder the user may only read.
class TNoWriteAccessLayer : public TForwardingFileLayer {
  public:
    TNoWriteAccessLayer(TOSFileLayer& inner, std::string folder)
        : TForwardingFileLayer(inner), folder_(std::move(folder)) {}
    int Open(const char* path, int flags, mode_t mode) override {
        if ((flags & O_ACCMODE) != O_RDONLY && std::string_view(path).starts_with(folder_))
            return -EACCES;
        return TForwardingFileLayer::Open(path, flags, mode);
    }
    int SetLock(int fd, short type, int64_t offset, int64_t length) override {
        if (type == F_WRLCK) ++WriteLocks;
        return TForwardingFileLayer::SetLock(fd, type, offset, length);
    }
    std::atomic<int> WriteLocks{0};

  private:
    std::string folder_;
};

TEST_F(TableLocks, ATableReadOnlyForLackOfPermissionStillTakesSharedReadBytes) {
    Release(table);
    table = nullptr;
    TNoWriteAccessLayer noWrite(clock_, folder.Path());
    TScopedOSFileLayer scoped(noWrite);
    TDataTable* reader = Open("Article");
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->IsReadOnly());
    EXPECT_FALSE(reader->IsFilesReadOnly());
    noWrite.WriteLocks = 0;
    EXPECT_EQ(reader->BeginRead(), TReadResult::Ok);
    EXPECT_TRUE(reader->IsReadLocked());
    EXPECT_EQ(noWrite.WriteLocks, 0);
    {
        // A writer elsewhere is shut out by the shared read bytes.
        TPeerProcess writer([&](const TPeerProcess::THold& hold) {
            SetOSFileLayer(&clock_);
            TPeerTable peer(folder.Path());
            Require(ErrorCodeOf([&] { (void)peer->BeginWrite(); }) == OSTRIM_LOCKTIMEOUT);
            hold();
        });
        EXPECT_TRUE(writer.Ready());
        EXPECT_TRUE(writer.Release());
    }
    reader->EndRead();
    Release(reader);
}

// ---- the same locks seen through cursors: of one session, and of two ----------------------
// The cursors under test are the fixture's (a local session's, or a server client's); the
// other user is a second cursor of their session or a cursor of a second session (locally
// another session on the folder, through a server a second client with a session of its
// own there).
class CursorLocks : public testkit::CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Article", testkit::NotesRequest());
        auto filler = OpenCursor("Article");
        for (int32_t count : {1, 2}) testkit::AppendCount(*filler, count);
        second = SecondSession();
    }
    // A cursor of the fixture's session or of the second.
    std::unique_ptr<TDataCursor> OpenOn(bool secondSession, bool exclusive = false) {
        return secondSession ? second->OpenCursor("Article", exclusive)
                             : OpenCursor("Article", exclusive);
    }
    std::unique_ptr<testkit::TSecondSession> second;
};

// The holder's own record is refused to every other cursor with the table's name: another
// cursor of its session at once (the session's table knows the record is being edited),
// one of another session after LockRetryCount + 1 tries, LockWaitTime apart.
TEST_F(CursorLocks, ARecordLockIsRefusedWithTheTableUntilItsHolderLetsGo) {
    for (const bool secondSession : {false, true}) {
        SCOPED_TRACE(secondSession ? "a cursor of another session" : "another cursor");
        auto holder = OpenCursor("Article");
        auto other = OpenOn(secondSession);
        testkit::ReadForEdit(*holder, 1);
        EXPECT_EQ(holder->GetLockedRecordNumber(), 1);
        const int64_t sleeps = clock_.Sleeps();
        const auto error = testkit::CatchEngineError([&] { testkit::ReadForEdit(*other, 1); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->ErrorCode(), OSTRIM_RECLOCKFAILED);
        EXPECT_EQ(error->TableName(), "Article");
        EXPECT_EQ(error->DatabaseName(), CursorDatabase().GetDirectoryText());
        EXPECT_EQ(clock_.Sleeps() - sleeps, secondSession ? 2 : 0);
        EXPECT_EQ(other->GetLockedRecordNumber(), 0);
        // Another record is free; the held one is free once its holder lets go.
        testkit::ReadForEdit(*other, 2);
        other->UnlockRecord();
        holder->UnlockRecord();
        EXPECT_EQ(holder->GetLockedRecordNumber(), 0);
        testkit::ReadForEdit(*other, 1);
        EXPECT_EQ(other->GetLockedRecordNumber(), 1);
        EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(*holder, 1); }), OSTRIM_RECLOCKFAILED);
        other->UnlockRecord();
    }
}

TEST_F(CursorLocks, AnExclusiveOpenRefusesEveryOtherOpenButItsClones) {
    {
        auto owner = OpenCursor("Article", true);
        for (const bool secondSession : {false, true})
            for (const bool exclusive : {false, true}) {
                SCOPED_TRACE(::testing::Message() << (secondSession ? "another session, " : "")
                                                  << (exclusive ? "exclusive" : "shared"));
                const auto error =
                    testkit::CatchEngineError([&] { OpenOn(secondSession, exclusive); });
                ASSERT_TRUE(error);
                EXPECT_EQ(error->ErrorCode(), OSTRIM_OSEACCES);
                // The session's registry names the table; the process's file registry, which
                // another session meets, its data file (a server keeps its folder to itself).
                EXPECT_TRUE(error->TableName().ends_with(secondSession ? "Article.DAT" : "Article"))
                    << error->TableName();
            }
        auto clone = owner->Clone();
        EXPECT_TRUE(clone->IsOpen());
        EXPECT_EQ(testkit::CountsOf(*clone), (std::vector<int32_t>{1, 2}));
    }
    // Gone with its clone: the table opens anywhere, and a shared open elsewhere refuses an
    // exclusive one in turn.
    auto shared = OpenOn(true);
    EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Article", true); }), OSTRIM_OSEACCES);
    auto alongside = OpenCursor("Article");
    EXPECT_EQ(testkit::CountsOf(*alongside), (std::vector<int32_t>{1, 2}));
}

TEST_F(CursorLocks, WhatAnotherSessionChangesIsSeenAtTheNextRead) {
    session.SetStrictChangeDetection(true);  // a server's clients always ask so
    auto reader = OpenCursor("Article");
    EXPECT_EQ(testkit::CountsOf(*reader), (std::vector<int32_t>{1, 2}));
    auto writer = second->OpenCursor("Article");
    testkit::AppendCount(*writer, 3);
    // The first record gets another Count, the second goes.
    std::vector<uint8_t> r(writer->GetRecordSize());
    writer->First();
    ASSERT_EQ(writer->GetNextRecord(r), 0);
    ASSERT_EQ(writer->GetCurrentRecord(r, true), 0);
    uint8_t value[4];
    StoreLE<int32_t>(value, 10);
    writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
    writer->ModifyRecord(r, true, false);
    ASSERT_EQ(writer->GetNextRecord(r), 0);
    ASSERT_EQ(writer->GetCurrentRecord(r, true), 0);
    writer->DeleteRecord(r, false);
    EXPECT_EQ(testkit::CountsOf(*reader), (std::vector<int32_t>{10, 3}));
    EXPECT_EQ(reader->GetRecordCount(), 2);
}

// Inside a transaction a record given back, or held by a cursor that closes, stays locked
// for every other session until the transaction ends, either way; its holder may take it
// again meanwhile.
TEST_F(CursorLocks, ARecordReleasedInATransactionStaysLockedUntilItEnds) {
    for (const bool commit : {true, false})
        for (const bool close : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (close ? "closed, " : "given back, ")
                                              << (commit ? "commit" : "rollback"));
            auto holder = OpenCursor("Article");
            auto other = second->OpenCursor("Article");
            CursorDatabase().StartTransaction(false);
            testkit::ReadForEdit(*holder, 1);
            holder->UnlockRecord();
            EXPECT_EQ(holder->GetLockedRecordNumber(), 0);
            EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(*other, 1); }), OSTRIM_RECLOCKFAILED);
            testkit::ReadForEdit(*other, 2);
            other->UnlockRecord();
            testkit::ReadForEdit(*holder, 1);
            if (close)
                holder.reset();
            else
                holder->UnlockRecord();
            EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(*other, 1); }), OSTRIM_RECLOCKFAILED);
            if (commit)
                CursorDatabase().Commit(true, false, false);
            else
                CursorDatabase().Rollback(false);
            EXPECT_FALSE(CursorDatabase().InTransaction);
            testkit::ReadForEdit(*other, 1);
            EXPECT_EQ(other->GetLockedRecordNumber(), 1);
            other->UnlockRecord();
        }
}

}  // namespace
}  // namespace ostrim
