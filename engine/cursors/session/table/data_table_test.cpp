/*
 * Tests how a table is opened, shared, released, renamed, emptied and recovered through its
 * database, against real files in a test folder. The fixture's Open asks the database for a shared
 * table, and Release gives one use back. When the last use goes the table leaves the database's
 * list, unless a transaction still keeps it. Several tests therefore release first and then look
 * at the files or open again, so that they see what reached the disk and not the state of an
 * object in memory. Refusals arrive as return codes, while failures of the files arrive as raised
 * errors, which ErrorCodeOf turns into codes.
 */
#include "data_table.h"

#include <sys/stat.h>

#include <filesystem>

#include "data_table_testing.h"

namespace ostrim {
namespace {

using testkit::ErrorCodeOf;
using testkit::PathExists;
using testkit::TableTest;

// Adds nothing to the fixture; it gives the tests their suite name.
class DataTable : public TableTest {};

TEST_F(DataTable, SeveralOpensShareOneObjectAndCountTheirUses) {
    CreateTable("Article");
    // Shared use counts the opens whose SQL-internal and query-result flags agree.
    TDataTable* a = Open("Article", {.SQLInternal = false, .QueryResult = false});
    // The name differs in case and has blanks around it, yet must find the table already open.
    // With flags true and false this open adds to the open count but not to the shared use count.
    TDataTable* b = Open(" article ", {.SQLInternal = true, .QueryResult = false});
    TDataTable* c = Open("ARTICLE", {.SQLInternal = true, .QueryResult = true});
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    EXPECT_EQ(db->Tables().size(), 1u);
    EXPECT_EQ(a->GetOpenCount(), 3);
    EXPECT_EQ(a->GetSharedUseCount(), 2);

    // A release must pass the flags of the open it ends. True and true agree, so both counts drop:
    // 3 to 2 opens and 2 to 1 shared uses. The next release, true and false, lowers the open count
    // alone.
    ASSERT_EQ(db->ReleaseSharedTable(a, false, true, true), 0);
    EXPECT_EQ(a->GetOpenCount(), 2);
    EXPECT_EQ(a->GetSharedUseCount(), 1);
    ASSERT_EQ(db->ReleaseSharedTable(a, false, true, false), 0);
    EXPECT_EQ(a->GetSharedUseCount(), 1);
    ASSERT_EQ(db->ReleaseSharedTable(a, false, false, false), 0);
    EXPECT_TRUE(db->Tables().empty());
    // The last release took the table off the list, so one more finds no entry and reports that by
    // its code.
    EXPECT_EQ(db->ReleaseSharedTable(a, false, false, false), kSharedTableMissing);
}

TEST_F(DataTable, ExclusiveUseIsRefusedUnlessTheOpenIsAClone) {
    // Expected is the code of the second open. Without Clone, an exclusive flag on either side is
    // enough for a refusal; with Clone the same pairs succeed.
    struct TCase {
        bool HolderExclusive, RequestExclusive, Clone;
        int Expected;
    } cases[] = {
        {false, false, false, 0},
        {false, true, false, kSharedTableInUse},
        {true, false, false, kSharedTableInUse},
        {true, true, false, kSharedTableInUse},
        {true, true, true, 0},
        {true, false, true, 0},
        {false, true, true, 0},
    };
    CreateTable("Article");
    for (const TCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.HolderExclusive << c.RequestExclusive << c.Clone);
        TDataTable* holder = Open("Article", {.Exclusive = c.HolderExclusive});
        ASSERT_NE(holder, nullptr);
        TDataTable* second =
            Open("Article", {.ExclusiveClone = c.Clone, .Exclusive = c.RequestExclusive});
        EXPECT_EQ(lastCode, c.Expected);
        // A refused open must leave the holder's count at 1, otherwise the single release below
        // would not empty the list for the next case.
        EXPECT_EQ(holder->GetOpenCount(), c.Expected == 0 ? 2 : 1);
        if (second) Release(second);
        Release(holder);
        EXPECT_TRUE(db->Tables().empty());
    }
    // A table that only the transaction keeps has no cursor: an exclusive open shares it.
    TDataTable* t = Open("Article");
    // The transaction starts while the table is still open, so it takes the table in and keeps it
    // listed after the release, with an open count of 0.
    db->StartTransaction(false);
    Release(t);
    ASSERT_EQ(db->Tables().size(), 1u);
    EXPECT_EQ(t->GetOpenCount(), 0);
    EXPECT_EQ(Open("Article", {.Exclusive = true}), t);
    Release(t);
    // The end of the transaction drops the table it kept, since no cursor holds it any more.
    db->Rollback(false);
    EXPECT_TRUE(db->Tables().empty());
}

TEST_F(DataTable, CreatedTableIsOpenExclusiveAndCompleteOnDisk) {
    TDataTable* t = nullptr;
    ASSERT_EQ(db->CreateSharedTable("Article", t, false, false,
                                    testkit::SmallTableDefinition(true, true)),
              0);
    EXPECT_TRUE(t->IsOpen());
    EXPECT_TRUE(t->IsExclusive());
    EXPECT_EQ(t->GetOpenCount(), 1);
    EXPECT_TRUE(t->HasOpenBlobFile());
    EXPECT_EQ(t->GetIndexCount(), 1);
    // A second create of a table in use is refused.
    TDataTable* again = nullptr;
    EXPECT_EQ(
        db->CreateSharedTable("Article", again, false, false, testkit::SmallTableDefinition(false)),
        kSharedTableInUse);
    // The creating open is exclusive, so the plain open below would be refused without this
    // release.
    Release(t);
    for (const char* ext : {".DAT", ".IDX", ".BLB"})
        EXPECT_TRUE(PathExists(folder / ("Article" + std::string(ext))));

    TDataTable* open = Open("article");
    ASSERT_NE(open, nullptr);
    // Exclusive use belonged to the creating open and is not stored with the table.
    EXPECT_FALSE(open->IsExclusive());
    EXPECT_EQ(open->GetFieldCount(), 3);
    EXPECT_EQ(open->GetBlobFieldCount(), 1);
    EXPECT_TRUE(open->IndexNameExists("ByCount"));
    EXPECT_FALSE(open->IsIndexRecreated());
    Release(open);
}

TEST_F(DataTable, MissingIndexFileIsCreatedAgainAndTheLossReported) {
    struct TLog {
        std::vector<std::string> Lines;
        // The hook is a plain function without captures, so the log's address travels as owner and
        // is cast back here.
        static void Note(void* owner, std::string_view line) {
            static_cast<TLog*>(owner)->Lines.emplace_back(line);
        }
    } log;
    session.SetLogHook(&log, &TLog::Note);
    CreateTable("Article", false, true);
    {
        TDataTable* t = Open("Article");
        // One record gives the later count something to prove: losing the index file must not lose
        // data.
        AppendRow(*t, 7);
        Release(t);
    }
    ASSERT_TRUE(std::filesystem::remove(folder / "Article.IDX"));

    TDataTable* t = Open("Article");
    ASSERT_NE(t, nullptr) << lastCode;
    EXPECT_TRUE(t->IsIndexRecreated());
    // Index 0 becomes the internal primary with the rebuild the first cursor runs.
    EXPECT_EQ(t->GetIndexCount(), 0);
    EXPECT_FALSE(t->IndexNameExists("ByCount"));
    EXPECT_EQ(t->GetPhysicalRecordCount(), 1);
    ASSERT_EQ(log.Lines.size(), 1u);
    EXPECT_NE(log.Lines[0].find("'Article'"), std::string::npos);
    EXPECT_NE(log.Lines[0].find("index definitions are lost"), std::string::npos);
    // Joining the open table reports nothing again.
    EXPECT_EQ(Open("Article"), t);
    EXPECT_EQ(log.Lines.size(), 1u);
    // Two opens returned the same object, so two releases are due.
    Release(t);
    Release(t);
    EXPECT_TRUE(PathExists(folder / "Article.IDX"));
}

TEST_F(DataTable, FailedOpenIsNotCountedAndLeavesNothingOpen) {
    // A missing file raises an error here, unlike a table in use, which sets a code and returns no
    // table.
    EXPECT_EQ(ErrorCodeOf([&] { Open("Missing"); }), OSTRIM_OSENOENT);
    EXPECT_TRUE(db->Tables().empty());
    // A table whose BLOB file is gone does not open when it has BLOB fields.
    CreateTable("Article", true);
    ASSERT_TRUE(std::filesystem::remove(folder / "Article.BLB"));
    EXPECT_EQ(ErrorCodeOf([&] { Open("Article"); }), OSTRIM_OSENOENT);
    EXPECT_TRUE(db->Tables().empty());
    // Without BLOB fields it opens without one.
    CreateTable("Plain");
    TDataTable* t = Open("Plain");
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->HasOpenBlobFile());
    Release(t);
}

