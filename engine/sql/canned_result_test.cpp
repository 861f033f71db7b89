// Canned results: the result table (where it lives, what it holds), the row loop's limits,
// BLOB copies, WITH LOCKS and progress, over a small set of documents, users and attachments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "canned_test_fixture.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using sqltest::Bytes;
using sqltest::CannedTest;
using sqltest::PutInt;
using sqltest::RowList;
using sqltest::Rows;
using sqltest::RowText;
using sqltest::TextBytes;
using testkit::ErrorCodeOf;
using testkit::NumberedField;

TEST_F(CannedTest, OneTableWithAComputedColumnAndWhereKeepsTheRowsInTheOrderMade) {
    EXPECT_EQ(Select("SELECT DocID, Title, DocID * 10 AS Ten FROM Doc WHERE DocID > 1 AND "
                     "Title <> 'gamma'"),
              (RowList{"2|beta|20", "4|delta|40"}));
    // Unindexed and indexed parts, with NOT over OR on one table.
    EXPECT_EQ(Select("SELECT DocID FROM Doc WHERE NOT (Title = 'alpha' OR UserID = 2)"),
              (RowList{"3", "4"}));
    EXPECT_EQ(Select("SELECT Title || '!' FROM Doc WHERE Title LIKE '%a' AND DocID < 3"),
              (RowList{"alpha!", "beta!"}));
}

