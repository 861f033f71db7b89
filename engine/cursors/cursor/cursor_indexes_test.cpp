// Adding and deleting indexes through the cursor, and what a failed build leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "index_tree_testing.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::NumberedField;
using testkit::ReadWholeFile;
using testkit::TTreeChecker;

// Keys in byte order, which is the order of integer keys and of plain titles.
using TModel = std::multimap<std::string, int32_t>;

// The expected keys of index n: those of every live record, built as the index builds them.
TModel ModelOf(TDataCursor& cursor, uint8_t n) {
    testkit::TCursorTestAccess::SetIndexNumberRaw(cursor, n);
    TDataTable& table = *cursor.GetTable();
    TModel model;
    std::array<uint8_t, kMaxKeySize> key{};
    for (int32_t i = 1; i <= table.GetPhysicalRecordCount(); ++i) {
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, i, false, TReadDirection::Forward, false, r));
        if (!r->IsDeleted()) {
            cursor.KeyState().BuildKey(r->GetData(), key.data());
            model.emplace(std::string(reinterpret_cast<const char*>(key.data()),
                                      cursor.KeyState().GetKeySize()),
                          i);
        }
        table.ReleaseRecord(r);
    }
    return model;
}

// "" when index n holds exactly the model's keys in a sound tree (exclusive cursors only:
// the checker's page reads take no read step).
std::string CheckIndex(TDataCursor& cursor, uint8_t n) {
    const TModel model = ModelOf(cursor, n);
    TTreeChecker checker(cursor.GetTable()->GetIndexFile(), cursor);
    return checker.Check(model);
}

// What a failed build must leave as it was: the count, the descriptors in use and the live
// record count.
struct TIndexHeader {
    uint8_t SecondaryCount = 0;
    int32_t Live = 0;
    std::vector<std::array<uint8_t, kIdxDescriptorSize>> Descriptors;
    bool operator==(const TIndexHeader&) const = default;
};

TIndexHeader HeaderOf(TDataCursor& cursor) {
    TIndexHeader h;
    h.SecondaryCount = cursor.GetSecondaryIndexCount();
    h.Live = cursor.GetLiveRecordCount();
    for (uint8_t n = 0; n <= h.SecondaryCount; ++n) h.Descriptors.push_back(cursor.GetIndexDef(n));
    return h;
}

void AppendNote(TDataTable& table, const std::string& title, int32_t count) {
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    std::vector<uint8_t> data(table.GetRecordSize(), 0);
    const FieldDescriptor& titleField = table.GetFieldDescriptor(1);
    const FieldDescriptor& countField = table.GetFieldDescriptor(2);
    if (!title.empty()) {
        data[titleField.Offset()] = 1;
        std::memcpy(data.data() + titleField.Offset() + 1, title.data(),
                    std::min<size_t>(title.size(), titleField.PhysicalSize() - 1u));
    }
    data[countField.Offset()] = 1;
    StoreLE<int32_t>(data.data() + countField.Offset() + 1, count);
    testkit::AppendStoredRecord(table, data);
    table.WriteBuffers(false, false, false, false, false);
    table.EndWrite();
}

void DeleteStored(TDataTable& table, int32_t n) {
    const TReadResult ignored = table.BeginWrite();
    (void)ignored;
    TRecord* r = nullptr;
    ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
    table.FreeRecord(r);
    table.ReleaseRecord(r);
    table.DecRecordCount();
    table.WriteBuffers(false, false, false, false, false);
    table.EndWrite();
}

std::string TitleOf(int i) {
    return "n" + std::to_string(i * 7919 % 100000);
}