TEST_F(DataTable, TheFirstOpenChecksTheHeadersUnderTheReadLock) {
    CreateTable("Article");
    {
        // The header counts a record the file does not hold.
        TDataTable* t = Open("Article");
        // The row brings the header's count to 1. Cutting one byte off the released file then
        // leaves that record incomplete.
        AppendRow(*t, 1);
        Release(t);
        std::filesystem::resize_file(folder / "Article.DAT",
                                     std::filesystem::file_size(folder / "Article.DAT") - 1);
    }
    EXPECT_EQ(ErrorCodeOf([&] { Open("Article"); }), OSTRIM_HEADERCORRUPT);
    EXPECT_TRUE(db->Tables().empty());
    // Nothing of the failed open is held: another session takes the write lock.
    TDataSession other{false};
    other.SetFileLockRetry({1, 3});
    TDataDirectory& otherDb = other.OpenDataDirectory("Notes", folder.Path());
    // Its own open skips the check, as verification and repair do.
    auto fresh = std::make_unique<TDataTable>(otherDb);
    fresh->SetTableName("Article");
    fresh->Open(false);
    EXPECT_EQ(fresh->BeginWrite(), TReadResult::Ok);
    fresh->EndWrite();
    fresh->Close(false);
}

TEST_F(DataTable, ReadOnlyAttributeOpensReadOnlyAndTakesNoLocks) {
    CreateTable("Article");
    // One write-protected file of the table is enough to make the whole table read-only.
    ASSERT_EQ(::chmod((folder / "Article.IDX").c_str(), 0444), 0);
    TDataTable* t = Open("Article");
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->IsReadOnly());
    EXPECT_TRUE(t->IsFilesReadOnly());
    // Lock calls report Ok without taking anything, so callers need no separate path for read-only
    // tables.
    EXPECT_EQ(t->BeginRead(), TReadResult::Ok);
    EXPECT_FALSE(t->IsReadLocked());
    EXPECT_EQ(t->BeginWrite(), TReadResult::Ok);
    EXPECT_FALSE(t->IsWriteLocked());
    EXPECT_EQ(t->LockRecord(1), TReadResult::Ok);
    db->StartTransaction(false);
    // TDataTable::StartTransaction returns at once for a read-only table, so the database's
    // transaction passes it by.
    EXPECT_FALSE(t->InTransaction());
    db->Rollback(false);
    Release(t);
}

