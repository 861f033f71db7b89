/*
 * Drives a cursor through its life on tables made for each test: header facts, open and close,
 * clones, refresh, passwords, hooks, the rebuild of a lost index file, full-text rules, character
 * order and remote sessions. The tests create a table, open one or more cursors on it and check
 * both the cursor and the table underneath. Cursors of one database share a single open table
 * object, so its open count, its locks and the database's table list show whether a close or a
 * failed open gave the table back. NewCursor hands out a closed cursor, so that options and hooks
 * can be set before Open; OpenCursor hands out one already open.
 */
#include "data_cursor.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "collation.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "little_endian.h"
#include "sql_services_testing.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::TFakeStatement;
using testkit::VaultRequest;

// ---- open and close ----

TEST_F(CursorTest, HeaderFactsComeFromTheOpenTableOrElseFromTheClosedHeader) {
    TCreateTableRequest request = NotesRequest(true);
    // The block size and the language differ from the 512 and 0 that the plain table reports
    // further down, so a cursor that answered with defaults would be caught.
    request.BlobBlockSize = 1024;
    request.Locale = {1031, 1};
    request.UserMajorVersion = 2;
    request.UserMinorVersion = 3;
    CreateThroughCursor("Facts", request);
    auto cursor = NewCursor("Facts");
    // The same cursor is asked first while closed and then after Open, so both sources must give
    // the same answers; the streamed flag tells which pass failed.
    for (bool open : {false, true}) {
        if (open) cursor->Open();
        EXPECT_EQ(cursor->GetBlobBlockSize(), 1024u) << open;
        EXPECT_EQ(cursor->GetLocaleLanguage(), 1031) << open;
        EXPECT_EQ(cursor->GetLocaleSortId(), 1) << open;
        EXPECT_EQ(cursor->GetUserMajorVersion(), 2) << open;
        EXPECT_EQ(cursor->GetUserMinorVersion(), 3) << open;
    }
    CreateThroughCursor("Plain", NotesRequest());
    auto plain = NewCursor("Plain");
    EXPECT_EQ(plain->GetBlobBlockSize(), 512u);
    EXPECT_EQ(plain->GetLocaleLanguage(), 0);
}

TEST_F(CursorTest, OpenBuildsTheFieldsAndBuffersAndCloseGivesTheTableBack) {
    CreateThroughCursor("Notes", NotesRequest(true));
    auto cursor = OpenCursor("Notes.DAT");
    EXPECT_EQ(cursor->GetTableName(), "Notes");
    ASSERT_TRUE(cursor->IsOpen());
    ASSERT_EQ(cursor->GetFieldCount(), 3);
    // 35 bytes: 9 that come ahead of the fields, then 12, 5 and 9 for the three fields.
    EXPECT_EQ(cursor->GetRecordSize(), 9 + 12 + 5 + 9);
    const FieldDescriptor& count = cursor->GetFieldDefs()[1];
    EXPECT_EQ(count.Name(), "Count");
    EXPECT_EQ(count.OriginTable(), "Notes.Count");
    EXPECT_EQ(count.OriginField(), 2);
    EXPECT_EQ(count.OriginDatabase(), CursorDatabase().Directory);
    EXPECT_FALSE(cursor->HasAutoIncrement());
    // No primary of its own: index 0 is the internal one, and the cursor goes by record.
    EXPECT_EQ(cursor->GetIndexNumber(), 0);
    EXPECT_TRUE(cursor->IsRecordOrder());
    EXPECT_TRUE(cursor->IsBitmapNavigation());
    EXPECT_FALSE(cursor->HasCurrentRecord());
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);

    // A name in other letter case finds the table that is open already: both cursors hold the same
    // object and its open count rises to 2, instead of a second table being opened on the same
    // files.
    auto second = OpenCursor("notes");
    EXPECT_EQ(second->GetTable(), cursor->GetTable());
    EXPECT_EQ(cursor->GetTable()->GetOpenCount(), 2);
    second->Close();
    // This hook is set so that the check after Close can show that closing drops hooks. A caller
    // that opens the cursor again has to set its hooks anew, while the options stay.
    cursor->SetLogHook({nullptr, [](void*, TDataCursor&, std::string_view) {}});
    cursor->Close();
    EXPECT_FALSE(cursor->IsOpen());
    EXPECT_EQ(cursor->GetTable(), nullptr);
    EXPECT_FALSE(cursor->HasAnyHook());
    EXPECT_EQ(cursor->GetFieldCount(), 0);
    EXPECT_TRUE(CursorDatabase().Tables().empty());
    cursor->Close();  // closed already: nothing
    cursor->Open();   // and it opens again with its options
    EXPECT_EQ(cursor->GetFieldCount(), 3);
}