// The cases fill, damage and look into the table through the local session, the cursor
// under test closed; the cursor that adds and deletes indexes is the one under test
// (through a server when the program runs one).
class CursorIndexTest : public CursorTest {
  protected:
    // The notes table with n records: Title unique, Count i % 50 (duplicates from 51 on).
    void MakeNotes(int n) {
        CreateThroughCursor("Notes", NotesRequest());
        auto cursor = OpenLocalCursor("Notes");
        for (int i = 1; i <= n; ++i) AppendNote(*cursor->GetTable(), TitleOf(i), i % 50);
    }
    // CheckIndex of the stored table.
    std::string CheckStored(uint8_t n) {
        auto cursor = OpenLocalCursor("Notes", true);
        return CheckIndex(*cursor, n);
    }
    // The index file's next new page.
    int32_t NextNewPage() {
        auto cursor = OpenLocalCursor("Notes", true);
        return cursor->GetTable()->GetIndexFile().GetNextPageNumber(0);
    }
};

TEST_F(CursorIndexTest, KeySizeAndFieldCountAreWorkedOutFromTheFields) {
    MakeNotes(3);
    struct TCase {
        TIndexDefinition Definition;
        uint16_t KeySize;
        uint8_t FieldCount;
    };
    TIndexDefinition afterZero = IndexOver("AfterZero", {2, 0, 1});
    const TCase cases[] = {
        {IndexOver("AnyCount", {2}, false), 9, 1},  // 1 + 4, and the unique id
        {IndexOver("OneCount", {2}, true), 5, 1},
        {IndexOver("Both", {2, 1}, true), 5 + 12, 2},  // Title holds 11 bytes
        {afterZero, 9, 1},                             // the list ends at its first 0
    };
    auto cursor = OpenCursor("Notes", true);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Definition.Name);
        cursor->AddIndex(c.Definition);
        const uint8_t n = cursor->GetSecondaryIndexCount();
        const auto d = cursor->GetIndexDef(n);
        EXPECT_EQ(LoadLE<uint16_t>(d.data() + kDescKeySize), c.KeySize);
        EXPECT_EQ(d[kDescFieldCount], c.FieldCount);
        EXPECT_EQ(LoadLE<uint16_t>(d.data() + kDescFieldNumbers + 4), 0);
    }
    cursor.reset();
    for (uint8_t n = 1; n <= std::size(cases); ++n) EXPECT_EQ(CheckStored(n), "") << int(n);
}

TEST_F(CursorIndexTest, AddIndexKeysEveryLiveRecordAndLeavesTheCurrentIndex) {
    MakeNotes(300);
    {
        auto cursor = OpenLocalCursor("Notes");
        DeleteStored(*cursor->GetTable(), 7);
        DeleteStored(*cursor->GetTable(), 200);
    }
    auto cursor = OpenCursor("Notes", true);
    const uint8_t before = cursor->GetIndexNumber();
    cursor->AddIndex(IndexOver("ByTitle", {1}, true));
    cursor->AddIndex(IndexOver("ByCount", {2}));
    EXPECT_EQ(cursor->GetIndexNumber(), before);
    EXPECT_TRUE(cursor->IsBOF());
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 2);
    // Written at close and found again by the next open.
    cursor.reset();
    {
        auto stored = OpenLocalCursor("Notes", true);
        EXPECT_EQ(ModelOf(*stored, 2).size(), 298u);
        EXPECT_EQ(CheckIndex(*stored, 1), "");
        EXPECT_EQ(CheckIndex(*stored, 2), "");
    }
    cursor = OpenCursor("Notes", true);
    EXPECT_TRUE(cursor->IndexExists("bycount"));
    cursor->SetIndexName("ByCount");
    int32_t walked = 0;
    std::vector<uint8_t> r(cursor->GetRecordSize());
    for (cursor->First(); cursor->GetNextRecord(r) == 0;) ++walked;
    EXPECT_EQ(walked, 298);
}

