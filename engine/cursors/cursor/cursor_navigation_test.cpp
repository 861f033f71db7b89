// The cursor's place: stepping, going to the n-th record, finds, ranges, bookmarks, index
// selection, the visible set, and the descents' restarts and bounds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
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
using testkit::TPeerProcess;

constexpr uint8_t kByCount = 1;  // unique, on Count
constexpr uint8_t kByTitle = 2;  // not unique, on Title

TCreateTableRequest IndexedNotes(EngineLocale locale = {}) {
    return testkit::IndexedNotesRequest(true, true, false, locale);
}

class Navigation : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Notes", IndexedNotes());
        writer = OpenLocalCursor("Notes");
    }

    std::vector<uint8_t> Record(std::optional<std::string> title, std::optional<int32_t> count) {
        return testkit::NotesRecord(*writer, title, count);
    }
    int32_t Add(std::optional<std::string> title, std::optional<int32_t> count) {
        return AddKeyedRecord(*writer, Record(std::move(title), count));
    }
    // The Count of the record the cursor stands on; -1 for none.
    int32_t CurrentCount(TDataCursor& c) {
        const int32_t n = c.GetCurrentRecordNumber();
        return n == 0 ? -1 : CountOfRecord(c, n);
    }
    // -2 for null. A remote cursor's record is read from the files through the writer.
    int32_t CountOfRecord(TDataCursor& c, int32_t n) {
        TDataTable& table = c.IsRemote() ? *writer->GetTable() : *c.GetTable();
        TRecord* r = nullptr;
        EXPECT_TRUE(table.GetRecord(nullptr, n, false, TReadDirection::Forward, false, r));
        std::vector<uint8_t> data(r->GetData(), r->GetData() + r->GetRecordSize());
        table.ReleaseRecord(r);
        uint8_t v[4] = {};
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
    EXPECT_EQ(reader->GetRecordNumber(), 1);
    EXPECT_EQ(reader->GetRecordCount(), 5);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), one);
    EXPECT_EQ(CurrentCount(*reader), 1);

    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    EXPECT_FALSE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 3);
    EXPECT_EQ(reader->GetRecordNumber(), 2);
    // Past the last: on the last, at its end; one back is the one before.
    testkit::TCursorTestAccess::MoveBy(*reader, 10);
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_EQ(CurrentCount(*reader), 9);
    EXPECT_EQ(reader->GetRecordNumber(), 5);
    testkit::TCursorTestAccess::MoveBy(*reader, -1);
    EXPECT_FALSE(reader->IsEOF());
    EXPECT_EQ(CurrentCount(*reader), 7);
    testkit::TCursorTestAccess::MoveBy(*reader, -10);
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 1);
    reader->Last();
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_FALSE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 9);
}

TEST_F(Navigation, RecordOrderWalksTheLiveRecords) {
    for (int32_t c : {5, 3, 9, 1}) Add("t", c);
    DeleteKeyedRecord(*writer, 2);
    auto reader = OpenCursor("Notes");
    EXPECT_TRUE(reader->IsRecordOrder());
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_EQ(reader->GetRecordCount(), 3);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 1);
    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 3);
    EXPECT_EQ(reader->GetRecordNumber(), 2);
    EXPECT_FALSE(reader->IsBOF());
    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 4);
    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 4);
    EXPECT_EQ(CurrentCount(*reader), 1);
}

// A reader that stands open while the writer fills the table and deletes from it walks the
// live records at its next read, whether it shares the writer's table or is a server's.
TEST_F(Navigation, AReaderOpenedOnTheEmptyTableWalksTheRecordsAddedAndDeletedSince) {
    auto reader = OpenCursor("Notes");
    std::vector<uint8_t> buffer(reader->GetRecordSize());
    for (int32_t c : {5, 3, 9, 1}) Add("t", c);
    DeleteKeyedRecord(*writer, 1);
    DeleteKeyedRecord(*writer, 3);
    // From no place at all: the first live record.
    EXPECT_EQ(reader->GetNextRecord(buffer), 0);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 2);
    EXPECT_EQ(reader->GetRecordCount(), 2);
    for (const char* index : {"", "ByCount"}) {
        SCOPED_TRACE(index);
        reader->SetIndexName(index);
        reader->First();
        std::vector<int32_t> walked;
        while (reader->GetNextRecord(buffer) == 0)
            walked.push_back(reader->GetCurrentRecordNumber());
        EXPECT_EQ(walked, (std::string(index).empty() ? std::vector<int32_t>{2, 4}
                                                      : std::vector<int32_t>{4, 2}));
        EXPECT_EQ(reader->GetRecordCount(), 2);
    }
}

