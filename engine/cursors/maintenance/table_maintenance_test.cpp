/*
 * Drives table creation, deletion, renaming, backup, emptying, closed-header reads and the result
 * sort against real files, through cursors the shared fixture hands out. A typical test makes a
 * table through one cursor, lets it go and looks through another, so what it checks has been
 * through a close and a reopen. Refusals are compared by engine error code, often followed by a
 * look at the files or rows that must have survived. Where a test needs the storage objects
 * themselves it takes a local cursor, because the cursor under test may be a remote one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_header_check.h"
#include "engine_error.h"
#include "little_endian.h"
#include "sql_services_testing.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::NumberedField;
using testkit::PathExists;
using testkit::TFakeStatement;
using testkit::TPeerProcess;
using testkit::VaultRequest;

// ---- creating ----

// One field of every type, a primary index, secondary indexes of every kind and a
// full-text index over a string and a memo.
TCreateTableRequest EveryKindRequest() {
    TCreateTableRequest r;
    // Two entries are untidy: the title's name is padded with blanks, and Count, an integer,
    // carries a size of 10. The first test expects the definition check to trim the one and zero
    // the other in the caller's own request.
    r.Fields = {
        NumberedField(1, "Id", ftInteger, 0, fstAutoInc),
        NumberedField(2, "  Title ", ftString, 40),
        NumberedField(3, "Born", ftDate),
        NumberedField(4, "Body", ftBlob, 0, fstMemo),
        NumberedField(5, "Done", ftBoolean),
        NumberedField(6, "Small", ftSmallInt),
        NumberedField(7, "Count", ftInteger, 10),
        NumberedField(8, "Ratio", ftFloat),
        NumberedField(9, "Price", ftBCD, 20),
        NumberedField(10, "Raw", ftBytes, 16),
        NumberedField(11, "At", ftTime),
        NumberedField(12, "Stamp", ftTimeStamp),
        NumberedField(13, "Word", ftWord),
        NumberedField(14, "Var", ftVarBytes, 100),
        NumberedField(15, "Big", ftLargeInt),
        NumberedField(16, "Money", ftFloat, 0, fstMoney),
        NumberedField(17, "Picture", ftBlob, 0, fstGraphic),
    };
    // The vector counts from 0 and field numbers from 1, so entry 8 is field 9, Price.
    r.Fields[8].SetDecimals(4);
    // Slot 0 is the primary index. It is not marked unique here; the definition check does that,
    // and the first test looks for it.
    r.Indexes[0] = IndexOver("ignored", {1});
    r.Indexes[1] = IndexOver("ByTitle", {2});
    r.Indexes[1].CaseInsensitive = true;
    r.Indexes[2] = IndexOver("ByDateAndCount", {3, 7}, true);
    // The position is the one in the index's own field list, so 1 means its second field, Count,
    // and not field number 1. ByPriceDown below uses the flag of the whole index instead.
    r.Indexes[2].FieldDescending[1] = 1;
    r.Indexes[3] = IndexOver("ByPriceDown", {9});
    r.Indexes[3].Descending = true;
    r.Indexes[4] = IndexOver("ByEverythingElse", {5, 6, 8, 10, 11, 12, 13, 14, 15, 16});
    // Counts slots 1 to 4 only. The primary in slot 0 and the full-text index in its own slot are
    // left out, and the reopened table must report 4 as well.
    r.SecondaryCount = 4;
    r.Indexes[kTextIndexSlot] = IndexOver("", {2, 4});
    r.Description = "Every kind";
    r.UserMajorVersion = 3;
    r.UserMinorVersion = 7;
    r.BlobBlockSize = 1024;
    return r;
}

// The request is the yardstick: the creation rewrites it in place with names, sizes and key sizes
// as stored, and the reopened table is then compared with that rewritten request rather than with
// what was typed in.
TEST_F(CursorTest, EveryFieldTypeAndIndexKindIsCreatedAndReopensWithSoundHeaders) {
    TCreateTableRequest request = EveryKindRequest();
    CreateThroughCursor("Cards", request);
    EXPECT_EQ(request.Fields[1].Name(), "Title");  // the checks' rewrites reach the caller
    EXPECT_EQ(request.Fields[6].Size(), 0);
    EXPECT_TRUE(request.Indexes[0].Unique);
    EXPECT_EQ(request.Indexes[kTextIndexSlot].KeySize, kTextIndexKeySize);

    // The files through the local session, the table as a cursor sees it through the
    // cursor under test.
    auto local = OpenLocalCursor("Cards");
    // The reference is good only while the local cursor lives, so that cursor stays open to the
    // end of the test beside the one under test.
    TDataTable& table = *local->GetTable();
    auto cursor = OpenCursor("Cards");
    // What the storage layer checks at a first open, once more explicitly.
    EXPECT_NO_THROW(CheckHeader(table.GetDataFile()));
    EXPECT_NO_THROW(table.GetIndexFile().CheckHeader());
    ASSERT_TRUE(table.HasOpenBlobFile());
    EXPECT_NO_THROW(table.GetBlobFile().CheckHeader());

    // An assertion and not an expectation, since the loop below indexes both field lists by the
    // same number.
    ASSERT_EQ(cursor->GetFieldCount(), request.Fields.size());
    for (size_t i = 0; i < request.Fields.size(); ++i) {
        const FieldDescriptor& f = cursor->GetFieldDefs()[i];
        SCOPED_TRACE(std::string(f.Name()));
        EXPECT_EQ(f.Name(), request.Fields[i].Name());
        EXPECT_EQ(f.DataType(), request.Fields[i].DataType());
        EXPECT_EQ(f.SubType(), request.Fields[i].SubType());
        EXPECT_EQ(f.Offset(), request.Fields[i].Offset());
        EXPECT_EQ(f.PhysicalSize(), request.Fields[i].PhysicalSize());
    }
    EXPECT_TRUE(cursor->HasAutoIncrement());
    EXPECT_EQ(table.GetIndexCount(), 4);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 4);
    // The table has a primary index of its own, so it opens in that order and not in record order.
    EXPECT_FALSE(cursor->IsRecordOrder());
    // One leading byte and the four of the integer Id. The primary is unique, so no unique id ends
    // the key.
    EXPECT_EQ(local->KeyState().GetKeySize(), 1 + 4);
    for (uint8_t slot = 1; slot <= 4; ++slot) {
        // Selecting a slot loads its key state from the file, so the name and key size compared
        // below are the stored ones.
        testkit::TCursorTestAccess::SetIndexNumberRaw(*local, slot);
        EXPECT_EQ(local->KeyState().GetIndexName(), request.Indexes[slot].Name);
        EXPECT_EQ(local->KeyState().GetKeySize(), request.Indexes[slot].KeySize);
    }
    EXPECT_TRUE(local->KeyState().GetKeySize() <= kMaxKeySize);
    // The index was made as ByTitle: names are found whatever their case.
    EXPECT_TRUE(cursor->IndexExists("bytitle"));
    EXPECT_FALSE(cursor->IndexExists("ByNothing"));
    testkit::TCursorTestAccess::SetIndexNumberRaw(*local, kTextIndexSlot);
    EXPECT_EQ(local->KeyState().GetKeySize(), kTextIndexKeySize);

    const DataHeader header = cursor->GetDataHeader();
    EXPECT_EQ(header.Description(), "Every kind");
    EXPECT_EQ(header.UserMajorVersion(), 3);
    EXPECT_EQ(header.UserMinorVersion(), 7);
    EXPECT_EQ(table.GetBlobBlockSize(), 1024u);
    // A new table starts with the default full-text rules.
    cursor->LoadTextIndexParams();
    EXPECT_EQ(cursor->GetTextIndexParams().StopWords.Count(),
              TTextIndexParams::Defaults(kAnsiStandard).StopWords.Count());
}

// The full-text index packs its leaves unless the definition says otherwise; either way
// its words are found again after a reopen.
TEST_F(CursorTest, TheFullTextIndexPacksItsLeavesUnlessItsDefinitionSaysOtherwise) {
    // One row for each way the full-text index gets its compression: left as the request has it,
    // or set in a definition of its own.
    struct TCase {
        const char* Table;
        bool WholeDefinition;  // a definition of its own rather than the request's default
        uint8_t Compression;
    };
    for (const TCase& c :
         {TCase{"Default", false, kCompressBoth}, TCase{"Plain", true, kCompressNone},
          TCase{"Leading", true, kCompressDuplicates}}) {
        SCOPED_TRACE(c.Table);
        TCreateTableRequest request = NotesRequest(true);
        if (c.WholeDefinition) {
            // The new definition replaces the whole slot, so the compression has to be set after
            // it.
            request.Indexes[kTextIndexSlot] = IndexOver("", {3});
            request.Indexes[kTextIndexSlot].Compression = c.Compression;
        } else {
            // Only the field number is touched, which leaves the request's own compression in
            // place for the default case.
            request.Indexes[kTextIndexSlot].FieldNumbers[0] = 3;
        }
        CreateThroughCursor(c.Table, request);
        {
            auto writer = OpenLocalCursor(c.Table);
            std::vector<uint8_t> record(writer->GetRecordSize(), 0);
            // The texts run through word0 to word39 seven times, 280 records, and the last 20
            // records repeat word0 to word19. Those first twenty words therefore stand in 8
            // records each and the others in 7.
            for (int i = 0; i < 300; ++i) {
                writer->InitRecord(record);
                const std::string text = "common word" + std::to_string(i % 40) + " tail";
                int32_t size = 0;
                // The memo is opened and filled against the record buffer before the append, so
                // the record goes in with its text already attached; the blob is freed only
                // afterwards.
                ASSERT_EQ(writer->OpenBlob(3, record, TBlobOpenMode::Write, false, false, size), 0);
                ASSERT_EQ(
                    writer->PutBlob(3, record, 0,
                                    std::span<const uint8_t>(
                                        reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                    int32_t(text.size())),
                    0);
                writer->AppendRecord(record, false);
                ASSERT_EQ(writer->FreeBlob(3, record), 0);
            }
        }
        // Read from the index file's descriptor after the writer has closed, so it is the stored
        // compression and not the one asked for.
        EXPECT_EQ(OpenLocalCursor(c.Table)->GetTable()->GetIndexFile().Descriptor(
                      kTextIndexSlot)[kDescCompression],
                  c.Compression);
        auto reader = OpenCursor(c.Table);
        // Expected counts: "common" is in all 300 texts; word7 is in records 7, 47 and so on to
        // 287, which makes 8; "word1*" matches word1 and word10 to word19, 11 words of 8 records
        // each, 88 in all.
        for (const auto& [search, count] :
             {std::pair{"common", 300}, {"word7 tail", 8}, {"word1*", 88}, {"missing", 0}}) {
            TFilter* filter =
                reader->AddFilter(std::string("TEXTSEARCH('") + search + "' IN Body)");
            EXPECT_EQ(filter->OptimizeLevel(), 2) << search;
            reader->ActivateFilter(filter);
            EXPECT_EQ(reader->GetRecordCount(), count) << search;
            // Dropped before the next search, which would otherwise be counted with this filter
            // still in force.
            reader->DropFilter(filter);
        }
    }
}

// The plain notes request has no primary fields and allows that. The same request with the
// allowance taken away must be refused, so the flag alone decides.
TEST_F(CursorTest, AFieldlessPrimaryGivesTheInternalPrimaryOnlyWhenAllowed) {
    TCreateTableRequest allowed = NotesRequest();
    CreateThroughCursor("Loose", allowed);
    EXPECT_TRUE(OpenLocalCursor("Loose")->GetTable()->HasInternalPrimary());
    EXPECT_TRUE(OpenCursor("Loose")->IsRecordOrder());

    TCreateTableRequest refused = NotesRequest();
    refused.AllowNoPrimary = false;
    EXPECT_EQ(ErrorCodeOf([&] { CreateThroughCursor("Strict", refused); }), OSTRIM_INVALIDKEY);
}

// The widest key an index file holds is 522 bytes, the unique id ending each key of an index
// that is not unique included: each way of making an index refuses a wider one with 10026,
// and a table with the widest takes a record, reopens and verifies.
TEST_F(CursorTest, EveryWayOfMakingAnIndexRefusesAKeyWiderThanItsPages) {
    // Key bytes: 252 + 252, then 14 or 16.
    TCreateTableRequest widest;
    widest.Fields = {NumberedField(1, "A", ftString, 250), NumberedField(2, "B", ftString, 250),
                     NumberedField(3, "C", ftString, 12), NumberedField(4, "D", ftString, 14)};
    widest.AllowNoPrimary = true;
    // Copied before any index is set, so the refused request differs from the good one in its
    // indexes alone.
    TCreateTableRequest tooWide = widest;
    widest.Indexes[1] = IndexOver("Wide", {1, 2, 3});              // 518 and the id
    widest.Indexes[2] = IndexOver("WideUnique", {1, 2, 4}, true);  // 520
    widest.SecondaryCount = 2;
    // 520 bytes and 4 for the id make 524, two over the limit. The same three fields fit as
    // WideUnique, because a unique key carries no id.
    const TIndexDefinition wider = IndexOver("Wider", {1, 2, 4});  // 520 and the id
    tooWide.Indexes[1] = wider;
    tooWide.SecondaryCount = 1;

    EXPECT_EQ(ErrorCodeOf([&] { CreateThroughCursor("Bad", tooWide); }), OSTRIM_INVALIDKEY);
    // The definition is checked before a file name is even worked out, so the refusal leaves
    // nothing on disk.
    EXPECT_FALSE(PathExists(FileOf("Bad", ".DAT")));
    CreateThroughCursor("Wide", widest);
    {
        auto cursor = OpenCursor("Wide", true);
        EXPECT_EQ(ErrorCodeOf([&] { cursor->AddIndex(wider); }), OSTRIM_INVALIDKEY);
        std::vector<uint8_t> r(cursor->GetRecordSize());
        cursor->InitRecord(r);
        const std::string text(250, 'w');
        // A and B are filled to their full 250 and C to its full 12, so Wide gets a key with no
        // slack in it. D takes 12 of its 14.
        for (int field = 1; field <= 4; ++field)
            cursor->PutFieldValue(
                field, r, false, false,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()),
                                         field <= 2 ? 250 : 12));
        cursor->AppendRecord(r, false);
    }
    TRestructureRequest restructured;
    restructured.Fields = widest.Fields;
    restructured.Indexes = widest.Indexes;
    // Fields and the first two indexes stay as the table has them, so the added third is the only
    // thing the restructuring can object to.
    restructured.Indexes[3] = wider;
    restructured.SecondaryCount = 3;
    restructured.AllowNoPrimary = true;
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Wide", true)->RestructureTable(restructured); }),
              OSTRIM_INVALIDKEY);

    auto cursor = OpenCursor("Wide");
    // Still the two of the creation: neither the refused AddIndex nor the refused restructuring
    // left an index behind.
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 2);
    cursor->SetIndexName("Wide");
    EXPECT_EQ(cursor->GetRecordCount(), 1);
    // Verification below uses an exclusive cursor, which cannot have the table while this shared
    // one holds it.
    cursor.reset();
    EXPECT_TRUE(NewCursor("Wide", true)->VerifyOrRepairTable(false, false, false));
}

// A sound request, the one change that spoils it, and the error code the caller must see for it.
struct TBadDefinition {
    const char* Case;
    std::function<void(TCreateTableRequest&)> Break;
    uint16_t Code;
};

TEST_F(CursorTest, BadDefinitionsReachTheCallerWithTheirCodesAndMakeNoFiles) {
    const std::vector<TBadDefinition> rows = {
        {"password of 16 characters",
         [](auto& r) {
             r.Encrypted = true;
             r.Password = "0123456789abcdef";
         },
         OSTRIM_INVALIDPASSWORD},
        {"string of size 0", [](auto& r) { r.Fields[0].SetSize(0); }, OSTRIM_INVALIDFLDTYPE},
        {"names differing in case only", [](auto& r) { r.Fields[1].SetName("TITLE"); },
         OSTRIM_INVALIDFIELDNAME},
        {"index field list with a gap",
         [](auto& r) {
             // The zero between 1 and 2 is the gap: a field number may not follow an empty place
             // in the list.
             r.Indexes[1] = IndexOver("ByBoth", {1, 0, 2});
             r.SecondaryCount = 1;
         },
         OSTRIM_INVALIDIDXDESC},
        {"full-text index over an integer",
         [](auto& r) { r.Indexes[kTextIndexSlot] = IndexOver("", {2}); }, OSTRIM_SEARCHCOLREQD},
    };
    // Each row starts from a fresh request, so spoilings do not add up. The rows share one table
    // name, so a file left by any of them would show in the checks after it.
    for (const TBadDefinition& row : rows) {
        SCOPED_TRACE(row.Case);
        TCreateTableRequest request = NotesRequest();
        row.Break(request);
        EXPECT_EQ(ErrorCodeOf([&] { CreateThroughCursor("Bad", request); }), row.Code);
        EXPECT_FALSE(PathExists(FileOf("Bad", ".DAT")));
        EXPECT_FALSE(PathExists(FileOf("Bad", ".IDX")));
    }

    // From here the definition is sound and the cursor is at fault. CreateTable asks for exclusive
    // access first and for write access second.
    auto shared = NewCursor("Bad");
    TCreateTableRequest request = NotesRequest();
    EXPECT_EQ(ErrorCodeOf([&] { shared->CreateTable(request); }), OSTRIM_NEEDEXCLACCESS);
    // Exclusive this time; a shared cursor would be stopped by the check before and never reach
    // the read-only one.
    auto readOnly = NewCursor("Bad", true);
    readOnly->SetReadOnly(true);
    EXPECT_EQ(ErrorCodeOf([&] { readOnly->CreateTable(request); }), OSTRIM_OSEACCES);
    EXPECT_FALSE(PathExists(FileOf("Bad", ".DAT")));
}

TEST_F(CursorTest, AnExistingTableIsReplacedOnlyWithOverwrite) {
    CreateThroughCursor("Notes", NotesRequest(true));
    AppendCounts("Notes", {1, 2});
    TCreateTableRequest again = NotesRequest();
    EXPECT_EQ(ErrorCodeOf([&] { CreateThroughCursor("Notes", again); }), OSTRIM_TABLEEXISTS);
    EXPECT_EQ(OpenCursor("Notes")->GetPhysicalRecordCount(), 2);

    again.Overwrite = true;
    // The first table had a third field already, the memo Body. Finding Extra in its place shows
    // that the new definition was taken, not just that the rows went.
    again.Fields.push_back(NumberedField(3, "Extra", ftDate));
    CreateThroughCursor("Notes", again);
    auto cursor = OpenCursor("Notes");
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(cursor->GetFieldDefs()[2].Name(), "Extra");
}

// A creation that fails at any write, or at any file it opens, leaves no file behind, so a
// second try without overwrite succeeds.
TEST_F(CursorTest, ACreationThatFailsTakesItsFilesAwayWhereverItFails) {
    // Stands in for the operating system's file layer for the whole process, so the engine's own
    // calls reach it without the cursor knowing. The previous layer is put back at the end.
    TFaultFileLayer faults(clock_);
    TOSFileLayer* previous = SetOSFileLayer(&faults);
    int failures = 0;
    for (TFileOperation op :
         {TFileOperation::Open, TFileOperation::FileStat, TFileOperation::SetLock,
          TFileOperation::Truncate, TFileOperation::SyncDirectory, TFileOperation::Write,
          TFileOperation::Sync}) {
        // Fails the first call of the operation, then the second, and so on. If a creation made
        // four writes, rounds 1 to 4 would fail and round 5 would pass, since its fault is never
        // reached; that success ends the loop.
        for (int n = 1;; ++n) {
            SCOPED_TRACE(std::to_string(int(op)) + " call " + std::to_string(n));
            // A name for each operation and round, so that a table made by one round's retry is
            // not in the way of the next round.
            const std::string name = "T" + std::to_string(int(op)) + "_" + std::to_string(n);
            TCreateTableRequest request = NotesRequest(true);
            faults.Arm(op, n, EIO);
            const uint16_t code = ErrorCodeOf([&] { CreateThroughCursor(name, request); });
            // Disarmed before anything is examined, so that the checks and the retry below run
            // without a fault waiting for them.
            faults.Disarm(op);
            if (code == 0) break;
            ++failures;
            // Bounds the loop, which would not end if some fault made the creation fail on every
            // round.
            ASSERT_LT(n, 60);
            EXPECT_TRUE(db->Tables().empty());
            for (const char* ext : {".DAT", ".IDX", ".BLB"})
                EXPECT_FALSE(PathExists(FileOf(name, ext))) << ext;
            // Overwrite stays off: a data file left behind would turn this retry into a "table
            // exists" error.
            TCreateTableRequest retry = NotesRequest(true);
            EXPECT_NO_THROW(CreateThroughCursor(name, retry));
            EXPECT_NO_THROW(OpenCursor(name));
        }
    }
    SetOSFileLayer(previous);
    // The data file's creation was among the failures, and so were later steps.
    EXPECT_GT(failures, 3);
}

TEST_F(CursorTest, OverwriteNeverTruncatesATableAnotherProcessHasOpen) {
    CreateThroughCursor("Notes", NotesRequest());
    AppendCounts("Notes", {5, 6, 7});
    const std::string dir = folder.Path();
    // The peer has its own session, directory and cursor, so only the locks on the files connect
    // it with this test. It stays inside hold, with the table open, until it is released.
    TPeerProcess peer([&](const TPeerProcess::THold& hold) {
        TDataSession other(false);
        TDataDirectory& otherDb = other.OpenDataDirectory("Notes", dir);
        TDataCursor cursor(otherDb);
        cursor.SetTableName("Notes");
        cursor.Open();
        hold();
    });
    ASSERT_TRUE(peer.Ready());
    TCreateTableRequest request = NotesRequest();
    request.Overwrite = true;
    // Overwrite gets past the "table exists" check, so this refusal comes from the attempt to take
    // files the peer holds open.
    EXPECT_EQ(ErrorCodeOf([&] { CreateThroughCursor("Notes", request); }), OSTRIM_OSEACCES);
    EXPECT_TRUE(peer.Release());
    // Neither emptied nor deleted: the other process's table is whole.
    auto cursor = OpenCursor("Notes");
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 3);
    // Record 3 still carries 7, the last count appended, so the contents survived and not just the
    // number of records.
    EXPECT_EQ(CountOf(*cursor->GetTable(), 3), 7);
}

// ---- deleting, renaming, backing up ----

TEST_F(CursorTest, DeleteTakesTheFilesOfAClosedTableOnly) {
    CreateThroughCursor("Notes", NotesRequest(true));
    auto open = OpenCursor("Notes");
    auto deleter = NewCursor("Notes");
    // Two different refusals: this cursor is closed but another has the table open, so the files
    // cannot be had; the next call is made on the open cursor itself and stops at the check that
    // it be closed.
    EXPECT_EQ(ErrorCodeOf([&] { deleter->DeleteTable(); }), OSTRIM_OSEACCES);
    EXPECT_EQ(ErrorCodeOf([&] { open->DeleteTable(); }), OSTRIM_TABLEOPEN);
    open->Close();
    deleter->DeleteTable();
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) EXPECT_FALSE(PathExists(FileOf("Notes", ext)));
    // The data header is read before anything is deleted, and that read is what reports the absent
    // table.
    EXPECT_EQ(ErrorCodeOf([&] { deleter->DeleteTable(); }), OSTRIM_OSENOENT);
}

TEST_F(CursorTest, RenameMovesTheFilesAndTheBackupKeepsOnlyTheNewest) {
    CreateThroughCursor("Notes", NotesRequest(true));
    AppendCounts("Notes", {1});
    // The cursor is a temporary and is gone at the end of the statement; the renamed table is then
    // opened by a new one.
    NewCursor("Notes")->RenameTable("Cards");
    EXPECT_FALSE(PathExists(FileOf("Notes", ".DAT")));
    EXPECT_EQ(OpenCursor("Cards")->GetPhysicalRecordCount(), 1);
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Notes")->RenameTable("Other"); }), OSTRIM_OSENOENT);

    // An older backup goes first. A server keeps its tables' backups itself: a remote
    // cursor's call leaves the files alone.
    testkit::WriteWholeFile(FileOf("Cards", ".DBK"), "old");
    NewCursor("Cards")->RenameTableToBackup();
    if (Remote()) {
        EXPECT_TRUE(PathExists(FileOf("Cards", ".DAT")));
        EXPECT_EQ(testkit::ReadWholeFile(FileOf("Cards", ".DBK")), "old");
        return;
    }
    for (const char* ext : {".DAT", ".IDX", ".BLB"}) EXPECT_FALSE(PathExists(FileOf("Cards", ext)));
    for (const char* ext : {".DBK", ".IBK", ".BBK"}) EXPECT_TRUE(PathExists(FileOf("Cards", ext)));
    // The planted text is gone, so the backup was replaced by the table's data file and not left
    // as it was.
    EXPECT_NE(testkit::ReadWholeFile(FileOf("Cards", ".DBK")), "old");
}

// ---- encrypted tables, closed ----

class EncryptedTableTest : public CursorTest {
  protected:
    // The base set-up comes first, since the creation works in the folder and database it
    // prepares. The password is given with blanks around it, and the tests rely on its being kept
    // as "Secret".
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest request = VaultRequest(" Secret ");
        request.UserMajorVersion = 2;
        request.Locale = EngineLocale{0, 0};
        CreateThroughCursor("Vault", request);
    }
};

TEST_F(EncryptedTableTest, TheClosedHeaderNeedsThePasswordAndGivesThePlainDescription) {
    auto cursor = NewCursor("Vault");
    // No hook is set and the session knows no password yet, so there is nobody to ask and the read
    // is refused.
    EXPECT_EQ(ErrorCodeOf([&] { cursor->GetDataHeader(); }), OSTRIM_NOTSUFFTABLERIGHTS);
    TFakeStatement statement({1});
    // The password is added to the session only while the hook is being asked. The check must
    // therefore try again after the answer, and one question has to be enough.
    statement.OnAsk = [&](TDataCursor*) { AddPassword("Secret"); };
    cursor->SetPasswordHook(statement.Hook());
    const DataHeader header = cursor->GetDataHeader();
    EXPECT_EQ(statement.AskedBy().size(), 1u);
    EXPECT_TRUE(header.Encrypted());
    EXPECT_EQ(header.Description(), "Private notes");
    EXPECT_EQ(header.UserMajorVersion(), 2);
    EXPECT_EQ(cursor->GetDescription(), "Private notes");
    EXPECT_TRUE(cursor->IsEncrypted());
    // The trimmed password is the table's; the stored form is no password.
    EXPECT_TRUE(cursor->HasStoredPassword());
    EXPECT_TRUE(cursor->StoredPasswordMatches("Secret"));
    EXPECT_FALSE(cursor->StoredPasswordMatches(" Secret "));
    // Searches the raw bytes of the data file: neither the description nor the password may stand
    // there in plain text.
    EXPECT_EQ(testkit::ReadWholeFile(FileOf("Vault", ".DAT")).find("Private"), std::string::npos);
    EXPECT_EQ(testkit::ReadWholeFile(FileOf("Vault", ".DAT")).find("Secret"), std::string::npos);
}

TEST_F(EncryptedTableTest, DeletingAnEncryptedTableAsksForItsPassword) {
    auto cursor = NewCursor("Vault");
    // Answers 0, which declines, where the test above answers 1 to have the password tried again.
    TFakeStatement declines({0});
    cursor->SetPasswordHook(declines.Hook());
    EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteTable(); }), OSTRIM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(declines.AskedBy().size(), 1u);
    // DeleteTable reads the header, and with it checks the password, before it touches a file; a
    // declined password leaves the table whole.
    EXPECT_TRUE(PathExists(FileOf("Vault", ".DAT")));
    // The declining hook is still set. With the password known to the session the deletion passes
    // without its consent.
    AddPassword("Secret");
    cursor->DeleteTable();
    EXPECT_FALSE(PathExists(FileOf("Vault", ".DAT")));
}

TEST_F(CursorTest, TheClosedHeaderOfAnotherVersionKeepsOnlyItsVersion) {
    CreateThroughCursor("Notes", NotesRequest());
    std::string bytes = testkit::ReadWholeFile(FileOf("Notes", ".DAT"));
    // Changes the version byte on disk and nothing else, so the rest of the file is still a valid
    // header that the reader has to blank out.
    bytes[dh::Version] = 4;
    testkit::WriteWholeFile(FileOf("Notes", ".DAT"), bytes);
    const DataHeader header = NewCursor("Notes")->GetDataHeader();
    EXPECT_EQ(header.Version(), 4);
    for (size_t i = 0; i < kDataHeaderSize; ++i) {
        if (i != dh::Version) {
            ASSERT_EQ(header.Data()[i], 0) << i;
        }
    }

    // Five bytes are fewer than a header needs, so the file is found but its read fails; a table
    // that is not there gives a different code.
    testkit::WriteWholeFile(FileOf("Short", ".DAT"), "short");
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Short")->GetDataHeader(); }), OSTRIM_READERR);
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("None")->GetDataHeader(); }), OSTRIM_OSENOENT);
}

// ---- emptying ----

TEST_F(CursorTest, EmptyingKeepsTheFullTextRules) {
    TCreateTableRequest request = NotesRequest(true);
    TLanguageStringList words = MakeStopWordList(kAnsiStandard);
    // Clears the standard words first, so that the two added below are the whole list and a return
    // to the defaults would show in the count.
    words.Clear();
    words.Add("zebra");
    words.Add("yak");
    request.StopWords = &words;
    request.SpaceChars.Include(uint8_t('#'));
    request.Indexes[kTextIndexSlot] = IndexOver("", {1, 3});
    request.Indexes[1] = IndexOver("ByCount", {2});
    request.SecondaryCount = 1;
    CreateThroughCursor("Notes", request);
    AppendCounts("Notes", {1, 2, 3});

    auto shared = OpenCursor("Notes");
    EXPECT_EQ(ErrorCodeOf([&] { shared->EmptyTable(); }), OSTRIM_NEEDEXCLACCESS);
    shared->Close();
    // This cursor is exclusive but was never opened. It passes the exclusive check and is stopped
    // by the one for an open table, which raises the same code.
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Notes", true)->EmptyTable(); }), OSTRIM_NEEDEXCLACCESS);

    auto cursor = OpenCursor("Notes", true);
    cursor->EmptyTable();
    // Asked on the cursor that did the emptying: its counters and range must have been reloaded,
    // not just the files cut.
    EXPECT_EQ(cursor->GetPhysicalRecordCount(), 0);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 0);
    EXPECT_EQ(cursor->GetRangeLast(), 0);
    // Emptying drops the pages that held the full-text rules and marks the rules as changed; this
    // close writes them into the new pages, where the reopened cursor looks for them.
    cursor->Close();

    auto reopened = OpenCursor("Notes");
    EXPECT_EQ(reopened->GetPhysicalRecordCount(), 0);
    EXPECT_TRUE(reopened->IndexExists("ByCount"));
    reopened->LoadTextIndexParams();
    const TTextIndexParams& params = reopened->GetTextIndexParams();
    ASSERT_EQ(params.StopWords.Count(), 2);
    EXPECT_GE(params.StopWords.IndexOf("zebra"), 0);
    EXPECT_TRUE(params.SpaceChars.Contains(uint8_t('#')));
}

// ---- index descriptors and the result sort ----

TEST_F(CursorTest, ChangingTheCurrentIndexDescriptorReloadsItsState) {
    TCreateTableRequest request = NotesRequest();
    request.Indexes[1] = IndexOver("ByTitle", {1});
    request.SecondaryCount = 1;
    CreateThroughCursor("Notes", request);
    auto cursor = OpenCursor("Notes", true);
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, 1);
    // One leading byte, 11 for the title and 4 for the unique id, 16 in all.
    EXPECT_EQ(cursor->KeyState().GetKeySize(), 1 + 11 + 4);

    TIndexDefinition changed = IndexOver("ByCount", {2});
    changed.FieldCount = 1;
    // The key size is given by hand: one byte, four for the integer and four for the id, 9 in all.
    // The key state must go from 16 to this at once, without the index being selected again.
    changed.KeySize = 1 + 4 + 4;
    cursor->SetIndexDescriptor(1, changed);
    EXPECT_EQ(cursor->KeyState().GetIndexName(), "ByCount");
    EXPECT_EQ(cursor->KeyState().GetKeySize(), 1 + 4 + 4);
    // A rename keeps the key's shape.
    changed.Name = "CountOrder";
    cursor->SetIndexNameAndFields(1, changed);
    EXPECT_EQ(cursor->KeyState().GetIndexName(), "CountOrder");
    // Another slot's change leaves the current state alone.
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, 0);
    cursor->SetIndexNameAndFields(1, IndexOver("Renamed", {2}));
    EXPECT_TRUE(cursor->IsRecordOrder());
    EXPECT_TRUE(cursor->IndexExists("RENAMED"));
}

TEST_F(CursorTest, TheResultSortOrdersOnlyATableWithoutSecondaryIndexes) {
    CreateThroughCursor("Result", NotesRequest());
    AppendCounts("Result", {30, 10, 20, 10});
    auto cursor = OpenCursor("Result", true);
    // A copy, because the sort request only points at it; it must outlive each sort that uses the
    // request, including those on the other table below.
    FieldDescriptor byCount = cursor->GetFieldDefs()[1];
    TSortRecordsRequest sort;
    sort.SortFields = {&byCount, 1};
    sort.Distinct = true;
    TSortRecordsResult result;
    ASSERT_TRUE(cursor->SortResultRecords(sort, &result));
    EXPECT_EQ(result.RowCount, 3);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 3);
    TDataTable& table = *cursor->GetTable();
    // One of the two tens goes, leaving 10, 20 and 30. They are read by record number, so the sort
    // has to have renumbered the rows it kept.
    EXPECT_EQ(CountOf(table, 1), 10);
    EXPECT_EQ(CountOf(table, 2), 20);
    EXPECT_EQ(CountOf(table, 3), 30);

    TCreateTableRequest indexed = NotesRequest();
    indexed.Indexes[1] = IndexOver("ByCount", {2});
    indexed.SecondaryCount = 1;
    CreateThroughCursor("Indexed", indexed);
    auto other = OpenCursor("Indexed", true);
    // A secondary index makes the sort decline by returning false before it moves a row; a shared
    // cursor, below, gets an error instead.
    EXPECT_FALSE(other->SortResultRecords(sort));
    other->Close();
    EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Indexed")->SortResultRecords(sort); }),
              OSTRIM_NEEDEXCLACCESS);
}

// An exclusive query result may keep more records cached than the session's budget lets a
// table keep, so that it fills without writing and sorts in memory; any other table keeps
// the session's budget, and the table's own budget ends with its open.
TEST_F(CursorTest, AQueryResultKeepsItsRecordsCachedWithinItsOwnBudget) {
    CreateThroughCursor("Result", NotesRequest());
    // Runs the same fill and sort with and without the query-result mark and returns how many
    // records were cached just before the sort.
    const auto cachedAfterAppends = [&](bool queryResult) {
        auto cursor = NewCursor("Result", true);
        cursor->SetQueryResult(queryResult);
        cursor->Open();
        // Both runs use one table, so the second has to clear away the 20000 rows of the first.
        cursor->EmptyTable();
        cursor->SetResultCacheBytes(size_t(16) << 20);
        // The rows go in below the cursor and leave no live keys waiting. The sort therefore takes
        // its other path: it builds each record's key and removes only those the index really
        // holds.
        for (int i = 0; i < 20000; ++i) AppendRow(*cursor->GetTable(), i % 7);
        const size_t cached = cursor->GetTable()->GetDataFile().GetCachedRecordCount();
        TSortRecordsRequest sort;
        FieldDescriptor byCount = cursor->GetFieldDefs()[1];
        sort.SortFields = {&byCount, 1};
        TSortRecordsResult result;
        EXPECT_TRUE(cursor->SortResultRecords(sort, &result));
        EXPECT_EQ(result.RowCount, 20000);
        // No runs were written out, so the rows were sorted in memory in both cases.
        EXPECT_EQ(result.RunCount, 0);
        TDataTable& table = *cursor->GetTable();
        // The values go from 0 to 6, so the first row must hold 0 and the last 6.
        EXPECT_EQ(CountOf(table, 1), 0);
        EXPECT_EQ(CountOf(table, 20000), 6);
        cursor->Close();
        return cached;
    };
    EXPECT_EQ(cachedAfterAppends(true), 20000u);
    EXPECT_LT(cachedAfterAppends(false), 20000u);
    // A fresh open of the same table: the limit is the session's again, although an earlier cursor
    // had raised it.
    auto reopened = OpenCursor("Result", true);
    EXPECT_LT(reopened->GetTable()->GetDataFile().GetCacheLimit(), 20000u);
}

// The live keys a query result gathers are in "Sys Deleted" before anything reads that
// index, and in its file once the table closes: verification finds every record keyed.
// An append refused before it begins gathers nothing.
TEST_F(CursorTest, AQueryResultsGatheredLiveKeysAreInTheIndexBeforeItIsRead) {
    CreateThroughCursor("Result", NotesRequest());
    {
        auto cursor = NewCursor("Result", true);
        cursor->SetQueryResult(true);
        cursor->Open();
        std::vector<uint8_t> r(cursor->GetRecordSize());
        for (int i = 0; i < 3000; ++i) {
            cursor->InitRecord(r);
            cursor->AppendRecord(r, false);
        }
        EXPECT_EQ(cursor->GetPendingLiveKeys(), 3000u);
        // One byte too short, so the append is refused; the waiting count must stay at 3000, or a
        // key would be written for a record that does not exist.
        std::vector<uint8_t> shortRecord(r.size() - 1);
        EXPECT_NE(ErrorCodeOf([&] { cursor->AppendRecord(shortRecord, false); }), 0);
        EXPECT_EQ(cursor->GetPendingLiveKeys(), 3000u);
        // Selecting the index is enough to have the waiting keys written into it, so none is left
        // in the batch.
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kDeletedIndexSlot);
        EXPECT_EQ(cursor->GetPendingLiveKeys(), 0u);
        // Back to no index, after which appends gather their keys again: 500 wait here, beside the
        // 3000 already in the index, and the close has to write them.
        testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kNoIndex);
        for (int i = 0; i < 500; ++i) {
            cursor->InitRecord(r);
            cursor->AppendRecord(r, false);
        }
        EXPECT_EQ(cursor->GetPendingLiveKeys(), 500u);
        cursor->Close();
    }
    auto checker = NewCursor("Result", true);
    EXPECT_TRUE(checker->VerifyOrRepairTable(false, false, false));
    auto reader = OpenCursor("Result");
    EXPECT_EQ(reader->GetRecordCount(), 3500);
}

// A result sort renumbers the rows it keeps: "Sys Deleted" then keys exactly those rows,
// whether the sort kept them all or dropped some (DISTINCT, a limit), and a reader walking
// that index meets each row once.
TEST_F(CursorTest, AResultSortLeavesTheLiveKeysOfTheRowsItKept) {
    // One sort and the number of rows it must leave. A limit of -1 means none, while 0 is a real
    // limit that keeps no row.
    struct TCase {
        bool Distinct;
        int32_t Limit;
        int32_t Rows;
        // "Sys Deleted" read before the sort: its keys are in the index, not in the batch.
        bool Indexed = false;
    };
    constexpr int kAppended = 300;
    int table = 0;
    // The 300 records hold 7 different counts, so DISTINCT leaves 7 rows, or 3 under a limit of 3.
    // The last four cases repeat earlier ones with the keys already in the index.
    for (const TCase c :
         {TCase{false, -1, kAppended}, TCase{true, -1, 7}, TCase{false, 25, 25}, TCase{true, 3, 3},
          TCase{true, 0, 0}, TCase{false, -1, kAppended, true}, TCase{true, -1, 7, true},
          TCase{false, 25, 25, true}, TCase{true, 0, 0, true}}) {
        SCOPED_TRACE(testing::Message() << "distinct " << c.Distinct << " limit " << c.Limit
                                        << " indexed " << c.Indexed);
        const std::string name = "Result" + std::to_string(++table);
        CreateThroughCursor(name, NotesRequest());
        {
            auto cursor = NewCursor(name, true);
            cursor->SetQueryResult(true);
            cursor->Open();
            std::vector<uint8_t> r(cursor->GetRecordSize());
            uint8_t value[4];
            for (int i = 0; i < kAppended; ++i) {
                cursor->InitRecord(r);
                // Gives 100 down to 94 and starts over, so the rows are not in ascending order
                // when the sort gets them.
                StoreLE<int32_t>(value, 100 - i % 7);
                cursor->PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
                cursor->AppendRecord(r, false);
            }
            if (c.Indexed) {
                // Selecting the index writes the waiting keys into it and leaving it changes
                // nothing more. The sort then finds an empty batch and has to take the old keys
                // out of the index itself.
                testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kDeletedIndexSlot);
                testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kNoIndex);
                ASSERT_EQ(cursor->GetPendingLiveKeys(), 0u);
            }
            FieldDescriptor byCount = cursor->GetFieldDefs()[1];
            TSortRecordsRequest sort;
            sort.SortFields = {&byCount, 1};
            sort.Distinct = c.Distinct;
            sort.Limit = c.Limit;
            TSortRecordsResult result;
            ASSERT_TRUE(cursor->SortResultRecords(sort, &result));
            EXPECT_EQ(result.RowCount, c.Rows);
            // The sort leaves the new keys in the batch; selecting the index brings them in before
            // the walk begins.
            testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, kDeletedIndexSlot);
            int32_t walked = 0;
            int32_t last = 0;
            // The live keys end in the unique id, which is now the row number, so walking this
            // index gives the rows in sorted order. A leftover key would show as an extra row and
            // a lost one as a row too few.
            for (cursor->First(); cursor->GetNextRecord(r) == 0; ++walked) {
                const int32_t count = LoadLE<int32_t>(r.data() + testkit::kCountOffset);
                // Equal neighbours are allowed, since without DISTINCT the same count stands in
                // many rows.
                EXPECT_GE(count, last);
                last = count;
            }
            EXPECT_EQ(walked, c.Rows);
            cursor->Close();
        }
        auto checker = NewCursor(name, true);
        // Checks the files after the close, where a key without its record, or a record without
        // its key, would still show.
        EXPECT_TRUE(checker->VerifyOrRepairTable(false, false, false));
        auto reader = OpenCursor(name);
        EXPECT_EQ(reader->GetRecordCount(), c.Rows);
    }
}

}  // namespace
}  // namespace ostrim