TEST_F(CursorTest, SqlInternalCursorsOpenWithoutIndexAndAMissingTableLeavesItClosed) {
    CreateThroughCursor("Notes", NotesRequest());
    auto cursor = NewCursor("Notes");
    // This has to come before Open, which picks the starting index from it; once the cursor is
    // open the setter refuses a change.
    cursor->SetSQLInternal(true);
    cursor->Open();
    EXPECT_EQ(cursor->GetIndexNumber(), kNoIndex);
    EXPECT_TRUE(cursor->IsRecordOrder());

    auto missing = NewCursor("Nowhere");
    EXPECT_EQ(ErrorCodeOf([&] { missing->Open(); }), OSTRIM_OSENOENT);
    EXPECT_FALSE(missing->IsOpen());
}

TEST_F(CursorTest, ADamagedHeaderFailsTheFirstOpenButNotTheOpenOfARepair) {
    CreateThroughCursor("Notes", NotesRequest());
    std::string bytes = testkit::ReadWholeFile(FileOf("Notes", ".DAT"));
    // The record size in the stored header is overwritten with 9000, far more than the table's two
    // small fields need. The table is closed at this point, so the open below has to read the
    // damaged value from the file.
    StoreLE<uint16_t>(reinterpret_cast<uint8_t*>(bytes.data()) + dh::RecordSize, 9000);
    testkit::WriteWholeFile(FileOf("Notes", ".DAT"), bytes);
    auto cursor = NewCursor("Notes");
    EXPECT_EQ(ErrorCodeOf([&] { cursor->Open(); }), OSTRIM_HEADERCORRUPT);
    EXPECT_FALSE(cursor->IsOpen());
    EXPECT_TRUE(CursorDatabase().Tables().empty());

    // The cursor that just failed is used again, which also shows that a failed open leaves it fit
    // for another try with other options.
    cursor->SetVerifyOrRepairOpen(true);
    cursor->Open();
    EXPECT_TRUE(cursor->IsOpen());
    // It stops after the record buffers: no index, no position.
    EXPECT_EQ(cursor->GetIndexNumber(), kNoIndex);
}

TEST_F(CursorTest, OptionSettersAreRefusedWhileOpenAndKeepTheirValue) {
    CreateThroughCursor("Notes", NotesRequest());
    auto cursor = OpenCursor("Notes");
    // Each call asks for a value other than the present one. That matters because a setter given
    // the value it already has passes without an error, even on an open cursor.
    const std::vector<std::pair<const char*, std::function<void()>>> setters = {
        {"table name", [&] { cursor->SetTableName("Other"); }},
        {"exclusive", [&] { cursor->SetExclusive(true); }},
        {"exclusive clone", [&] { cursor->SetExclusiveClone(true); }},
        {"read-only", [&] { cursor->SetReadOnly(true); }},
        {"in memory", [&] { cursor->SetInMemory(true); }},
        {"SQL-internal", [&] { cursor->SetSQLInternal(true); }},
        {"temporary", [&] { cursor->SetTemporary(true); }},
    };
    for (const auto& [what, set] : setters) EXPECT_EQ(ErrorCodeOf(set), OSTRIM_TABLEOPEN) << what;
    EXPECT_EQ(cursor->GetTableName(), "Notes");
    EXPECT_FALSE(cursor->IsExclusive() || cursor->IsExclusiveClone() || cursor->IsReadOnly() ||
                 cursor->IsInMemory() || cursor->IsSQLInternal() || cursor->IsTemporary());
    // Unchanged values and the query-result flag pass.
    cursor->SetSQLInternal(false);
    cursor->SetTemporary(false);
    cursor->SetQueryResult(true);
    EXPECT_TRUE(cursor->IsQueryResult());

    auto closed = NewCursor("Notes");
    // The .dat ending is cut off in lower case too, whereas .IDX stays as a part of the name.
    closed->SetTableName("Cards.dat");
    EXPECT_EQ(closed->GetTableName(), "Cards");
    closed->SetTableName("Cards.IDX");
    EXPECT_EQ(closed->GetTableName(), "Cards.IDX");
}

