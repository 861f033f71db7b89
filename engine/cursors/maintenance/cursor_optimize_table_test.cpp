// Optimising a table: the rewritten table against the records and parameters of the old
// one, on disk and in memory, with and without backups; progress; and the table after a
// failure or a crash at each OS call of the operation.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "crash_points.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_list.h"
#include "little_endian.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;
using testkit::PathExists;
using Bytes = std::vector<uint8_t>;

constexpr int kTitle = 2, kCount = 3, kBody = 4;

// Id (auto-increment), Title, Count (default 5) and the memo Body; primary index on Id,
// "ByCount" over Count, the full-text index over Title and Body.
TCreateTableRequest JournalRequest() {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "Id", ftInteger, 0, fstAutoInc),
                NumberedField(2, "Title", ftString, 20), NumberedField(3, "Count", ftInteger),
                NumberedField(4, "Body", ftBlob, 0, fstMemo)};
    r.Fields[2].SetDefaultValue("5");
    r.Indexes[0] = IndexOver("", {1});
    r.Indexes[1] = IndexOver("ByCount", {3});
    r.SecondaryCount = 1;
    // With the name a request's full-text definition has unless given one: none.
    r.Indexes[kTextIndexSlot] = IndexOver("", {2, 4});
    r.BlobBlockSize = 128;
    r.Description = "Field notes";
    r.UserMajorVersion = 3;
    r.UserMinorVersion = 7;
    return r;
}

// A record as a reader sees it: what optimising must keep.
struct TRow {
    int32_t UniqueId = 0;
    std::string Title;
    bool CountNull = false;
    int32_t Count = 0;
    std::string Body;
    bool operator==(const TRow&) const = default;
};

// The cases make, fill and read their tables through the local session; the cursor that
// optimises is the one under test (through a server when the program runs one).
class OptimizeTest : public CursorTest {
  protected:
    void Make(const std::string& name, bool inMemory,
              TCreateTableRequest request = JournalRequest()) {
        auto c = NewLocalCursor(name, true);
        c->SetInMemory(inMemory);
        c->CreateTable(request);
    }
    std::unique_ptr<TDataCursor> OpenTable(const std::string& name, bool inMemory,
                                           bool exclusive = false) {
        auto c = NewLocalCursor(name, exclusive);
        c->SetInMemory(inMemory);
        c->Open();
        return c;
    }
    // Rows with these counts (a negative count: null) and bodies, then the deleted ones.
    void Fill(const std::string& name, bool inMemory, const std::vector<int32_t>& counts,
              const std::vector<int>& deleteAt = {}) {
        auto c = OpenTable(name, inMemory);
        std::vector<Bytes> added;
        for (size_t i = 0; i < counts.size(); ++i) {
            Bytes r(c->GetRecordSize());
            c->InitRecord(r);
            const std::string title = "note " + std::to_string(i) + " fox";
            c->PutFieldValueByNumber(kTitle, r, false, Span(title));
            if (counts[i] < 0) {
                c->PutFieldValueByNumber(kCount, r, true, std::nullopt);
            } else {
                uint8_t v[4];
                StoreLE<int32_t>(v, counts[i]);
                c->PutFieldValueByNumber(kCount, r, false, std::span<const uint8_t>(v, 4));
            }
            if (i % 2 == 0) {
                const std::string body(300 + 50 * i, char('a' + i));
                int32_t size = 0;
                ASSERT_EQ(c->OpenBlob(kBody, r, TBlobOpenMode::Write, true, false, size), 0);
                ASSERT_EQ(c->PutBlob(kBody, r, 0, Span(body + " quick words"),
                                     int32_t(body.size() + 12), true),
                          0);
            }
            c->AppendRecord(r, false);
            c->FreeAllBlobs(true);
            added.push_back(r);
        }
        for (int i : deleteAt) {
            Bytes r(c->GetRecordSize());
            testkit::SelectRecordOrder(*c);
            testkit::TCursorTestAccess::GotoRecordInOrder(*c, i + 1);
            ASSERT_EQ(c->GetCurrentRecord(r), 0);
            c->DeleteRecord(r, false);
        }
    }
    static std::span<const uint8_t> Span(const std::string& s) {
        return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
    }
    // The live records in the order of the index (the empty name: the primary).
    std::vector<TRow> Rows(TDataCursor& c, std::string_view index) {
        std::vector<TRow> rows;
        // The empty name from record order would leave the cursor there.
        if (index.empty())
            c.SelectIndexNumber(0);
        else
            c.SetIndexName(index);
        c.First();
        Bytes r(c.GetRecordSize());
        while (c.GetNextRecord(r) == 0) {
            TRow row;
            row.UniqueId = LoadLE<int32_t>(r.data() + 5);
            Bytes title(21);
            if (!c.GetFieldValueByNumber(kTitle, r, std::span<uint8_t>(title)))
                row.Title = reinterpret_cast<const char*>(title.data());
            Bytes count(4);
            row.CountNull = c.GetFieldValueByNumber(kCount, r, std::span<uint8_t>(count));
            row.Count = LoadLE<int32_t>(count.data());
            int32_t size = 0, got = 0;
            if (c.OpenBlob(kBody, r, TBlobOpenMode::Read, true, true, size) == 0 && size > 0) {
                row.Body.resize(size_t(size));
                EXPECT_EQ(c.GetBlob(kBody, r, 0,
                                    std::span(reinterpret_cast<uint8_t*>(row.Body.data()),
                                              row.Body.size()),
                                    size, got, true),
                          0);
            }
            c.FreeAllBlobs(true);
            rows.push_back(row);
        }
        return rows;
    }
    std::vector<TRow> Rows(const std::string& name, bool inMemory, std::string_view index = "") {
        auto c = OpenTable(name, inMemory);
        return Rows(*c, index);
    }
    void Optimize(const std::string& name, bool inMemory, std::string_view index, bool noBackup) {
        auto c = NewCursor(name, true);
        c->SetInMemory(inMemory);
        c->OptimizeTable(index, noBackup);
        EXPECT_FALSE(c->IsOpen());
    }
    bool Exists(const std::string& name, const char* ext, bool inMemory) {
        return EngineFileExists(FileOf(name, ext), inMemory);
    }
    bool PrivateFolderEmpty() { return std::filesystem::is_empty(privateFolder.Path()); }
};