TEST_F(CannedTest, MaxRowCountAndTopStopTheLoopBeforeTheAppend) {
    struct Case {
        int32_t MaxRows;
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        {0, "SELECT DocID FROM Doc", {}},
        {2, "SELECT DocID FROM Doc", {"1", "2"}},
        {-1, "SELECT DocID FROM Doc TOP 3", {"1", "2", "3"}},
        {-1, "SELECT DocID FROM Doc WHERE DocID > 1 TOP 0", {}},
        {1, "SELECT DocID FROM Doc TOP 3", {"1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        s.SetMaxRowCount(c.MaxRows);
        EXPECT_EQ(Select(s, c.Sql), c.Rows);
    }
}

TEST_F(CannedTest, BlobAndMemoColumnsAreCopiedIntoTheResult) {
    EXPECT_EQ(Select("SELECT DocID, Body FROM Doc"),
              (RowList{"1|body one", "2|-", "3|body three", "4|body four"}));
    EXPECT_EQ(Select("SELECT Name, Data FROM Att WHERE DocID = 1"),
              (RowList{"a1|bytes-1a", "b1|bytes-1b"}));
    // A computed memo is written without its terminator.
    EXPECT_EQ(Select("SELECT Body || '+' FROM Doc WHERE DocID = 1"), (RowList{"body one+"}));
}

TEST_F(CannedTest, IntoReplacesTheTableAndIntoMemoryWithoutANameIsTemporary) {
    for (int run = 0; run < 2; ++run) {
        TQueryStatement s(db);
        Select(s, run == 0 ? "SELECT DocID INTO Copy FROM Doc"
                           : "SELECT Title INTO Copy FROM Doc WHERE DocID = 2");
    }
    auto copy = OpenLocalCursor("Copy");
    EXPECT_EQ(Rows(*copy), (RowList{"beta"}));
    copy->Close();

    TQueryStatement s(db);
    EXPECT_EQ(Select(s, "SELECT DocID INTO MEMORY FROM Doc WHERE DocID = 3"), (RowList{"3"}));
    TDataQuery& q = *s.MainQuery();
    ASSERT_NE(q.ResultDatabase, nullptr);
    EXPECT_TRUE(q.ResultDatabase->IsInMemory());
    EXPECT_TRUE(q.ResultCursor->IsTemporary());
    EXPECT_TRUE(q.ResultCursor->IsExclusive());

    // A temporary result table of the private folder goes with its statement.
    const auto tables = [&] {
        int n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(session.TempFilesDirectory()))
            n += entry.path().extension() == ".DAT";
        return n;
    };
    const int before = tables();
    {
        TQueryStatement temporary(db);
        Select(temporary, "SELECT DocID FROM Doc");
        EXPECT_EQ(tables(), before + 1);
    }
    EXPECT_EQ(tables(), before);
}

// A plain result's rows are read straight from the memory they were filled into: its
// own edits and deletions are what the reads give back, in either direction, also where
// the rows outgrow the memory and the later ones go to the file.
TEST_F(CannedTest, APlainResultReadRowByRowGivesItsOwnEditsBack) {
    for (const size_t sortMemory : {size_t(0), size_t(1)}) {
        SCOPED_TRACE(sortMemory);
        const size_t before = session.SortMemoryBytes();
        if (sortMemory > 0) session.SetSortMemoryBytes(sortMemory);
        TQueryStatement s(db);
        s.Prepare("SELECT DocID, Title FROM Doc");
        TDataCursor& result = *s.Execute();
        session.SetSortMemoryBytes(before);
        Bytes r(result.GetRecordSize(), 0);
        Bytes current(result.GetRecordSize(), 0);
        result.First();
        ASSERT_EQ(result.GetNextRecord(r), 0);
        ASSERT_EQ(result.GetNextRecord(r), 0);
        ASSERT_EQ(result.GetCurrentRecord(current, true), 0);
        EXPECT_EQ(current, r);
        EXPECT_EQ(RowText(result, r), "2|beta");
        result.PutFieldValue(2, r, false, false, TextBytes("changed"));
        result.ModifyRecord(r, true, false);
        ASSERT_EQ(result.GetNextRecord(r), 0);
        EXPECT_EQ(RowText(result, r), "3|gamma");
        result.DeleteRecord(r, false);
        EXPECT_EQ(Rows(result), (RowList{"1|alpha", "2|changed", "4|delta"}));
        // Back from the end, then forward again across the deleted row.
        ASSERT_EQ(result.GetPriorRecord(r), 0);
        EXPECT_EQ(RowText(result, r), "4|delta");
        ASSERT_EQ(result.GetPriorRecord(r), 0);
        EXPECT_EQ(RowText(result, r), "2|changed");
        ASSERT_EQ(result.GetNextRecord(r), 0);
        EXPECT_EQ(RowText(result, r), "4|delta");
        EXPECT_EQ(result.GetNextRecord(r), OSTRIM_EOF);
        EXPECT_EQ(result.GetCurrentRecord(r), OSTRIM_EOF);
    }
}

TEST_F(CannedTest, IntoOneOfTheSourcesFailsAndLeavesTheSourceAlone) {
    TQueryStatement s(db);
    EXPECT_EQ(ErrorCodeOf([&] { s.Prepare("SELECT DocID INTO Doc FROM Doc WHERE DocID = 1"); }),
              11013);
    EXPECT_EQ(Select("SELECT DocID FROM Doc"), (RowList{"1", "2", "3", "4"}));
}

TEST_F(CannedTest, AnEncryptedIntoTableLeavesTheSessionsPasswordsAsTheyWere) {
    const std::vector<std::string> before = session.Passwords();
    {
        TQueryStatement s(db);
        EXPECT_EQ(
            Select(s, "SELECT DocID INTO Secret FROM Doc WHERE DocID = 4 ENCRYPTED WITH 'pw'"),
            (RowList{"4"}));
        EXPECT_EQ(session.Passwords(), before);
        EXPECT_TRUE(s.MainQuery()->ResultCursor->IsEncrypted());
    }
    EXPECT_EQ(session.Passwords(), before);
    // The table needs its password from then on.
    EXPECT_EQ(ErrorCodeOf([&] { OpenLocalCursor("Secret"); }), 10498);
}

TEST_F(CannedTest, EveryStatementExecutedTwiceGivesTheSameRows) {
    for (const char* sql : {"SELECT DocID, Title FROM Doc WHERE UserID = 1 OR Title = 'beta'",
                            "SELECT DocID FROM Doc TOP 2 WITH LOCKS"}) {
        SCOPED_TRACE(sql);
        TQueryStatement s(db);
        s.Prepare(sql);
        const RowList first = Rows(*s.Execute());
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(Rows(*s.Execute()), first);
    }
}

TEST_F(CannedTest, ProgressReachesTheHookAndAnAbortStopsTheLoop) {
    struct Seen {
        std::vector<uint16_t> Percents;
        bool Abort = false;
    } seen;
    TQueryStatement s(db);
    s.ProgressHook = {&seen, [](void* owner, TQueryStatement&, uint16_t percent, bool& abort) {
                          auto& x = *static_cast<Seen*>(owner);
                          x.Percents.push_back(percent);
                          abort = x.Abort;
                      }};
    EXPECT_EQ(Select(s, "SELECT DocID FROM Doc").size(), 4u);
    ASSERT_FALSE(seen.Percents.empty());
    EXPECT_EQ(seen.Percents.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.Percents.begin(), seen.Percents.end()));
    seen = {};
    seen.Abort = true;
    const RowList rows = Select(s, "SELECT DocID FROM Doc");
    EXPECT_LT(rows.size(), 4u);
}