TEST_F(DataTable, RenameAndDeleteWorkOnTablesNoCursorHolds) {
    CreateTable("Article", true);
    TDataTable* t = Open("Article");
    EXPECT_EQ(db->RenameSharedTable("Article", "Old", false, false), kSharedTableInUse);
    EXPECT_EQ(db->DeleteSharedTable("article", false), kSharedTableInUse);
    Release(t);

    // To the backup names, replacing an older backup.
    testkit::WriteWholeFile(folder / "Article.DBK", "stale");
    // With the third argument true the target is the set of backup extensions, which is why old
    // and new name may be equal.
    ASSERT_EQ(db->RenameSharedTable("Article", "Article", true, false), 0);
    EXPECT_FALSE(PathExists(folder / "Article.DAT"));
    for (const char* ext : {".DBK", ".IBK", ".BBK"})
        EXPECT_TRUE(PathExists(folder / ("Article" + std::string(ext))));
    // The file existed before the rename, so its changed content is what shows the replacement.
    EXPECT_NE(testkit::ReadWholeFile(folder / "Article.DBK"), "stale");

    CreateTable("Draft");
    ASSERT_EQ(db->RenameSharedTable("Draft", "Final", false, false), 0);
    EXPECT_TRUE(db->TableExists("Final", false));
    EXPECT_FALSE(db->TableExists("Draft", false));
    ASSERT_EQ(db->DeleteSharedTable("Final", false), 0);
    EXPECT_FALSE(PathExists(folder / "Final.DAT"));
    EXPECT_FALSE(PathExists(folder / "Final.IDX"));
}

TEST_F(DataTable, EmptyFilesDropsEveryRecord) {
    CreateTable("Article");
    TDataTable* t = Open("Article", {.Exclusive = true});
    AppendRow(*t, 1);
    AppendRow(*t, 2);
    EXPECT_EQ(t->GetPhysicalRecordCount(), 2);
    t->EmptyFiles();
    EXPECT_EQ(t->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(t->GetRecordCount(), 0);
    Release(t);
    // A new open reads the count from the file, which shows that the emptying was stored.
    t = Open("Article");
    EXPECT_EQ(t->GetPhysicalRecordCount(), 0);
    Release(t);
}

TEST_F(DataTable, IndexBackupRestoresTheIndexFile) {
    CreateTable("Article", false, true);
    TDataTable* t = Open("Article", {.Exclusive = true});
    t->BackupIndexFile();
    EXPECT_TRUE(PathExists(folder / "Article.IBK"));
    t->DeleteIndex(1, true);
    // The forced index write puts the deletion into the index file too, so the restore has to
    // bring ByCount back from the backup.
    t->WriteBuffers(false, false, true, false, false);
    EXPECT_FALSE(t->IndexNameExists("ByCount"));
    // Restoring uses the backup up: its file is gone afterwards.
    t->RestoreIndexFile(false, true);
    EXPECT_TRUE(t->IndexNameExists("ByCount"));
    EXPECT_FALSE(PathExists(folder / "Article.IBK"));
    Release(t);
}

TEST_F(DataTable, RestartsAreBoundedAndEndInTheLockError) {
    CreateTable("Article");
    TDataTable* t = Open("Article");
    int runs = 0;
    // Runs 1 and 2 ask for a restart and run 3 returns Ok, which ends the loop.
    RunWithRestarts(*t, [&] { return ++runs < 3 ? TReadResult::Reloaded : TReadResult::Ok; });
    EXPECT_EQ(runs, 3);
    runs = 0;
    EXPECT_EQ(ErrorCodeOf([&] {
                  RunWithRestarts(*t, [&] {
                      ++runs;
                      return TReadResult::Reloaded;
                  });
              }),
              OSTRIM_LOCKTIMEOUT);
    // The bound counts the first run as well as the repeats.
    EXPECT_EQ(runs, kMaxReadRestarts);
    Release(t);
}

}  // namespace
}  // namespace ostrim