TEST_F(Navigation, EmptyTableHasNoPlace) {
    auto reader = OpenCursor("Notes");
    for (const char* index : {"", "ByCount", "ByTitle"}) {
        SCOPED_TRACE(index);
        reader->SetIndexName(index);
        reader->First();
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        EXPECT_EQ(reader->GetRecordCount(), 0);
        EXPECT_EQ(reader->GetCurrentRecordNumber(), 0);
        reader->Last();
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        testkit::TCursorTestAccess::MoveBy(*reader, 1);
        EXPECT_TRUE(reader->IsBOF() && reader->IsEOF());
        EXPECT_FALSE(reader->SetRecordNumber(1));
    }
}

// Counts 1 .. 20 in records 1 .. 20.
class NavigationOverCounts : public Navigation {
  protected:
    void SetUp() override {
        Navigation::SetUp();
        for (int32_t c = 1; c <= 20; ++c) Add("t" + std::to_string(c % 7), c);
        reader = OpenCursor("Notes");
        reader->SetIndexName("ByCount");
    }
    void RangeOver(std::optional<int32_t> start, std::optional<int32_t> end) {
        const std::vector<uint8_t> a = Record("x", start.value_or(0)),
                                   b = Record("x", end.value_or(0));
        reader->SetRange(false, start ? a.data() : nullptr, 0, end ? b.data() : nullptr, 0);
    }
    bool FindCount(int32_t count, bool nearest) {
        return reader->FindKey(false, Record("x", count).data(), 0, nearest, 0);
    }
    std::unique_ptr<TDataCursor> reader;
};

TEST_F(NavigationOverCounts, RangesHoldTheKeysBetweenTheirBounds) {
    struct TCase {
        std::optional<int32_t> Start, End;
        int32_t Count, First, Last;
    };
    const TCase cases[] = {
        {5, 9, 5, 5, 9},
        {15, std::nullopt, 6, 15, 20},  // only a start: to the end of the index
        {std::nullopt, 3, 3, 1, 3},
        {-5, 100, 20, 1, 20},
        {12, 4, 0, -1, -1},  // start after end: nothing
        {100, 200, 0, -1, -1},
        {7, 7, 1, 7, 7},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Start.value_or(-99) << ".." << c.End.value_or(-99));
        RangeOver(c.Start, c.End);
        EXPECT_EQ(reader->GetRecordCount(), c.Count);
        reader->First();
        EXPECT_EQ(CurrentCount(*reader), c.First);
        EXPECT_EQ(reader->GetRecordNumber(), c.Count > 0 ? 1 : 0);
        EXPECT_EQ(reader->IsEOF(), c.Count == 0);
        reader->Last();
        EXPECT_EQ(CurrentCount(*reader), c.Last);
        EXPECT_EQ(reader->GetRecordNumber(), c.Count);
        // Steps never leave the range.
        testkit::TCursorTestAccess::MoveBy(*reader, 1);
        EXPECT_EQ(CurrentCount(*reader), c.Last);
        reader->ResetRange();
        EXPECT_EQ(reader->GetRecordCount(), 20);
        // Back on the record it stood on, now numbered in the whole index.
        EXPECT_EQ(CurrentCount(*reader), c.Count > 0 ? c.Last : 1);
    }
}

TEST_F(NavigationOverCounts, SetRecordNumberAtAndPastTheEnds) {
    EXPECT_TRUE(reader->SetRecordNumber(13));
    EXPECT_EQ(CurrentCount(*reader), 13);
    EXPECT_FALSE(reader->IsBOF() || reader->IsEOF());
    EXPECT_FALSE(reader->SetRecordNumber(0));
    EXPECT_TRUE(reader->IsBOF());
    EXPECT_EQ(CurrentCount(*reader), 1);
    EXPECT_FALSE(reader->SetRecordNumber(25));
    EXPECT_TRUE(reader->IsEOF());
    EXPECT_EQ(CurrentCount(*reader), 20);
    // In a range the number is the place in the range.
    RangeOver(10, 15);
    EXPECT_TRUE(reader->SetRecordNumber(2));
    EXPECT_EQ(CurrentCount(*reader), 11);
}

TEST_F(NavigationOverCounts, ExactFindOfAMissingKeyLeavesThePlace) {
    EXPECT_TRUE(FindCount(7, false));
    EXPECT_EQ(CurrentCount(*reader), 7);
    DeleteKeyedRecord(*writer, 8);
    EXPECT_FALSE(FindCount(8, false));
    EXPECT_EQ(CurrentCount(*reader), 7);
    EXPECT_EQ(reader->GetRecordNumber(), 7);
    // Nearest: the next key, and still not found.
    EXPECT_FALSE(FindCount(8, true));
    EXPECT_EQ(CurrentCount(*reader), 9);
    // Past every key: on the last, not after it.
    EXPECT_FALSE(FindCount(50, true));
    EXPECT_EQ(CurrentCount(*reader), 20);
    EXPECT_FALSE(reader->IsEOF());
    // The record found is handed out.
    std::vector<uint8_t> out(reader->GetRecordSize());
    EXPECT_TRUE(reader->FindKey(false, Record("x", 3).data(), 0, false, 0, out));
    EXPECT_EQ(CountOfRecord(*reader, reader->GetCurrentRecordNumber()), 3);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), reader->GetCurrentRecordData().begin()));
    std::vector<uint8_t> small(reader->GetRecordSize() - 1);
    EXPECT_EQ(
        ErrorCodeOf([&] { reader->FindKey(false, Record("x", 3).data(), 0, false, 0, small); }),
        OSTRIM_OUTOFRANGE);
    // Record order finds nothing.
    reader->SetIndexName("");
    EXPECT_FALSE(FindCount(3, true));
}