// ---- the rewritten table -----------------------------------------------------------------

class OptimizeWhereTest : public OptimizeTest,
                          public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(OptimizeWhereTest, RecordsInIndexOrderFromOneWithEverythingElseKept) {
    const auto [inMemory, noBackup] = GetParam();
    Make("Journal", inMemory);
    // Counts out of order, a null count (the default must not replace it), deleted records.
    Fill("Journal", inMemory, {40, 10, -1, 30, 20, 50, 15}, {1, 5});

    auto before = OpenTable("Journal", inMemory);
    const std::vector<TRow> byCount = Rows(*before, "ByCount");
    const std::vector<TRow> byId = Rows(*before, "");
    ASSERT_EQ(byCount.size(), 5u);
    const DataHeader oldHeader = before->GetDataHeader();
    const std::vector<FieldDescriptor> oldFields = before->GetFieldDefs();
    std::vector<std::array<uint8_t, kIdxDescriptorSize>> oldIndexes;
    for (uint8_t n : {uint8_t(0), uint8_t(1), uint8_t(kTextIndexSlot)})
        oldIndexes.push_back(before->GetIndexDef(n));
    before->LoadTextIndexParams();
    const TTextIndexParams oldRules = before->GetTextIndexParams();
    const int32_t oldLastId = before->GetLastAutoIncValue();
    EXPECT_GT(before->GetPhysicalRecordCount(), before->GetLiveRecordCount());
    before->Close();

    Optimize("Journal", inMemory, "ByCount", noBackup);

    auto after = OpenTable("Journal", inMemory);
    EXPECT_EQ(after->GetPhysicalRecordCount(), 5);
    EXPECT_EQ(after->GetLiveRecordCount(), 5);
    // Record order is now the order of "ByCount".
    EXPECT_EQ(Rows(*after, "ByCount"), byCount);
    testkit::SelectRecordOrder(*after);
    std::vector<TRow> inRecordOrder;
    {
        after->First();
        Bytes r(after->GetRecordSize());
        int32_t expectNumber = 1;
        while (after->GetNextRecord(r) == 0) {
            EXPECT_EQ(after->GetCurrentRecordNumber(), expectNumber++);
            TRow row;
            row.UniqueId = LoadLE<int32_t>(r.data() + 5);
            inRecordOrder.push_back(row);
        }
    }
    ASSERT_EQ(inRecordOrder.size(), byCount.size());
    for (size_t i = 0; i < byCount.size(); ++i)
        EXPECT_EQ(inRecordOrder[i].UniqueId, byCount[i].UniqueId) << i;
    EXPECT_EQ(Rows(*after, ""), byId);

    // Structure and parameters.
    const DataHeader newHeader = after->GetDataHeader();
    EXPECT_EQ(newHeader.Description(), oldHeader.Description());
    EXPECT_EQ(newHeader.UserMajorVersion(), 3);
    EXPECT_EQ(newHeader.UserMinorVersion(), 7);
    EXPECT_EQ(newHeader.Locale().LanguageId, oldHeader.Locale().LanguageId);
    EXPECT_EQ(newHeader.EffectiveBlobBlockSize(), oldHeader.EffectiveBlobBlockSize());
    EXPECT_EQ(after->GetLastAutoIncValue(), oldLastId);
    ASSERT_EQ(after->GetFieldDefs().size(), oldFields.size());
    for (size_t i = 0; i < oldFields.size(); ++i)
        EXPECT_EQ(
            std::memcmp(after->GetFieldDefs()[i].Data(), oldFields[i].Data(), kFieldDescriptorSize),
            0)
            << i;
    size_t at = 0;
    for (uint8_t n : {uint8_t(0), uint8_t(1), uint8_t(kTextIndexSlot)}) {
        const TIndexDefinition was = TIndexFile::DecodeIndexDescriptor(oldIndexes[at++].data());
        const TIndexDefinition now =
            TIndexFile::DecodeIndexDescriptor(after->GetIndexDef(n).data());
        EXPECT_EQ(now.Name, was.Name);
        if (n == kTextIndexSlot) {
            EXPECT_EQ(now.Name, "Sys Text");
        }
        EXPECT_EQ(now.FieldNumbers, was.FieldNumbers);
        EXPECT_EQ(now.KeySize, was.KeySize);
        EXPECT_EQ(now.Unique, was.Unique);
    }
    after->LoadTextIndexParams();
    EXPECT_EQ(after->GetTextIndexParams().StopWords.Count(), oldRules.StopWords.Count());
    EXPECT_EQ(after->GetTextIndexParams().SpaceChars, oldRules.SpaceChars);
    EXPECT_EQ(after->GetTextIndexParams().IncludeChars, oldRules.IncludeChars);

    // Every record's words are in the full-text index, and a search through it finds them.
    testkit::SelectRecordOrder(*after);
    after->First();
    Bytes r(after->GetRecordSize());
    int32_t previousEnd = 0;
    while (after->GetNextRecord(r) == 0) {
        EXPECT_TRUE(after->VerifyRecordWords(r));
        // BLOB values in consecutive chains, in record order.
        const size_t bodyAt = after->GetFieldDefs()[kBody - 1].Offset();
        const int32_t first = LoadLE<int32_t>(r.data() + bodyAt + 1);
        if (first == 0) continue;
        if (previousEnd != 0) {
            EXPECT_EQ(first, previousEnd);
        }
        int32_t size = 0;
        ASSERT_EQ(after->OpenBlob(kBody, r, TBlobOpenMode::Read, true, true, size), 0);
        after->FreeAllBlobs(true);
        previousEnd = first + after->GetBlobBlockCount(size);
    }
    TFilter* f = after->AddFilter("TEXTSEARCH('quick' IN Body)");
    after->ActivateFilter(f);
    EXPECT_EQ(after->GetRecordCount(), 4);
    after->Close();

    for (const char* ext : {".DBK", ".IBK", ".BBK"})
        EXPECT_EQ(Exists("Journal", ext, inMemory), !noBackup) << ext;
    for (const char* ext : {".SWP", ".DNW", ".INW", ".BNW"})
        EXPECT_FALSE(Exists("Journal", ext, inMemory)) << ext;
    EXPECT_TRUE(PrivateFolderEmpty());
    if (!noBackup) {
        // The backup is the old table, deleted records and all.
        if (!inMemory) {
            EXPECT_EQ(testkit::ReadWholeFile(FileOf("Journal", ".DBK")).size() >
                          testkit::ReadWholeFile(FileOf("Journal", ".DAT")).size(),
                      true);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, OptimizeWhereTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Memory" : "Disk") +
                                    (std::get<1>(info.param) ? "NoBackup" : "Backup");
                         });

TEST_F(OptimizeTest, AnEncryptedTableKeepsItsPasswordAndATableWithoutAutoIncItsIds) {
    TCreateTableRequest r = testkit::VaultRequest("s3cret");
    AddPassword("s3cret");
    CreateThroughCursor("Vault", r);
    auto c = OpenLocalCursor("Vault");
    Bytes rec(c->GetRecordSize());
    for (int32_t count : {3, 1, 2}) {
        c->InitRecord(rec);
        uint8_t v[4];
        StoreLE<int32_t>(v, count);
        c->PutFieldValueByNumber(2, rec, false, std::span<const uint8_t>(v, 4));
        c->AppendRecord(rec, false);
    }
    testkit::SelectRecordOrder(*c);
    testkit::TCursorTestAccess::GotoRecordInOrder(*c, 2);
    ASSERT_EQ(c->GetCurrentRecord(rec), 0);
    c->DeleteRecord(rec, false);
    std::vector<int32_t> ids;
    c->First();
    while (c->GetNextRecord(rec) == 0) ids.push_back(LoadLE<int32_t>(rec.data() + 5));
    c->Close();

    Optimize("Vault", false, "", true);

    // Still encrypted, under the same password and no other.
    RemoveAllPasswords();
    AddPassword("other");
    EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Vault"); }), OSTRIM_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(ErrorCodeOf([&] { OpenLocalCursor("Vault"); }), OSTRIM_NOTSUFFTABLERIGHTS);
    AddPassword("s3cret");
    auto after = OpenLocalCursor("Vault");
    std::vector<int32_t> now;
    testkit::SelectRecordOrder(*after);
    after->First();
    while (after->GetNextRecord(rec) == 0) now.push_back(LoadLE<int32_t>(rec.data() + 5));
    EXPECT_EQ(now, ids);
    EXPECT_TRUE(after->IsEncrypted());
    EXPECT_TRUE(after->StoredPasswordMatches("s3cret"));
    EXPECT_EQ(after->GetDescription(), "Private notes");
    EXPECT_EQ(after->GetPhysicalRecordCount(), 2);
}

TEST_F(OptimizeTest, RefusedCursorsAndABadIndexLeaveTheTableAsItWas) {
    Make("Journal", false);
    Fill("Journal", false, {2, 1}, {0});
    const std::string before = testkit::ReadWholeFile(FileOf("Journal", ".DAT"));

    auto open = OpenCursor("Journal", true);
    EXPECT_EQ(ErrorCodeOf([&] { open->OptimizeTable("", false); }), OSTRIM_TABLEOPEN);
    open->Close();
    EXPECT_EQ(ErrorCodeOf([&] { NewCursor("Journal", false)->OptimizeTable("", false); }),
              OSTRIM_NEEDEXCLACCESS);
    auto readOnly = NewCursor("Journal", true);
    readOnly->SetReadOnly(true);
    EXPECT_EQ(ErrorCodeOf([&] { readOnly->OptimizeTable("", false); }), OSTRIM_OSEACCES);
    auto badIndex = NewCursor("Journal", true);
    EXPECT_NE(ErrorCodeOf([&] { badIndex->OptimizeTable("NoSuchIndex", false); }), 0);
    EXPECT_FALSE(badIndex->IsOpen());

    EXPECT_EQ(testkit::ReadWholeFile(FileOf("Journal", ".DAT")), before);
    EXPECT_FALSE(PathExists(FileOf("Journal", ".DBK")));
    EXPECT_TRUE(PrivateFolderEmpty());
}

TEST_F(OptimizeTest, AFailureDuringTheCopyLeavesTheOldTableAndNoTemporaryTable) {
    Make("Journal", false);
    Fill("Journal", false, {2, 1, 3}, {1});
    const std::vector<TRow> rows = Rows("Journal", false);
    auto c = NewCursor("Journal", true);
    c->SetProgressHook(
        {nullptr, [](void*, TDataCursor&, uint16_t) { RaiseEngineError(OSTRIM_WRITEERR); }});
    EXPECT_EQ(ErrorCodeOf([&] { c->OptimizeTable("", false); }), OSTRIM_WRITEERR);
    EXPECT_FALSE(c->IsOpen());
    EXPECT_EQ(Rows("Journal", false), rows);
    // A server's progress reports want no answer, so a hook cannot stop its optimise: the
    // client raises the hook's error once the request is over, on the optimised table.
    auto reopened = OpenTable("Journal", false);
    EXPECT_EQ(reopened->GetPhysicalRecordCount(), Remote() ? 2 : 3);
    if (Remote()) return;
    EXPECT_FALSE(PathExists(FileOf("Journal", ".DBK")));
    EXPECT_TRUE(PrivateFolderEmpty());
}

// ---- progress ------------------------------------------------------------------------------

TEST_F(OptimizeTest, ProgressComesInPercentStepsAndOneHundredOnceAtTheEnd) {
    struct TCase {
        int records;
        uint16_t steps;  // the session's progress steps: a percent step of 100 / steps
        std::vector<uint16_t> reports;
    };
    const TCase cases[] = {
        {4, 4, {25, 50, 75, 100}},  // each record a step
        {3, 2, {66, 100}},          // 33 is below the step of 50
        {3, 0, {100}},              // no steps: only the end
        {2, 150, {50, 100}},        // a step of 0: every record, 100 not twice
        {0, 20, {100}},             // an empty table
        {10, 3, {40, 80, 100}},     // a step of 33: 40 is the first at 33 or more, then 80
    };
    int i = 0;
    for (const TCase& tc : cases) {
        const std::string name = "P" + std::to_string(i++);
        CreateThroughCursor(name, testkit::NotesRequest());
        std::vector<int32_t> counts(size_t(tc.records), 1);
        {
            auto c = OpenLocalCursor(name);
            for (int32_t v : counts) AppendRow(*c->GetTable(), v);
        }
        session.SetProgressSteps(tc.steps);
        std::vector<uint16_t> got;
        auto c = NewCursor(name, true);
        c->SetProgressHook(
            {nullptr, [&](void*, TDataCursor&, uint16_t percent) { got.push_back(percent); }});
        c->OptimizeTable("", true);
        EXPECT_EQ(got, tc.reports) << tc.records << " records, " << tc.steps << " steps";
    }
}

// ---- failures and crashes at each OS call ------------------------------------------------

// The table as it was made once, put back before every run.
class OptimizeFaultTest : public OptimizeTest {
  protected:
    void SetUp() override {
        OptimizeTest::SetUp();
        Make("Journal", false);
        Fill("Journal", false, {3, 1, 2}, {1});
        rows_ = Rows("Journal", false, "ByCount");
        pristine_ = std::make_unique<testkit::TTestFolder>();
        for (const char* ext : {".DAT", ".IDX", ".BLB"})
            std::filesystem::copy_file(FileOf("Journal", ext),
                                       *pristine_ / (std::string("J") + ext));
    }
    void Restore() {
        for (const auto& e : std::filesystem::directory_iterator(folder.Path()))
            std::filesystem::remove(e.path());
        for (const auto& e : std::filesystem::directory_iterator(privateFolder.Path()))
            std::filesystem::remove_all(e.path());
        for (const char* ext : {".DAT", ".IDX", ".BLB"})
            std::filesystem::copy_file(*pristine_ / (std::string("J") + ext),
                                       FileOf("Journal", ext));
    }
    // The table opens with its records, the old files (a deleted record among them) or the
    // new ones (none).
    // closedFirst: the table is first looked at closed (its header read without an open).
    void ExpectOldOrNew(const std::string& what, bool closedFirst = false) {
        SCOPED_TRACE(what);
        if (closedFirst) {
            const auto error =
                testkit::CatchEngineError([&] { NewCursor("Journal")->GetDataHeader(); });
            ASSERT_FALSE(error) << error->what();
        }
        auto c = NewCursor("Journal");
        const auto error = testkit::CatchEngineError([&] { c->Open(); });
        ASSERT_FALSE(error) << what << ": " << error->what();
        std::vector<TRow> rows;
        const auto readError = testkit::CatchEngineError([&] { rows = Rows(*c, "ByCount"); });
        ASSERT_FALSE(readError) << readError->what();
        EXPECT_EQ(rows, rows_);
        const int32_t physical = c->GetPhysicalRecordCount();
        EXPECT_TRUE(physical == 3 || physical == 2) << what << ": " << physical;
        // Files staged before a crash may stay until the next swap; a marker may not.
        EXPECT_FALSE(PathExists(FileOf("Journal", ".SWP")));
    }
    void RunOptimize(bool noBackup) {
        auto c = NewCursor("Journal", true);
        (void)testkit::CatchEngineError([&] { c->OptimizeTable("ByCount", noBackup); });
        EXPECT_FALSE(c->IsOpen());
    }

    std::vector<TRow> rows_;
    std::unique_ptr<testkit::TTestFolder> pristine_;
};

TEST_F(OptimizeFaultTest, EveryOSCallFailingLeavesTheOldTableOrTheNew) {
    const TFileOperation operations[] = {
        TFileOperation::Open,   TFileOperation::Close,         TFileOperation::Read,
        TFileOperation::Write,  TFileOperation::Truncate,      TFileOperation::Sync,
        TFileOperation::Stat,   TFileOperation::FileStat,      TFileOperation::Rename,
        TFileOperation::Unlink, TFileOperation::SyncDirectory, TFileOperation::ListDirectory,
        TFileOperation::SetLock};
    TFaultFileLayer counter(OSFileLayer());
    {
        TScopedOSFileLayer use(counter);
        RunOptimize(true);
    }
    ExpectOldOrNew("clean run");
    for (const bool noBackup : {false, true}) {
        for (TFileOperation op : operations) {
            // Without backups only the renames and deletes go another way.
            if (noBackup && op != TFileOperation::Rename && op != TFileOperation::Unlink) continue;
            const int calls = counter.Calls(op);
            // Every call for the rare operations, a stride for the many reads and writes.
            const int stride = calls > 24 ? calls / 12 : 1;
            for (int k = 1; k <= calls; k += stride) {
                Restore();
                TFaultFileLayer fault(OSFileLayer());
                // A rename refused across file systems takes the copying way instead.
                fault.Arm(op, k, op == TFileOperation::Rename && k % 2 == 1 ? EXDEV : EIO);
                {
                    TScopedOSFileLayer use(fault);
                    RunOptimize(noBackup);
                }
                ExpectOldOrNew("operation " + std::to_string(int(op)) + " call " +
                               std::to_string(k) + (noBackup ? " no backup" : " backup"));
                if (HasFailure()) return;
            }
        }
    }
}

TEST_F(OptimizeFaultTest, AMoveAcrossFileSystemsCopiesTheNewFilesIn) {
    // The first rename moves the new data file out of the private folder.
    TFaultFileLayer fault(OSFileLayer());
    fault.Arm(TFileOperation::Rename, 1, EXDEV);
    {
        TScopedOSFileLayer use(fault);
        auto c = NewCursor("Journal", true);
        EXPECT_EQ(ErrorCodeOf([&] { c->OptimizeTable("ByCount", true); }), 0);
    }
    auto c = OpenCursor("Journal");
    EXPECT_EQ(c->GetPhysicalRecordCount(), 2);
    EXPECT_EQ(Rows(*c, "ByCount"), rows_);
    EXPECT_TRUE(PrivateFolderEmpty());
}

TEST_F(OptimizeFaultTest, ACrashAtEachOSCallLeavesATableThatOpensAsTheOldOrTheNew) {
    const int total = testkit::ForEachCrashPoint(
        [&](testkit::TDyingFileLayer&) { RunOptimize(false); },
        [&](testkit::TCrashKind kind, int k) {
            ExpectOldOrNew(
                std::string(testkit::CrashKindName(kind)) + " after call " + std::to_string(k),
                k % 2 == 1);
        },
        {.Counted = testkit::TCrashCalls::Changes, .MostPoints = 200, .Reset = [&] { Restore(); }});
    EXPECT_GT(total, 10);
}

}  // namespace
}  // namespace ostrim
