// Reading records into the caller's buffers, the edit locks of an edit start, and going to
// another cursor's record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "little_endian.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CursorTest;
using testkit::DeleteKeyedRecord;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::TCursorTestAccess;
using testkit::TPeerProcess;

constexpr uint8_t kFill = 0xAB;

std::vector<uint8_t> NoteRecord(TDataCursor& cursor, const std::string& title, int32_t count) {
    std::vector<uint8_t> r(cursor.GetRecordSize(), 0);
    cursor.PutFieldValue(
        1, r, false, false,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
    uint8_t value[4];
    StoreLE<int32_t>(value, count);
    cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(value));
    return r;
}

int32_t CountIn(TDataCursor& cursor, std::span<const uint8_t> record) {
    uint8_t value[4] = {};
    if (cursor.GetFieldValue(2, record, std::span<uint8_t>(value))) return -1;
    return LoadLE<int32_t>(value);
}

bool AllZero(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b != 0) return false;
    return true;
}

bool AllFill(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes)
        if (b != kFill) return false;
    return true;
}

// The notes table with a "ByCount" index, run in record order and in the index's order.
class CursorRecordsTest : public CursorTest, public ::testing::WithParamInterface<bool> {
  protected:
    static constexpr int32_t kCounts[] = {30, 10, 20};

    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest r = NotesRequest();
        r.Indexes[1] = IndexOver("ByCount", {2});
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        writer = OpenLocalCursor("Notes");
    }
    void TearDown() override {
        writer.reset();
        CursorTest::TearDown();
    }
    void Fill() {
        int i = 0;
        for (int32_t c : kCounts)
            numbers.push_back(
                AddKeyedRecord(*writer, NoteRecord(*writer, "n" + std::to_string(i++), c)));
    }
    std::unique_ptr<TDataCursor> Reader(bool exclusive = false) {
        auto cursor = OpenCursor("Notes", exclusive);
        cursor->SetIndexName(GetParam() ? "ByCount" : "");
        cursor->First();
        return cursor;
    }
    // The counts in the order the cursor moves.
    std::vector<int32_t> Expected() const {
        if (GetParam()) return {10, 20, 30};
        return {std::begin(kCounts), std::end(kCounts)};
    }
    std::vector<uint8_t> Buffer(TDataCursor& cursor) const {
        return std::vector<uint8_t>(cursor.GetRecordSize(), kFill);
    }

    std::unique_ptr<TDataCursor> writer;
    std::vector<int32_t> numbers;
};

TEST_P(CursorRecordsTest, OnAnEmptyTableEveryReadReportsTheEndAndZeroesTheBuffer) {
    auto cursor = Reader();
    struct TCase {
        const char* What;
        uint16_t (*Read)(TDataCursor&, std::span<uint8_t>);
        uint16_t Code;
    };
    const TCase cases[] = {
        {"current", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetCurrentRecord(b); },
         OSTRIM_NOCURRREC},
        {"next", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetNextRecord(b); },
         OSTRIM_EOF},
        {"prior", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetPriorRecord(b); },
         OSTRIM_BOF},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        std::vector<uint8_t> buffer = Buffer(*cursor);
        EXPECT_EQ(c.Read(*cursor, buffer), c.Code);
        EXPECT_TRUE(AllZero(buffer));
        EXPECT_EQ(c.Read(*cursor, {}), c.Code);
    }
}

TEST_P(CursorRecordsTest, NextAndPriorWalkTheRecordsAndReportBothEnds) {
    Fill();
    auto cursor = Reader();
    std::vector<uint8_t> buffer = Buffer(*cursor);
    EXPECT_EQ(cursor->GetCurrentRecord(buffer), OSTRIM_BOF);
    EXPECT_TRUE(AllZero(buffer));

    std::vector<int32_t> seen;
    while (cursor->GetNextRecord(buffer) == 0) {
        seen.push_back(CountIn(*cursor, buffer));
        std::vector<uint8_t> current = Buffer(*cursor);
        ASSERT_EQ(cursor->GetCurrentRecord(current), 0);
        EXPECT_EQ(current, buffer);
    }
    EXPECT_EQ(seen, Expected());
    // Past the last: the cursor stays at the end, and the buffer is cleared.
    EXPECT_TRUE(cursor->IsEOF());
    EXPECT_TRUE(AllZero(buffer));
    EXPECT_EQ(cursor->GetNextRecord(buffer), OSTRIM_EOF);
    EXPECT_EQ(cursor->GetCurrentRecord(buffer), OSTRIM_EOF);

    seen.clear();
    while (cursor->GetPriorRecord(buffer) == 0) seen.insert(seen.begin(), CountIn(*cursor, buffer));
    EXPECT_EQ(seen, Expected());
    EXPECT_TRUE(cursor->IsBOF());
    EXPECT_TRUE(AllZero(buffer));
    // Prior at the first record: the beginning, and the next read is the first again.
    ASSERT_EQ(cursor->GetNextRecord(buffer), 0);
    EXPECT_EQ(cursor->GetPriorRecord(buffer), OSTRIM_BOF);
    EXPECT_TRUE(cursor->IsBOF());
    ASSERT_EQ(cursor->GetNextRecord({}), 0);
    ASSERT_EQ(cursor->GetCurrentRecord(buffer), 0);
    EXPECT_EQ(CountIn(*cursor, buffer), Expected().front());
}

TEST_P(CursorRecordsTest, ABufferShorterThanARecordIsRefusedBeforeAnythingMoves) {
    Fill();
    auto cursor = Reader();
    std::vector<uint8_t> shortBuffer(cursor->GetRecordSize() - 1, kFill);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->GetNextRecord(shortBuffer); }), OSTRIM_OUTOFRANGE);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->GetPriorRecord(shortBuffer); }), OSTRIM_OUTOFRANGE);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->GetCurrentRecord(shortBuffer); }), OSTRIM_OUTOFRANGE);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->CloneCurrentRecord(shortBuffer); }),
              OSTRIM_OUTOFRANGE);
    int32_t count = 2;
    std::vector<uint8_t> block(2 * cursor->GetRecordSize() - 1, kFill);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->ReadRecordBlock(count, block); }), OSTRIM_OUTOFRANGE);
    EXPECT_TRUE(AllFill(shortBuffer));
    EXPECT_TRUE(AllFill(block));
    EXPECT_TRUE(cursor->IsBOF());
    std::vector<uint8_t> buffer = Buffer(*cursor);
    ASSERT_EQ(cursor->GetNextRecord(buffer), 0);
    EXPECT_EQ(CountIn(*cursor, buffer), Expected().front());
}