TEST_F(NavigationOverCounts, BookmarksGoBackAndTellWhetherTheRecordIsThere) {
    ASSERT_TRUE(FindCount(5, false));
    std::vector<uint8_t> five(reader->GetBookmarkSize());
    reader->GetBookmark(five);
    reader->Last();
    EXPECT_TRUE(reader->GotoBookmark(five.data(), false, false));
    EXPECT_EQ(CurrentCount(*reader), 5);
    DeleteKeyedRecord(*writer, 5);
    reader->Last();
    // Gone: the nearest entry, and found only for a repositioning.
    EXPECT_FALSE(reader->GotoBookmark(five.data(), false, false));
    EXPECT_EQ(CurrentCount(*reader), 6);
    reader->Last();
    EXPECT_TRUE(reader->GotoBookmark(five.data(), true, false));
    EXPECT_EQ(CurrentCount(*reader), 6);
    std::vector<uint8_t> six(reader->GetBookmarkSize());
    reader->GetBookmark(six);
    EXPECT_LT(reader->CompareBookmarks(five.data(), six.data()), 0);
    EXPECT_EQ(reader->CompareBookmarks(six.data(), six.data()), 0);
    // Record order: the record number.
    reader->SetIndexName("");
    EXPECT_EQ(reader->GetBookmarkSize(), 4);
    std::vector<uint8_t> mark(4);
    StoreLE<int32_t>(mark.data(), 5);
    EXPECT_FALSE(reader->GotoBookmark(mark.data(), false, false));
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 6);
    StoreLE<int32_t>(mark.data(), 9);
    EXPECT_TRUE(reader->GotoBookmark(mark.data(), false, false));
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 9);
    std::vector<uint8_t> tooSmall(3);
    EXPECT_EQ(ErrorCodeOf([&] { reader->GetBookmark(tooSmall); }), OSTRIM_OUTOFRANGE);
}

// A table with a primary index of its own: from record order, the empty name selects it.
TEST_F(CursorTest, TheEmptyIndexNameSelectsThePrimaryFromRecordOrder) {
    TCreateTableRequest request = testkit::NotesRequest();
    request.AllowNoPrimary = false;
    request.Indexes[0] = IndexOver("", {2}, true);
    CreateThroughCursor("Keyed", request);
    {
        const std::unique_ptr<TDataCursor> writer = OpenLocalCursor("Keyed");
        for (int32_t c : {30, 10, 20})
            AddKeyedRecord(*writer, testkit::NotesRecord(*writer, "t", c));
    }
    // Record order is a local cursor's only.
    const std::unique_ptr<TDataCursor> reader = OpenLocalCursor("Keyed");
    reader->SelectIndexNumber(kNoIndex);
    ASSERT_TRUE(reader->IsRecordOrder());
    reader->SetIndexName("");
    EXPECT_EQ(reader->GetIndexNumber(), 0);
    reader->First();
    // Count order, not the order the records were added in.
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 2);
    // Asked again while it is current: nothing changes.
    reader->SetIndexName("");
    EXPECT_EQ(reader->GetIndexNumber(), 0);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 2);
}

TEST_F(NavigationOverCounts, IndexSelectionByNameAndNumber) {
    reader->First();
    // Moved without reading: a repositioning would go back to the record read.
    testkit::TCursorTestAccess::MoveBy(*reader, 3);
    reader->SetIndexName("BYCOUNT");
    EXPECT_EQ(reader->GetRecordNumber(), 4);
    RangeOver(5, 9);
    const std::optional<EOSTRIMEngineError> e =
        CatchEngineError([&] { reader->SetIndexName("Nothing"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDINDEXNAME);
    EXPECT_EQ(e->ContextText(ItemIndexName), "Nothing");
    EXPECT_EQ(reader->GetIndexNumber(), kByCount);
    EXPECT_TRUE(reader->IsRangeActive());
    EXPECT_EQ(reader->GetRecordCount(), 5);
    // Another index: the range goes, the record stays.
    ASSERT_TRUE(FindCount(6, false));
    const int32_t six = reader->GetCurrentRecordNumber();
    reader->SetIndexName("ByTitle");
    EXPECT_FALSE(reader->IsRangeActive());
    EXPECT_EQ(reader->GetRecordCount(), 20);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), six);
    // The primary of a table without one of its own is record order.
    reader->SetIndexName("");
    EXPECT_TRUE(reader->IsRecordOrder());
    EXPECT_EQ(reader->GetCurrentRecordNumber(), six);
    EXPECT_EQ(reader->GetRecordNumber(), six);
    reader->SelectIndexNumber(kByCount);
    EXPECT_EQ(reader->GetIndexNumber(), kByCount);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), six);
    EXPECT_EQ(ErrorCodeOf([&] { reader->SelectIndexNumber(9); }), OSTRIM_INVALIDIDXDESC);
    EXPECT_EQ(reader->GetIndexNumber(), kByCount);
    testkit::SelectRecordOrder(*reader);
    EXPECT_TRUE(reader->IsRecordOrder());
    EXPECT_EQ(reader->GetBookmarkSize(), 4);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), six);
}