TEST_F(CursorTest, SuppressAutoIncTakesEffectOnlyOnAnOpenTableWithAnAutoIncField) {
    CreateThroughCursor("Plain", NotesRequest());
    TCreateTableRequest withId = NotesRequest();
    withId.Fields.push_back(testkit::NumberedField(3, "Id", ftInteger, 0, fstAutoInc));
    CreateThroughCursor("Counted", withId);

    // A call that has no effect raises no error: the flag just stays false. A caller must
    // therefore open the cursor first and then set it, as is done with the third cursor here.
    auto closed = NewCursor("Counted");
    closed->SetSuppressAutoInc(true);
    EXPECT_FALSE(closed->IsSuppressAutoInc());
    auto plain = OpenCursor("Plain");
    plain->SetSuppressAutoInc(true);
    EXPECT_FALSE(plain->IsSuppressAutoInc());
    auto counted = OpenCursor("Counted");
    EXPECT_TRUE(counted->HasAutoIncrement());
    counted->SetSuppressAutoInc(true);
    EXPECT_TRUE(counted->IsSuppressAutoInc());
}

TEST_F(CursorTest, AnExclusiveOpenShutsOthersOutButNotItsClones) {
    CreateThroughCursor("Notes", NotesRequest());
    auto owner = OpenCursor("Notes", true);
    // Sharing the session and the database does not help: a second open is refused whether or not
    // it asks for exclusive use, and with the same code.
    EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Notes"); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Notes", true); }), OSTRIM_OSEACCES);

    // Clone joins the table its source holds and so gets past the refusal that OpenCursor met. The
    // clone reports itself both as exclusive and as an exclusive clone.
    auto clone = owner->Clone();
    ASSERT_TRUE(clone->IsOpen());
    EXPECT_EQ(clone->GetTable(), owner->GetTable());
    EXPECT_TRUE(clone->IsExclusive());
    EXPECT_TRUE(clone->IsExclusiveClone());
    // The clone watches the counters although the table is exclusive: it sees the
    // source's changes.
    AppendRow(*owner->GetTable(), 7);
    EXPECT_TRUE(testkit::TCursorTestAccess::CountersChanged(*clone));
    clone->Refresh();
    EXPECT_FALSE(testkit::TCursorTestAccess::CountersChanged(*clone));
    // One row was appended, so after Refresh the range ends at 1.
    EXPECT_EQ(clone->GetRangeLast(), 1);
    EXPECT_FALSE(
        testkit::TCursorTestAccess::CountersChanged(*owner));  // an exclusive source never looks
}

// The query-result mark is the caller's: a cursor so marked still gives its table back
// when it closes, through a server too, so that an exclusive open elsewhere gets it.
TEST_F(CursorTest, ACursorMarkedAQueryResultGivesItsTableBackWhenItCloses) {
    CreateThroughCursor("Notes", NotesRequest());
    auto cursor = NewCursor("Notes");
    cursor->SetQueryResult(true);
    cursor->Open();
    cursor->Close();
    auto owner = OpenLocalCursor("Notes", true);
    EXPECT_TRUE(owner->IsOpen());
}

TEST_F(CursorTest, AClonesCopiesOptionsAndIndexButNeitherHooksNorTemporary) {
    TCreateTableRequest request = NotesRequest();
    request.AllowNoPrimary = false;
    // Slot 0 holds a primary index on the second field and slot 1 a secondary index on the first.
    // With a primary of its own the table is not bound to record order, which the checks on the
    // clone rely on.
    request.Indexes[0] = IndexOver("", {2});
    request.Indexes[1] = IndexOver("ByTitle", {1});
    request.SecondaryCount = 1;
    CreateThroughCursor("Notes", request);

    auto source = NewCursor("Notes");
    source->SetReadOnly(true);
    source->SetQueryResult(true);
    source->Open();
    // The source leaves the index it opened with, so a clone that merely opened the table afresh,
    // without copying the current index, would not stand on index 1.
    source->SetIndexName("ByTitle");
    source->SetProgressHook({nullptr, [](void*, TDataCursor&, uint16_t) {}});
    auto clone = source->Clone();
    EXPECT_EQ(clone->GetTableName(), "Notes");
    EXPECT_TRUE(clone->IsReadOnly());
    EXPECT_TRUE(clone->IsQueryResult());
    EXPECT_FALSE(clone->IsExclusiveClone());
    EXPECT_EQ(clone->GetIndexNumber(), 1);
    EXPECT_EQ(clone->KeyState().GetIndexName(), "ByTitle");
    EXPECT_FALSE(clone->IsRecordOrder());
    EXPECT_FALSE(clone->HasAnyHook());
    EXPECT_EQ(clone->GetFieldCount(), source->GetFieldCount());
    EXPECT_EQ(source->GetTable()->GetOpenCount(), 2);
    // Destroying the clone is enough to close it: the open count falls from 2 to 1 and the source
    // keeps the table.
    clone.reset();
    EXPECT_EQ(source->GetTable()->GetOpenCount(), 1);
}