TEST_P(CursorRecordsTest, ReadRecordBlockStopsAtTheEndWithTheCountRead) {
    Fill();
    auto cursor = Reader();
    const size_t size = cursor->GetRecordSize();
    std::vector<uint8_t> block(5 * size, kFill);
    int32_t count = 2;
    ASSERT_EQ(cursor->ReadRecordBlock(count, block), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(CountIn(*cursor, std::span(block).subspan(0, size)), Expected()[0]);
    EXPECT_EQ(CountIn(*cursor, std::span(block).subspan(size, size)), Expected()[1]);

    std::fill(block.begin(), block.end(), kFill);
    count = 5;
    EXPECT_EQ(cursor->ReadRecordBlock(count, block), OSTRIM_EOF);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(CountIn(*cursor, std::span(block).subspan(0, size)), Expected()[2]);
    EXPECT_TRUE(AllZero(std::span(block).subspan(size, size)));
    EXPECT_TRUE(AllFill(std::span(block).subspan(2 * size)));
    // At the end already: nothing is read, and the first buffer is the one cleared.
    count = 3;
    EXPECT_EQ(cursor->ReadRecordBlock(count, block), OSTRIM_EOF);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(AllZero(std::span(block).subspan(0, size)));
    count = 0;
    EXPECT_EQ(cursor->ReadRecordBlock(count, {}), 0);
}

// Block reads take whole runs of records at once: what they hand out must be what reading
// the records one by one hands out, over a table larger than the record cache, with gaps
// of deleted records, and with a change a transaction still holds in the cache unwritten.
TEST_P(CursorRecordsTest, BlockReadsGiveTheRecordsAsReadingThemOneByOneDoes) {
    // Records this far apart are each read on their own.
    const int32_t sparse = int32_t(2048 / writer->GetRecordSize()) + 2;
    // Enough of them that they are listed in more than one go, then close ones again.
    const int32_t sparseEnd = 700 + 80 * sparse;
    const int32_t kRecords = sparseEnd + 40;
    for (int32_t c = 0; c < kRecords; ++c)
        numbers.push_back(AddKeyedRecord(*writer, NoteRecord(*writer, "n", 1000 + c)));
    // Gaps of one to a few records, one wider than a short read, both ends, and a stretch
    // of records each wider apart than a read of the bytes between them is worth.
    std::vector<int32_t> deleted = {0, 1, 350, 351, 352, 355, kRecords - 1};
    for (int32_t at = 400; at < 600; ++at) deleted.push_back(at);
    for (int32_t at = 700; at < sparseEnd; ++at)
        if ((at - 700) % sparse != 0) deleted.push_back(at);
    for (int32_t at : deleted) DeleteKeyedRecord(*writer, numbers[size_t(at)]);
    db->StartTransaction(false);
    std::vector<uint8_t> edited = Buffer(*writer);
    writer->SetIndexName("");
    const std::string title = "changed";
    // The second in the sparse stretch, at its place among the records left.
    const int32_t sparsePlace =
        700 + sparse + 1 -
        int32_t(std::count_if(deleted.begin(), deleted.end(),
                              [&](int32_t at) { return at < 700 + sparse; }));
    for (const int32_t place : {numbers[100], sparsePlace}) {
        ASSERT_TRUE(writer->SetRecordNumber(place));
        ASSERT_EQ(writer->GetCurrentRecord(edited), 0);
        ASSERT_EQ(writer->GetCurrentRecord(edited, true), 0);
        writer->PutFieldValue(1, edited, false, false,
                              std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(title.data()), title.size()));
        writer->ModifyRecord(edited, true, false);
    }

    auto single = Reader();
    const size_t size = single->GetRecordSize();
    std::vector<uint8_t> buffer = Buffer(*single);
    std::vector<uint8_t> expected;
    std::vector<int32_t> positions;
    while (single->GetNextRecord(buffer) == 0) {
        expected.insert(expected.end(), buffer.begin(), buffer.end());
        positions.push_back(single->GetPosition());
    }
    ASSERT_EQ(expected.size(), size * (kRecords - deleted.size()));
    // A local reader sees the change the transaction holds in the table's cache; a remote
    // one reads what its server hands out, which both ways of reading must agree on.
    if (!single->IsRemote()) {
        ASSERT_NE(std::search(expected.begin(), expected.end(), title.begin(), title.end()),
                  expected.end());
    }

    for (int32_t blockRecords : {1, 7, 64, kRecords}) {
        SCOPED_TRACE(blockRecords);
        auto blocks = Reader();
        std::vector<uint8_t> block(size * size_t(blockRecords), kFill);
        std::vector<uint8_t> seen;
        for (;;) {
            int32_t count = blockRecords;
            const uint16_t code = blocks->ReadRecordBlock(count, block);
            seen.insert(seen.end(), block.begin(), block.begin() + ptrdiff_t(size * size_t(count)));
            if (code == OSTRIM_EOF) break;
            ASSERT_EQ(code, 0);
            // The cursor stands on the block's last record, as after reading it alone.
            ASSERT_EQ(blocks->GetCurrentRecord(buffer), 0);
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.end(),
                                   block.begin() + ptrdiff_t(size * size_t(count - 1))));
            EXPECT_EQ(blocks->GetPosition(), positions[seen.size() / size - 1]);
        }
        EXPECT_TRUE(seen == expected);
    }
    db->Rollback(false);
}

// A block read that fails part-way tells how many records it had put into the block: those
// are the records reading them one by one gives, so a caller can keep them.
TEST_P(CursorRecordsTest, AFailedBlockReadTellsTheRecordsItReadBeforeTheFailure) {
    // More bytes than one read-ahead of a walk in record order.
    constexpr int32_t kRecords = 12000;
    for (int32_t c = 0; c < kRecords; ++c)
        (void)AddKeyedRecord(*writer, NoteRecord(*writer, "n" + std::to_string(c), 5000 - c));
    writer.reset();
    std::vector<uint8_t> expected;
    size_t recordSize = 0;
    {
        auto single = Reader();
        recordSize = single->GetRecordSize();
        if (single->IsRemote()) GTEST_SKIP() << "the count of a failed read is the server's";
        std::vector<uint8_t> buffer = Buffer(*single);
        while (single->GetNextRecord(buffer) == 0)
            expected.insert(expected.end(), buffer.begin(), buffer.end());
    }
    ASSERT_EQ(expected.size(), size_t(kRecords) * recordSize);
    TFaultFileLayer faults(clock_);
    TScopedOSFileLayer scoped(faults);
    int failedAfterSome = 0;
    for (int n = 1; n <= 40; ++n) {
        SCOPED_TRACE("failing read " + std::to_string(n));
        auto reader = Reader();
        const size_t size = reader->GetRecordSize();
        std::vector<uint8_t> block(size * kRecords, kFill);
        int32_t count = kRecords, landed = -1;
        faults.Arm(TFileOperation::Read, n, EIO);
        const uint16_t code =
            ErrorCodeOf([&] { (void)reader->ReadRecordBlock(count, block, &landed); });
        faults.Disarm(TFileOperation::Read);
        if (code == 0) {
            EXPECT_TRUE(block == expected);
            break;
        }
        ASSERT_GE(landed, 0);
        ASSERT_LT(landed, kRecords);
        EXPECT_TRUE(std::equal(block.begin(), block.begin() + ptrdiff_t(size * size_t(landed)),
                               expected.begin()));
        if (landed > 0) ++failedAfterSome;
    }
    EXPECT_GT(failedAfterSome, 0);
}

