// Navigation and record reads run three ways: on a local cursor, and on a remote cursor
// through a server on loopback over both transports. Each way must give the same answers:
// position, record number, count, both flags, record bytes and result codes. The tables
// are filled locally beside the server, as another process of the machine would.
#include <algorithm>
#include <optional>
#include <string>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_session.h"
#include "little_endian.h"
#include "server_test_support.h"

namespace noteweald::server::testing {
namespace {

using namespace ostrim;
using ostrim::testkit::AddKeyedRecord;
using ostrim::testkit::DeleteKeyedRecord;
using ostrim::testkit::ErrorCodeOf;
using ostrim::testkit::IndexOver;
using ostrim::testkit::NotesRequest;

// Notes with a unique index on Count and another on Title.
TCreateTableRequest IndexedNotes() {
    // Each of the two flags asks for one index. The two take index numbers 1 and 2, which is why
    // an index added later in these tests gets number 3.
    return ostrim::testkit::IndexedNotesRequest(true, true);
}

// One local writer fills the tables and the cursors under test come from Reader, which opens them
// on readerDb_. That pointer is the only thing that differs between the ways, so a test body runs
// unchanged on each of them.
class RemoteReads : public ThreeWayTest {
  protected:
    // The order matters: request logging is set before the server starts, because the batching
    // test counts logged requests, and the tables exist before a remote session opens the
    // directory. Empty has the layout and indexes of Notes but is left without records, and
    // writer_ holds only Notes open, so a test can take Empty exclusively.
    void SetUp() override {
        ThreeWayTest::SetUp();
        config_.LogRequests = true;
        Start();
        local_ = std::make_unique<TBesideSession>(config_.Databases[0].Folder, "Notes");
        localDb_ = local_->Db;
        for (const char* name : {"Notes", "Empty"}) CreateTable(*localDb_, name, IndexedNotes());
        writer_ = std::make_unique<TDataCursor>(*localDb_);
        writer_->SetTableName("Notes");
        writer_->Open();
        // For the local way remote_ stays null, and TearDown relies on that to know there is no
        // session to close.
        if (GetParam() == TWay::Local) {
            readerDb_ = localDb_;
            return;
        }
        remote_ = ConnectRemote();
        readerDb_ = &remote_->OpenDataDirectory("Notes", "");
    }
    // Cursors go before the directory they were opened on, the directory before the logout, and
    // the session before the base fixture tears down. In the remote ways readerDb_ belongs to
    // remote_, so a reader kept longer would refer to a directory already closed.
    void TearDown() override {
        readers_.clear();
        writer_.reset();
        if (remote_) {
            remote_->CloseDataDirectory(readerDb_);
            remote_->Logout();
            remote_.reset();
        }
        ThreeWayTest::TearDown();
    }