TEST_F(NavigationOverCounts, FilteredRecordsAreSkippedAndCountedAsTheyShouldBe) {
    // Only the even counts pass.
    TRecordsBitmap even;
    even.SetSize(20);
    for (int32_t n = 2; n <= 20; n += 2) even.Include(n);
    TCursorTestAccess::AddFilterBitmap(*reader, even);
    EXPECT_TRUE(reader->IsBitmapNavigation());
    EXPECT_EQ(reader->GetRecordCount(), 10);
    reader->First();
    EXPECT_EQ(CurrentCount(*reader), 2);
    // In index order the number is the place in the index, hidden keys included.
    EXPECT_EQ(reader->GetRecordNumber(), 2);
    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    EXPECT_EQ(CurrentCount(*reader), 4);
    reader->Last();
    EXPECT_EQ(CurrentCount(*reader), 20);
    EXPECT_EQ(reader->GetRecordNumber(), 20);
    EXPECT_GT(reader->GetRecordNumber(), reader->GetRecordCount());
    EXPECT_FALSE(FindCount(7, false));
    EXPECT_TRUE(FindCount(8, false));
    EXPECT_FALSE(FindCount(7, true));
    EXPECT_EQ(CurrentCount(*reader), 8);
    // With a range too: both narrow.
    RangeOver(5, 11);
    EXPECT_EQ(reader->GetRecordCount(), 3);
    reader->First();
    EXPECT_EQ(CurrentCount(*reader), 6);
    reader->ResetRange();
    // In record order the number is the place among the visible records.
    reader->SetIndexName("");
    EXPECT_EQ(reader->GetRecordCount(), 10);
    reader->Last();
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 20);
    EXPECT_EQ(reader->GetRecordNumber(), reader->GetRecordCount());
    testkit::TCursorTestAccess::MoveBy(*reader, -2);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 16);
    EXPECT_EQ(reader->GetRecordNumber(), 8);
    EXPECT_TRUE(reader->SetRecordNumber(3));
    EXPECT_EQ(reader->GetCurrentRecordNumber(), 6);
    TCursorTestAccess::ClearFilterBitmaps(*reader);
    EXPECT_EQ(reader->GetRecordCount(), 20);
}

// A changing walk in record order steps over the visible records it only wants the numbers
// of: up to the end record or the most asked for, standing on the last, from where the
// next step reads the visible record after it. Only such a walk passes records.
TEST_F(NavigationOverCounts, PassedVisibleRecordsAreSteppedOverUpToTheEndOrTheMost) {
    if (Remote()) {
        // A remote cursor's walk is the server's: it passes nothing.
        std::vector<int32_t> passed;
        std::vector<uint8_t> r(reader->GetRecordSize());
        reader->SetIndexName("");
        reader->First();
        ASSERT_EQ(reader->GetNextRecord(r), 0);
        EXPECT_EQ(reader->PassVisibleRecords(20, 5, passed), 0);
        EXPECT_TRUE(passed.empty());
        EXPECT_EQ(reader->GetCurrentRecordNumber(), 1);
        return;
    }
    TRecordsBitmap some;
    some.SetSize(20);
    for (const int32_t n : {2, 3, 4, 7, 8, 12, 13, 19}) some.Include(n);
    TCursorTestAccess::AddFilterBitmap(*reader, some);
    std::vector<int32_t> passed;
    reader->First();
    EXPECT_EQ(reader->PassVisibleRecords(20, 5, passed), 0);  // index order
    EXPECT_TRUE(passed.empty());
    reader->SetIndexName("");
    reader->First();
    // Before the first record: nothing passed from there.
    EXPECT_EQ(reader->PassVisibleRecords(20, 5, passed), 0);
    std::vector<uint8_t> r(reader->GetRecordSize());
    ASSERT_EQ(reader->GetNextRecord(r), 0);
    ASSERT_EQ(reader->GetCurrentRecordNumber(), 2);
    struct TCase {
        int32_t End, Most;
        std::vector<int32_t> Passed;
        int32_t Next;  // the count the step after reads, 0 for the end
    };
    const TCase cases[] = {
        {12, 10, {3, 4, 7, 8}, 12},  // up to the end record, not onto it
        {100, 1, {13}, 19},          // the most asked for
        {100, 5, {}, 0},             // the last visible record: nothing after it
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.End);
        const int32_t from = reader->GetRecordNumber();
        passed.assign(1, -1);
        EXPECT_EQ(reader->PassVisibleRecords(c.End, c.Most, passed), int32_t(c.Passed.size()));
        std::vector<int32_t> expected{-1};
        expected.insert(expected.end(), c.Passed.begin(), c.Passed.end());
        EXPECT_EQ(passed, expected);
        EXPECT_EQ(reader->GetRecordNumber(), from + int32_t(c.Passed.size()));
        if (c.Next == 0) {
            EXPECT_EQ(reader->GetNextRecord(r), OSTRIM_EOF);
        } else {
            ASSERT_EQ(reader->GetNextRecord(r), 0);
            EXPECT_EQ(CurrentCount(*reader), c.Next);
        }
    }
}

