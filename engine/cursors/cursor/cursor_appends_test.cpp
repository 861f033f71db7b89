// A block of records appended in one call: the same records, ids and counts as appending
// them one by one, on a cursor that has its table to itself and on a shared one; a record
// that fails leaves the ones before it stored.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexedNotesRequest;
using testkit::NotesRequest;

// count records of the notes table one after another, record i titled "n<i>" with Count i
// (NULL for every seventh).
std::vector<uint8_t> NoteBlock(TDataCursor& cursor, int count) {
    const size_t size = cursor.GetRecordSize();
    std::vector<uint8_t> block(size * size_t(count));
    for (int i = 0; i < count; ++i) {
        const std::span<uint8_t> r(block.data() + size_t(i) * size, size);
        cursor.InitRecord(r);
        const std::string title = "n" + std::to_string(i);
        cursor.PutFieldValue(
            1, r, false, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
        uint8_t value[4];
        StoreLE<int32_t>(value, i);
        if (i % 7 != 3)
            cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value, 4));
    }
    return block;
}

class AppendsTest : public CursorTest {
  protected:
    // As a query's result table is opened; exclusive, where the cursor has it to itself.
    std::unique_ptr<TDataCursor> OpenAsResult(const std::string& name, bool exclusive) {
        auto cursor = NewCursor(name, exclusive);
        cursor->SetQueryResult(exclusive);
        cursor->Open();
        return cursor;
    }
};

std::vector<std::vector<uint8_t>> ReadAll(TDataCursor& cursor) {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> r(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(r) == 0) rows.push_back(r);
    return rows;
}

TEST_F(AppendsTest, AppendedBlocksHoldWhatSingleAppendsHold) {
    constexpr int kRows = 700;
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        const std::string one = exclusive ? "OneX" : "OneS";
        const std::string block = exclusive ? "BlockX" : "BlockS";
        CreateThroughCursor(one, NotesRequest());
        CreateThroughCursor(block, NotesRequest());
        auto single = OpenAsResult(one, exclusive);
        auto bulk = OpenAsResult(block, exclusive);
        std::vector<uint8_t> rows = NoteBlock(*single, kRows);
        const size_t size = single->GetRecordSize();
        for (int i = 0; i < kRows; ++i)
            single->AppendRecord(std::span<uint8_t>(rows.data() + size_t(i) * size, size), false);
        // Blocks of uneven sizes, an empty one among them.
        std::vector<uint8_t> again = NoteBlock(*bulk, kRows);
        int done = 0;
        for (const int n : {1, 0, 250, 64, 385}) {
            bulk->AppendRecords(
                std::span<uint8_t>(again.data() + size_t(done) * size, size_t(n) * size), n);
            done += n;
            EXPECT_EQ(bulk->GetRecordCount(), done);
        }
        ASSERT_EQ(done, kRows);
        // The caller's records receive their unique ids, as a single append's does.
        EXPECT_EQ(again, rows);
        EXPECT_EQ(ReadAll(*bulk), ReadAll(*single));
        single.reset();
        bulk.reset();
        auto checker = NewCursor(block, true);
        EXPECT_TRUE(checker->VerifyOrRepairTable(false, false, false));
        checker.reset();
        EXPECT_EQ(OpenCursor(block)->GetRecordCount(), kRows);
    }
}

