// A block of records appended in one call: the same records, ids and counts as appending
// them one by one, on a cursor that has its table to itself and on a shared one; a record
// that fails leaves the ones before it stored.
#include <gtest/gtest.h>

#include <cstring>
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
        cursor.PutFieldValue(1, r, false, false,
                             std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(title.data()), title.size()));
        uint8_t value[4];
        StoreLE<int32_t>(value, i);
        if (i % 7 != 3)
            cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value, 4));
    }
    return block;
}

std::vector<std::vector<uint8_t>> ReadAll(TDataCursor& cursor) {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint8_t> r(cursor.GetRecordSize());
    cursor.First();
    while (cursor.GetNextRecord(r) == 0) rows.push_back(r);
    return rows;
}

TEST_F(CursorTest, AppendedBlocksHoldWhatSingleAppendsHold) {
    constexpr int kRows = 700;
    for (const bool exclusive : {true, false}) {
        SCOPED_TRACE(exclusive ? "exclusive" : "shared");
        const std::string one = exclusive ? "OneX" : "OneS";
        const std::string block = exclusive ? "BlockX" : "BlockS";
        CreateThroughCursor(one, NotesRequest());
        CreateThroughCursor(block, NotesRequest());
        // As a query's result table is opened, where the cursor has it to itself.
        const auto open = [&](const std::string& name) {
            auto cursor = NewCursor(name, exclusive);
            cursor->SetQueryResult(exclusive);
            cursor->Open();
            return cursor;
        };
        auto single = open(one);
        auto bulk = open(block);
        std::vector<uint8_t> rows = NoteBlock(*single, kRows);
        const size_t size = single->GetRecordSize();
        for (int i = 0; i < kRows; ++i)
            single->AppendRecord(std::span<uint8_t>(rows.data() + size_t(i) * size, size), false);
        // Blocks of uneven sizes, an empty one among them.
        std::vector<uint8_t> again = NoteBlock(*bulk, kRows);
        int done = 0;
        for (const int n : {1, 0, 250, 64, 385}) {
            bulk->AppendRecords(std::span<uint8_t>(again.data() + size_t(done) * size,
                                                   size_t(n) * size),
                                n);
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

TEST_F(CursorTest, AFailingRecordOfABlockLeavesTheOnesBeforeItAppended) {
    TCreateTableRequest request = NotesRequest();
    request.Fields[1].SetRequired(true);
    CreateThroughCursor("Strict", request);
    auto cursor = OpenCursor("Strict", true);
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
}

}  // namespace
}  // namespace ostrim