TEST_F(CursorTest, RefreshTakesInWhatAnotherCursorChanged) {
    CreateThroughCursor("Notes", NotesRequest());
    auto reader = OpenCursor("Notes");
    auto writer = OpenCursor("Notes");
    EXPECT_EQ(reader->GetRangeLast(), 0);
    // AppendRow works on the table and not on a cursor, so the reader can tell from the table's
    // counters that something changed. A single Refresh then takes in both rows.
    AppendRow(*writer->GetTable(), 1);
    AppendRow(*writer->GetTable(), 2);
    EXPECT_TRUE(testkit::TCursorTestAccess::CountersChanged(*reader));
    reader->Refresh();
    EXPECT_FALSE(testkit::TCursorTestAccess::CountersChanged(*reader));
    EXPECT_EQ(reader->GetRangeLast(), 2);
    EXPECT_EQ(reader->GetPhysicalRecordCount(), 2);
    // The read bracket is over: no read lock stays behind.
    EXPECT_FALSE(reader->GetTable()->IsReadLocked());
}

// ---- the table password ----

class CursorPasswordTest : public CursorTest {
  protected:
    // The base set-up runs first, since the table is created in the database that it prepares.
    // Creating the table does not leave its password in the session: a test that adds none is
    // refused.
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Vault", VaultRequest("Secret"));
    }
};

TEST_F(CursorPasswordTest, AKnownPasswordOpensWithoutAsking) {
    CursorSession().AddPassword("Secret");
    TFakeStatement statement({1});
    auto cursor = NewCursor("Vault");
    // The hook is there to prove that it is not asked, because the session's list already holds
    // the right password.
    cursor->SetPasswordHook(statement.Hook());
    cursor->Open();
    EXPECT_TRUE(cursor->IsOpen());
    EXPECT_TRUE(statement.AskedBy().empty());
    EXPECT_TRUE(cursor->IsEncrypted());
    EXPECT_EQ(cursor->GetDescription(), "Private notes");
}

// An open checks the headers and takes its first place under one read lock, which it gives
// back before a password hook runs, before it returns and when it fails after the table
// opened: a writer of another process gets in right after.
TEST_F(CursorPasswordTest, AnOpenGivesBackItsReadLockBeforeAHookAndWhenItEnds) {
    CreateThroughCursor("Notes", NotesRequest());
    // Runs a writer in a process of its own and tells whether it got its write lock. Both retry
    // settings are low, so that a read lock left behind shows soon as a refusal rather than as a
    // long wait. A body that throws does not get as far as hold().
    const auto writerGetsIn = [&](const char* table) {
        testkit::TPeerProcess writer([&](const testkit::TPeerProcess::THold& hold) {
            TDataSession other(false);
            other.SetFileLockRetry({3, 3});
            other.SetLockRetryCount(2);
            TDataDirectory& db = other.OpenDataDirectory("Notes", folder.Path());
            TDataTable* shared = nullptr;
            if (db.OpenSharedTable(table, shared, {}) != 0)
                throw std::runtime_error("peer open refused");
            if (shared->BeginWrite() != TReadResult::Ok) throw std::runtime_error("reloaded");
            shared->EndWrite();
            db.ReleaseSharedTable(shared, false, false, false);
            hold();
        });
        return writer.Ready() && writer.Release();
    };
    struct TCase {
        const char* Table;
        bool RecordOrder;  // the visible set is built before the first place is taken
        uint8_t Answer;    // the hook's: 1 adds the password
        uint16_t Code;
    } cases[] = {
        {"Notes", false, 0, 0},
        {"Notes", true, 0, 0},
        {"Vault", false, 1, 0},
        {"Vault", false, 0, OSTRIM_NOTSUFFTABLERIGHTS},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Table) + (c.RecordOrder ? " in record order" : "") +
                     (c.Answer ? " with its password" : ""));
        auto cursor = NewLocalCursor(c.Table);
        // An SQL-internal cursor opens without an index and so goes by record, which is how a case
        // gets its record order.
        cursor->SetSQLInternal(c.RecordOrder);
        std::vector<bool> lockedInHook;
        TFakeStatement statement({c.Answer});
        statement.OnAsk = [&](TDataCursor* asking) {
            // Noted at the moment of asking, because after Open returns there would be no telling
            // whether the lock was still held while the hook ran.
            lockedInHook.push_back(asking->GetTable()->IsReadLocked());
            if (c.Answer) session.AddPassword("Secret");
        };
        cursor->SetPasswordHook(statement.Hook());
        EXPECT_EQ(ErrorCodeOf([&] { cursor->Open(); }), c.Code);
        EXPECT_EQ(cursor->IsOpen(), c.Code == 0);
        if (cursor->IsOpen()) {
            EXPECT_FALSE(cursor->GetTable()->IsReadLocked());
        }
        // The comparison with "Vault" serves as the length: true gives one element, false, meaning
        // that the hook ran once and without a lock, and false gives an empty list, meaning that
        // "Notes" did not ask at all.
        EXPECT_EQ(lockedInHook, std::vector<bool>(std::string_view(c.Table) == "Vault", false));
        // The cursor is still alive here, and still open where the open succeeded, so the writer
        // gets in because the lock is gone and not because the table was closed.
        EXPECT_TRUE(writerGetsIn(c.Table));
        // Without this the last case would find the password that the case before it added, and
        // would open instead of being refused.
        session.RemovePassword("Secret");
    }
}

