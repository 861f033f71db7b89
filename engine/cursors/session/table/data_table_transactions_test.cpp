#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "data_cursor_testing.h"
#include "data_table_testing.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;
using testkit::TableTest;
using testkit::TRecordingFileLayer;

class BufferedWrites : public TableTest {
  protected:
    void SetUp() override {
        TableTest::SetUp();
        CreateTable("Article", true);
        table = Open("Article");
        ASSERT_NE(table, nullptr);
        for (int i = 1; i <= 3; ++i) AppendRow(*table, i);
    }
    void TearDown() override {
        if (table) Release(table);
        TableTest::TearDown();
    }
    void Touch(int32_t recordNumber) {
        TRecord* r = nullptr;
        ASSERT_TRUE(
            table->GetRecord(nullptr, recordNumber, false, TReadDirection::Forward, false, r));
        r->SetModified();
        table->ReleaseRecord(r);
    }
    void ChangeEveryFile() {
        Touch(1);
        Touch(2);
        table->SetLastUniqueId(table->GetLastUniqueId() + 1);
        table->IncRecordCount();
        TBlock* block = nullptr;
        ASSERT_TRUE(table->AllocateBlock(nullptr, block));
        block->WriteData(0, 5, "hello");
        table->ReleaseBlock(block);
    }
    TDataTable* table = nullptr;
};

TEST_F(BufferedWrites, FilesAreWrittenDataIndexBlobEachFlushedOnlyWhenAsked) {
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    const uint16_t recordSize = table->GetRecordSize();

    ChangeEveryFile();
    recorder.Take();
    table->WriteBuffers(false, false, false, false, true);
    const auto events = recorder.Take();
    // The pass's mark first; per file its entries (the two records as one run), then its
    // header; the data file synced before the index and BLOB files are written, which are
    // synced after both were; last the data header's byte as it was before the mark.
    EXPECT_EQ(TRecordingFileLayer::Summary(events),
              "W DAT, W DAT, W DAT, S DAT, W IDX, W BLB, W BLB, S IDX, S BLB, W DAT");
    ASSERT_EQ(events.size(), 10u);
    EXPECT_EQ(events[0].Offset, int64_t(dh::HeaderModified));
    EXPECT_EQ(events[0].Count, 1u);
    EXPECT_EQ(events[1].Count, 2u * recordSize);
    EXPECT_EQ(events[2].Offset, 0);
    EXPECT_EQ(events[9].Offset, int64_t(dh::HeaderModified));

    struct TCase {
        const char* Name;
        bool ForceFlush, SessionFlush;
        const char* Expected;
    } cases[] = {
        // Unsynced, the data header is written once, ending the pass.
        {"no flush asked", false, false, "W DAT, W DAT, W IDX, W BLB, W BLB, W DAT"},
        {"the session flushes", false, true,
         "W DAT, W DAT, W DAT, S DAT, W IDX, W BLB, W BLB, S IDX, S BLB, W DAT"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        session.SetForceBufferFlush(c.SessionFlush);
        ChangeEveryFile();
        recorder.Take();
        table->WriteBuffers(true, false, false, false, c.ForceFlush);
        EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()), c.Expected);
    }
    session.SetForceBufferFlush(true);
    // Nothing written, nothing flushed, however much a flush is asked for.
    table->WriteBuffers(false, false, false, false, true);
    EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()), "");
    // Records apart are written apart; a forced header is written unmodified.
    Touch(1);
    Touch(3);
    table->WriteBuffers(false, false, true, false, false);
    const auto apart = recorder.Take();
    EXPECT_EQ(TRecordingFileLayer::Summary(apart),
              "W DAT, W DAT, W DAT, S DAT, W IDX, S IDX, W DAT");
    ASSERT_EQ(apart.size(), 7u);
    EXPECT_EQ(apart[1].Count, recordSize);
    EXPECT_EQ(apart[2].Count, recordSize);
}