TEST_P(CursorRecordsTest, CloneCurrentRecordCopiesTheFieldsIntoAFreshBuffer) {
    Fill();
    auto cursor = Reader();
    std::vector<uint8_t> copy = Buffer(*cursor);
    EXPECT_EQ(cursor->CloneCurrentRecord(copy), OSTRIM_BOF);
    EXPECT_TRUE(AllFill(copy));
    ASSERT_EQ(cursor->GetNextRecord({}), 0);
    ASSERT_EQ(cursor->CloneCurrentRecord(copy), 0);
    std::vector<uint8_t> read = Buffer(*cursor);
    ASSERT_EQ(cursor->GetCurrentRecord(read), 0);
    // The fields alike; the record header is not the copy's to keep.
    const FieldDescriptor& title = cursor->GetFieldDefs()[0];
    EXPECT_TRUE(
        std::equal(copy.begin() + title.Offset(), copy.end(), read.begin() + title.Offset()));
    EXPECT_TRUE(AllZero(std::span(copy).first(9)));

    auto empty = OpenCursor("Notes");
    DeleteKeyedRecord(*writer, numbers[0]);
    DeleteKeyedRecord(*writer, numbers[1]);
    DeleteKeyedRecord(*writer, numbers[2]);
    empty->First();
    std::fill(copy.begin(), copy.end(), kFill);
    EXPECT_EQ(empty->CloneCurrentRecord(copy), OSTRIM_NOCURRREC);
    EXPECT_TRUE(AllFill(copy));
}

TEST_P(CursorRecordsTest, SetToCursorGoesToTheOtherCursorsRecordUnlessItIsGone) {
    Fill();
    auto cursor = Reader();
    auto other = Reader();
    ASSERT_EQ(other->GetNextRecord({}), 0);
    ASSERT_EQ(other->GetNextRecord({}), 0);
    ASSERT_EQ(cursor->SetToCursor(*other), 0);
    EXPECT_EQ(cursor->GetCurrentRecordNumber(), other->GetCurrentRecordNumber());
    std::vector<uint8_t> buffer = Buffer(*cursor);
    ASSERT_EQ(cursor->GetCurrentRecord(buffer), 0);
    EXPECT_EQ(CountIn(*cursor, buffer), Expected()[1]);

    // A third cursor deletes the record the other one stands on.
    DeleteKeyedRecord(*writer, other->GetCurrentRecordNumber());
    EXPECT_EQ(cursor->SetToCursor(*other), OSTRIM_RECNOTFOUND);

    auto before = Reader();
    EXPECT_EQ(cursor->SetToCursor(*before), OSTRIM_RECNOTFOUND);
    CreateThroughCursor("Elsewhere", NotesRequest());
    auto elsewhere = OpenCursor("Elsewhere");
    EXPECT_EQ(cursor->SetToCursor(*elsewhere), OSTRIM_RECNOTFOUND);
}

TEST_P(CursorRecordsTest, AnEditStartLocksTheRecordAgainstOtherCursors) {
    Fill();
    auto first = Reader();
    auto second = Reader();
    std::vector<uint8_t> seen = Buffer(*first);
    ASSERT_EQ(first->GetNextRecord(seen), 0);
    ASSERT_EQ(second->GetNextRecord({}), 0);
    const int32_t n = first->GetCurrentRecordNumber();

    ASSERT_EQ(first->GetCurrentRecord(seen, true), 0);
    EXPECT_EQ(first->GetLockedRecordNumber(), n);
    EXPECT_TRUE(first->GetTable()->IsRecordEdited(n));
    std::vector<uint8_t> theirs = seen;
    EXPECT_EQ(ErrorCodeOf([&] { (void)second->GetCurrentRecord(theirs, true); }),
              OSTRIM_RECLOCKFAILED);
    EXPECT_EQ(second->GetLockedRecordNumber(), 0);
    // A plain read is no edit start.
    EXPECT_EQ(second->GetCurrentRecord(theirs), 0);

    // Unlocked even after the cursor moved on.
    ASSERT_EQ(first->GetNextRecord({}), 0);
    first->UnlockRecord();
    EXPECT_FALSE(first->GetTable()->IsRecordEdited(n));
    ASSERT_EQ(second->GetCurrentRecord(theirs, true), 0);
    // A cursor closed while it edits leaves the record to the others.
    second.reset();
    ASSERT_EQ(first->GetPriorRecord(seen), 0);
    EXPECT_EQ(first->GetCurrentRecord(seen, true), 0);
    first->UnlockRecord();
}

// What the caller saw differs from what the table now holds: 8708, and no lock stays.
TEST_P(CursorRecordsTest, AnEditStartOfAChangedRecordFailsUnderBothProtocols) {
    Fill();
    for (TLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
        SCOPED_TRACE(int(protocol));
        session.SetLockProtocol(protocol);
        auto cursor = Reader();
        std::vector<uint8_t> seen = Buffer(*cursor);
        ASSERT_EQ(cursor->GetNextRecord(seen), 0);
        const int32_t n = cursor->GetCurrentRecordNumber();
        {
            // Another cursor changes the title (no index holds it) behind this one's back.
            TDataTable& table = *writer->GetTable();
            const TReadResult ignored = table.BeginWrite();
            (void)ignored;
            TRecord* r = nullptr;
            ASSERT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
            std::vector<uint8_t> data(r->GetData(), r->GetData() + r->GetRecordSize());
            data[cursor->GetFieldDefs()[0].Offset() + 1] ^= 1;
            r->SetFieldData(data.data());
            table.ReleaseRecord(r);
            table.WriteBuffers(false, true, false, false, false);
            table.EndWrite();
        }
        EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->GetCurrentRecord(seen, true); }),
                  OSTRIM_KEYORRECDELETED);
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
        EXPECT_FALSE(cursor->GetTable()->IsRecordEdited(n));
        // With the record as it is now, the edit starts; only the pessimistic one locks.
        ASSERT_EQ(cursor->GetCurrentRecord(seen), 0);
        ASSERT_EQ(cursor->GetCurrentRecord(seen, true), 0);
        EXPECT_EQ(cursor->GetLockedRecordNumber(), protocol == lpPessimistic ? n : 0);
        if (protocol == lpPessimistic) cursor->UnlockRecord();
    }
}