TEST_F(CursorPasswordTest, TheSessionPasswordTheTablesVerifierTakesIsFoundInTheList) {
    // A remote session keeps its list on the server, which runs the remote statements.
    session.AddPassword("other");
    session.AddPassword("Secret");
    auto cursor = NewLocalCursor("Vault");
    auto matches = [&](std::string_view p) { return cursor->StoredPasswordMatches(p); };
    // The cursor is still closed at this first search and open at the next one; the verifier has
    // to give the same verdict both times. "other" comes first in the list and must be passed
    // over.
    const std::string* found = session.FindPassword(matches);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, "Secret");
    cursor->Open();
    EXPECT_EQ(*session.FindPassword(matches), "Secret");
    session.RemovePassword("Secret");
    EXPECT_EQ(session.FindPassword(matches), nullptr);
}

struct TPasswordRow {
    const char* Case;
    // The hook's return values in order: 1 has the session's list tried again, 0 gives up even if
    // a password was just added.
    std::vector<uint8_t> Answers;
    // What each ask adds to the session before answering (empty: nothing).
    std::vector<std::string> Adds;
    uint16_t Code;  // 0: the open succeeds
    // How often the hook is expected to run; it can be less than the number of answers, since the
    // open may stop asking first.
    size_t Asks;
};

TEST_F(CursorPasswordTest, TheHookIsAskedAgainOnlyWhileItAddsPasswords) {
    // An answer of 1 leads to another ask only if the last one put something new in the list. In
    // "adds the same wrong one again" the first ask adds "wrong", which does not fit, and the
    // second adds nothing new, so the open fails after 2 asks with the third answer unused. This
    // keeps a hook that always answers 1 from looping without end. The row with "secret" shows
    // that letter case counts.
    const std::vector<TPasswordRow> rows = {
        {"adds it and looks again", {1}, {"Secret"}, 0, 1},
        {"adds a wrong one, then the right one", {1, 1}, {"secret", "Secret"}, 0, 2},
        {"gives up", {0}, {}, OSTRIM_NOTSUFFTABLERIGHTS, 1},
        {"adds it but gives up", {0}, {"Secret"}, OSTRIM_NOTSUFFTABLERIGHTS, 1},
        {"looks again without adding", {1, 1, 1}, {}, OSTRIM_NOTSUFFTABLERIGHTS, 1},
        {"adds a wrong one, then nothing", {1, 1, 1}, {"wrong"}, OSTRIM_NOTSUFFTABLERIGHTS, 2},
        {"adds the same wrong one again",
         {1, 1, 1},
         {"wrong", "wrong"},
         OSTRIM_NOTSUFFTABLERIGHTS,
         2},
    };
    for (const TPasswordRow& row : rows) {
        SCOPED_TRACE(row.Case);
        // A password left over from the row before would open the table without a single ask.
        CursorSession().RemoveAllPasswords();
        TFakeStatement statement(row.Answers);
        statement.OnAsk = [&](TDataCursor*) {
            // The present ask is already counted, so the number starts at 1 and the first ask
            // takes Adds[0]. Asks past the end of Adds leave the session as it is.
            const size_t ask = statement.AskedBy().size();
            if (ask <= row.Adds.size()) CursorSession().AddPassword(row.Adds[ask - 1]);
        };
        auto cursor = NewCursor("Vault");
        cursor->SetPasswordHook(statement.Hook());
        EXPECT_EQ(ErrorCodeOf([&] { cursor->Open(); }), row.Code);
        EXPECT_EQ(cursor->IsOpen(), row.Code == 0);
        EXPECT_EQ(statement.AskedBy().size(), row.Asks);
        if (!statement.AskedBy().empty()) {
            EXPECT_EQ(statement.AskedBy()[0], cursor.get());
        }
        cursor.reset();
        EXPECT_TRUE(CursorDatabase().Tables().empty());
    }
}