// Texts the file holds otherwise than a put stores them (trailing blanks, bytes after the
// terminator, none, a has-value byte over nothing) reach the result as a put of the same
// bytes stores them, the terminator at each place of a word of the copy.
TEST_F(CannedTest, TextsStoredOtherwiseThanAPutReachTheResultAsAPutStoresThem) {
    // Rooms shorter than a word, of whole words and some bytes, of whole words, of sixteen
    // bytes and some, of two sixteens and some.
    TCreateTableRequest raw;
    raw.Fields = {NumberedField(1, "ID", ftInteger),   NumberedField(2, "A", ftString, 4),
                  NumberedField(3, "B", ftString, 12), NumberedField(4, "C", ftString, 15),
                  NumberedField(5, "D", ftString, 20), NumberedField(6, "E", ftString, 40)};
    raw.AllowNoPrimary = true;
    CreateLocally("Raw", raw);
    struct TCase {
        uint8_t HasValue;
        std::string Stored;  // the room's bytes as far as they reach, zeros after them
    };
    const std::string z(1, '\0');
    const TCase cases[] = {
        {1, "abc"},
        {1, "abc   "},
        {1, "abc" + z + "junk"},
        {1, "abcdefgh" + z + "jkl"},
        {1, "abcdefg  " + z + "x"},
        {1, "abcdefghijklmnopq"},  // no terminator: cut to the room
        {1, "abcdefghij      "},
        {1, "abcdefghijk mn o"},  // the cut may leave a blank
        {1, "abc mnopqrstuvwx"},
        {1, "abcdefghijklmnopqrs" + z + "junk"},
        {1, "abcdefghijklmnopqrstuvwxyz" + z + "junk"},
        {1, std::string(37, 'x') + z + "jk"},
        {1, std::string(33, 'y') + "       " + z + "k"},
        {1, std::string(45, 'w')},
        {1, std::string(40, ' ')},
        {1, "        "},
        {1, z + "abc"},
        {1, ""},
        {0, "abc"},
    };
    auto w = OpenLocalCursor("Raw");
    Bytes r(w->GetRecordSize(), 0);
    int32_t id = 0;
    for (const TCase& c : cases) {
        w->InitRecord(r);
        PutInt(*w, r, 1, ++id);
        for (int position = 2; position <= 6; ++position) {
            const FieldDescriptor d = w->GetFieldDef(position);
            r[d.Offset()] = c.HasValue;
            std::copy_n(c.Stored.begin(), std::min(c.Stored.size(), size_t(d.PhysicalSize())),
                        r.begin() + d.Offset() + 1);
        }
        w->AppendRecord(r, false);
    }
    TQueryStatement s(db);
    s.Prepare("SELECT ID, A, B, C, D, E FROM Raw");
    TDataCursor& result = *s.Execute();
    Bytes row(result.GetRecordSize(), 0), put(result.GetRecordSize(), 0);
    result.First();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Stored);
        ASSERT_EQ(result.GetNextRecord(row), 0);
        for (int position = 2; position <= 6; ++position) {
            const FieldDescriptor column = result.GetFieldDef(position);
            const size_t room = column.PhysicalSize();
            std::fill(put.begin(), put.end(), uint8_t{0});
            Bytes value(room, 0);
            std::copy_n(c.Stored.begin(), std::min(c.Stored.size(), room), value.begin());
            if (c.HasValue != 0)
                result.PutFieldValue(position, put, false, false, std::span<const uint8_t>(value));
            const auto at = row.begin() + column.Offset();
            EXPECT_TRUE(std::equal(at, at + 1 + ptrdiff_t(room), put.begin() + column.Offset()))
                << room;
        }
    }
}