TEST_P(CursorRecordsTest, AnExclusiveCursorTakesNoLocks) {
    Fill();
    writer.reset();
    auto cursor = Reader(true);
    std::vector<uint8_t> seen = Buffer(*cursor);
    ASSERT_EQ(cursor->GetNextRecord(seen), 0);
    ASSERT_EQ(cursor->GetCurrentRecord(seen, true), 0);
    EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
    cursor->LockTableForWrite();
    EXPECT_FALSE(cursor->GetTable()->IsWriteLocked());
    cursor->UnlockTableForWrite();
}

TEST_P(CursorRecordsTest, TheTableWriteLockIsTakenAndGivenBack) {
    Fill();
    auto cursor = Reader();
    ASSERT_EQ(cursor->GetNextRecord({}), 0);
    const int32_t n = cursor->GetCurrentRecordNumber();
    cursor->LockTableForWrite();
    EXPECT_TRUE(cursor->GetTable()->IsWriteLocked());
    cursor->UnlockTableForWrite();
    EXPECT_FALSE(cursor->GetTable()->IsWriteLocked());
    // A change found while waiting brings the cursor back to where it stood.
    AddKeyedRecord(*writer, NoteRecord(*writer, "new", 5));
    cursor->LockTableForWrite();
    EXPECT_EQ(cursor->GetCurrentRecordNumber(), n);
    EXPECT_EQ(cursor->GetRecordCount(), 4);
    cursor->UnlockTableForWrite();
}

// A copy owns its BLOB values: open in the copy, alike, and apart from the stored one.
TEST_F(CursorTest, CloneCurrentRecordGivesTheCopyItsOwnBlobValues) {
    constexpr int kBody = 3;
    CreateThroughCursor("Memo", NotesRequest(true));
    auto writer = OpenCursor("Memo");
    const std::string text(5000, 'm');
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
    for (bool withValue : {true, false}) {
        std::vector<uint8_t> r = NoteRecord(*writer, withValue ? "memo" : "none", 1);
        if (withValue) {
            int32_t size = -1;
            ASSERT_EQ(writer->OpenBlob(kBody, r, TBlobOpenMode::Write, false, false, size), 0);
            ASSERT_EQ(writer->PutBlob(kBody, r, 0, bytes, int32_t(bytes.size())), 0);
            TDataTable& table = *writer->GetTable();
            const TReadResult ignored = table.BeginWrite();
            (void)ignored;
            writer->AssignNewBlobIds(r);
            writer->SaveModifiedBlobs();
            writer->SetBlobHandles(r);
            table.WriteBuffers(false, false, false, false, false);
            table.EndWrite();
            writer->FreeAllBlobs(true);
        }
        AddKeyedRecord(*writer, r);
    }

    auto cursor = OpenCursor("Memo");
    cursor->First();
    ASSERT_EQ(cursor->GetNextRecord({}), 0);
    std::vector<uint8_t> copy(cursor->GetRecordSize(), kFill);
    ASSERT_EQ(cursor->CloneCurrentRecord(copy), 0);
    // Only the copy's value stays open; the source's was freed.
    ASSERT_EQ(cursor->GetOpenBlobCount(), 1u);
    std::string value(text.size(), '\0');
    int32_t read = 0;
    ASSERT_EQ(cursor->GetBlob(kBody, copy, 0,
                              std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()),
                              int32_t(value.size()), read),
              0);
    EXPECT_EQ(value, text);
    const uint8_t other[] = {'x'};
    ASSERT_EQ(cursor->PutBlob(kBody, copy, 0, other, 1), 0);
    std::vector<uint8_t> stored(cursor->GetRecordSize());
    ASSERT_EQ(cursor->GetCurrentRecord(stored), 0);
    int32_t size = -1;
    ASSERT_EQ(cursor->OpenBlob(kBody, stored, TBlobOpenMode::Read, false, true, size), 0);
    ASSERT_EQ(cursor->GetBlob(kBody, stored, 0,
                              std::span(reinterpret_cast<uint8_t*>(value.data()), value.size()),
                              size, read),
              0);
    EXPECT_EQ(value, text);
    cursor->FreeAllBlobs(true);

    // A null value copies as null and opens nothing.
    ASSERT_EQ(cursor->GetNextRecord({}), 0);
    ASSERT_EQ(cursor->CloneCurrentRecord(copy), 0);
    EXPECT_EQ(cursor->GetOpenBlobCount(), 0u);
    EXPECT_TRUE(cursor->GetFieldValue(kBody, copy));
}

// Reloads met while a read moves or while it fetches the record start the whole read over
// from where the cursor stood: no record is skipped or read twice.
TEST_P(CursorRecordsTest, ReadsThatMeetReloadsStartOverFromWhereTheCursorStood) {
    Fill();
    struct TCase {
        int32_t Pages;
        int32_t Records;
    };
    const TCase cases[] = {{1, 0}, {0, 1}, {3, 2}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.Pages) + " page and " + std::to_string(c.Records) +
                     " record reloads");
        auto cursor = Reader();
        std::vector<uint8_t> buffer = Buffer(*cursor);
        std::vector<int32_t> forward;
        for (;;) {
            TCursorTestAccess::ForceReloads(*cursor, c.Pages, c.Records);
            if (cursor->GetNextRecord(buffer) != 0) break;
            forward.push_back(CountIn(*cursor, buffer));
        }
        EXPECT_EQ(forward, Expected());
        std::vector<int32_t> back;
        for (;;) {
            TCursorTestAccess::ForceReloads(*cursor, c.Pages, c.Records);
            if (cursor->GetPriorRecord(buffer) != 0) break;
            back.insert(back.begin(), CountIn(*cursor, buffer));
        }
        EXPECT_EQ(back, Expected());

        // A block read started over fills the block from its first record again.
        cursor->First();
        std::vector<uint8_t> block(size_t(cursor->GetRecordSize()) * 3, kFill);
        int32_t count = 3;
        TCursorTestAccess::ForceReloads(*cursor, c.Pages, c.Records);
        ASSERT_EQ(cursor->ReadRecordBlock(count, block), 0);
        ASSERT_EQ(count, 3);
        std::vector<int32_t> inBlock;
        for (int i = 0; i < 3; ++i)
            inBlock.push_back(CountIn(
                *cursor, std::span<const uint8_t>(block).subspan(
                             size_t(i) * cursor->GetRecordSize(), cursor->GetRecordSize())));
        EXPECT_EQ(inBlock, Expected());
    }
}