// The range set, built inside out when most records lie in the range, and the live set.
TEST_F(NavigationOverCounts, VisibleSetUnderARangeHoldsTheLiveRecordsInIt) {
    TRecordsBitmap all;
    all.SetSize(20);
    all.SetAll();
    TCursorTestAccess::AddFilterBitmap(*reader, all);
    DeleteKeyedRecord(*writer, 10);
    struct TCase {
        int32_t Start, End, Count;
    };
    // Most of the table, a few records, all of it, none.
    for (const TCase& c :
         {TCase{2, 18, 16}, TCase{3, 5, 3}, TCase{-1, 30, 19}, TCase{9, 11, 2}, TCase{30, 40, 0}}) {
        SCOPED_TRACE(testing::Message() << c.Start << ".." << c.End);
        RangeOver(c.Start, c.End);
        EXPECT_EQ(reader->GetRecordCount(), c.Count);
        int32_t seen = 0;
        reader->First();
        while (reader->GetCurrentRecordNumber() != 0) {
            const int32_t count = CurrentCount(*reader);
            EXPECT_TRUE(count >= c.Start && count <= c.End && count != 10) << count;
            ++seen;
            testkit::TCursorTestAccess::MoveBy(*reader, 1);
            if (reader->IsEOF()) break;
        }
        EXPECT_EQ(seen, c.Count);
    }
}

TEST_F(NavigationOverCounts, CloneTakesIndexRangeAndPlace) {
    RangeOver(5, 9);
    ASSERT_TRUE(FindCount(7, false));
    auto clone = reader->Clone();
    EXPECT_EQ(clone->GetIndexNumber(), kByCount);
    EXPECT_EQ(clone->GetRecordCount(), 5);
    EXPECT_EQ(clone->GetCurrentRecordNumber(), reader->GetCurrentRecordNumber());
    EXPECT_EQ(clone->GetRecordNumber(), 3);
    clone->Last();
    EXPECT_EQ(CurrentCount(*clone), 9);
}

TEST_F(NavigationOverCounts, CloneKeepsTheFilters) {
    TRecordsBitmap firstFive;
    firstFive.SetSize(20);
    for (int32_t n = 1; n <= 5; ++n) firstFive.Include(n);
    TCursorTestAccess::AddFilterBitmap(*reader, firstFive);
    reader->Last();
    auto clone = reader->Clone();
    EXPECT_EQ(clone->GetRecordCount(), 5);
    EXPECT_EQ(CurrentCount(*clone), 5);
    EXPECT_TRUE(clone->IsEOF());
}

TEST_F(NavigationOverCounts, TheStatementReadLockTakesInChangesOnce) {
    ASSERT_TRUE(FindCount(4, false));
    EXPECT_FALSE(reader->CheckTableChanged());
    reader->EndTableRead();
    DeleteKeyedRecord(*writer, 4);
    EXPECT_TRUE(reader->CheckTableChanged());
    EXPECT_TRUE(reader->GetTable()->IsQueryReadLocked());
    EXPECT_EQ(CurrentCount(*reader), 5);
    EXPECT_EQ(reader->GetRecordCount(), 19);
    EXPECT_FALSE(reader->CheckTableChanged());
    reader->EndTableRead();
    EXPECT_FALSE(reader->GetTable()->IsQueryReadLocked());
}

TEST_F(NavigationOverCounts, OthersChangesAreTakenInAtTheNextRead) {
    ASSERT_TRUE(FindCount(10, false));
    DeleteKeyedRecord(*writer, 10);
    Add("new", 0);
    Add("new", 30);
    // The bracket of the read goes back to the bookmark first: the record after 10.
    reader->Refresh();
    EXPECT_EQ(reader->GetRecordCount(), 21);
    EXPECT_EQ(CurrentCount(*reader), 11);
    EXPECT_EQ(reader->GetRecordNumber(), 11);
    reader->Last();
    EXPECT_EQ(CurrentCount(*reader), 30);
    EXPECT_EQ(reader->GetRecordNumber(), 21);
}