TEST_F(BufferedWrites, ASyncedPassHasItsMarkOnTheDiskBeforeItsFirstBlock) {
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    session.SetForceBufferFlush(true);
    // Blocks alone: the data file has nothing of its own to write and sync first, so the
    // mark is synced by itself before the BLOB file is touched; the pass still syncs each
    // file it wrote once.
    TBlock* block = nullptr;
    ASSERT_TRUE(table->AllocateBlock(nullptr, block));
    block->WriteData(0, 5, "hello");
    table->ReleaseBlock(block);
    recorder.Take();
    table->WriteBuffers(false, false, false, false, false);
    const auto events = recorder.Take();
    EXPECT_EQ(TRecordingFileLayer::Summary(events), "W DAT, S DAT, W BLB, W BLB, S BLB, W DAT");
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].Offset, int64_t(dh::HeaderModified));
    EXPECT_EQ(events[0].Count, 1u);
    EXPECT_EQ(events[5].Offset, int64_t(dh::HeaderModified));
}

TEST_F(BufferedWrites, AForcedFlushSessionSyncsTheMarkBeforeABlockTheCacheWritesToMakeRoom) {
    Release(table);
    session.SetBlockCacheLimit(2);
    table = Open("Article");
    ASSERT_NE(table, nullptr);
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    const auto writeBlocks = [&] {
        for (int i = 0; i < 4; ++i) {
            TBlock* block = nullptr;
            ASSERT_TRUE(table->AllocateBlock(nullptr, block));
            block->WriteData(0, 5, "hello");
            table->ReleaseBlock(block);
        }
    };
    // Unsynced, the blocks the cache lets go of follow the mark as they always did.
    writeBlocks();
    table->WriteBuffers(false, false, false, false, false);
    EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()).substr(0, 14), "W DAT, W BLB, ");

    session.SetForceBufferFlush(true);
    writeBlocks();
    const std::string midEdit = TRecordingFileLayer::Summary(recorder.Take());
    EXPECT_EQ(midEdit.substr(0, 19), "W DAT, S DAT, W BLB") << midEdit;
    // One sync of the mark in the pass, however many blocks the cache writes.
    EXPECT_EQ(midEdit.find("S DAT", 8), std::string::npos) << midEdit;
    table->WriteBuffers(false, false, false, false, false);
    const std::string pass = TRecordingFileLayer::Summary(recorder.Take());
    EXPECT_EQ(pass.find("S DAT"), std::string::npos) << pass;
    EXPECT_NE(pass.find("S BLB"), std::string::npos) << pass;
}

TEST_F(BufferedWrites, InATransactionNothingIsWrittenUntilTheCommit) {
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    db->StartTransaction(false);
    recorder.Take();
    const int32_t counter = table->GetDataChangeCount();
    ChangeEveryFile();
    AppendRow(*table, 4);
    table->WriteBuffers(true, true, false, false, true);
    EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()), "");
    // A forced header is only marked: its counter moves in memory.
    EXPECT_EQ(table->GetDataChangeCount(), counter + 1);
    EXPECT_TRUE(table->IsWritten());

    db->Commit(true, true, false);
    const std::string summary = TRecordingFileLayer::Summary(recorder.Take());
    EXPECT_EQ(summary.substr(0, 5), "W DAT");
    EXPECT_NE(summary.find("S BLB"), std::string::npos);
    EXPECT_FALSE(table->InTransaction());
    EXPECT_EQ(table->GetPhysicalRecordCount(), 4);
}

TEST_F(BufferedWrites, AnExclusiveTableWritesItsBuffersWhenItsLastCursorCloses) {
    Release(table);
    table = Open("Article", {.Exclusive = true});
    TRecordingFileLayer recorder(clock_);
    TScopedOSFileLayer scoped(recorder);
    Touch(2);
    TDataTable* second = Open("Article", {.ExclusiveClone = true, .Exclusive = true});
    Release(second);
    EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()), "");
    Release(table);
    table = nullptr;
    // The record, between the pass's mark and the byte put back.
    EXPECT_EQ(TRecordingFileLayer::Summary(recorder.Take()), "W DAT, W DAT, W DAT");
}

