// Navigation under a filter that leaves few records visible: index order steps over the
// listed keys of the visible records, record order over the visible set; both must show the
// rows, counts, positions and bookmarks that stepping over every entry shows, also after
// edits through the cursor, and a large answer must be stepped as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "little_endian.h"
#include "os_file_layer.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using testkit::AddKeyedRecord;
using testkit::CursorTest;
using testkit::IndexOver;

constexpr uint8_t kByQty = 1;
constexpr int kRows = 4000;

struct TRow {
    int32_t Qty = 0;
    int32_t Sequence = 0;  // creation order: the unique id that orders equal keys
};

// Which records a case's filter and range keep.
struct TCase {
    const char* Name;
    const char* Filter;
    bool (*Passes)(int32_t qty);
    std::optional<std::pair<int32_t, int32_t>> Range;  // index order only
    bool Small;                                        // listed in index order
};

class ListedKeys : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest r;
        r.Fields = {testkit::NumberedField(1, "Title", ftString, 10),
                    testkit::NumberedField(2, "Qty", ftInteger)};
        r.AllowNoPrimary = true;
        r.Indexes[kByQty] = IndexOver("ByQty", {2}, false);
        r.SecondaryCount = 1;
        CreateThroughCursor("Notes", r);
        writer = OpenLocalCursor("Notes");
        // Quantities 0..1008 about four times each, in an order unlike the records'.
        for (int i = 1; i <= kRows; ++i) {
            const int32_t qty = int32_t(i * 37 % 1009);
            rows[AddKeyedRecord(*writer, Record(qty))] = {qty, ++sequence};
        }
        reader = OpenLocalCursor("Notes");
    }

    std::vector<uint8_t> Record(int32_t qty) {
        std::vector<uint8_t> r(writer->GetRecordSize(), 0);
        const std::string title = "t" + std::to_string(qty);
        writer->PutFieldValue(
            1, r, false, false,
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(title.data()), title.size()));
        PutQty(r, qty);
        return r;
    }
    void PutQty(std::vector<uint8_t>& r, int32_t qty) {
        uint8_t v[4];
        StoreLE<int32_t>(v, qty);
        writer->PutFieldValue(2, r, false, false, std::span<const uint8_t>(v, 4));
    }

    // Every live record in the order the cursor's index or the records give.
    std::vector<int32_t> AllInOrder(bool indexOrder) const {
        std::vector<int32_t> all;
        for (const auto& [n, row] : rows) all.push_back(n);
        if (indexOrder)
            std::sort(all.begin(), all.end(), [&](int32_t a, int32_t b) {
                const TRow &x = rows.at(a), &y = rows.at(b);
                return x.Qty != y.Qty ? x.Qty < y.Qty : x.Sequence < y.Sequence;
            });
        return all;
    }
    bool Visible(const TCase& c, int32_t n, bool indexOrder) const {
        const int32_t qty = rows.at(n).Qty;
        if (indexOrder && c.Range && (qty < c.Range->first || qty > c.Range->second)) return false;
        return c.Passes(qty);
    }

    void Open(const TCase& c, bool indexOrder) {
        reader->SelectIndexNumber(indexOrder ? kByQty : kNoIndex);
        if (indexOrder && c.Range) {
            const std::vector<uint8_t> low = Record(c.Range->first), high = Record(c.Range->second);
            reader->SetRange(false, low.data(), 1, high.data(), 1);
        }
        reader->ActivateFilter(reader->AddFilter(c.Filter));
    }

    // What the cursor shows against what stepping over every entry shows: the rows both
    // ways, the count, each row's record number (its ordinal among all keys of the range in
    // index order, its place among the visible rows in record order), going to a record
    // number, a bookmark and a find.
    void ExpectShowsModel(const TCase& c, bool indexOrder) {
        const std::vector<int32_t> all = AllInOrder(indexOrder);
        std::vector<int32_t> expected, places;
        std::vector<int32_t> ordinal;  // place among the range's keys (index order)
        int32_t inRange = 0;
        for (int32_t n : all) {
            const bool range =
                !c.Range || !indexOrder ||
                (rows.at(n).Qty >= c.Range->first && rows.at(n).Qty <= c.Range->second);
            if (range) ++inRange;
            ordinal.push_back(range ? inRange : 0);
            if (!Visible(c, n, indexOrder)) continue;
            expected.push_back(n);
            places.push_back(indexOrder ? inRange : int32_t(expected.size()));
        }
        ASSERT_EQ(reader->GetRecordCount(), int32_t(expected.size()));

        std::vector<uint8_t> buffer(reader->GetRecordSize());
        std::vector<int32_t> seen, seenPlaces;
        reader->First();
        while (reader->GetNextRecord(buffer) == 0) {
            seen.push_back(reader->GetCurrentRecordNumber());
            seenPlaces.push_back(reader->GetRecordNumber());
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(seenPlaces, places);
        EXPECT_EQ(testkit::TCursorTestAccess::ListedKeyCount(*reader),
                  indexOrder && c.Small ? int32_t(expected.size()) : -1);
        seen.clear();
        reader->Last();
        while (reader->GetPriorRecord(buffer) == 0)
            seen.push_back(reader->GetCurrentRecordNumber());
        std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
        if (expected.empty()) {
            reader->First();
            EXPECT_FALSE(reader->HasCurrentRecord());
            return;
        }

        // A record number lands on the first visible row at or after it, else the last.
        const int32_t top = indexOrder ? inRange : int32_t(expected.size());
        for (int32_t t = 1; t <= top + 1; t += indexOrder ? 13 : 1) {
            const auto at = std::lower_bound(places.begin(), places.end(), t);
            const size_t k = at == places.end() ? places.size() - 1 : size_t(at - places.begin());
            reader->SetRecordNumber(t);
            EXPECT_EQ(reader->GetCurrentRecordNumber(), expected[k]) << "record number " << t;
        }

        // A bookmark of a middle row brings the cursor back onto it.
        const size_t middle = expected.size() / 2;
        reader->SetRecordNumber(places[middle]);
        std::vector<uint8_t> mark(reader->GetBookmarkSize());
        reader->GetBookmark(mark);
        reader->First();
        EXPECT_TRUE(reader->GotoBookmark(mark.data(), false, false));
        EXPECT_EQ(reader->GetCurrentRecordNumber(), expected[middle]);
        // From there: forward and back a step at a time, as the rows go.
        if (middle + 1 < expected.size()) {
            ASSERT_EQ(reader->GetNextRecord(buffer), 0);
            EXPECT_EQ(reader->GetCurrentRecordNumber(), expected[middle + 1]);
            ASSERT_EQ(reader->GetPriorRecord(buffer), 0);
            EXPECT_EQ(reader->GetCurrentRecordNumber(), expected[middle]);
        }

        if (!indexOrder) return;
        // A find of a quantity no visible row has lands on the next visible key.
        for (int32_t qty : {-1, 3, 50, 1005}) {
            const std::vector<uint8_t> probe = Record(qty);
            reader->FindKey(false, probe.data(), 1, true, 0);
            const auto next = std::find_if(expected.begin(), expected.end(),
                                           [&](int32_t n) { return rows.at(n).Qty >= qty; });
            EXPECT_EQ(reader->GetCurrentRecordNumber(),
                      next == expected.end() ? expected.back() : *next)
                << "find " << qty;
        }
    }

    std::unique_ptr<TDataCursor> writer, reader;
    std::map<int32_t, TRow> rows;
    int32_t sequence = 0;
};