// A result table's block fills a freed slot first (a general insert), then the end, and
// an indexed one keeps every key: the same table as appending one by one, its indexes sound.
TEST_F(AppendsTest, ResultBlocksFillFreedSlotsAndKeepIndexesAsSingleAppends) {
    constexpr int kRows = 300;
    struct TCase {
        const char* Name;
        bool Indexed;
        bool FreeSlot;
    };
    for (const TCase& c :
         {TCase{"Bare", false, false}, TCase{"Freed", false, true}, TCase{"Indexed", true, true}}) {
        SCOPED_TRACE(c.Name);
        TCreateTableRequest request = c.Indexed ? IndexedNotesRequest(false, true) : NotesRequest();
        const std::string one = std::string(c.Name) + "One";
        const std::string block = std::string(c.Name) + "Block";
        CreateThroughCursor(one, request);
        CreateThroughCursor(block, request);
        auto single = OpenAsResult(one, true);
        auto bulk = OpenAsResult(block, true);
        const size_t size = single->GetRecordSize();
        std::vector<uint8_t> rows = NoteBlock(*single, kRows);
        std::vector<uint8_t> again = rows;
        const auto record = [&](std::vector<uint8_t>& from, int i) {
            return std::span<uint8_t>(from.data() + size_t(i) * size, size);
        };
        int first = 0;
        if (c.FreeSlot) {
            // Two records in, the first deleted: its slot heads the free chain.
            for (TDataCursor* cursor : {single.get(), bulk.get()}) {
                std::vector<uint8_t>& from = cursor == single.get() ? rows : again;
                cursor->AppendRecord(record(from, 0), false);
                cursor->AppendRecord(record(from, 1), false);
                std::vector<uint8_t> r(size);
                cursor->First();
                ASSERT_EQ(cursor->GetNextRecord(r), 0);
                cursor->DeleteRecord(r, false);
            }
            first = 2;
        }
        for (int i = first; i < kRows; ++i) single->AppendRecord(record(rows, i), false);
        bulk->AppendRecords(
            std::span<uint8_t>(again.data() + size_t(first) * size, size_t(kRows - first) * size),
            kRows - first);
        EXPECT_EQ(again, rows);
        EXPECT_EQ(bulk->GetRecordCount(), single->GetRecordCount());
        EXPECT_EQ(ReadAll(*bulk), ReadAll(*single));
        if (c.Indexed) {
            bulk->SelectIndexNumber(2);
            single->SelectIndexNumber(2);
            EXPECT_EQ(ReadAll(*bulk), ReadAll(*single));
        }
        single.reset();
        bulk.reset();
        auto checker = NewCursor(block, true);
        EXPECT_TRUE(checker->VerifyOrRepairTable(false, false, false));
    }
}

TEST_F(AppendsTest, AFailingRecordOfABlockLeavesTheOnesBeforeItAppended) {
    TCreateTableRequest request = NotesRequest();
    request.Fields[1].SetRequired(true);
    for (const bool asResult : {false, true}) {
        SCOPED_TRACE(asResult ? "result" : "table");
        const std::string name = asResult ? "StrictResult" : "Strict";
        CreateThroughCursor(name, request);
        auto cursor = asResult ? OpenAsResult(name, true) : OpenCursor(name, true);
        // Record 3 of the block has no Count: 9732, with records 0 to 2 stored.
        std::vector<uint8_t> rows = NoteBlock(*cursor, 6);
        EXPECT_EQ(ErrorCodeOf([&] { cursor->AppendRecords(rows, 6); }), OSTRIM_REQDERR);
        EXPECT_EQ(cursor->GetRecordCount(), 3);
        // A block longer than its buffer is refused before any record goes in.
        std::vector<uint8_t> two = NoteBlock(*cursor, 3);
        EXPECT_NE(ErrorCodeOf([&] { cursor->AppendRecords(two, 4); }), 0);
        EXPECT_EQ(cursor->GetRecordCount(), 3);
        cursor->AppendRecords(two, 3);
        const auto stored = ReadAll(*cursor);
        ASSERT_EQ(stored.size(), 6u);
        uint8_t title[11] = {};
        EXPECT_FALSE(cursor->GetFieldValue(1, stored[5], std::span<uint8_t>(title, sizeof title)));
        EXPECT_STREQ(reinterpret_cast<const char*>(title), "n2");
        // Closed and opened again, the table holds what the cursor read, its indexes sound.
        cursor.reset();
        auto checker = NewCursor(name, true);
        EXPECT_TRUE(checker->VerifyOrRepairTable(false, false, false));
        checker.reset();
        auto reopened = OpenCursor(name);
        EXPECT_EQ(ReadAll(*reopened), stored);
    }
}

}  // namespace
}  // namespace ostrim