TEST_F(CursorPasswordTest, NoHookGivesUpAndAThrowingHookLeavesTheCursorClosed) {
    auto cursor = NewCursor("Vault");
    EXPECT_EQ(ErrorCodeOf([&] { cursor->Open(); }), OSTRIM_NOTSUFFTABLERIGHTS);
    // The hook's exception must come out of Open with its own type, not as an engine error, and
    // still leave the cursor closed, the table released and the hooks dropped.
    cursor->SetPasswordHook(
        {nullptr, [](void*, TDataCursor&) -> uint8_t { throw std::runtime_error("dialog"); }});
    EXPECT_THROW(cursor->Open(), std::runtime_error);
    EXPECT_FALSE(cursor->IsOpen());
    EXPECT_TRUE(CursorDatabase().Tables().empty());
    EXPECT_FALSE(cursor->HasAnyHook());
}

// A lock call that fails anywhere in the open of an encrypted table, the release of the
// header check's read lock included, leaves the cursor closed and the table given back.
TEST_F(CursorPasswordTest, AFailedLockCallInTheOpenGivesTheTableBack) {
    // With the password known, the open runs past the password check, so the lock calls after it
    // get their turn to fail as well.
    CursorSession().AddPassword("Secret");
    TFaultFileLayer faults(clock_);
    TScopedOSFileLayer scoped(faults);
    bool reachedTheEnd = false;
    // Pass n makes the nth lock call fail. If an open needs 5 calls, the pass with n = 6 meets no
    // failure, which proves that each call before it had its turn, and the loop ends. The limit of
    // 64 stops a run that does not get there, and the last check then fails.
    for (int n = 1; n <= 64 && !reachedTheEnd; ++n) {
        SCOPED_TRACE("failing lock call " + std::to_string(n));
        auto cursor = NewLocalCursor("Vault");
        faults.Arm(TFileOperation::SetLock, n, EIO);
        const uint16_t code = ErrorCodeOf([&] { cursor->Open(); });
        // Counted before Close below, whose own lock calls would otherwise be added to those of
        // the open.
        reachedTheEnd = faults.Calls(TFileOperation::SetLock) < n;
        faults.Disarm(TFileOperation::SetLock);
        // Either outcome is accepted for a given n. What must hold is that the code agrees with
        // the open state and that the table is gone from the database afterwards; after a failure
        // the cursor object still exists, so Open itself must have released it.
        if (code == 0) {
            EXPECT_TRUE(cursor->IsOpen());
            cursor->Close();
        } else {
            EXPECT_FALSE(cursor->IsOpen());
        }
        EXPECT_TRUE(CursorDatabase().Tables().empty());
    }
    EXPECT_TRUE(reachedTheEnd);
}

// ---- hooks ----

TEST_F(CursorTest, HooksGetTheirOwnerAndTheCursorAndADataLostHookThatThrowsChangesNothing) {
    // The cursor is not opened in this test: hooks can be set and reports delivered while it is
    // closed.
    auto cursor = NewCursor("Notes");
    int owner = 0;
    std::vector<std::string> seen;
    cursor->SetSteppedProgressHook(
        {&owner, [&](void* o, TDataCursor& c, std::string_view step, uint16_t percent) {
             EXPECT_EQ(o, &owner);
             EXPECT_EQ(&c, cursor.get());
             seen.push_back(std::string(step) + std::to_string(percent));
         }});
    cursor->SetLogHook({&owner, [&](void*, TDataCursor&, std::string_view text) {
                            seen.push_back(std::string(text));
                        }});
    cursor->ReportSteppedProgress("Reading ", 40);
    cursor->ReportLog("Fixed");
    cursor->ReportProgress(10);  // no hook: nothing
    EXPECT_EQ(seen, (std::vector<std::string>{"Reading 40", "Fixed"}));

    cursor->SetDataLostHook({&owner, [](void*, TDataCursor&, TDataLossCause cause, std::string_view,
                                        uint8_t& goOn, uint8_t& stop) {
                                 goOn = 0;
                                 stop = 1;
                                 // The throw comes after both flags were written, so the test can
                                 // tell whether those writes reach the caller.
                                 if (cause == dlFieldDeletion) throw std::runtime_error("cancel");
                             }});
    uint8_t goOn = 1, stop = 0;
    cursor->ReportDataLost(dlKeyViolation, "Title", goOn, stop);
    EXPECT_EQ(goOn, 0);
    EXPECT_EQ(stop, 1);
    // The flags go back to the opposite of what the hook writes. After the throw they must still
    // read 1 and 0: the caller sees a hook's decision only when the hook returns normally.
    goOn = 1, stop = 0;
    EXPECT_THROW(cursor->ReportDataLost(dlFieldDeletion, "Title", goOn, stop), std::runtime_error);
    EXPECT_EQ(goOn, 1);
    EXPECT_EQ(stop, 0);
}

// ---- an index file made again ----