// A read that meets a reload on every try gives up after the bound with the lock error, as
// one read: the moves and record fetches in it share one count of tries.
TEST_P(CursorRecordsTest, AReadThatAlwaysMeetsAReloadGivesUpWithTheLockError) {
    Fill();
    auto cursor = Reader();
    std::vector<uint8_t> buffer = Buffer(*cursor);
    // On the second record, so that every read has a record to fetch.
    const auto second = [&] {
        cursor->First();
        ASSERT_EQ(cursor->GetNextRecord(buffer), 0);
        ASSERT_EQ(cursor->GetNextRecord(buffer), 0);
    };
    second();
    const int32_t n = cursor->GetCurrentRecordNumber();
    struct TCase {
        const char* What;
        uint16_t (*Read)(TDataCursor&, std::span<uint8_t>);
    };
    const TCase cases[] = {
        {"current", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetCurrentRecord(b); }},
        {"edit start",
         [](TDataCursor& c, std::span<uint8_t> b) { return c.GetCurrentRecord(b, true); }},
        {"next", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetNextRecord(b); }},
        {"prior", [](TDataCursor& c, std::span<uint8_t> b) { return c.GetPriorRecord(b); }},
        {"block",
         [](TDataCursor& c, std::span<uint8_t> b) {
             int32_t count = 1;
             return c.ReadRecordBlock(count, b);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        ASSERT_EQ(cursor->GetCurrentRecordNumber(), n);
        ASSERT_EQ(cursor->GetCurrentRecord(buffer), 0);
        TCursorTestAccess::ForceReloads(*cursor, 0, INT32_MAX);
        EXPECT_EQ(ErrorCodeOf([&] { (void)c.Read(*cursor, buffer); }), OSTRIM_LOCKTIMEOUT);
        EXPECT_EQ(INT32_MAX - TCursorTestAccess::RecordReloadsLeft(*cursor), kMaxReadRestarts);
        // An edit start that fails keeps no lock behind.
        EXPECT_EQ(cursor->GetLockedRecordNumber(), 0);
        EXPECT_FALSE(cursor->GetTable()->IsRecordEdited(n));
        TCursorTestAccess::ForceReloads(*cursor, 0, 0);
        second();
    }
    if (!GetParam()) return;
    // In index order the page fetches count against the same bound.
    TCursorTestAccess::ForceReloads(*cursor, INT32_MAX, 0);
    EXPECT_EQ(ErrorCodeOf([&] { (void)cursor->GetNextRecord(buffer); }), OSTRIM_LOCKTIMEOUT);
    EXPECT_EQ(INT32_MAX - TCursorTestAccess::PageReloadsLeft(*cursor), kMaxReadRestarts);
    TCursorTestAccess::ForceReloads(*cursor, 0, 0);
}

std::string TitleIn(TDataCursor& cursor, std::span<const uint8_t> record) {
    std::vector<uint8_t> value(cursor.GetFieldDef(1).PhysicalSize(), 0);
    if (cursor.GetFieldValue(1, record, std::span<uint8_t>(value))) return {};
    return std::string(reinterpret_cast<const char*>(value.data()),
                       strnlen(reinterpret_cast<const char*>(value.data()), value.size()));
}

// A walk along an index reads the records of the coming entries of its page together, from
// all over the file. Records another process changes after that read are read again once
// the change is seen: at the very next read under strict change detection, at the next read
// from the file otherwise; either way the walk meets every record once, in key order.
TEST_F(CursorTest, AWalkAlongAnIndexSeesRecordsAnotherProcessChangedAfterItsReadAhead) {
    constexpr int32_t kRows = 400;
    {
        TCreateTableRequest r = NotesRequest();
        r.Indexes[1] = IndexOver("ByCount", {2}, true);
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        auto writer = OpenCursor("Notes");
        // Counts in an order unlike the records': neighbouring keys name distant records.
        for (int32_t i = 1; i <= kRows; ++i)
            AddKeyedRecord(*writer, NoteRecord(*writer, "old", i * 7 % kRows + 1));
    }
    const std::string path = folder.Path();
    const std::vector<int32_t> changed = {4, 5, kRows};
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "on disk reads");
        session.SetStrictChangeDetection(strict);
        auto reader = OpenCursor("Notes");
        reader->SetIndexName("ByCount");
        reader->First();
        std::vector<uint8_t> buffer(reader->GetRecordSize());
        for (int32_t c = 1; c <= 3; ++c) {
            ASSERT_EQ(reader->GetNextRecord(buffer), 0);
            ASSERT_EQ(CountIn(*reader, buffer), c);
        }
        // The records of counts 4 and 5 (7 * 343 is 1 modulo kRows) came in with an
        // earlier one.
        const TRecordCache& cache = reader->GetTable()->GetDataFile().GetRecordCache();
        for (int32_t c : {4, 5}) ASSERT_NE(cache.FindCached((c - 1) * 343 % kRows), nullptr) << c;

        const std::string title = strict ? "strict" : "later";
        TPeerProcess peer([&](const TPeerProcess::THold&) {
            TDataSession other{false};
            other.SetFileLockRetry({3, 3});
            TDataCursor cursor(other.OpenDataDirectory("Notes", path));
            cursor.SetTableName("Notes");
            cursor.Open();
            cursor.SetIndexName("ByCount");
            for (int32_t c : changed) {
                std::vector<uint8_t> r = NoteRecord(cursor, "", c);
                if (!cursor.FindKey(false, r.data(), 0, false, 0, r)) std::abort();
                if (cursor.GetCurrentRecord(r, true) != 0) std::abort();
                cursor.PutFieldValue(
                    1, r, false, false,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()),
                                             title.size()));
                cursor.ModifyRecord(r, true, false);
            }
            cursor.Close();
        });
        ASSERT_TRUE(peer.Ready());
        ASSERT_TRUE(peer.Release());

        std::vector<int32_t> counts;
        std::vector<std::string> titles(kRows + 1);
        while (reader->GetNextRecord(buffer) == 0) {
            counts.push_back(CountIn(*reader, buffer));
            titles[size_t(counts.back())] = TitleIn(*reader, buffer);
        }
        std::vector<int32_t> expected;
        for (int32_t c = 4; c <= kRows; ++c) expected.push_back(c);
        EXPECT_EQ(counts, expected);
        // Far beyond the read-ahead, the change is seen in both modes.
        EXPECT_EQ(titles[kRows], title);
        if (strict) {
            EXPECT_EQ(titles[4], title);
            EXPECT_EQ(titles[5], title);
        }
        EXPECT_EQ(titles[6], "old");
    }
}