// A table of every plain field type, without BLOBs, of more rows than one read or append
// takes at a time; NULLs in every nullable column by patterns of their own.
class TypedCannedTest : public CannedTest {
  protected:
    static constexpr int kRows = 4000;
    void SetUp() override {
        CannedTest::SetUp();
        TCreateTableRequest typed;
        typed.Fields = {NumberedField(1, "ID", ftInteger, 0, fstAutoInc),
                        NumberedField(2, "S", ftString, 12),
                        NumberedField(3, "I", ftSmallInt),
                        NumberedField(4, "W", ftWord),
                        NumberedField(5, "N", ftInteger),
                        NumberedField(6, "L", ftLargeInt),
                        NumberedField(7, "F", ftFloat),
                        NumberedField(8, "B", ftBoolean),
                        NumberedField(9, "D", ftDate),
                        NumberedField(10, "T", ftTime),
                        NumberedField(11, "TS", ftTimeStamp)};
        typed.AllowNoPrimary = true;
        CreateLocally("Typed", typed);
        auto w = OpenLocalCursor("Typed");
        Bytes r(w->GetRecordSize(), 0);
        const auto put = [&](int position, bool null, const void* value, size_t size) {
            if (null) return;
            w->PutFieldValue(position, r, false, false,
                             std::span<const uint8_t>(static_cast<const uint8_t*>(value), size));
        };
        for (int i = 1; i <= kRows; ++i) {
            w->InitRecord(r);
            const std::string text = "s" + std::to_string(i * 7 % 1000) + std::string(i % 4, 'x');
            put(2, i % 5 == 0, text.data(), text.size());
            const auto small = int16_t(i - 1500);
            put(3, i % 6 == 1, &small, 2);
            const auto word = uint16_t(i * 3);
            put(4, i % 4 == 2, &word, 2);
            const int32_t n = i * 1000 - 7;
            put(5, i % 9 == 0, &n, 4);
            const int64_t large = int64_t(i) * 100000000000;
            put(6, false, &large, 8);
            const double f = i * 0.5;
            put(7, i % 11 == 0, &f, 8);
            const uint16_t b = i % 3 == 0;
            put(8, i % 10 == 7, &b, 2);
            const int32_t date = 730000 + i;
            put(9, i % 13 == 0, &date, 4);
            const int32_t time = i * 1000;
            put(10, false, &time, 4);
            const double stamp = 6.3e13 + i;
            put(11, i % 8 == 5, &stamp, 8);
            w->AppendRecord(r, false);
        }
    }
    // Each visible field of each row: its null flag and stored bytes.
    static std::vector<Bytes> RawRows(TDataCursor& c) {
        std::vector<Bytes> rows;
        Bytes r(c.GetRecordSize(), 0);
        c.First();
        while (c.GetNextRecord(r) == 0) {
            Bytes row;
            for (int p = 1; p <= c.GetFieldCount(); ++p) {
                const FieldDescriptor d = c.GetFieldDef(p);
                if (d.Hidden()) continue;
                Bytes v(std::max<size_t>(d.PhysicalSize(), 8), 0);
                row.push_back(c.GetFieldValue(p, r, std::span<uint8_t>(v)) ? 0 : 1);
                row.insert(row.end(), v.begin(), v.end());
            }
            rows.push_back(row);
        }
        return rows;
    }
};

TEST_F(TypedCannedTest, EveryColumnTypeIsCopiedIntoTheResultAsStored) {
    auto table = OpenLocalCursor("Typed");
    const std::vector<Bytes> stored = RawRows(*table);
    ASSERT_EQ(stored.size(), size_t(kRows));
    TQueryStatement s(db);
    s.Prepare("SELECT * FROM Typed");
    TDataCursor* result = s.Execute();
    ASSERT_NE(result, nullptr);
    ASSERT_FALSE(s.MainQuery()->LiveResult);
    EXPECT_EQ(RawRows(*result), stored);
    // The loop stops inside the first block read and the first block appended.
    TQueryStatement top(db);
    top.Prepare("SELECT * FROM Typed WHERE N > 5000 TOP 4");
    const std::vector<Bytes> four = RawRows(*top.Execute());
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four.front(), stored[5]);
    EXPECT_EQ(four.back(), stored[9]);
}

// Rows whose every byte the fill writes go into the reused append block without a clear
// of their own: over several blocks, values and NULLs, computed ones too, come out as in
// rows the loop initialises first (those with the counter, which takes a put).
TEST_F(TypedCannedTest, RowsFilledWholeKeepNothingOfTheRowsBefore) {
    const std::string columns = "S, I, W, N, L, F, B, D, T, TS, N * 2 + 1, I - 1, L + N, F * 2";
    TQueryStatement whole(db), counted(db);
    whole.Prepare("SELECT " + columns + " FROM Typed");
    counted.Prepare("SELECT ID, " + columns + " FROM Typed");
    std::vector<Bytes> rows = RawRows(*whole.Execute());
    std::vector<Bytes> expected = RawRows(*counted.Execute());
    ASSERT_EQ(rows.size(), size_t(kRows));
    ASSERT_EQ(expected.size(), size_t(kRows));
    for (Bytes& row : expected) row.erase(row.begin(), row.begin() + 1 + 8);  // the counter
    EXPECT_EQ(rows, expected);
}