const TCase kCases[] = {
    {"one quantity", "Qty = 7", [](int32_t q) { return q == 7; }, std::nullopt, true},
    {"a few quantities", "Qty < 8", [](int32_t q) { return q < 8; }, std::nullopt, true},
    // A filter on a field without an index, evaluated record by record.
    {"a range and a filter", "Title = 't5' OR Title = 't6' OR Title = 't7'",
     [](int32_t q) { return q >= 5 && q <= 7; }, std::pair<int32_t, int32_t>{5, 60}, true},
    // The index's last key visible: going to the end stands on it.
    {"the highest quantities", "Qty >= 1001", [](int32_t q) { return q >= 1001; }, std::nullopt,
     true},
    {"nothing", "Qty = 1000", [](int32_t q) { return q == 1000; }, std::nullopt, true},
    // Most records: stepping passes few hidden entries per row, and reads no record twice.
    {"most records", "Qty >= 200", [](int32_t q) { return q >= 200; }, std::nullopt, false},
};

TEST_F(ListedKeys, SmallAndLargeAnswersShowWhatSteppingShows) {
    for (const TCase& c : kCases) {
        for (bool indexOrder : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + (indexOrder ? ", index order" : ", record order"));
            Open(c, indexOrder);
            ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));
            if (indexOrder && c.Range) {
                // A narrower range under the same filter: fewer visible keys to list.
                TCase narrower = c;
                narrower.Range = std::pair<int32_t, int32_t>{6, c.Range->second};
                const std::vector<uint8_t> low = Record(6), high = Record(c.Range->second);
                reader->SetRange(false, low.data(), 1, high.data(), 1);
                ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(narrower, indexOrder));
            }
            reader->DropFilter(nullptr);
            reader->ResetRange();
        }
    }
}