// A walk in record order reads runs as long as the record cache holds, far past one
// read-ahead. Records another process changes after such a run are seen as along an index:
// at the very next read under strict change detection, at the next read from the file
// otherwise; either way the walk meets every record once, in record order.
TEST_F(CursorTest, AWalkInRecordOrderSeesRecordsAnotherProcessChangedAfterItsLongRun) {
    constexpr int32_t kRows = 2000;
    CreateThroughCursor("Notes", NotesRequest());
    {
        auto writer = OpenCursor("Notes");
        for (int32_t i = 1; i <= kRows; ++i) AddKeyedRecord(*writer, NoteRecord(*writer, "old", i));
    }
    const std::string path = folder.Path();
    // One record inside the run the walk reads at its first miss past the record First
    // read, one far beyond it.
    constexpr int32_t kInRun = 500, kBeyond = 1800;
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "on disk reads");
        session.SetStrictChangeDetection(strict);
        auto reader = OpenCursor("Notes");
        ASSERT_TRUE(reader->IsRecordOrder());
        const TDataFile& file = reader->GetTable()->GetDataFile();
        reader->First();
        std::vector<uint8_t> buffer(reader->GetRecordSize());
        for (int32_t c = 1; c <= 400; ++c) {
            ASSERT_EQ(reader->GetNextRecord(buffer), 0);
            ASSERT_EQ(CountIn(*reader, buffer), c);
        }
        // The walk missed at its second record; one read-ahead from there ends before
        // record kInRun, the walk's run reached it.
        ASSERT_LT(file.GetReadAheadCount() + 1, kInRun);
        ASSERT_NE(file.GetRecordCache().FindCached(kInRun), nullptr);
        ASSERT_EQ(file.GetRecordCache().FindCached(kBeyond), nullptr);

        const std::string title = strict ? "strict" : "later";
        TPeerProcess peer([&](const TPeerProcess::THold&) {
            TDataSession other{false};
            other.SetFileLockRetry({3, 3});
            TDataCursor cursor(other.OpenDataDirectory("Notes", path));
            cursor.SetTableName("Notes");
            cursor.Open();
            for (int32_t n : {kInRun, kBeyond}) {
                std::vector<uint8_t> r(cursor.GetRecordSize());
                if (!cursor.SetRecordNumber(n) || cursor.GetCurrentRecord(r) != 0) std::abort();
                if (cursor.GetCurrentRecord(r, true) != 0) std::abort();
                cursor.PutFieldValue(
                    1, r, false, false,
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()),
                                             title.size()));
                cursor.ModifyRecord(r, true, false);
            }
            cursor.Close();
        });
        ASSERT_TRUE(peer.Ready());
        ASSERT_TRUE(peer.Release());

        std::vector<int32_t> counts;
        std::vector<std::string> titles(kRows + 1);
        while (reader->GetNextRecord(buffer) == 0) {
            counts.push_back(CountIn(*reader, buffer));
            titles[size_t(counts.back())] = TitleIn(*reader, buffer);
        }
        std::vector<int32_t> expected;
        for (int32_t c = 401; c <= kRows; ++c) expected.push_back(c);
        EXPECT_EQ(counts, expected);
        EXPECT_EQ(titles[kBeyond], title);
        if (strict) {
            EXPECT_EQ(titles[kInRun], title);
        }
        EXPECT_EQ(titles[kInRun + 1], "old");
    }
}

// A find or a jump reads the one record it lands on: a run of the records after it would
// cost every random find a long read for records it never uses. The first step from there
// is the start of a walk and reads a run with its record.
TEST_F(CursorTest, AFindReadsItsOneRecordAndTheStepAfterItARun) {
    constexpr int32_t kRows = 300, kAt = 100;
    {
        TCreateTableRequest r = NotesRequest();
        r.Indexes[1] = IndexOver("ByCount", {2}, true);
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        auto writer = OpenLocalCursor("Notes");
        // Record i holds Count i: the index's neighbours are the file's.
        for (int32_t i = 1; i <= kRows; ++i) AddKeyedRecord(*writer, NoteRecord(*writer, "n", i));
    }
    for (const bool byIndex : {true, false}) {
        SCOPED_TRACE(byIndex ? "find in the index" : "jump in record order");
        // The table opens anew, its record cache empty.
        auto reader = OpenLocalCursor("Notes");
        const TRecordCache& cache = reader->GetTable()->GetDataFile().GetRecordCache();
        std::vector<uint8_t> buffer(reader->GetRecordSize());
        if (byIndex) {
            reader->SetIndexName("ByCount");
            std::vector<uint8_t> probe = NoteRecord(*reader, "", kAt);
            ASSERT_TRUE(reader->FindKey(false, probe.data(), 0, false, 0, buffer));
        } else {
            ASSERT_TRUE(reader->SetRecordNumber(kAt));
            ASSERT_EQ(reader->GetCurrentRecord(buffer), 0);
        }
        ASSERT_EQ(CountIn(*reader, buffer), kAt);
        EXPECT_NE(cache.FindCached(kAt), nullptr);
        EXPECT_EQ(cache.FindCached(kAt - 1), nullptr);
        EXPECT_EQ(cache.FindCached(kAt + 1), nullptr);

        ASSERT_EQ(reader->GetNextRecord(buffer), 0);
        ASSERT_EQ(CountIn(*reader, buffer), kAt + 1);
        for (int32_t n = kAt + 1; n <= kAt + 8; ++n) EXPECT_NE(cache.FindCached(n), nullptr) << n;
    }
}