TEST_F(CursorIndexTest, AddIndexOnAnEmptyTableStoresTheDescriptorOnly) {
    CreateThroughCursor("Notes", NotesRequest());
    auto cursor = OpenCursor("Notes", true);
    cursor->AddIndex(IndexOver("ByCount", {2}));
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
    EXPECT_TRUE(cursor->IsBOF() && cursor->IsEOF());
    cursor.reset();
    EXPECT_EQ(OpenLocalCursor("Notes")->GetTable()->GetIndexFile().GetRootPageNumber(1), 0);
}

TEST_F(CursorIndexTest, AddIndexRefusals) {
    MakeNotes(3);
    struct TCase {
        const char* What;
        bool Exclusive, ReadOnly;
        TIndexDefinition Definition;
        uint16_t Code;
    };
    const TCase cases[] = {
        {"shared", false, false, IndexOver("ByCount", {2}), OSTRIM_NEEDEXCLACCESS},
        {"read-only", true, true, IndexOver("ByCount", {2}), OSTRIM_OSEACCES},
        {"no fields", true, false, IndexOver("None", {}), OSTRIM_INVALIDKEY},
        {"no such field", true, false, IndexOver("Ghost", {9}), OSTRIM_INVALIDIDXDESC},
        {"no name", true, false, IndexOver("", {2}), OSTRIM_INDEXNAMEREQUIRED},
        {"bad name", true, false, IndexOver("1st", {2}), OSTRIM_INVALIDINDEXNAME},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        auto cursor = NewCursor("Notes", c.Exclusive);
        cursor->SetReadOnly(c.ReadOnly);
        cursor->Open();
        EXPECT_EQ(ErrorCodeOf([&] { cursor->AddIndex(c.Definition); }), c.Code);
        EXPECT_EQ(cursor->GetSecondaryIndexCount(), 0);
    }
    auto cursor = OpenCursor("Notes", true);
    cursor->AddIndex(IndexOver("ByCount", {2}));
    EXPECT_EQ(ErrorCodeOf([&] { cursor->AddIndex(IndexOver("BYCOUNT ", {1})); }),
              OSTRIM_INDEXEXISTS);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
}

TEST_F(CursorIndexTest, AKeyAbove522BytesIsRefused) {
    TCreateTableRequest r;
    for (uint16_t i = 1; i <= 3; ++i)
        r.Fields.push_back(NumberedField(i, "S" + std::to_string(i), ftString, 200));
    r.AllowNoPrimary = true;
    CreateThroughCursor("Wide", r);
    auto cursor = OpenCursor("Wide", true);
    EXPECT_EQ(ErrorCodeOf([&] {
                  cursor->AddIndex(IndexOver("All", {1, 2, 3}));
              }),
              OSTRIM_INVALIDKEY);
    cursor->AddIndex(IndexOver("Two", {1, 2}, true));
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
}

TEST_F(CursorIndexTest, ATemporaryIndexGoesOnASharedReadOnlyCursor) {
    MakeNotes(120);
    const std::string idx = ReadWholeFile(FileOf("Notes", ".IDX"));
    auto cursor = NewCursor("Notes");
    cursor->SetReadOnly(true);
    cursor->Open();
    TIndexDefinition temporary = IndexOver("Scratch", {2});
    temporary.Temporary = true;
    cursor->AddIndex(temporary);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
    cursor->SetIndexName("Scratch");
    int32_t walked = 0, previous = -1;
    std::vector<uint8_t> r(cursor->GetRecordSize());
    for (cursor->First(); cursor->GetNextRecord(r) == 0; ++walked) {
        uint8_t v[4] = {};
        ASSERT_FALSE(cursor->GetFieldValue(2, r, std::span<uint8_t>(v)));
        EXPECT_GE(LoadLE<int32_t>(v), previous);
        previous = LoadLE<int32_t>(v);
    }
    EXPECT_EQ(walked, 120);
    // Its pages live in the session's own file: the table's index file is not written.
    EXPECT_EQ(ReadWholeFile(FileOf("Notes", ".IDX")), idx);
    if (!Remote()) {
        EXPECT_FALSE(cursor->GetTable()->IsWriteLocked());
    }
}