    // The buffer is laid out by writer_, so writer_ must be open, even when the record only serves
    // as a search key.
    std::vector<uint8_t> Record(std::optional<std::string> title, std::optional<int32_t> count) {
        return ostrim::testkit::NotesRecord(*writer_, title, count);
    }
    // Returns the new record's number. Titles repeat with every seventh count: 3, 10 and 17 all
    // get "t3". A Count may be added only once, since its index is unique.
    int32_t Add(int32_t count) {
        return AddKeyedRecord(*writer_, Record("t" + std::to_string(count % 7), count));
    }
    // Opens a cursor the fixture keeps until TearDown. The vector holds pointers, so a returned
    // reference stays good when further readers are added, but not after readers_.clear(). With no
    // index name the cursor stays in record order.
    TDataCursor& Reader(const std::string& table = "Notes", const char* index = nullptr,
                        bool exclusive = false) {
        auto cursor = std::make_unique<TDataCursor>(*readerDb_);
        cursor->SetTableName(table);
        cursor->SetExclusive(exclusive);
        cursor->Open();
        if (index) cursor->SetIndexName(index);
        readers_.push_back(std::move(cursor));
        return *readers_.back();
    }
    // The Count in a record buffer; -2 for null.
    int32_t CountIn(std::span<const uint8_t> record) const {
        // The qualified name is needed: this member hides the free function of the same name, and
        // a plain call would not reach it.
        return noteweald::server::testing::CountIn(*writer_, record);
    }
    // The Count of the record the cursor stands on, as the current record read gives it;
    // the read's code when it gives none.
    int32_t CurrentCount(TDataCursor& c) {
        std::vector<uint8_t> buffer(c.GetRecordSize());
        const uint16_t result = c.GetCurrentRecord(buffer);
        // Codes are negated so that they cannot be mistaken for the positive counts the tests
        // store.
        return result != 0 ? -int32_t(result) : CountIn(buffer);
    }
    // Next (or prior) reads until one fails: the counts read, then the failing code.
    std::vector<int32_t> ReadAll(TDataCursor& c, bool forward) {
        // Counts and the closing code share one list, so a single comparison checks the order, the
        // number of records and the way the walk ended. Counts 1 and 3 read forward give {1, 3,
        // kEof}.
        std::vector<int32_t> seen;
        // The filler makes the zero check below mean something when the very first read fails:
        // only a cleared buffer can pass it.
        std::vector<uint8_t> buffer(c.GetRecordSize(), 0xAA);
        // The bound stops a cursor that never reports an end. Such a list has 100 counts and no
        // code, so the comparison fails instead of the test hanging.
        for (int i = 0; i < 100; ++i) {
            const uint16_t result = forward ? c.GetNextRecord(buffer) : c.GetPriorRecord(buffer);
            if (result != 0) {
                // The buffer of a failed read holds nothing.
                EXPECT_TRUE(
                    std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
                seen.push_back(-int32_t(result));
                break;
            }
            seen.push_back(CountIn(buffer));
        }
        return seen;
    }
    // True only for an exact match. With nearest set the cursor may still have moved to a
    // neighbour when this returns false, so callers check the position separately. The title "x"
    // plays no part in a search by Count.
    bool FindCount(TDataCursor& c, int32_t count, bool nearest) {
        return c.FindKey(false, Record("x", count).data(), 0, nearest, 0);
    }
    // A missing bound is passed as a null pointer and leaves that end open. Its buffer is still
    // built, with 0 as filler, but is not handed over.
    void RangeOver(TDataCursor& c, std::optional<int32_t> start, std::optional<int32_t> end) {
        const std::vector<uint8_t> a = Record("x", start.value_or(0)),
                                   b = Record("x", end.value_or(0));
        c.SetRange(false, start ? a.data() : nullptr, 0, end ? b.data() : nullptr, 0);
    }
    // Declared first of these fields and so destroyed last: localDb_ points into it, and writer_
    // works on that directory, as do the readers of the local way.
    std::unique_ptr<TBesideSession> local_;
    TDataDirectory* localDb_ = nullptr;
    std::unique_ptr<TDataSession> remote_;
    TDataDirectory* readerDb_ = nullptr;
    std::unique_ptr<TDataCursor> writer_;
    std::vector<std::unique_ptr<TDataCursor>> readers_;
};

INSTANTIATE_TEST_SUITE_P(Ways, RemoteReads, EveryWay(), WayName);

// The codes in the negated form that ReadAll and CurrentCount return.
constexpr int32_t kBof = -int32_t(OSTRIM_BOF);
constexpr int32_t kEof = -int32_t(OSTRIM_EOF);
constexpr int32_t kNoRecord = -int32_t(OSTRIM_NOCURRREC);

TEST_P(RemoteReads, FirstLastAndReadsInIndexOrder) {
    int32_t one = 0;
    for (int32_t c : {5, 3, 9, 1, 7}) {
        const int32_t n = Add(c);
        // Count 1 is added fourth but comes first in the index, so its record number differs from
        // its place.
        if (c == 1) one = n;
    }
    TDataCursor& reader = Reader("Notes", "ByCount");
    reader.First();
    EXPECT_TRUE(reader.IsBOF());
    EXPECT_FALSE(reader.IsEOF());
    EXPECT_EQ(reader.GetRecordNumber(), 1);
    EXPECT_EQ(reader.GetRecordCount(), 5);
    // Before the first record the cursor already names the record a forward read will give, while
    // reading the current record still answers kBof.
    EXPECT_EQ(reader.GetCurrentRecordNumber(), one);
    EXPECT_EQ(CurrentCount(reader), kBof);  // before the first: no current record yet
    EXPECT_EQ(ReadAll(reader, true), (std::vector<int32_t>{1, 3, 5, 7, 9, kEof}));
    EXPECT_TRUE(reader.IsEOF());
    EXPECT_EQ(reader.GetRecordNumber(), 5);
    // The end is a place behind the last record, so the first prior read gives 9 again and does
    // not skip to 7.
    EXPECT_EQ(ReadAll(reader, false), (std::vector<int32_t>{9, 7, 5, 3, 1, kBof}));
    EXPECT_TRUE(reader.IsBOF());
    reader.Last();
    EXPECT_TRUE(reader.IsEOF());
    EXPECT_FALSE(reader.IsBOF());
    EXPECT_EQ(CurrentCount(reader), kEof);
    EXPECT_EQ(reader.GetRecordNumber(), 5);
    // The third key of 1, 3, 5, 7, 9 is 5, and reading goes on from there with 7.
    EXPECT_TRUE(reader.SetRecordNumber(3));
    EXPECT_EQ(CurrentCount(reader), 5);
    EXPECT_EQ(ReadAll(reader, true), (std::vector<int32_t>{7, 9, kEof}));
}

TEST_P(RemoteReads, RecordOrderWalksTheLiveRecords) {
    for (int32_t c : {5, 3, 9, 1}) Add(c);
    // The argument is a record number, not a Count: record 2 is the one holding 3.
    DeleteKeyedRecord(*writer_, 2);
    TDataCursor& reader = Reader();
    EXPECT_TRUE(reader.IsRecordOrder());
    EXPECT_TRUE(reader.IsBOF());
    EXPECT_EQ(reader.GetRecordCount(), 3);
    EXPECT_EQ(ReadAll(reader, true), (std::vector<int32_t>{5, 9, 1, kEof}));
    // Two numberings part here. The last record keeps its number 4 in the table, but it is the
    // third of the live ones.
    EXPECT_EQ(reader.GetCurrentRecordNumber(), 4);
    EXPECT_EQ(reader.GetRecordNumber(), 3);
    EXPECT_EQ(ReadAll(reader, false), (std::vector<int32_t>{1, 9, 5, kBof}));
}

TEST_P(RemoteReads, AnEmptyTableHasNoPlaceInAnyOrder) {
    TDataCursor& reader = Reader("Empty");
    std::vector<uint8_t> buffer(reader.GetRecordSize(), 0xAA);
    for (const char* index : {"", "ByCount", "ByTitle"}) {
        SCOPED_TRACE(index);
        reader.SetIndexName(index);
        reader.First();
        // With no records the place before the first and the place after the last are the same, so
        // both flags hold at once.
        EXPECT_TRUE(reader.IsBOF() && reader.IsEOF());
        EXPECT_EQ(reader.GetRecordCount(), 0);
        EXPECT_EQ(reader.GetCurrentRecordNumber(), 0);
        EXPECT_EQ(CurrentCount(reader), kNoRecord);
        reader.Last();
        EXPECT_TRUE(reader.IsBOF() && reader.IsEOF());
        EXPECT_EQ(ReadAll(reader, true), std::vector<int32_t>{kEof});
        EXPECT_EQ(ReadAll(reader, false), std::vector<int32_t>{kBof});
        EXPECT_FALSE(reader.SetRecordNumber(1));
        int32_t count = 1;
        // The count goes in as the number asked for and comes back as the number read, here 1 and
        // then 0.
        EXPECT_EQ(reader.ReadRecordBlock(count, buffer), OSTRIM_EOF);
        EXPECT_EQ(count, 0);
        EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
    }
}

TEST_P(RemoteReads, AnAddedIndexIsSelectableAndADeletedOneIsGone) {
    // The table is opened exclusively to change its indexes. Notes would not do, as writer_ has it
    // open.
    TDataCursor& owner = Reader("Empty", nullptr, true);
    owner.AddIndex(IndexOver("ByBoth", {1, 2}, false), 0);
    EXPECT_TRUE(owner.IndexExists("ByBoth"));
    owner.SetIndexName("ByBoth");
    EXPECT_EQ(owner.GetIndexNumber(), 3);
    EXPECT_FALSE(owner.IsRecordOrder());
    // ByBoth is the current index while ByCount is deleted. The cursor does not stay on it but
    // drops to number 0, record order, and must select it again by name.
    owner.DeleteIndex("ByCount", true);
    EXPECT_FALSE(owner.IndexExists("ByCount"));
    EXPECT_EQ(owner.GetIndexNumber(), 0);
    EXPECT_TRUE(owner.IsBOF() && owner.IsEOF());
    // The slots behind the deleted one moved down.
    owner.SetIndexName("ByBoth");
    EXPECT_EQ(owner.GetIndexNumber(), 2);
    EXPECT_EQ(ErrorCodeOf([&] { owner.SetIndexName("ByCount"); }), OSTRIM_INVALIDINDEXNAME);
    // A refused name leaves the current index as it was.
    EXPECT_EQ(owner.GetIndexNumber(), 2);
}

// Twenty records with counts 1 to 20, added in that order to a new table. Record number, Count and
// place in ByCount are therefore equal until a test deletes something, and the expected values
// below rest on this.
class RemoteReadsOverCounts : public RemoteReads {
  protected:
    void SetUp() override {
        RemoteReads::SetUp();
        // A fatal failure in the base SetUp returns only from that function. Without this check
        // Add would go on with a writer_ that may not have been created.
        if (HasFatalFailure()) return;
        for (int32_t c = 1; c <= 20; ++c) Add(c);
    }
    void BookmarkOfAGoneRecord(TDataCursor& reader, const std::vector<uint8_t>& five);
};

INSTANTIATE_TEST_SUITE_P(Ways, RemoteReadsOverCounts, EveryWay(), WayName);

TEST_P(RemoteReadsOverCounts, RangesHoldTheKeysBetweenTheirBounds) {
    // First and Last are what the first forward and the first backward read give. In an empty
    // range these are the end codes themselves.
    struct TCase {
        std::optional<int32_t> Start, End;
        int32_t Count, First, Last;
    };
    const TCase cases[] = {
        {5, 9, 5, 5, 9},
        {15, std::nullopt, 6, 15, 20},  // only a start: to the end of the index
        {std::nullopt, 3, 3, 1, 3},
        {-5, 100, 20, 1, 20},
        {12, 4, 0, kEof, kBof},  // start after end: nothing
        {7, 7, 1, 7, 7},
    };
    TDataCursor& reader = Reader("Notes", "ByCount");
    for (const TCase& c : cases) {
        // In the trace, -99 marks an open bound.
        SCOPED_TRACE(::testing::Message() << c.Start.value_or(-99) << ".." << c.End.value_or(-99));
        RangeOver(reader, c.Start, c.End);
        EXPECT_EQ(reader.GetRecordCount(), c.Count);
        reader.First();
        EXPECT_EQ(reader.IsEOF(), c.Count == 0);
        std::vector<int32_t> forward = ReadAll(reader, true);
        EXPECT_EQ(forward.front(), c.First);
        // One more than the count, because the list ends with the failing code.
        EXPECT_EQ(forward.size(), size_t(c.Count + 1));
        reader.Last();
        EXPECT_EQ(reader.GetRecordNumber(), c.Count);
        EXPECT_EQ(ReadAll(reader, false).front(), c.Last);
        // The range would otherwise carry into the next case. The full count of 20 shows that it
        // is gone.
        reader.ResetRange();
        EXPECT_EQ(reader.GetRecordCount(), 20);
    }
}

TEST_P(RemoteReadsOverCounts, SetRecordNumberAtAndPastTheEnds) {
    TDataCursor& reader = Reader("Notes", "ByCount");
    EXPECT_TRUE(reader.SetRecordNumber(13));
    EXPECT_EQ(CurrentCount(reader), 13);
    EXPECT_EQ(reader.GetRecordNumber(), 13);
    EXPECT_FALSE(reader.IsBOF() || reader.IsEOF());
    // A number outside 1 to 20 is refused, but the cursor still moves to the end on that side, so
    // reading inwards starts with 1 or with 20.
    EXPECT_FALSE(reader.SetRecordNumber(0));
    EXPECT_TRUE(reader.IsBOF());
    EXPECT_EQ(ReadAll(reader, true).front(), 1);
    EXPECT_FALSE(reader.SetRecordNumber(25));
    EXPECT_TRUE(reader.IsEOF());
    EXPECT_EQ(ReadAll(reader, false).front(), 20);
    // In a range the number is the place in the range.
    RangeOver(reader, 10, 15);
    EXPECT_TRUE(reader.SetRecordNumber(2));
    // Second place in 10 to 15 is 11.
    EXPECT_EQ(CurrentCount(reader), 11);
}

TEST_P(RemoteReadsOverCounts, FindsExactNearestAndOfAMissingKey) {
    DeleteKeyedRecord(*writer_, 8);
    TDataCursor& reader = Reader("Notes", "ByCount");
    EXPECT_TRUE(FindCount(reader, 7, false));
    EXPECT_EQ(CurrentCount(reader), 7);
    EXPECT_FALSE(FindCount(reader, 8, false));
    EXPECT_EQ(CurrentCount(reader), 7);
    EXPECT_EQ(reader.GetRecordNumber(), 7);
    EXPECT_EQ(reader.GetRecordCount(), 19);
    // Nearest goes to the next higher key, 9 for the missing 8. When there is none, as for 50, it
    // settles on the last record and not on the end.
    EXPECT_FALSE(FindCount(reader, 8, true));
    EXPECT_EQ(CurrentCount(reader), 9);
    EXPECT_FALSE(FindCount(reader, 50, true));
    EXPECT_EQ(CurrentCount(reader), 20);
    EXPECT_FALSE(reader.IsEOF());
    std::vector<uint8_t> out(reader.GetRecordSize());
    // This form also hands back the record found. A buffer one byte short is refused with a code.
    EXPECT_TRUE(reader.FindKey(false, Record("x", 3).data(), 0, false, 0, out));
    EXPECT_EQ(CountIn(out), 3);
    std::vector<uint8_t> small(reader.GetRecordSize() - 1);
    EXPECT_EQ(
        ErrorCodeOf([&] { reader.FindKey(false, Record("x", 3).data(), 0, false, 0, small); }),
        OSTRIM_OUTOFRANGE);
    // A prefix of a title: the first key that starts with it.
    reader.SetIndexName("ByTitle");
    // The last argument limits the comparison to two characters of the title. Counts 3, 10 and 17
    // share "t3", so the remainder by 7 is checked and not one count.
    EXPECT_TRUE(reader.FindKey(false, Record("t3", 0).data(), 0, false, 2));
    EXPECT_EQ(CurrentCount(reader) % 7, 3);
    reader.SetIndexName("");
    EXPECT_FALSE(FindCount(reader, 3, true));  // record order finds nothing
}

TEST_P(RemoteReadsOverCounts, BookmarksGoBackAndTellWhetherTheRecordIsThere) {
    TDataCursor& reader = Reader("Notes", "ByCount");
    ASSERT_TRUE(FindCount(reader, 5, false));
    std::vector<uint8_t> five(reader.GetBookmarkSize());
    reader.GetBookmark(five);
    reader.Last();
    EXPECT_TRUE(reader.GotoBookmark(five.data(), false, false));
    EXPECT_EQ(CurrentCount(reader), 5);
    // The bookmark outlives its record (gone before this cursor opened).
    readers_.clear();
    DeleteKeyedRecord(*writer_, 5);
    TDataCursor& again = Reader("Notes", "ByCount");
    return BookmarkOfAGoneRecord(again, five);
}

// Expects a reader on ByCount and a bookmark of record 5, already deleted. In both orders the
// cursor lands on the next record, 6, and the result tells whether that counts as success: false
// normally, true when the second argument is set.
void RemoteReadsOverCounts::BookmarkOfAGoneRecord(TDataCursor& reader,
                                                  const std::vector<uint8_t>& five) {
    // Moves the cursor away first, so that standing on 6 afterwards can only come from the
    // bookmark.
    reader.Last();
    EXPECT_FALSE(reader.GotoBookmark(five.data(), false, false));
    EXPECT_EQ(CurrentCount(reader), 6);
    reader.Last();
    EXPECT_TRUE(reader.GotoBookmark(five.data(), true, false));
    EXPECT_EQ(CurrentCount(reader), 6);
    std::vector<uint8_t> six(reader.GetBookmarkSize());
    reader.GetBookmark(six);
    // Bookmarks compare by their own bytes, so the one of the deleted record still sorts before 6.
    EXPECT_LT(reader.CompareBookmarks(five.data(), six.data()), 0);
    reader.SetIndexName("");
    EXPECT_EQ(reader.GetBookmarkSize(), 4);
    std::vector<uint8_t> mark(4);
    // In record order a bookmark is the record number as four little-endian bytes, so one can be
    // made by hand.
    StoreLE<int32_t>(mark.data(), 5);
    EXPECT_FALSE(reader.GotoBookmark(mark.data(), false, false));
    EXPECT_EQ(reader.GetCurrentRecordNumber(), 6);
    StoreLE<int32_t>(mark.data(), 9);
    EXPECT_TRUE(reader.GotoBookmark(mark.data(), false, false));
    EXPECT_EQ(reader.GetCurrentRecordNumber(), 9);
    std::vector<uint8_t> tooSmall(3);
    EXPECT_EQ(ErrorCodeOf([&] { reader.GetBookmark(tooSmall); }), OSTRIM_OUTOFRANGE);
}

TEST_P(RemoteReadsOverCounts, ReadRecordBlockStopsAtTheEndWithTheCountRead) {
    TDataCursor& reader = Reader("Notes", "ByCount");
    const size_t size = reader.GetRecordSize();
    std::vector<uint8_t> block(size * 15, 0xAA);
    int32_t count = 8;
    EXPECT_EQ(reader.ReadRecordBlock(count, block), 0);
    EXPECT_EQ(count, 8);
    for (int32_t i = 0; i < 8; ++i)
        EXPECT_EQ(CountIn(std::span<const uint8_t>(block).subspan(i * size, size)), i + 1);
    EXPECT_EQ(reader.GetRecordNumber(), 8);
    // Refilled so that the checks on the second block cannot pass on bytes left by the first.
    std::fill(block.begin(), block.end(), uint8_t(0xAA));
    count = 15;
    // Eight of twenty are read, so 12 of the 15 asked for remain: counts 9 to 20 in buffers 0 to
    // 11. Buffer 12 is the one cleared by the failed read, and buffer 13 keeps its filler.
    EXPECT_EQ(reader.ReadRecordBlock(count, block), OSTRIM_EOF);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(CountIn(std::span<const uint8_t>(block).subspan(11 * size, size)), 20);
    // The buffer it stopped at is zero-filled; those after it are left alone.
    EXPECT_TRUE(std::all_of(block.begin() + 12 * size, block.begin() + 13 * size,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(block[13 * size], 0xAA);
    EXPECT_TRUE(reader.IsEOF());
    // More records than the buffers hold is refused before anything moves.
    count = 16;
    EXPECT_NE(ErrorCodeOf([&] { reader.ReadRecordBlock(count, block); }), 0);
}

TEST_P(RemoteReadsOverCounts, SetToCursorGoesToTheOtherCursorsRecord) {
    TDataCursor& reader = Reader();
    TDataCursor& other = Reader("Notes", "ByCount");
    ASSERT_TRUE(FindCount(other, 7, false));
    EXPECT_EQ(reader.SetToCursor(other), 0);
    EXPECT_EQ(CurrentCount(reader), 7);
    EXPECT_EQ(reader.GetCurrentRecordNumber(), other.GetCurrentRecordNumber());
    // In index order the key is built from the other's record.
    TDataCursor& titles = Reader("Notes", "ByTitle");
    // Title "t0" belongs to counts 7 and 14, so the title alone would not settle the place.
    // Standing on 7 shows that the very record was found.
    EXPECT_EQ(titles.SetToCursor(other), 0);
    EXPECT_EQ(CurrentCount(titles), 7);
    // Another table's cursor names no record of this one.
    TDataCursor& empty = Reader("Empty");
    EXPECT_EQ(empty.SetToCursor(other), OSTRIM_RECNOTFOUND);
}

TEST_P(RemoteReadsOverCounts, BatchedReadsAreServedFromOneReply) {
    if (!Remote()) GTEST_SKIP() << "batches are the remote cursor's";
    TDataCursor& reader = Reader("Notes", "ByCount");
    // Each request now fetches up to ten records, and the following reads use them up without
    // asking the server.
    reader.SetRecordsPerRequest(10);
    reader.First();
    std::vector<uint8_t> buffer(reader.GetRecordSize());
    // Only the growth from here is compared, so requests logged earlier do not matter.
    const size_t before = RequestsLogged("REQUEST_GETNEXTRECORD");
    for (int32_t i = 1; i <= 10; ++i) {
        ASSERT_EQ(reader.GetNextRecord(buffer), 0);
        EXPECT_EQ(CountIn(buffer), i);
        EXPECT_EQ(reader.GetRecordNumber(), i);
    }
    EXPECT_EQ(RequestsLogged("REQUEST_GETNEXTRECORD"), before + 1);
    // The eleventh needs a new batch.
    ASSERT_EQ(reader.GetNextRecord(buffer), 0);
    EXPECT_EQ(CountIn(buffer), 11);
    EXPECT_EQ(RequestsLogged("REQUEST_GETNEXTRECORD"), before + 2);
    // A bookmark gone to between two reads drops the rest of the batch: the twin, ahead of
    // the client, is brought back to the client's place.
    std::vector<uint8_t> mark(reader.GetBookmarkSize());
    // Taken at 11, the first record of the batch 11 to 20. The next read of 12 costs no request,
    // but after the bookmark the same 12 has to be fetched again.
    reader.GetBookmark(mark);
    ASSERT_EQ(reader.GetNextRecord(buffer), 0);
    EXPECT_EQ(CountIn(buffer), 12);
    EXPECT_EQ(RequestsLogged("REQUEST_GETNEXTRECORD"), before + 2);
    EXPECT_TRUE(reader.GotoBookmark(mark.data(), false, false));
    ASSERT_EQ(reader.GetNextRecord(buffer), 0);
    EXPECT_EQ(CountIn(buffer), 12);
    EXPECT_EQ(RequestsLogged("REQUEST_GETNEXTRECORD"), before + 3);
    // A prior read after next reads asks again, from where the client stands.
    ASSERT_EQ(reader.GetPriorRecord(buffer), 0);
    EXPECT_EQ(CountIn(buffer), 11);
    // The batch stops at the end: nothing is read past it.
    EXPECT_TRUE(reader.SetRecordNumber(18));
    EXPECT_EQ(ReadAll(reader, true), (std::vector<int32_t>{19, 20, kEof}));
}

// What a client sends is checked before the twin acts on it: handles, keys, buffers and
// counts that do not fit are coded refusals, and counts past reason are cut to what one
// reply may hold.
class ServedReadRequests : public ServerTest {};

// The requests are written by hand, since a cursor would not send such ill-fitting ones. The table
// holds a single record, so every count and reply size below can be told exactly.
TEST_F(ServedReadRequests, HandlesKeysBuffersAndCountsAreChecked) {
    Start();
    TBesideSession local(config_.Databases[0].Folder, "Notes");
    CreateTable(*local.Db, "Notes", IndexedNotes());
    TDataCursor owner(*local.Db);
    owner.SetTableName("Notes");
    owner.Open();
    const size_t recordSize = owner.GetRecordSize();
    {
        std::vector<uint8_t> r(recordSize, 0);
        PutCount(owner, r, 5);
        AddKeyedRecord(owner, r);
    }

    auto client = LoggedIn();
    const uint32_t twin = RawCursor(*client);
    ASSERT_NE(twin, 0u);
    // The twin has no index selected, and in record order a key is four bytes, so this length is
    // the one that fits.
    const std::vector<uint8_t> noKey(4, 0);
    // Begins a request with the part the positioned reads share: handle, key and two flags. The
    // caller appends what its request needs besides, and nothing is sent until Call.
    const auto positioned = [&](uint16_t code, uint32_t handle) -> TMessageWriter& {
        TMessageWriter& w = client->Begin(code);
        w.AddInteger<uint32_t>(handle);
        w.AddItem(noKey.data(), noKey.size());
        w.AddBool(true);
        w.AddBool(true);
        return w;
    };
    // Nothing is read from a twin that is not open.
    positioned(REQUEST_GETNEXTRECORD, twin).AddInteger<int32_t>(1);
    EXPECT_EQ(client->Call(), OSTRIM_FILENOACCESS);
    auto& open = client->Begin(REQUEST_OPENCURSOR);
    open.AddInteger<uint32_t>(twin);
    open.AddItem(std::string("Notes"));
    open.AddBool(false);
    open.AddBool(false);
    open.AddBool(false);
    ASSERT_EQ(client->Call(), 0);

    // A number next to a valid handle was not given out and must not reach the neighbouring
    // cursor.
    positioned(REQUEST_GETNEXTRECORD, twin + 1).AddInteger<int32_t>(1);
    EXPECT_EQ(client->Call(), OSTRIM_REMOTEINVREQUEST);
    // A message that ends too early gets the same code as an item of the wrong size.
    positioned(REQUEST_GETNEXTRECORD, twin);  // no count
    EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    {
        auto& w = positioned(REQUEST_GETCURRECORD, twin);
        // One byte longer than a record.
        const std::vector<uint8_t> buffer(recordSize + 1, 0);
        w.AddItem(buffer.data(), buffer.size());
        w.AddBool(false);
        EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    }
    // One byte under the four that fit, one byte over, and far over. Both the find and the
    // bookmark request must check the length.
    for (size_t length : {size_t(3), size_t(5), size_t(600)}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> key(length, 1);
        auto& find = positioned(REQUEST_FIND, twin);
        find.AddItem(key.data(), key.size());
        find.AddInteger<int32_t>(0);
        find.AddBool(false);
        find.AddInteger<uint8_t>(0);
        find.AddBool(false);
        EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
        auto& mark = client->Begin(REQUEST_SETTOBOOKMARK);
        mark.AddInteger<uint32_t>(twin);
        mark.AddItem(key.data(), key.size());
        mark.AddBool(false);
        mark.AddBool(false);
        EXPECT_EQ(client->Call(), OSTRIM_UNCOMPRESS);
    }
    {
        auto& w = positioned(REQUEST_SETTOCURSOR, twin);
        // The second handle in a request is checked like the first.
        w.AddInteger<uint32_t>(twin + 50);
        w.AddItem(noKey.data(), noKey.size());
        w.AddBool(false);
        w.AddBool(false);
        EXPECT_EQ(client->Call(), OSTRIM_REMOTEINVREQUEST);
    }
    // Counts past reason: the one record there is, then the end.
    for (int32_t asked : {INT32_MAX, -5, 0}) {
        SCOPED_TRACE(asked);
        positioned(REQUEST_READRECORDBLOCK, twin).AddInteger<int32_t>(asked);
        // The call itself succeeds. The code of the read travels as the first value of the reply.
        ASSERT_EQ(client->Call(), 0);
        TMessageReader& reply = client->Reply();
        const uint16_t result = reply.ReadInteger<uint16_t>();
        for (int i = 0; i < 7; ++i) (void)reply.ReadItem();
        (void)reply.ReadItem();  // key
        (void)reply.ReadBool();
        (void)reply.ReadBool();
        const int32_t read = reply.ReadInteger<int32_t>();
        // The records item holds just the records read: one for INT32_MAX, and nothing for -5 and
        // 0, which count as a request for none and leave the result 0.
        EXPECT_EQ(reply.ReadItem().size(), size_t(read) * recordSize);
        EXPECT_EQ(read, asked > 0 ? 1 : 0);
        EXPECT_EQ(result, asked > 0 ? OSTRIM_EOF : 0);
    }
    // The request brings its own place, so the record is read again although an earlier block had
    // already reached the end.
    positioned(REQUEST_GETNEXTRECORD, twin).AddInteger<int32_t>(INT32_MAX);
    ASSERT_EQ(client->Call(), 0);
    // Two groups: the record, then the end that closes the batch.
    int groups = 0;
    while (client->Reply().Remaining() > 0) {
        TMessageReader& reply = client->Reply();
        const uint16_t result = reply.ReadInteger<uint16_t>();
        for (int i = 0; i < 10; ++i) (void)reply.ReadItem();
        // The closing group also carries a record item of full size, though its read failed.
        EXPECT_EQ(reply.ReadItem().size(), recordSize);
        ++groups;
        // The first failing code closes the batch. Leaving here lets the last check show that no
        // bytes follow it.
        if (result != 0) break;
    }
    EXPECT_EQ(groups, 2);
    EXPECT_EQ(client->Reply().Remaining(), 0u);
}

}  // namespace
}  // namespace noteweald::server::testing