// The cursor's copy of its page is taken again when the page changed under it: a step after
// another cursor's edit of the page stands where the page now says, and the record, key and
// place agree.
TEST_F(NavigationOverCounts, AStepAfterAnEditOfTheCursorsPageReadsThePageAsItIsNow) {
    ASSERT_TRUE(FindCount(5, false));
    testkit::TCursorTestAccess::MoveBy(*reader, 1);
    ASSERT_EQ(CurrentCount(*reader), 6);
    // Both on the page the reader stands on, before and after its place.
    Add("new", 0);
    DeleteKeyedRecord(*writer, 9);
    std::vector<int32_t> counts;
    for (int32_t c = 0; c <= 20; ++c)
        if (c != 9) counts.push_back(c);
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        testkit::TCursorTestAccess::MoveBy(*reader, 1);
        const int32_t position = reader->GetRecordNumber();
        ASSERT_GE(position, 1);
        ASSERT_LE(position, int32_t(counts.size()));
        EXPECT_EQ(CurrentCount(*reader), counts[size_t(position - 1)]);
        const std::vector<uint8_t> key = KeyOfCount(*reader, CurrentCount(*reader));
        const std::span<const uint8_t> current = reader->CurrentKey();
        ASSERT_EQ(current.size(), size_t(reader->KeyState().GetKeySize()));
        EXPECT_EQ(std::memcmp(current.data(), key.data(), current.size()), 0);
    }
    // A later edit does not change the record the cursor stands on.
    const int32_t standing = reader->GetCurrentRecordNumber();
    DeleteKeyedRecord(*writer, standing);
    EXPECT_EQ(reader->GetCurrentRecordNumber(), standing);
}

TEST_F(NavigationOverCounts, ReadAheadCountsTheRecordsReadInARow) {
    // Record order: the visible records that follow without a gap.
    reader->SetIndexName("");
    DeleteKeyedRecord(*writer, 6);
    ASSERT_TRUE(reader->SetRecordNumber(2));
    EXPECT_EQ(reader->CountReadAheadRecords(100, 1), 4);  // 2 .. 5
    EXPECT_EQ(reader->CountReadAheadRecords(3, 1), 3);
    EXPECT_EQ(reader->CountReadAheadRecords(100, 2), 2);  // 2, 1
    EXPECT_EQ(reader->CountReadAheadRecords(0, 1), 1);
    // Index order: the entries of the page that point at consecutive records.
    reader->SetIndexName("ByCount");
    ASSERT_TRUE(FindCount(3, false));
    EXPECT_EQ(reader->CountReadAheadRecords(100, 1), 3);  // 3, 4, 5
    // Outside a step of a record read the cursor expects to read its one record.
    EXPECT_EQ(testkit::TCursorTestAccess::EstimateReadCount(*reader, TReadDirection::Backward), 1);
}

TEST_F(Navigation, PrefixFindsStandOnTheNearestKey) {
    const int32_t apple = Add("apple", 1);
    const int32_t apricot = Add("apricot", 2);
    const int32_t banana = Add("banana", 3);
    Add("apple", 4);
    Add(std::nullopt, 5);
    auto reader = OpenCursor("Notes");
    reader->SetIndexName("ByTitle");
    const auto find = [&](const char* title, int fields, uint8_t partial, bool nearest) {
        return reader->FindKey(false, Record(title, 0).data(), fields, nearest, partial);
    };
    struct TCase {
        const char* Title;
        int Fields;
        uint8_t Partial;
        bool Nearest, Found;
        int32_t Record;
    };
    const TCase cases[] = {
        // All fields of an index that is not unique: the first of the equal keys.
        {"apple", 0, 0, false, true, apple},
        {"apple", 1, 0, false, true, apple},
        {"apr", 0, 3, false, true, apricot},
        {"ap", 0, 2, true, true, apple},
        // A prefix of nothing stands on the next key, nearest or not.
        {"apx", 0, 3, false, false, banana},
        {"apx", 0, 3, true, false, banana},
        {"aaa", 0, 3, false, false, apple},
        // Past every key: on the last.
        {"zzz", 0, 3, false, false, banana},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Title << " " << c.Fields << " " << int(c.Partial));
        reader->Last();
        EXPECT_EQ(find(c.Title, c.Fields, c.Partial, c.Nearest), c.Found);
        EXPECT_EQ(reader->GetCurrentRecordNumber(), c.Record);
        EXPECT_FALSE(reader->IsEOF());
    }
}