// Notes counting 0..kCounts-1 over and over, read by the ByCount index of several pages,
// each count's records spread over the file; the steps' records and places in index order.
class KeyRunTest : public CursorTest {
  protected:
    static constexpr int32_t kRows = 600, kCounts = 50;
    // Spread: note i counts i % kCounts; else the counts rise along the file.
    void WriteCountedNotes(bool spread = true) {
        CreateThroughCursor("Notes", testkit::IndexedNotesRequest(false, false));
        auto writer = OpenLocalCursor("Notes");
        for (int32_t i = 0; i < kRows; ++i)
            AddKeyedRecord(*writer, NoteRecord(*writer, "n" + std::to_string(i),
                                               spread ? i % kCounts : i / (kRows / kCounts)));
    }
    // The key before every key of the count (high: after every one).
    static std::vector<uint8_t> CountKey(TDataCursor& cursor, int32_t count, bool high) {
        std::vector<uint8_t> key(kMaxKeySize, 0);
        const std::vector<uint8_t> record = NoteRecord(cursor, "", count);
        const TIndexKeyState& keys = cursor.KeyState();
        keys.BuildKey(record.data(), key.data());
        const int length = GetFieldKeySize(*keys.GetIndexFieldDef(0)) + 1;
        if (high)
            keys.FillKeyTailHigh(key.data(), length);
        else
            keys.FillKeyTailLow(key.data(), length);
        return key;
    }
    void ReadSteps() {
        auto steps = OpenLocalCursor("Notes");
        steps->SetIndexName("ByCount");
        std::vector<uint8_t> buffer(steps->GetRecordSize());
        steps->First();
        while (steps->GetNextRecord(buffer) == 0) {
            Expected.push_back(buffer);
            Positions.push_back(steps->GetPosition());
        }
    }
    std::vector<std::vector<uint8_t>> Expected;
    std::vector<int32_t> Positions;
};

// Key runs against single steps over a non-unique index of several pages, each count's
// records spread over the file: the same records at the same positions, runs that stop at
// their bound, at a page's end (the next run going on from the next page) and before
// records too far from the others in the file.
TEST_F(KeyRunTest, KeyRunsGiveTheRecordsAndPlacesOfTheStepsTheyReplace) {
    WriteCountedNotes();
    const auto boundOf = [](TDataCursor& cursor, int32_t count) {
        return CountKey(cursor, count, true);
    };
    {
        // A table opened anew holds only the record a find reads: the run reads the others
        // from the file, as long as they lie within one read-ahead's worth of bytes, the
        // count's records being kCounts apart in it.
        auto cold = OpenLocalCursor("Notes");
        cold->SetIndexName("ByCount");
        const size_t size = cold->GetRecordSize();
        std::vector<uint8_t> block(size * 8);
        const std::vector<uint8_t> probe = NoteRecord(*cold, "", 0);
        ASSERT_TRUE(cold->FindKey(false, probe.data(), 0, false, 0, block));
        EXPECT_EQ(cold->GetPosition(), 1);
        const std::vector<uint8_t> above = boundOf(*cold, kCounts);
        const int32_t spanMost = int32_t(kReadAheadBytes / size);
        const int32_t near = std::min(8, 1 + (spanMost - 1) / kCounts);
        ASSERT_LT(near, 8);
        EXPECT_EQ(cold->ReadKeyRun(above.data(), 8, block), near);
        EXPECT_EQ(cold->GetPosition(), 1 + near);
        for (int32_t i = 0; i < near; ++i)
            EXPECT_EQ(CountIn(*cold, std::span<const uint8_t>(block).subspan(size_t(i) * size,
                                                                              size)),
                      0);
    }
    ReadSteps();
    const std::vector<std::vector<uint8_t>>& expected = Expected;
    const std::vector<int32_t>& positions = Positions;
    ASSERT_EQ(expected.size(), size_t(kRows));
    const size_t size = expected[0].size();
    std::vector<uint8_t> buffer(size);
    for (const int32_t limit : {1, 5, 64}) {
        for (const int32_t boundCount : {7, kCounts}) {
            SCOPED_TRACE(std::to_string(limit) + " up to " + std::to_string(boundCount));
            auto runs = OpenLocalCursor("Notes");
            runs->SetIndexName("ByCount");
            const std::vector<uint8_t> bound = boundOf(*runs, boundCount);
            std::vector<uint8_t> block(size * size_t(limit), kFill);
            size_t seen = 0;
            int32_t runCount = 0;
            runs->First();
            ASSERT_EQ(runs->GetNextRecord(buffer), 0);
            ++seen;
            for (;;) {
                const int32_t n = runs->ReadKeyRun(bound.data(), limit, block);
                ASSERT_GE(n, -1);
                ASSERT_LE(n, limit);
                if (n > 0) ++runCount;
                for (int32_t i = 0; i < n; ++i, ++seen) {
                    ASSERT_LT(seen, expected.size());
                    EXPECT_LE(CountIn(*runs, std::span<const uint8_t>(block).subspan(
                                                 size_t(i) * size, size)),
                              boundCount);
                    EXPECT_TRUE(std::equal(expected[seen].begin(), expected[seen].end(),
                                           block.begin() + ptrdiff_t(size_t(i) * size)))
                        << seen;
                }
                if (n > 0) {
                    // The cursor stands on the run's last record, as the steps left it.
                    EXPECT_EQ(runs->GetPosition(), positions[seen - 1]);
                    ASSERT_EQ(runs->GetCurrentRecord(buffer), 0);
                    EXPECT_TRUE(buffer == expected[seen - 1]);
                    continue;
                }
                if (runs->GetNextRecord(buffer) != 0) break;
                ASSERT_LT(seen, expected.size());
                EXPECT_TRUE(buffer == expected[seen]);
                EXPECT_EQ(runs->GetPosition(), positions[seen]);
                // -1: the next page's first key, the step's, lies past the bound.
                if (n == -1) {
                    EXPECT_GT(CountIn(*runs, buffer), boundCount);
                }
                if (CountIn(*runs, buffer) > boundCount) break;
                ++seen;
            }
            EXPECT_GT(runCount, 0);
            const size_t upToBound =
                size_t(kRows / kCounts) * size_t(std::min(boundCount + 1, kCounts));
            EXPECT_EQ(seen, upToBound);
        }
    }
}

// Records lying in the index's order: a run that reaches its page's end goes on from the
// next page's first key, so that every run but the last holds as many keys as asked, the
// records and places those of the steps.
TEST_F(KeyRunTest, KeyRunsGoOnPastTheirPagesEnd) {
    WriteCountedNotes(false);
    ReadSteps();
    ASSERT_EQ(Expected.size(), size_t(kRows));
    const size_t size = Expected[0].size();
    for (const int32_t limit : {7, 64}) {
        SCOPED_TRACE(limit);
        auto runs = OpenLocalCursor("Notes");
        runs->SetIndexName("ByCount");
        std::vector<uint8_t> block(size * size_t(limit), kFill);
        std::vector<uint8_t> buffer(size);
        runs->First();
        ASSERT_EQ(runs->GetNextRecord(buffer), 0);
        size_t seen = 1;
        for (;;) {
            const int32_t n = runs->ReadKeyRun(nullptr, limit, block);
            if (n <= 0) break;
            for (int32_t i = 0; i < n; ++i, ++seen) {
                ASSERT_LT(seen, Expected.size());
                EXPECT_TRUE(std::equal(Expected[seen].begin(), Expected[seen].end(),
                                       block.begin() + ptrdiff_t(size_t(i) * size)))
                    << seen;
            }
            EXPECT_EQ(runs->GetPosition(), Positions[seen - 1]);
            if (n < limit) break;
        }
        EXPECT_EQ(seen, Expected.size());
        EXPECT_NE(runs->GetNextRecord(buffer), 0);
    }
}