// Edits through the cursor change the visible set: the list is built again from it, and
// what is shown stays what stepping shows.
TEST_F(ListedKeys, EditsThroughTheCursorKeepTheAnswerRight) {
    const TCase& c = kCases[1];
    for (bool indexOrder : {true, false}) {
        SCOPED_TRACE(indexOrder ? "index order" : "record order");
        Open(c, indexOrder);
        ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));

        // A new visible record, appended through the cursor.
        std::vector<uint8_t> added = Record(4);
        reader->AppendRecord(added, false);
        rows[reader->GetPhysicalRecordCount()] = {4, ++sequence};
        ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));

        // A visible record changed to a quantity the filter hides, and a hidden one to a
        // quantity it shows.
        std::vector<uint8_t> buffer(reader->GetRecordSize());
        reader->First();
        ASSERT_EQ(reader->GetNextRecord(buffer), 0);
        ASSERT_EQ(reader->GetCurrentRecord(buffer, true), 0);
        const int32_t hidden = reader->GetCurrentRecordNumber();
        PutQty(buffer, 90);
        reader->ModifyRecord(buffer, true, false);
        rows[hidden].Qty = 90;
        // From the record it hid, the cursor goes on to the visible record after it: the
        // first one now.
        ASSERT_EQ(reader->GetNextRecord(buffer), 0);
        int32_t first = 0;
        for (int32_t n : AllInOrder(indexOrder))
            if (Visible(c, n, indexOrder)) {
                first = n;
                break;
            }
        EXPECT_EQ(reader->GetCurrentRecordNumber(), first);
        ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));

        // A visible record deleted.
        reader->Last();
        ASSERT_EQ(reader->GetPriorRecord(buffer), 0);
        const int32_t deleted = reader->GetCurrentRecordNumber();
        reader->DeleteRecord(buffer, true);
        rows.erase(deleted);
        ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));

        // A visible record another cursor adds: the reader takes the change in when it
        // looks again, and lists the keys again.
        rows[AddKeyedRecord(*writer, Record(2))] = {2, ++sequence};
        reader->Refresh();
        ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, indexOrder));

        reader->DropFilter(nullptr);
    }
}