// Three tables in one transaction.
class TableTransactions : public TableTest {
  protected:
    void SetUp() override {
        TableTest::SetUp();
        OpenThree();
    }
    void TearDown() override {
        ReleaseThree();
        TableTest::TearDown();
    }
    void OpenThree() {
        for (int i = 0; i < 3; ++i) {
            CreateTable(names[i], i == 2);
            tables[i] = Open(names[i]);
            ASSERT_NE(tables[i], nullptr);
            AppendRow(*tables[i], 10 + i);
        }
    }
    void ReleaseThree() {
        for (TDataTable*& t : tables) {
            if (t) Release(t);
            t = nullptr;
        }
    }
    void ChangeThree() {
        for (int i = 0; i < 3; ++i) AppendRow(*tables[i], 20 + i);
    }
    // What another session reads from the files.
    std::vector<int32_t> CountsOnDisk() {
        TDataSession other{false};
        other.SetFileLockRetry({3, 3});
        TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
        std::vector<int32_t> counts;
        for (const char* name : names) {
            TDataTable* t = nullptr;
            EXPECT_EQ(otherDb.OpenSharedTable(name, t, {}), 0);
            if (!t) return counts;
            counts.push_back(t->GetPhysicalRecordCount());
            otherDb.ReleaseSharedTable(t, false, false, false);
        }
        return counts;
    }
    void ExpectOutOfTransaction() {
        EXPECT_FALSE(db->InTransaction);
        for (TDataTable* t : tables) {
            EXPECT_FALSE(t->InTransaction());
            EXPECT_FALSE(t->IsTransactionLocked());
            EXPECT_FALSE(t->IsWriteLocked());
        }
    }
    const char* names[3] = {"First", "Second", "Third"};
    TDataTable* tables[3] = {};
};

TEST_F(TableTransactions, CommitWritesEveryTableAndRollbackLeavesEveryTableAsItWas) {
    db->StartTransaction(false);
    db->StartTransaction(false);  // the running one goes on
    ChangeThree();
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{1, 1, 1}));
    db->Commit(true, false, false);
    ExpectOutOfTransaction();
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{2, 2, 2}));

    db->StartTransaction(false);
    ChangeThree();
    for (TDataTable* t : tables) EXPECT_EQ(t->GetPhysicalRecordCount(), 3);
    db->Rollback(false);
    ExpectOutOfTransaction();
    for (TDataTable* t : tables) {
        EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
        EXPECT_EQ(t->GetRecordCount(), 2);
    }
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{2, 2, 2}));
}

TEST_F(TableTransactions, ATableOpenedDuringTheTransactionJoinsIt) {
    ReleaseThree();
    db->StartTransaction(false);
    OpenThree();
    for (TDataTable* t : tables) EXPECT_TRUE(t->InTransaction());
    // A table whose last cursor leaves stays until the transaction ends.
    Release(tables[0]);
    ASSERT_EQ(db->Tables().size(), 3u);
    EXPECT_TRUE(tables[0]->IsOpen());
    tables[0] = nullptr;
    db->Rollback(false);
    EXPECT_EQ(db->Tables().size(), 2u);
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{0, 0, 0}));
}

TEST_F(TableTransactions, ACommitThatGoesOnKeepsTheTransactionLock) {
    db->StartTransaction(false);
    ChangeThree();
    db->Commit(false, false, false);
    EXPECT_TRUE(db->InTransaction);
    for (TDataTable* t : tables) {
        EXPECT_TRUE(t->InTransaction());
        EXPECT_TRUE(t->IsTransactionLocked());
        EXPECT_FALSE(t->IsWriteLocked());
    }
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{2, 2, 2}));
    db->Rollback(false);
    ExpectOutOfTransaction();
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{2, 2, 2}));
}

