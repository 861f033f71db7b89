// The cursor's place: stepping, going to the n-th record, finds, ranges, bookmarks, index
// selection, the visible set, and the descents' restarts and bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "file_test_support.h"
#include "little_endian.h"
#include "records_bitmap.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CatchEngineError;
using testkit::CursorTest;
using testkit::DeleteKeyedRecord;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NotesRequest;
using testkit::TCursorTestAccess;

constexpr uint8_t kByCount = 1;  // unique, on Count
constexpr uint8_t kByTitle = 2;  // not unique, on Title

// Builds on the plain notes request, which allows a table without a primary index. The two
// constants serve as slots in Indexes as well as names, and SecondaryCount has to agree with the
// slots filled here: 1 and 2, so two.
TCreateTableRequest IndexedNotes(EngineLocale locale = {}) {
    TCreateTableRequest r = NotesRequest();
    r.Locale = locale;
    r.Indexes[kByCount] = IndexOver("ByCount", {2}, true);
    r.Indexes[kByTitle] = IndexOver("ByTitle", {1}, false);
    r.SecondaryCount = 2;
    return r;
}

// Each test gets a fresh Notes table with both indexes. Rows go in through writer, which stays
// open, while the tests navigate with a second cursor of their own, so a reader's place is never
// disturbed by the fixture's cursor.
class Navigation : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Notes", IndexedNotes());
        writer = OpenCursor("Notes");
    }

    // A field passed as nullopt is not written at all, so its part of the zero-filled buffer stays
    // as it was. The buffer is sized from writer, which must therefore be open.
    std::vector<uint8_t> Record(std::optional<std::string> title, std::optional<int32_t> count) {
        std::vector<uint8_t> r(writer->GetRecordSize(), 0);
        if (title)
            writer->PutFieldValue(
                1, r, false, false,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title->data()),
                                         title->size()));
        if (count) {
            uint8_t v[4];
            StoreLE<int32_t>(v, *count);
            writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
        }
        return r;
    }
    int32_t Add(std::optional<std::string> title, std::optional<int32_t> count) {
        return AddKeyedRecord(*writer, Record(std::move(title), count));
    }
    // The Count of the record the cursor stands on; -1 for none.
    static int32_t CurrentCount(TDataCursor& c) {
        // Record number 0 means the cursor has no place, so it is answered here and never looked
        // up in the table.
        const int32_t n = c.GetCurrentRecordNumber();
        return n == 0 ? -1 : CountOfRecord(c, n);
    }
    // -2 for null.
    static int32_t CountOfRecord(TDataCursor& c, int32_t n) {
        TDataTable& table = *c.GetTable();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        // The bytes are copied out before ReleaseRecord, so the field is decoded from the copy and
        // not through a record already given back.
        std::vector<uint8_t> data(r->GetData(), r->GetData() + r->GetRecordSize());
        table.ReleaseRecord(r);
        uint8_t v[4] = {};
        // A true result marks a null field. Stored counts of -1 or -2 would be mistaken for the
        // two markers, which is why the tests use positive counts.
        if (c.GetFieldValue(2, data, std::span<uint8_t>(v, 4))) return -2;
        return LoadLE<int32_t>(v);
    }
    std::vector<uint8_t> KeyOfCount(TDataCursor& c, int32_t count) {
        std::vector<uint8_t> key(kMaxKeySize, 0);
        c.KeyState().BuildKey(Record("x", count).data(), key.data());
        return key;
    }

    std::unique_ptr<TDataCursor> writer;
};

// Rows are added as 5, 3, 9, 1, 7 but must be walked as 1, 3, 5, 7, 9, so a cursor that followed
// insertion order would fail at once.
TEST_F(Navigation, FirstLastAndStepsInIndexOrder) {
    const int32_t one = [&] {
        for (int32_t c : {5, 3, 9}) Add("t", c);
        return Add("t", 1);
    }();
    Add("t", 7);
    auto reader = OpenCursor("Notes");
    reader->SetIndexName("ByCount");
    reader->First();
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_FALSE(reader->IsEOF());
    // GetRecordNumber is the place within the active order, here 1, while GetCurrentRecordNumber
    // is the record's own number, here that of the fourth row added.
    EXPECT_EQ(reader->GetRecordNumber(), 1);
    EXPECT_EQ(reader->GetRecordCount(), 5);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), one);
    EXPECT_EQ(CurrentCount(*reader), 1);

    reader->MoveBy(1);
    EXPECT_FALSE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 3);
    EXPECT_EQ(reader->GetRecordNumber(), 2);
    // Past the last: on the last, at its end; one back is the one before.
    reader->MoveBy(10);
    // From place 2 a move of 10 would reach 12; it stops at 5.
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_EQ(CurrentCount(*reader), 9);
    EXPECT_EQ(reader->GetRecordNumber(), 5);
    reader->MoveBy(-1);
    EXPECT_FALSE(reader->IsEOF());
    EXPECT_EQ(CurrentCount(*reader), 7);
    // The same clamping downwards: from place 4 the move ends on place 1.
    reader->MoveBy(-10);
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 1);
    reader->Last();
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_FALSE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 9);
}

TEST_F(Navigation, RecordOrderWalksTheLiveRecords) {
    for (int32_t c : {5, 3, 9, 1}) Add("t", c);
    // The 2 is a record number, that of the row with Count 3. Records 1, 3 and 4 remain and keep
    // their numbers, so their places become 1, 2 and 3.
    DeleteKeyedRecord(*writer, 2);
    auto reader = OpenCursor("Notes");
    EXPECT_TRUE(reader->IsRecordOrder());
    // No First was called: opening alone leaves the cursor at the beginning.
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_EQ(reader->GetRecordCount(), 3);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 1);
    reader->MoveBy(1);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 3);
    EXPECT_EQ(reader->GetRecordNumber(), 2);
    EXPECT_FALSE(reader->IsBOF());
    reader->MoveBy(1);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 4);
    // Record 4 is already the last live one, so this step only raises IsEOF and the place stays.
    reader->MoveBy(1);
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 4);
    EXPECT_EQ(CurrentCount(*reader), 1);
}

TEST_F(Navigation, EmptyTableHasNoPlace) {
    auto reader = OpenCursor("Notes");
    for (const char* index : {"", "ByCount", "ByTitle"}) {
        SCOPED_TRACE(index);
        reader->SetIndexName(index);
        reader->First();
        // With no records both ends hold together, and neither First, Last nor a step may clear
        // either flag.
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        EXPECT_EQ(reader->GetRecordCount(), 0);
        EXPECT_EQ(reader->GetCurrentRecordNumber(), 0);
        reader->Last();
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        reader->MoveBy(1);
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        EXPECT_FALSE(reader->SetRecordNumber(1));
    }
}

}  // namespace
}  // namespace ostrim