// A stand on a listed key keeps the key and its record, not its leaf: another cursor's
// keys added around it split and change that leaf, and the reader still knows where it
// stands and goes on from there, both ways.
TEST_F(ListedKeys, AnotherCursorsEditsOfTheLeafLeaveThePlace) {
    const TCase& c = kCases[0];
    Open(c, true);
    std::vector<int32_t> expected;
    for (int32_t n : AllInOrder(true))
        if (Visible(c, n, true)) expected.push_back(n);
    ASSERT_GE(expected.size(), 3u);
    std::vector<uint8_t> buffer(reader->GetRecordSize());
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        forward ? reader->First() : reader->Last();
        ASSERT_EQ(forward ? reader->GetNextRecord(buffer) : reader->GetPriorRecord(buffer), 0);
        const int32_t stood = forward ? expected.front() : expected.back();
        ASSERT_EQ(reader->GetCurrentRecordNumber(), stood);
        std::vector<uint8_t> before(reader->GetBookmarkSize()), after(before.size());
        reader->GetBookmark(before);
        // Hidden keys on either side of the stood one: more than a leaf holds.
        for (int i = 0; i < 600; ++i)
            rows[AddKeyedRecord(*writer, Record(i % 2 == 0 ? 6 : 8))] = {i % 2 == 0 ? 6 : 8,
                                                                         ++sequence};
        reader->GetBookmark(after);
        EXPECT_EQ(after, before);
        std::vector<int32_t> seen{stood};
        while ((forward ? reader->GetNextRecord(buffer) : reader->GetPriorRecord(buffer)) == 0)
            seen.push_back(reader->GetCurrentRecordNumber());
        if (!forward) std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectShowsModel(c, true));
}

// A small answer's keys lie in leaves of their own: on a table just opened, the leaves of
// the first page's rows come in while the step that lists the keys holds the read lock, and
// the rows after it take neither a lock nor a read, either way.
TEST_F(ListedKeys, AFirstPageTakesItsLeavesUnderOneLock) {
    const TCase c{"spread quantities",
                  "Title = 't0' OR Title = 't200' OR Title = 't400' OR Title = 't600' OR "
                  "Title = 't800' OR Title = 't1000'",
                  [](int32_t q) { return q % 200 == 0; }, std::nullopt, true};
    std::vector<int32_t> expected;
    for (int32_t n : AllInOrder(true))
        if (Visible(c, n, true)) expected.push_back(n);
    ASSERT_GE(expected.size(), 20u);
    std::vector<uint8_t> buffer(writer->GetRecordSize());
    // Caches that hold the table: what is read once stays.
    session.SetPageCacheBytes(1 << 20);
    session.SetRecordCacheBytes(1 << 20);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        // Every cursor gone, the table closes: the next one opens it with empty caches.
        writer.reset();
        reader.reset();
        TFaultFileLayer counter(OSFileLayer());
        TScopedOSFileLayer use(counter);
        reader = OpenLocalCursor("Notes");
        Open(c, true);
        forward ? reader->First() : reader->Last();
        const int locks = counter.Calls(TFileOperation::SetLock);
        const int reads = counter.Calls(TFileOperation::Read);
        std::vector<int32_t> seen;
        while ((forward ? reader->GetNextRecord(buffer) : reader->GetPriorRecord(buffer)) == 0)
            seen.push_back(reader->GetCurrentRecordNumber());
        if (!forward) std::reverse(seen.begin(), seen.end());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(testkit::TCursorTestAccess::ListedKeyCount(*reader), int32_t(expected.size()));
        EXPECT_EQ(counter.Calls(TFileOperation::SetLock), locks);
        EXPECT_EQ(counter.Calls(TFileOperation::Read), reads);
        writer = OpenLocalCursor("Notes");
    }
}

// The threshold weighs the visible records against the table's: the list for the first
// page of a small answer, stepping where a page passes few hidden entries.
TEST(ListedKeysThreshold, WeighsTheAnswerAgainstTheTable) {
    struct TWeight {
        int32_t Visible, Physical;
        bool Small;
    } weights[] = {
        {0, 100000, true},    {1, 100000, true},      {28, 100000, true}, {426, 100000, true},
        {427, 100000, false}, {20000, 100000, false}, {157, 20000, true}, {158, 20000, false},
        {47, 4000, true},     {48, 4000, false},      {1, 2, false},      {1, 1, false},
        {5, 0, false},        {0, 0, false},
    };
    for (const TWeight& w : weights) {
        SCOPED_TRACE(std::to_string(w.Visible) + " of " + std::to_string(w.Physical));
        EXPECT_EQ(testkit::TCursorTestAccess::IsSmallAnswer(w.Visible, w.Physical), w.Small);
    }
}

}  // namespace
}  // namespace ostrim