TEST_F(CursorIndexTest, DeleteIndexFindsTheTrimmedNameInAnyCaseAndFreesItsPages) {
    MakeNotes(2000);
    auto cursor = OpenCursor("Notes", true);
    cursor->AddIndex(IndexOver("name", {1}, true));
    cursor->AddIndex(IndexOver("ByCount", {2}));
    cursor.reset();
    const int32_t pagesUsed = NextNewPage();
    cursor = OpenCursor("Notes", true);
    cursor->SetIndexName("ByCount");
    EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteIndex("nope", true); }), OSTRIM_INVALIDINDEXNAME);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 2);

    cursor->DeleteIndex(" Name ", true);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 1);
    EXPECT_TRUE(cursor->IndexExists("ByCount"));
    EXPECT_FALSE(cursor->IndexExists("name"));
    EXPECT_EQ(cursor->GetIndexNumber(), 0);
    EXPECT_TRUE(cursor->IsRecordOrder());  // the table's primary is the internal one
    cursor.reset();
    EXPECT_EQ(CheckStored(1), "");
    // The next index added takes the removed one's pages from its free chain.
    OpenCursor("Notes", true)->AddIndex(IndexOver("Again", {1}, true));
    EXPECT_EQ(NextNewPage(), pagesUsed);
    EXPECT_EQ(CheckStored(2), "");

    // Without remove the descriptor keeps its slot; by number nothing moves the cursor. No
    // request deletes an index by its number: a remote cursor refuses.
    cursor = OpenCursor("Notes", true);
    if (Remote()) {
        EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteIndexByNumber(2, false); }),
                  OSTRIM_REMOTECONNECT);
        cursor.reset();
        cursor = OpenLocalCursor("Notes", true);
    }
    cursor->DeleteIndexByNumber(2, false);
    EXPECT_EQ(cursor->GetSecondaryIndexCount(), 2);
    EXPECT_EQ(cursor->GetTable()->GetIndexFile().GetRootPageNumber(2), 0);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteIndexByNumber(3, true); }), OSTRIM_INVALIDINDEXNAME);
}

TEST_F(CursorIndexTest, DeleteIndexWantsAnExclusiveWritableCursor) {
    MakeNotes(3);
    OpenCursor("Notes", true)->AddIndex(IndexOver("ByCount", {2}));
    auto shared = OpenCursor("Notes");
    EXPECT_EQ(ErrorCodeOf([&] { shared->DeleteIndex("ByCount", true); }), OSTRIM_NEEDEXCLACCESS);
    shared.reset();
    auto readOnly = NewCursor("Notes", true);
    readOnly->SetReadOnly(true);
    readOnly->Open();
    EXPECT_EQ(ErrorCodeOf([&] { readOnly->DeleteIndex("ByCount", true); }), OSTRIM_OSEACCES);
    EXPECT_EQ(readOnly->GetSecondaryIndexCount(), 1);
}