TEST_F(TypedCannedTest, AggregateInputsOverManyRowsKeepTheirSumsCountsAndExtremes) {
    int64_t sumI = 0, sumN = 0, countN = 0, sumW = 0;
    for (int i = 1; i <= kRows; ++i) {
        if (i % 6 != 1) sumI += i - 1500;
        if (i % 9 != 0) sumN += i * 1000 - 7, ++countN;
        if (i % 4 != 2) sumW += uint16_t(i * 3);
    }
    // I is NULL in row 1 (its least value is row 2's); F in no row a multiple of 11.
    EXPECT_EQ(Select("SELECT COUNT(*), COUNT(N), SUM(I), SUM(N), SUM(W), AVG(N), MIN(I), "
                     "MAX(I), MIN(L), MAX(F) FROM Typed"),
              (RowList{std::to_string(kRows) + "|" + std::to_string(countN) + "|" +
                       std::to_string(sumI) + "|" + std::to_string(sumN) + "|" +
                       std::to_string(sumW) + "|" + std::to_string(double(sumN) / double(countN)) +
                       "|-1498|" + std::to_string(kRows - 1500) + "|100000000000|" +
                       std::to_string(kRows * 0.5)}));
    // Per group, and a COUNT(*) that counts the rows of an unmatched LEFT JOIN as well.
    int64_t counts[3] = {}, sums[3] = {};
    for (int i = 1; i <= kRows; ++i) {
        const int group = i % 10 == 7 ? 0 : i % 3 == 0 ? 2 : 1;
        ++counts[group];
        if (i % 9 != 0) sums[group] += i * 1000 - 7;
    }
    EXPECT_EQ(Select("SELECT B, COUNT(*), SUM(N) FROM Typed GROUP BY B"),
              (RowList{"-|" + std::to_string(counts[0]) + "|" + std::to_string(sums[0]),
                       "F|" + std::to_string(counts[1]) + "|" + std::to_string(sums[1]),
                       "T|" + std::to_string(counts[2]) + "|" + std::to_string(sums[2])}));
    EXPECT_EQ(Select("SELECT COUNT(*), COUNT(u.Name) FROM Typed t LEFT JOIN Usr u ON t.N = "
                     "u.UserID"),
              (RowList{std::to_string(kRows) + "|0"}));
}

// Unindexed conditions over one table, NULLs in their columns: a comparison with NULL is
// false, and NOT, AND and OR take it as false; a computed column is NULL where an operand is.
TEST_F(TypedCannedTest, UnindexedConditionsAndComputedColumnsTakeNullsAsTheEvaluatorDoes) {
    const auto i16 = [](int i) { return i % 6 == 1 ? std::nullopt : std::optional<int>(i - 1500); };
    const auto n32 = [](int i) {
        return i % 9 == 0 ? std::nullopt : std::optional<int>(i * 1000 - 7);
    };
    const auto w16 = [](int i) { return i % 4 == 2 ? std::nullopt : std::optional<int>(i * 3); };
    const auto less = [](std::optional<int> v, int k) { return v && *v < k; };
    const auto more = [](std::optional<int> v, int k) { return v && *v > k; };
    struct TCase {
        const char* Where;
        std::function<bool(int)> Holds;
    };
    const TCase cases[] = {
        {"N < 50000 AND NOT (I > -1480)",
         [&](int i) { return less(n32(i), 50000) && !more(i16(i), -1480); }},
        {"W > 8900 OR I IS NULL", [&](int i) { return more(w16(i), 8900) || !i16(i); }},
        {"NOT (I < 1490 OR N < 0)",
         [&](int i) { return !(less(i16(i), 1490) || less(n32(i), 0)); }},
        // A lone column against a constant, of each whole width and on either side, the
        // rows it keeps few and far apart or most of them.
        {"I > 1400", [&](int i) { return more(i16(i), 1400); }},
        {"-1000 >= I", [&](int i) { return i16(i) && *i16(i) <= -1000; }},
        {"W = 3000", [&](int i) { return w16(i) == 3000; }},
        // <> decides on a NULL alone: a NULL is unequal to any value.
        {"W <> 3000", [&](int i) { return w16(i) != 3000; }},
        {"N <= 1993", [&](int i) { return n32(i) && *n32(i) <= 1993; }},
        {"L >= 299900000000000",
         [](int i) { return int64_t(i) * 100000000000 >= 299900000000000; }},
        {"L < 0", [](int) { return false; }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Where);
        RowList expected;
        for (int i = 1; i <= kRows; ++i)
            if (c.Holds(i)) expected.push_back(std::to_string(i));
        EXPECT_EQ(Select(std::string("SELECT ID FROM Typed WHERE ") + c.Where), expected);
    }
    // Computed columns over the same rows: NULL where an operand is.
    RowList computed;
    for (int i = 1; i <= 12; ++i) {
        const auto text = [](std::optional<int> v) { return v ? std::to_string(*v) : "-"; };
        const auto n = n32(i), v = i16(i);
        computed.push_back(std::to_string(i) + "|" + text(n ? std::optional(*n * 2 + 1) : n) + "|" +
                           text(v ? std::optional(*v - 1) : v));
    }
    EXPECT_EQ(Select("SELECT ID, N * 2 + 1, I - 1 FROM Typed WHERE ID <= 12"), computed);
}