// Records with long titles: keys of some 200 bytes, a few to a page.
TCreateTableRequest LongTitles() {
    TCreateTableRequest r;
    r.Fields = {testkit::NumberedField(1, "Title", ftString, 200),
                testkit::NumberedField(2, "Count", ftInteger)};
    r.AllowNoPrimary = true;
    r.Indexes[1] = IndexOver("ByTitle", {1}, false);
    r.SecondaryCount = 1;
    return r;
}

class DamagedTree : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateThroughCursor("Long", LongTitles());
        writer = OpenCursor("Long");
        for (int i = 0; i < 400; ++i) {
            std::vector<uint8_t> r(writer->GetRecordSize(), 0);
            char title[16];
            std::snprintf(title, sizeof title, "t%04d", i);
            writer->PutFieldValue(
                1, r, false, false,
                std::span<const uint8_t>(reinterpret_cast<uint8_t*>(title), std::strlen(title)));
            AddKeyedRecord(*writer, r);
        }
        reader = OpenCursor("Long");
        reader->SetIndexName("ByTitle");
        testkit::TCursorTestAccess::SetIndexNumberRaw(*writer, 1);
    }
    TPageHold Page(int32_t number) {
        TIndexFile& file = writer->GetTable()->GetIndexFile();
        TPage* page = nullptr;
        // A page the cache does not hold is read from the disk, and the read first takes in
        // the reader's open as a change: the fetch starts over, as every caller's does.
        if (!file.GetPage(*writer, number, page, false)) {
            EXPECT_TRUE(file.GetPage(*writer, number, page, false));
        }
        return TPageHold(file, page);
    }
    int32_t Root() { return writer->GetTable()->GetIndexFile().GetRootPageNumber(1); }

    std::unique_ptr<TDataCursor> writer, reader;
};

TEST_F(DamagedTree, ANodeThatLeadsBackToItselfIsRefusedAfterSixtyFourLevels) {
    TPageHold root = Page(Root());
    ASSERT_TRUE(root->IsNode());
    const int32_t number = root->GetEntryPointer(1);
    TPageHold node = Page(number);
    ASSERT_TRUE(node->IsNode()) << "the tree should stand three levels high";
    node->SetEntryPointer(1, number);
    EXPECT_EQ(ErrorCodeOf([&] { reader->First(); }), OSTRIM_INDEXCORRUPT);
    EXPECT_EQ(ErrorCodeOf([&] { reader->SetRecordNumber(1); }), OSTRIM_INDEXCORRUPT);
    // Every page fetched on the way was given back.
    EXPECT_EQ(node->UseCount(), 1);
    EXPECT_EQ(root->UseCount(), 1);
}

TEST_F(DamagedTree, ALeafChainThatLoopsIsRefused) {
    // The last leaf's next link goes back to the first one.
    int32_t first = Root(), last = Root();
    for (;;) {
        TPageHold page = Page(first);
        if (page->IsLeaf()) break;
        first = page->GetEntryPointer(1);
    }
    for (;;) {
        TPageHold page = Page(last);
        if (page->IsLeaf()) break;
        last = page->GetEntryPointer(page->KeyCount());
    }
    TPageHold tail = Page(last);
    tail->SetNextPage(first);
    // A range open at its end, walked in full to build the visible set.
    TRecordsBitmap all;
    all.SetSize(400);
    all.SetAll();
    TCursorTestAccess::AddFilterBitmap(*reader, all);
    std::vector<uint8_t> r(reader->GetRecordSize(), 0);
    const char* title = "t0390";
    reader->PutFieldValue(1, r, false, false,
                          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title), 5));
    EXPECT_EQ(ErrorCodeOf([&] { reader->SetRange(false, r.data(), 1, nullptr, 0); }),
              OSTRIM_INDEXCORRUPT);
    tail->SetNextPage(0);
}

TEST_F(Navigation, AReaderStartsOverWhenAnotherProcessChangedTheTable) {
    for (int32_t c = 1; c <= 600; ++c) Add("t", c);
    writer.reset();
    auto reader = OpenCursor("Notes");
    reader->SetIndexName("ByCount");
    reader->First();
    ASSERT_EQ(CurrentCount(*reader), 1);
    // The reader holds the root and the first leaf: the other process's keys reach it
    // through a page it does not hold, whose read finds the table changed.
    const std::string path = folder.Path();
    TPeerProcess peer([&](const TPeerProcess::THold&) {
        TDataSession other{false};
        other.SetFileLockRetry({3, 3});
        TDataCursor cursor(other.OpenDataDirectory("Notes", path));
        cursor.SetTableName("Notes");
        cursor.Open();
        for (int32_t c = 601; c <= 900; ++c) {
            std::vector<uint8_t> r(cursor.GetRecordSize(), 0);
            uint8_t v[4];
            StoreLE<int32_t>(v, c);
            cursor.PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
            AddKeyedRecord(cursor, r);
        }
        cursor.Close();
    });
    ASSERT_TRUE(peer.Ready());
    ASSERT_TRUE(peer.Release());
    reader->Last();
    EXPECT_EQ(CurrentCount(*reader), 900);
    EXPECT_EQ(reader->GetRecordCount(), 900);
    EXPECT_EQ(reader->GetRecordNumber(), 900);
    EXPECT_TRUE(reader->SetRecordNumber(700));
    EXPECT_EQ(CurrentCount(*reader), 700);
}