// A duplicate met while the keys of a unique index are built: the table is as before,
// in memory and in its files, and the freed pages serve the next index.
TEST_F(CursorIndexTest, AFailedUniqueBuildLeavesTheTableAsItWas) {
    constexpr int kNotes = 1500;
    MakeNotes(kNotes);
    {
        auto cursor = OpenLocalCursor("Notes", true);
        // The last record's title is the first one's: the build fails at its very end.
        AppendNote(*cursor->GetTable(), TitleOf(1), 7);
        cursor->AddIndex(IndexOver("ByCount", {2}));
    }
    const std::string dat = ReadWholeFile(FileOf("Notes", ".DAT"));
    const std::string idx = ReadWholeFile(FileOf("Notes", ".IDX"));
    const int32_t pagesBefore = NextNewPage();
    auto cursor = OpenCursor("Notes", true);
    const TIndexHeader before = HeaderOf(*cursor);
    const auto e = CatchEngineError([&] { cursor->AddIndex(IndexOver("OneTitle", {1}, true)); });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(e->IndexName(), "OneTitle");
    EXPECT_EQ(HeaderOf(*cursor), before);
    EXPECT_FALSE(cursor->IndexExists("OneTitle"));
    EXPECT_EQ(cursor->GetIndexNumber(), 0);
    cursor.reset();
    EXPECT_EQ(CheckStored(1), "");
    const int32_t pagesAfterFailure = NextNewPage();
    ASSERT_GT(pagesAfterFailure, pagesBefore + 2);

    EXPECT_EQ(ReadWholeFile(FileOf("Notes", ".DAT")), dat);
    const std::string idxAfter = ReadWholeFile(FileOf("Notes", ".IDX"));
    ASSERT_GE(idxAfter.size(), idx.size());
    // The pages that were there are untouched; so are the header's counts and the
    // descriptors in use.
    EXPECT_EQ(idxAfter.compare(kIndexPageSize, idx.size() - kIndexPageSize, idx, kIndexPageSize,
                               idx.size() - kIndexPageSize),
              0);
    const size_t inUse = kIdxDescriptors + 2 * kIdxDescriptorSize;
    EXPECT_EQ(idxAfter.substr(kIdxSecondaryCount, inUse - kIdxSecondaryCount),
              idx.substr(kIdxSecondaryCount, inUse - kIdxSecondaryCount));
    EXPECT_EQ(idxAfter.substr(kIdxRecordCount, 5), idx.substr(kIdxRecordCount, 5));

    // Without the duplicate the same keys build again, on the pages the failure gave back.
    DeleteStored(*OpenLocalCursor("Notes", true)->GetTable(), kNotes + 1);
    OpenCursor("Notes", true)->AddIndex(IndexOver("OneTitle", {1}, true));
    EXPECT_EQ(NextNewPage(), pagesAfterFailure);
    EXPECT_EQ(CheckStored(2), "");
}

// An I/O error at every read and every write a build makes: each failed build leaves the
// header and the other index as they were, and after all of them the index builds whole.
class CursorIndexFaultTest : public CursorIndexTest,
                             public ::testing::WithParamInterface<TFileOperation> {};

TEST_P(CursorIndexFaultTest, AFailedBuildAtAnyCallLeavesNoHalfIndex) {
    // Caches of a few pages, so that the build reads records and writes pages as it goes:
    // the indexes share about two pages each.
    session.SetPageCacheBytes(kIndexBufferBytesPerPage);
    session.SetRecordCacheLimit(16);
    MakeNotes(3000);
    auto cursor = OpenCursor("Notes", true);
    cursor->AddIndex(IndexOver("ByTitle", {1}, true));
    const TIndexHeader before = HeaderOf(*cursor);
    const TFileOperation operation = GetParam();

    TFaultFileLayer faults(OSFileLayer());
    TScopedOSFileLayer scoped(faults);
    // A clean build, to count its calls, and taken away again: its pages are then on the
    // free chain that the builds below take theirs from.
    faults.Arm(operation, 1 << 30, EIO);
    cursor->AddIndex(IndexOver("ByCount", {2}));
    const int calls = faults.Calls(operation);
    faults.Disarm(operation);
    ASSERT_GT(calls, 5) << "the build should read and write as it goes";
    cursor->DeleteIndex("ByCount", true);
    ASSERT_EQ(HeaderOf(*cursor).SecondaryCount, before.SecondaryCount);
    // Every build below takes its pages from that chain and, failed, gives them back to it:
    // the file never grows.
    TIndexFile& file = cursor->GetTable()->GetIndexFile();
    const int32_t pages = file.GetNextPageNumber(0);

    int failed = 0;
    for (int k = 1; k <= calls + 2; ++k) {
        SCOPED_TRACE(k);
        faults.Arm(operation, k, EIO);
        const auto e = CatchEngineError([&] { cursor->AddIndex(IndexOver("ByCount", {2})); });
        faults.Disarm(operation);
        if (!e) {
            ASSERT_EQ(CheckIndex(*cursor, 2), "");
            ASSERT_EQ(file.GetNextPageNumber(0), pages);
            cursor->DeleteIndex("ByCount", true);
            continue;
        }
        ++failed;
        const TIndexHeader now = HeaderOf(*cursor);
        ASSERT_EQ(now.SecondaryCount, before.SecondaryCount);
        ASSERT_EQ(now.Live, before.Live);
        ASSERT_EQ(now.Descriptors.size(), before.Descriptors.size());
        // The other index's pages may have been written and read again meanwhile; its
        // root and its keys are the same.
        ASSERT_EQ(now.Descriptors[1], before.Descriptors[1]);
        ASSERT_EQ(CheckIndex(*cursor, 1), "");
        ASSERT_EQ(file.GetNextPageNumber(0), pages);
    }
    EXPECT_GT(failed, calls / 2);
    cursor.reset();
    cursor = OpenCursor("Notes", true);
    EXPECT_EQ(CheckIndex(*cursor, 1), "");
    cursor->AddIndex(IndexOver("ByCount", {2}));
    EXPECT_EQ(CheckIndex(*cursor, 2), "");
}