TEST_F(TypedCannedTest, ProgressCountsEverySourceRowReadAhead) {
    std::vector<uint16_t> percents;
    bool abort = false;
    struct Seen {
        std::vector<uint16_t>& Percents;
        bool& Abort;
    } seen{percents, abort};
    TQueryStatement s(db);
    s.ProgressHook = {&seen, [](void* owner, TQueryStatement&, uint16_t percent, bool& stop) {
                          auto& x = *static_cast<Seen*>(owner);
                          x.Percents.push_back(percent);
                          stop = x.Abort && percent >= 50;
                      }};
    // Each step's percentage comes once its row is counted, the last 100 at the end.
    for (const uint16_t steps : {uint16_t(20), uint16_t(7), uint16_t(0)}) {
        SCOPED_TRACE(steps);
        session.SetProgressSteps(steps);
        const int step = steps == 0 ? 100 : 100 / steps;
        std::vector<uint16_t> expected;
        int last = 0;
        for (int row = 1; row <= kRows; ++row) {
            const int percent = std::min(100, row * 100 / kRows);
            if (percent >= last + step) expected.push_back(uint16_t(last = percent));
        }
        if (last < 100) expected.push_back(100);
        percents.clear();
        EXPECT_EQ(Select(s, "SELECT ID FROM Typed").size(), size_t(kRows));
        EXPECT_EQ(percents, expected);
    }
    session.SetProgressSteps(20);
    // Stopped at half the rows: the rows so far, about half of them.
    percents.clear();
    abort = true;
    const size_t kept = Select(s, "SELECT ID FROM Typed").size();
    EXPECT_GE(kept, size_t(kRows) * 2 / 5);
    EXPECT_LE(kept, size_t(kRows) * 3 / 5);
    // Rows a condition drops count as the rows it keeps: the same reports, and a stop at
    // half of them (at 5% a step, the row half way) keeps what passed up to that row.
    abort = false;
    std::vector<uint16_t> expected;
    for (uint16_t p = 5; p <= 100; p += 5) expected.push_back(p);
    for (const auto& [where, holds] :
         std::initializer_list<std::pair<const char*, bool (*)(int)>>{
             {"N > 1000000", [](int i) { return i > 1000 && i % 9 != 0; }},
             {"I > 1400", [](int i) { return i > 2900 && i % 6 != 1; }},
             {"N < 300000 OR N > 2700000",
              [](int i) { return (i < 301 || i > 2700) && i % 9 != 0; }}}) {
        SCOPED_TRACE(where);
        RowList all, half;
        for (int i = 1; i <= kRows; ++i) {
            if (!holds(i)) continue;
            all.push_back(std::to_string(i));
            if (i <= kRows / 2) half.push_back(std::to_string(i));
        }
        const std::string sql = std::string("SELECT ID FROM Typed WHERE ") + where;
        percents.clear();
        abort = false;
        EXPECT_EQ(Select(s, sql), all);
        EXPECT_EQ(percents, expected);
        abort = true;
        EXPECT_EQ(Select(s, sql), half);
    }
}

}  // namespace
}  // namespace ostrim