TEST_F(CursorTest, AMissingIndexFileIsMadeAgainWithItsDeletedIndexFromTheRecords) {
    CreateThroughCursor("Notes", NotesRequest());
    AppendCounts("Notes", {10, 20, 30});
    // No cursor may hold the table when its index file is unlinked, because a process that has a
    // file open goes on using it after its name is gone, and nothing would be rebuilt.
    ASSERT_TRUE(db->Tables().empty());
    ASSERT_EQ(::unlink(FileOf("Notes", ".IDX").c_str()), 0);

    auto cursor = OpenCursor("Notes");
    TDataTable& table = *cursor->GetTable();
    EXPECT_TRUE(table.IsIndexRecreated());
    EXPECT_TRUE(table.HasInternalPrimary());
    EXPECT_TRUE(cursor->IsRecordOrder());
    EXPECT_EQ(cursor->GetLiveRecordCount(), 3);

    // Every record has its "Sys Deleted" key, pointing at it.
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kDeletedIndexSlot);
    for (int32_t n = 1; n <= 3; ++n) {
        TRecord* record = nullptr;
        ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, record));
        // The key is built into a local buffer, so the record can be released before the index is
        // searched.
        uint8_t key[kMaxKeySize] = {};
        cursor->KeyState().BuildDeletedKey(record->GetData(), key);
        table.ReleaseRecord(record);
        EXPECT_TRUE(testkit::TCursorTestAccess::KeyExistsForRecord(*cursor, key, n));
    }
    // A second cursor of the open table builds nothing again.
    auto second = OpenCursor("Notes");
    EXPECT_EQ(second->GetLiveRecordCount(), 3);
}

// ---- locale helpers ----

// ---- full-text rules ----

// The rules both tests give: stop words "zebra" and "apple", '-' a space, '#' a letter.
void ExpectTheTestRules(const TTextIndexParams& rules) {
    // The fatal check comes first so that the two reads by position below run only on a list of
    // the expected length.
    ASSERT_EQ(rules.StopWords.Count(), 2);
    // The tests add "zebra" before "apple", yet the list gives them back in sorted order.
    EXPECT_EQ(rules.StopWords.Strings(0), "apple");
    EXPECT_EQ(rules.StopWords.Strings(1), "zebra");
    EXPECT_TRUE(rules.SpaceChars.Contains('-'));
    // The set holds just what was included; the ordinary blank is not added to it.
    EXPECT_FALSE(rules.SpaceChars.Contains(' '));
    EXPECT_TRUE(rules.IncludeChars.Contains('#'));
}

TEST_F(CursorTest, FullTextRulesLoadChangeAndAreSavedWhenTheCursorCloses) {
    CreateThroughCursor("Notes", NotesRequest(true));
    auto cursor = OpenCursor("Notes");
    cursor->LoadTextIndexParams();
    const TTextIndexParams defaults = TTextIndexParams::Defaults(cursor->GetLocale());
    ASSERT_EQ(cursor->GetTextIndexParams().StopWords.Count(), defaults.StopWords.Count());
    EXPECT_EQ(cursor->GetTextIndexParams().SpaceChars, defaults.SpaceChars);

    TTextIndexParams rules(cursor->GetLocale());
    TLanguageStringList words = MakeStopWordList(cursor->GetLocale());
    words.Add("zebra");
    words.Add("apple");
    TCharSet spaces;
    spaces.Include('-');
    TCharSet include;
    include.Include('#');
    rules.Set(&words, spaces, include);
    // This changes the rules in this cursor alone. They reach the table when the cursor closes
    // below, which is why the next cursor, opened before that, still loads the defaults.
    cursor->SetTextIndexParams(std::move(rules));

    // A cursor that loaded the rules before keeps what it read; one opened after the
    // change is saved reads the new rules.
    auto earlier = OpenCursor("Notes");
    earlier->LoadTextIndexParams();
    cursor->Close();
    EXPECT_EQ(earlier->GetTextIndexParams().StopWords.Count(), defaults.StopWords.Count());

    auto later = OpenCursor("Notes");
    later->LoadTextIndexParams();
    const TTextIndexParams& stored = later->GetTextIndexParams();
    ExpectTheTestRules(stored);
    EXPECT_FALSE(stored.Changed);

    // Rules set on a read-only cursor are not written.
    later->Close();
    auto reader = NewCursor("Notes");
    reader->SetReadOnly(true);
    reader->Open();
    reader->SetTextIndexParams(TTextIndexParams(reader->GetLocale()));
    reader->Close();
    // This cursor still has the old defaults in memory. It loaded them but did not set them, so
    // its close must not write them over the stored rules.
    earlier->Close();
    auto last = OpenCursor("Notes");
    last->LoadTextIndexParams();
    EXPECT_EQ(last->GetTextIndexParams().StopWords.Count(), 2);
}