INSTANTIATE_TEST_SUITE_P(Calls, CursorIndexFaultTest,
                         ::testing::Values(TFileOperation::Read, TFileOperation::Write),
                         [](const ::testing::TestParamInfo<TFileOperation>& info) {
                             return info.param == TFileOperation::Read ? "Read" : "Write";
                         });

// A tree whose node points back at itself: freeing it stops with 8965 and holds no page.
TEST_F(CursorIndexTest, FreeingACyclicTreeIsBounded) {
    MakeNotes(3000);
    auto cursor = OpenLocalCursor("Notes", true);
    cursor->AddIndex(IndexOver("ByCount", {2}));
    TIndexFile& file = cursor->GetTable()->GetIndexFile();
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, 1);
    const int32_t root = file.GetRootPageNumber(1);
    TPage* page = nullptr;
    bool reloaded = false;
    ASSERT_TRUE(file.GetRootPage(*cursor, page, reloaded));
    ASSERT_FALSE(page->IsLeaf());
    ASSERT_GE(page->KeyCount(), 2);
    page->SetEntryPointer(2, root);
    page->SetModified(true);
    file.ReleasePage(page);
    if (Remote()) {
        // Written at the close; the server's twin meets the loop as a local cursor does.
        cursor.reset();
        EXPECT_EQ(ErrorCodeOf([&] { OpenCursor("Notes", true)->DeleteIndex("ByCount", true); }),
                  OSTRIM_INDEXCORRUPT);
        return;
    }

    EXPECT_EQ(ErrorCodeOf([&] { cursor->DeleteIndex("ByCount", true); }), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(ErrorCodeOf([&] { cursor->FreeIndexPages(root); }), OSTRIM_INDEXCORRUPT);
    testkit::TCursorTestAccess::SetIndexNumberRaw(*cursor, 1);
    ASSERT_TRUE(file.GetPage(*cursor, root, page, false));
    EXPECT_EQ(page->UseCount(), 1);
    file.ReleasePage(page);
}

TEST_F(CursorIndexTest, LiveRecordCountOfTheHeader) {
    MakeNotes(4);
    auto cursor = OpenLocalCursor("Notes", true);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 4);
    testkit::TCursorTestAccess::IncLiveRecordCount(*cursor);
    testkit::TCursorTestAccess::IncLiveRecordCount(*cursor);
    testkit::TCursorTestAccess::DecLiveRecordCount(*cursor);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 5);
    testkit::TCursorTestAccess::SetLiveRecordCount(*cursor, 4);
    EXPECT_EQ(cursor->GetLiveRecordCount(), 4);
}

}  // namespace
}  // namespace ostrim