// Key runs given a low key: a run from the cursor passes over the keys below it on the page
// unread and says so where the page holds none after the cursor's; a run found from the
// root starts on the first key not below it. Either way the records and places are those
// of the steps, and a range past its bound or past the index's end reads nothing.
TEST_F(KeyRunTest, KeyRunsFromALowKeyPassOverTheKeysBelowIt) {
    WriteCountedNotes();
    ReadSteps();
    const std::vector<std::vector<uint8_t>>& expected = Expected;
    const std::vector<int32_t>& positions = Positions;
    ASSERT_EQ(expected.size(), size_t(kRows));
    const auto keyOf = CountKey;
    auto steps = OpenLocalCursor("Notes");
    steps->SetIndexName("ByCount");
    const size_t size = steps->GetRecordSize();
    const uint16_t keySize = steps->KeyState().GetKeySize();
    std::vector<uint8_t> buffer(size);
    const auto firstOf = [&](TDataCursor& cursor, int32_t count) {
        size_t at = 0;
        while (at < expected.size() && CountIn(cursor, expected[at]) < count) ++at;
        return at;
    };
    // The records a run gave are the steps' from `from` on, the cursor on the last of them.
    const auto checkRun = [&](TDataCursor& cursor, const std::vector<uint8_t>& block,
                              int32_t n, size_t from) {
        ASSERT_LE(from + size_t(n), expected.size());
        for (int32_t i = 0; i < n; ++i)
            EXPECT_TRUE(std::equal(expected[from + size_t(i)].begin(),
                                   expected[from + size_t(i)].end(),
                                   block.begin() + ptrdiff_t(size_t(i) * size)))
                << from + size_t(i);
        EXPECT_EQ(cursor.GetPosition(), positions[from + size_t(n) - 1]);
        ASSERT_EQ(cursor.GetCurrentRecord(buffer), 0);
        EXPECT_TRUE(buffer == expected[from + size_t(n) - 1]);
    };
    constexpr int32_t kLimit = 16;
    std::vector<uint8_t> block(size * kLimit, kFill);
    std::vector<uint8_t> keys(size_t(keySize) * (kLimit + 1), 0);
    {
        SCOPED_TRACE("from the cursor");
        auto runs = OpenLocalCursor("Notes");
        runs->SetIndexName("ByCount");
        runs->First();
        ASSERT_EQ(runs->GetNextRecord(buffer), 0);
        const int32_t standing = runs->GetPosition();
        // A count a few keys on, on the same page: the run starts on its first key, the
        // key before it first in keys.
        const size_t at = firstOf(*runs, 2);
        const std::vector<uint8_t> low = keyOf(*runs, 2, false);
        const int32_t n = runs->ReadKeyRun(nullptr, kLimit, block, keys, low.data());
        ASSERT_GT(n, 0);
        checkRun(*runs, block, n, at);
        EXPECT_LT(runs->KeyState().CompareKeys(keys.data(), low.data(), keySize), 0);
        EXPECT_GE(runs->KeyState().CompareKeys(keys.data() + keySize, low.data(), keySize), 0);
        // Past every key of the page: nothing read, the cursor where it stood.
        auto far = OpenLocalCursor("Notes");
        far->SetIndexName("ByCount");
        far->First();
        ASSERT_EQ(far->GetNextRecord(buffer), 0);
        const std::vector<uint8_t> beyond = keyOf(*far, kCounts, false);
        EXPECT_EQ(far->ReadKeyRun(nullptr, kLimit, block, keys, beyond.data()),
                  TDataCursor::kKeyRunBelow);
        EXPECT_EQ(far->GetPosition(), standing);
        ASSERT_EQ(far->GetCurrentRecord(buffer), 0);
        EXPECT_TRUE(buffer == expected[0]);
    }
    for (const int32_t count : {0, 7, 31, kCounts - 1}) {
        SCOPED_TRACE("found from the root " + std::to_string(count));
        auto runs = OpenLocalCursor("Notes");
        runs->SetIndexName("ByCount");
        const std::vector<uint8_t> low = keyOf(*runs, count, false);
        const std::vector<uint8_t> high = keyOf(*runs, count, true);
        const size_t at = firstOf(*runs, count);
        const int32_t n = runs->ReadKeyRunFrom(low.data(), high.data(), kLimit, block, keys);
        ASSERT_GT(n, 0);
        checkRun(*runs, block, n, at);
        for (int32_t i = 0; i < n; ++i)
            EXPECT_EQ(CountIn(*runs, std::span<const uint8_t>(block).subspan(size_t(i) * size,
                                                                              size)),
                      count);
        // Without a bound the run goes on past the count's records.
        auto open = OpenLocalCursor("Notes");
        open->SetIndexName("ByCount");
        const int32_t m = open->ReadKeyRunFrom(low.data(), nullptr, kLimit, block, keys);
        ASSERT_GT(m, 0);
        checkRun(*open, block, m, at);
    }
    {
        // A range between two counts: -1, the cursor on the first key above it as a find
        // leaves it; a range past the last key: nothing.
        auto runs = OpenLocalCursor("Notes");
        runs->SetIndexName("ByCount");
        std::vector<uint8_t> low = keyOf(*runs, 5, true);
        const std::vector<uint8_t> high = low;
        EXPECT_EQ(runs->ReadKeyRunFrom(low.data(), high.data(), kLimit, block, keys), -1);
        const size_t at = firstOf(*runs, 6);
        EXPECT_EQ(runs->GetPosition(), positions[at]);
        ASSERT_EQ(runs->GetCurrentRecord(buffer), 0);
        EXPECT_TRUE(buffer == expected[at]);
        const std::vector<uint8_t> past = keyOf(*runs, kCounts, false);
        EXPECT_EQ(runs->ReadKeyRunFrom(past.data(), nullptr, kLimit, block, keys), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, CursorRecordsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ByIndex" : "ByRecordNumber";
                         });

}  // namespace
}  // namespace ostrim