// The rules a table was made with, as any cursor of it (one through a server too) loads them.
TEST_F(CursorTest, FullTextRulesOfANewTableAreWhatItsCursorsLoad) {
    TCreateTableRequest request = NotesRequest(true);
    TLanguageStringList words = MakeStopWordList(kAnsiStandard);
    words.Add("zebra");
    words.Add("apple");
    // The request keeps a pointer to the list, so the list has to live until the table has been
    // created.
    request.StopWords = &words;
    request.SpaceChars.Include('-');
    request.IncludeChars.Include('#');
    CreateThroughCursor("Notes", request);
    auto cursor = OpenCursor("Notes");
    cursor->LoadTextIndexParams();
    const TTextIndexParams& loaded = cursor->GetTextIndexParams();
    ExpectTheTestRules(loaded);
    EXPECT_TRUE(loaded.Loaded);
    EXPECT_FALSE(loaded.Changed);
}

TEST_F(CursorTest, CharacterOrderOfAByteOrderTable) {
    CreateThroughCursor("Notes", NotesRequest());
    auto cursor = OpenCursor("Notes");
    EXPECT_EQ(cursor->GetCollationPosition('a'), uint8_t('a'));
    EXPECT_EQ(cursor->GetNextCollationChar('a'), 'b');
    EXPECT_EQ(cursor->GetPriorCollationChar('b'), 'a');
    EXPECT_TRUE(cursor->IsFirstCollationChar('\0'));
    EXPECT_TRUE(cursor->IsLastCollationChar('\xFF'));
    // The order does not wrap round: the last character is its own successor.
    EXPECT_EQ(cursor->GetNextCollationChar('\xFF'), '\xFF');
    EXPECT_EQ(cursor->GetPriorCollationChar('\x01'), '\0');
}

TEST_F(CursorTest, CharacterOrderFollowsTheTablesLocale) {
    constexpr EngineLocale kGerman{1031, 0};
    TCreateTableRequest request = NotesRequest();
    request.Locale = kGerman;
    CreateThroughCursor("Notes", request);
    auto cursor = OpenCursor("Notes");
    EXPECT_EQ(cursor->GetLocale(), kGerman);
    EXPECT_EQ(cursor->KeyState().GetLocale(), kGerman);
    EXPECT_EQ(cursor->KeyState().GetCharMap(), GetLanguageCharMap(kGerman));
    // Lower case, upper case, a byte above 0x7F and a digit. The casts to uint8_t matter for the
    // third, which is negative where char is signed.
    for (char c : {'a', 'M', '\xE4', '5'}) {
        SCOPED_TRACE(int(uint8_t(c)));
        // The character map goes from position to character and GetCollationPosition the other
        // way, so applying one after the other must return the character it began with.
        EXPECT_EQ(cursor->KeyState().GetCharMap()[cursor->GetCollationPosition(c)], uint8_t(c));
        const char next = cursor->GetNextCollationChar(c);
        const char prior = cursor->GetPriorCollationChar(c);
        // The comparison is strict, so a neighbour that the locale ranks equal to the character
        // would fail here.
        EXPECT_LT(CompareLocaleChars(kGerman, c, next), 0);
        EXPECT_GT(CompareLocaleChars(kGerman, c, prior), 0);
    }
    // The first character is the one the locale's map holds at position 0, which need not be the
    // zero byte.
    EXPECT_TRUE(cursor->IsFirstCollationChar(char(cursor->KeyState().GetCharMap()[0])));
    EXPECT_FALSE(cursor->IsFirstCollationChar('a'));
}

// ---- remote sessions ----

TEST(CursorRemote, ARemoteCursorFailsAsALostConnectionNeverAsASuccess) {
    TDataSession session(false);
    session.SetRemote(true);
    TDataDirectory& db = session.OpenDataDirectory("Notes", "", true);
    EXPECT_EQ(ErrorCodeOf([&] { TDataCursor cursor(db); }), OSTRIM_REMOTECONNECT);
    // With this second argument the constructor succeeds without a connection, so the test can go
    // on to show that Open and DeleteTable report the lost connection themselves.
    TDataCursor adopted(db, true);
    adopted.SetTableName("Notes");
    EXPECT_EQ(ErrorCodeOf([&] { adopted.Open(); }), OSTRIM_REMOTECONNECT);
    EXPECT_FALSE(adopted.IsOpen());
    EXPECT_EQ(ErrorCodeOf([&] { adopted.DeleteTable(); }), OSTRIM_REMOTECONNECT);
}

}  // namespace
}  // namespace ostrim