// Wide titles, a few keys a page, so that a thousand records make a tree of three levels:
// a find may start from the leaf of the last one, from the node above it, or from the root.
class LookupsInOrder : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest request = testkit::NotesRequest();
        request.Fields[0] = testkit::NumberedField(1, "Title", ftString, 200);
        request.Indexes[1] = IndexOver("ByTitle", {1}, false);
        request.SecondaryCount = 1;
        CreateThroughCursor("Wide", request);
        writer = OpenLocalCursor("Wide");
        for (int v = 0; v < 2 * kKeys; v += 2) Add(v);
        reader = OpenCursor("Wide");
        reader->SetIndexName("ByTitle");
    }
    // Its number first, then letters that differ from key to key: nothing for the pages to
    // pack away.
    static std::string Title(int v) {
        char number[8];
        std::snprintf(number, sizeof number, "%05d", v);
        std::string title(number);
        for (int i = 0; i < 150; ++i) title += char('a' + (v * 7 + i * 13) % 26);
        return title;
    }
    std::vector<uint8_t> Record(int v) {
        return testkit::NotesRecord(*writer, Title(v), v);
    }
    void Add(int v) { records[v] = AddKeyedRecord(*writer, Record(v)); }
    void Delete(int v) {
        DeleteKeyedRecord(*writer, records.at(v));
        records.erase(v);
    }
    // The find of v's title stands on the first key not below it (on the last key past
    // them all), at its place in the index, as the titles held tell.
    void ExpectFind(int v) {
        SCOPED_TRACE("find " + std::to_string(v));
        const bool found = reader->FindKey(false, Record(v).data(), 0, true, 0);
        auto at = records.lower_bound(v);
        EXPECT_EQ(found, at != records.end() && at->first == v);
        if (at == records.end()) at = std::prev(at);
        EXPECT_EQ(reader->GetCurrentRecordNumber(), at->second);
        EXPECT_EQ(reader->GetRecordNumber(), std::distance(records.begin(), at) + 1);
    }

    static constexpr int kKeys = 1000;
    std::unique_ptr<TDataCursor> writer;
    std::unique_ptr<TDataCursor> reader;
    std::map<int, int32_t> records;
};

TEST_F(LookupsInOrder, FindsInAnyOrderStandWhereADescentFromTheRootWould) {
    struct TCase {
        const char* Name;
        int First, Step, Count;
    };
    // Held keys and the gaps between them; steps within a leaf, onto the next one, across
    // nodes; past the last key and back; and orders that go back.
    const TCase cases[] = {
        {"each in turn", -1, 1, 2 * kKeys + 3},
        {"across leaves", 0, 37, 60},
        {"across nodes", 3, 401, 6},
        {"backwards", 2 * kKeys + 1, -3, 700},
        {"back and forth", 1000, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.Step == 0) {
            for (int i = 0; i < 200; ++i) ExpectFind((i * 7919) % (2 * kKeys + 2) - 1);
            continue;
        }
        for (int i = 0, v = c.First; i < c.Count; ++i, v += c.Step) ExpectFind(v);
    }
}

TEST_F(LookupsInOrder, FindsAfterOtherCursorsChangedTheIndexReadItAsItIsNow) {
    // Each change lands between two finds that stand near it: a key into the find's own
    // leaf (split once it fills), keys before it (every place after them moves on), a key
    // taken away, and a run of keys that splits the pages above. The first inside a
    // transaction, which writes no header until it commits: only the pages tell. A remote
    // reader is another session, which sees none of that before the commit: for it the
    // changes are made one by one outside a transaction.
    const bool inTransaction = !Remote();
    if (inTransaction) db->StartTransaction(false);
    for (int v = 1; v < 2 * kKeys; v += 50) {
        ExpectFind(v);
        Add(v);
        ExpectFind(v + 1);
        Add(v - 2 >= 0 && !records.count(v - 2) ? v - 2 : v + 2);
        ExpectFind(v + 3);
        if (records.count(v + 5)) Delete(v + 5);
        ExpectFind(v + 5);
        ExpectFind(v + 7);
    }
    if (inTransaction) db->Commit(true, false, false);
    for (int v = 1601; v < 1801; v += 2)
        if (!records.count(v)) Add(v);
    for (int v = 1500; v < 1900; v += 9) ExpectFind(v);
}

}  // namespace
}  // namespace ostrim