// Every write and every sync of a commit fails in turn: the failure is raised, every
// table leaves the transaction with its locks gone, and each table opens afterwards.
TEST_F(TableTransactions, AFailureAtAnyWriteOrSyncOfTheCommitEndsItCleanly) {
    ReleaseThree();
    for (TFileOperation op : {TFileOperation::Write, TFileOperation::Sync}) {
        int total = 0;
        for (int failAt = 0; failAt == 0 || failAt <= total; ++failAt) {
            SCOPED_TRACE(::testing::Message()
                         << (op == TFileOperation::Write ? "write " : "sync ") << failAt);
            for (const char* name : names) (void)db->DeleteSharedTable(name, false);
            OpenThree();
            db->StartTransaction(false);
            ChangeThree();
            for (int i = 0; i < 3; ++i) {
                // A value in the BLOB table, so that its file has blocks to write.
                TBlock* block = nullptr;
                if (i == 2 && tables[i]->AllocateBlock(nullptr, block)) {
                    block->WriteData(0, 3, "abc");
                    tables[i]->ReleaseBlock(block);
                }
            }
            TFaultFileLayer faults(clock_);
            {
                TScopedOSFileLayer scoped(faults);
                faults.Arm(op, failAt, EIO);
                const uint16_t code = ErrorCodeOf([&] { db->Commit(true, true, false); });
                if (failAt == 0) {
                    total = faults.Calls(op);
                    ASSERT_GT(total, 0);
                    EXPECT_EQ(code, 0);
                } else {
                    EXPECT_EQ(code, OSTRIM_WRITEERR);
                }
            }
            ExpectOutOfTransaction();
            // No lock of this process is left on any of the three files.
            TDataSession other{false};
            other.SetFileLockRetry({1, 3});
            TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
            for (const char* name : names) {
                TDataTable* t = nullptr;
                ASSERT_EQ(otherDb.OpenSharedTable(name, t, {}), 0);
                EXPECT_EQ(t->BeginWrite(), TReadResult::Ok);
                t->EndWrite();
                otherDb.ReleaseSharedTable(t, false, false, false);
            }
            ReleaseThree();
            // Each table opens again and its headers pass their checks.
            for (const char* name : names) {
                SCOPED_TRACE(name);
                TDataTable* t = nullptr;
                EXPECT_EQ(ErrorCodeOf([&] { t = Open(name); }), 0);
                if (t) Release(t);
            }
        }
        EXPECT_GE(total, 3);  // every table wrote
    }
}

TEST_F(TableTransactions, AFailedCommitLockLeavesTheTransactionOpen) {
    db->StartTransaction(false);
    ChangeThree();
    {
        // Another reader of the first table keeps its index write range from being taken;
        // the commit locks the last table first, so that one has its range already.
        TDataSession other{false};
        other.SetFileLockRetry({1, 3});
        TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
        TDataTable* reader = nullptr;
        ASSERT_EQ(otherDb.OpenSharedTable("First", reader, {}), 0);
        EXPECT_EQ(reader->BeginRead(), TReadResult::Ok);
        EXPECT_EQ(ErrorCodeOf([&] { db->Commit(true, false, false); }), OSTRIM_LOCKTIMEOUT);
        reader->EndRead();
        otherDb.ReleaseSharedTable(reader, false, false, false);
    }
    EXPECT_TRUE(db->InTransaction);
    for (TDataTable* t : tables) {
        EXPECT_TRUE(t->InTransaction());
        EXPECT_FALSE(t->IsWriteLocked());
    }
    db->Commit(true, false, false);
    ExpectOutOfTransaction();
    EXPECT_EQ(CountsOnDisk(), (std::vector<int32_t>{2, 2, 2}));
}

// ---- transactions of the cursors' database, seen by a second session ----------------------
// Three tables, the last with a BLOB field; the cursors under test write them, a second
// session (locally another on the folder, through a server a second client) looks.
class CursorTransactions : public testkit::CursorTest {
  protected:
    using TCounts = std::vector<std::vector<int32_t>>;
    void SetUp() override {
        CursorTest::SetUp();
        session.SetStrictChangeDetection(true);  // as a server's clients ask
        for (int i = 0; i < 3; ++i) {
            CreateThroughCursor(names[i], testkit::NotesRequest(i == 2));
            testkit::AppendCount(*OpenCursor(names[i]), 10 + i);
        }
        second = SecondSession();
    }
    // Each table's Counts as a cursor opened for the look reads them.
    static TCounts CountsThrough(
        const std::function<std::unique_ptr<TDataCursor>(const char*)>& open) {
        TCounts counts;
        for (const char* name : names) counts.push_back(testkit::CountsOf(*open(name)));
        return counts;
    }
    TCounts SeenBySecond() {
        return CountsThrough([&](const char* name) { return second->OpenCursor(name); });
    }
    TCounts SeenHere() {
        return CountsThrough([&](const char* name) { return OpenCursor(name); });
    }
    TDataDirectory& Database() { return CursorDatabase(); }
    static constexpr const char* names[3] = {"First", "Second", "Third"};
    const TCounts before{{10}, {11}, {12}};
    std::unique_ptr<testkit::TSecondSession> second;
};

TEST_F(CursorTransactions, CommitWritesEveryTableAndRollbackLeavesEveryTableAsItWas) {
    std::unique_ptr<TDataCursor> cursors[3];
    for (int i = 0; i < 3; ++i) cursors[i] = OpenCursor(names[i]);
    Database().StartTransaction(false);
    Database().StartTransaction(false);  // the running one goes on
    EXPECT_TRUE(Database().InTransaction);
    for (int i = 0; i < 3; ++i) testkit::AppendCount(*cursors[i], 20 + i);
    const TCounts changed{{10, 20}, {11, 21}, {12, 22}};
    EXPECT_EQ(SeenHere(), changed);
    EXPECT_EQ(SeenBySecond(), before);
    {
        // Nobody else writes a table of the transaction meanwhile.
        auto writer = second->OpenCursor("Second");
        EXPECT_EQ(ErrorCodeOf([&] { testkit::AppendCount(*writer, 99); }), OSTRIM_LOCKTIMEOUT);
    }
    Database().Commit(true, false, false);
    EXPECT_FALSE(Database().InTransaction);
    EXPECT_EQ(SeenBySecond(), changed);

    Database().StartTransaction(false);
    for (int i = 0; i < 3; ++i) testkit::AppendCount(*cursors[i], 30 + i);
    Database().Rollback(false);
    EXPECT_FALSE(Database().InTransaction);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(testkit::CountsOf(*cursors[i]), changed[i]);
        EXPECT_EQ(cursors[i]->GetRecordCount(), 2);
    }
    EXPECT_EQ(SeenBySecond(), changed);
    // The second session writes again once the transaction is over.
    auto writer = second->OpenCursor("Second");
    testkit::AppendCount(*writer, 41);
    EXPECT_EQ(testkit::CountsOf(*cursors[1]), (std::vector<int32_t>{11, 21, 41}));
}

// A table opened while the transaction runs joins it, and stays in it after its last
// cursor closed: the rollback takes back what was written through that cursor too.
TEST_F(CursorTransactions, ATableOpenedDuringTheTransactionJoinsIt) {
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit ? "commit" : "rollback");
        Database().StartTransaction(false);
        testkit::AppendCount(*OpenCursor("First"), 50);
        auto kept = OpenCursor("Third");
        testkit::AppendCount(*kept, 52);
        EXPECT_EQ(SeenBySecond(), before);
        if (commit)
            Database().Commit(true, false, false);
        else
            Database().Rollback(false);
        const TCounts after = commit ? TCounts{{10, 50}, {11}, {12, 52}} : before;
        EXPECT_EQ(SeenBySecond(), after);
        EXPECT_EQ(SeenHere(), after);
    }
}

// A commit that goes on writes what the transaction changed and keeps it running: others
// still write nothing, the records it gave back are free, and a later rollback takes back
// only what came after.
TEST_F(CursorTransactions, ACommitThatGoesOnWritesAndKeepsTheTransaction) {
    auto cursor = OpenCursor("First");
    auto other = second->OpenCursor("First");
    Database().StartTransaction(false);
    testkit::AppendCount(*cursor, 20);
    testkit::ReadForEdit(*cursor, 1);
    cursor->UnlockRecord();
    EXPECT_EQ(ErrorCodeOf([&] { testkit::ReadForEdit(*other, 1); }), OSTRIM_RECLOCKFAILED);
    Database().Commit(false, false, false);
    EXPECT_TRUE(Database().InTransaction);
    EXPECT_EQ(testkit::CountsOf(*other), (std::vector<int32_t>{10, 20}));
    testkit::ReadForEdit(*other, 1);
    other->UnlockRecord();
    EXPECT_EQ(ErrorCodeOf([&] { testkit::AppendCount(*other, 99); }), OSTRIM_LOCKTIMEOUT);
    testkit::AppendCount(*cursor, 30);
    Database().Rollback(false);
    EXPECT_FALSE(Database().InTransaction);
    EXPECT_EQ(testkit::CountsOf(*cursor), (std::vector<int32_t>{10, 20}));
    EXPECT_EQ(testkit::CountsOf(*other), (std::vector<int32_t>{10, 20}));
}

}  // namespace
}  // namespace ostrim
