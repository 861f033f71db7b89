// The grouping, DISTINCT, ORDER BY and UNION sorts over result tables made directly through
// the cursor layer, with the select list set up as preparation leaves it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bcd.h"
#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "engine_error.h"
#include "expression_parser.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_aggregates.h"
#include "query_statement.h"
#include "sql_test_support.h"
#include "test_file_layers.h"

namespace ostrim {
namespace {

using sqltest::Bytes;
using sqltest::IntOf;
using sqltest::PutInt;
using sqltest::TextBytes;
using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::NumberedField;

namespace fs = std::filesystem;

// Builds small result tables row by row, runs SortGrouping, SortOrderBy or MergeUnion on them and
// compares the table, read back as text, with results worked out by hand. MakeResult comes first,
// because the rows and the GROUP BY, ORDER BY and HAVING items are added to the query it returns.
// The sorts then change the table behind ResultCursor, which Rows reads. Folding one value into an
// accumulator is checked on raw field bytes, and the messages of clauses that do not bind are
// checked by preparing SQL text. This constant marks a NULL input, so INT32_MIN itself cannot be a
// test value.
constexpr int32_t kNull = std::numeric_limits<int32_t>::min();

// One select-list column for MakeResult. Its place in the vector decides its field number, counted
// from 1, and that is the number GroupBy and OrderBy take.
struct TColumn {
    const char* Name;
    uint8_t Type;
    uint8_t Kind;
    // Given here only for string columns; the other types leave it 0, and FieldPhysicalSize works
    // out the width from type and size together.
    uint8_t Size = 0;
};

// A test may make several result tables. Each has its own query, all of them made on one
// statement, and the references MakeResult returns stay valid as more are added because the vector
// holds pointers, not the queries themselves.
class GroupingTest : public CursorTest {
  protected:
    // A result table of the columns, an integer counter behind them for each AVG, and a
    // query whose select list describes them.
    TDataQuery& MakeResult(const std::string& name, std::vector<TColumn> columns) {
        if (!statement_) statement_ = std::make_unique<TQueryStatement>(db);
        queries_.push_back(std::make_unique<TDataQuery>(*statement_));
        TDataQuery& q = *queries_.back();
        TCreateTableRequest request;
        // No primary index, so rows may repeat freely, as the DISTINCT and grouping inputs need.
        request.AllowNoPrimary = true;
        uint16_t number = 0;
        for (const TColumn& c : columns) {
            request.Fields.push_back(NumberedField(++number, c.Name, c.Type, c.Size));
            auto field = std::make_unique<TResultField>(q);
            field->ColumnName = c.Name;
            field->Alias = c.Name;
            field->AggregateKind = c.Kind;
            field->ResultFieldNumber = static_cast<int16_t>(number);
            field->ResultType = c.Type;
            field->SourceType = c.Type;
            field->ResultSize = FieldPhysicalSize(c.Type, c.Size);
            if (c.Kind == akAvg) q.HasAvg = true;
            q.ResultFields.push_back(std::move(field));
        }
        // The counters are numbered in a second pass, after all the visible columns, so that a
        // column's field number stays equal to its select-list position. With seven columns of
        // which the sixth and seventh are AVG, the counters become fields 8 and 9.
        for (auto& field : q.ResultFields) {
            if (field->AggregateKind != akAvg) continue;
            ++number;
            request.Fields.push_back(
                NumberedField(number, "Sys__Avg__Count" + std::to_string(number), ftInteger));
            // Links the AVG column to its own counter. The counter gets no TResultField, so it is
            // not part of the select list and Rows does not print it.
            field->AvgCountField = static_cast<int16_t>(number);
        }
        CreateLocally(name, request);
        q.OwnedResult = OpenLocalCursor(name, true);
        // A plain pointer to the cursor that OwnedResult owns; the helpers reach the table through
        // it.
        q.ResultCursor = q.OwnedResult.get();
        return q;
    }

    // Appends one row; kNull leaves the field NULL; the first column may be a string.
    static void AddRow(TDataQuery& q, const std::string& key, std::vector<int32_t> values) {
        TDataCursor& c = *q.ResultCursor;
        Bytes r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        // An empty key means that the table has no leading string column, not that the string is
        // empty: the values then start at field 1 instead of field 2.
        if (!key.empty()) c.PutFieldValue(1, r, false, false, TextBytes(key));
        for (size_t i = 0; i < values.size(); ++i) {
            // Skipping the put is what makes the field NULL, so a NULL input never reaches
            // PutValue. The AVG counters are not written here either.
            if (values[i] == kNull) continue;
            const int position = int(i) + (key.empty() ? 1 : 2);
            PutValue(c, r, position, values[i]);
        }
        c.AppendRecord(r, false);
    }

    // Converts the integer to the layout of the field's own type, so the tests can write every
    // input as a plain int32_t: 7 becomes the eight bytes of the double 7.0 in a float column.
    // Dates take the last branch and are given as day numbers.
    static void PutValue(TDataCursor& c, Bytes& r, int position, int32_t v) {
        const uint8_t type = c.GetFieldDef(position).DataType();
        uint8_t b[8] = {};
        if (type == ftFloat) {
            StoreLE<uint64_t>(b, std::bit_cast<uint64_t>(double(v)));
            c.PutFieldValue(position, r, false, false, std::span<const uint8_t>(b, 8));
        } else if (type == ftLargeInt) {
            StoreLE<int64_t>(b, v);
            c.PutFieldValue(position, r, false, false, std::span<const uint8_t>(b, 8));
        } else {
            PutInt(c, r, position, v);
        }
    }

    // Each row as text: fields joined by ",", NULL as "-", floats with one decimal.
    static std::vector<std::string> Rows(TDataQuery& q) {
        // Reads through the query's own cursor and therefore moves it. First places it so that the
        // following GetNextRecord delivers the first row.
        TDataCursor& c = *q.ResultCursor;
        std::vector<std::string> out;
        Bytes r(c.GetRecordSize(), 0);
        c.First();
        while (c.GetNextRecord(r) == 0) {
            std::string row;
            // Walks the select list and not the table's fields, which keeps the AVG counters out
            // of the text.
            for (const auto& field : q.ResultFields) {
                if (!row.empty()) row += ",";
                sqltest::AppendFieldText(c, r, field->ResultFieldNumber, {",", "-", 1}, row);
            }
            out.push_back(row);
        }
        return out;
    }

    // A row of a string, an integer and a memo (NULL when empty).
    static void AddMemoRow(TDataQuery& q, const std::string& key, int32_t v,
                           const std::string& memo) {
        // The memo is opened and written against the record buffer before the record is appended,
        // and the blobs are freed only afterwards. The function returns void because ASSERT_EQ
        // leaves by a plain return; after such a failure the caller still goes on.
        TDataCursor& c = *q.ResultCursor;
        Bytes r(c.GetRecordSize(), 0);
        c.InitRecord(r);
        c.PutFieldValue(1, r, false, false, TextBytes(key));
        PutInt(c, r, 2, v);
        if (!memo.empty()) {
            int32_t size = 0;
            ASSERT_EQ(c.OpenBlob(3, r, TBlobOpenMode::Write, false, true, size), 0);
            ASSERT_EQ(c.PutBlob(3, r, 0, TextBytes(memo), int32_t(memo.size())), 0);
        }
        c.AppendRecord(r, false);
        c.FreeAllBlobs(true);
    }

    // Makes one part of a UNION chain and hangs it behind the previous part. The parts share one
    // column layout, so their rows can be joined.
    TDataQuery& MakeUnionPart(const std::string& name, TDataQuery* previous, bool all,
                              std::vector<std::tuple<const char*, int, const char*>> rows) {
        TDataQuery& q = MakeResult(
            name, {{"N", ftString, akNone, 10}, {"V", ftInteger, akNone}, {"B", ftBlob, akNone}});
        for (auto [n, v, memo] : rows) AddMemoRow(q, n, v, memo);
        if (previous) {
            previous->HasUnion = true;
            previous->NextUnionPart = &q;
            // The operator is kept on the part to its left: making B with all = false sets A's
            // UnionAll, giving A UNION B. For the first part of a chain the argument has no
            // effect.
            previous->UnionAll = all;
            q.IsUnionPart = true;
        }
        return q;
    }

    // Adds to the fields already there. The numbers are select-list positions counted from 1.
    static void GroupBy(TDataQuery& q, std::initializer_list<int16_t> columns) {
        q.HasGroupBy = true;
        for (int16_t n : columns) {
            q.GroupByFields.push_back(std::make_unique<TGroupByField>(q));
            q.GroupByFields.back()->ColumnNumber = n;
        }
    }

    // Adds to the items already there, so a test that sorts a second time by other columns must
    // clear OrderByFields first.
    static void OrderBy(TDataQuery& q, std::initializer_list<std::pair<int16_t, bool>> items) {
        q.HasOrderBy = true;
        for (auto [n, descending] : items) {
            q.OrderByFields.push_back(std::make_unique<TOrderByField>(q));
            q.OrderByFields.back()->ColumnNumber = n;
            q.OrderByFields.back()->Descending = descending;
        }
    }

    // Parses the text with aggregates allowed and then lets CheckHaving check it. Call it after
    // MakeResult, since the text names that query's columns, such as S or A.
    static void Having(TDataQuery& q, std::string_view text) {
        TExpressionParser parser;
        parser.ErrorCode = OSTRIM_SQLPARSE;
        parser.ContextText = "HAVING clause";
        parser.SetText(text);
        parser.NextToken();
        q.HavingExpression = parser.ParseExpression(epfExtendedPredicates | epfAggregates);
        q.HasHaving = true;
        q.CheckHaving();
    }

    // Declared before queries_, so it is destroyed after them: members go in reverse order, and
    // each query was made with a reference to this statement.
    std::unique_ptr<TQueryStatement> statement_;
    std::vector<std::unique_ptr<TDataQuery>> queries_;
};

// Rows as the row loop writes them: each aggregate column holds its row's converted input.
TEST_F(GroupingTest, GroupsFoldTheirRowsIntoEachAggregate) {
    TDataQuery& q = MakeResult("Grouped", {{"G", ftString, akNone, 10},
                                           {"S", ftInteger, akSum},
                                           {"R", ftInteger, akRunSum},
                                           {"C", ftInteger, akCount},
                                           {"M", ftInteger, akMax},
                                           {"A", ftFloat, akAvg},
                                           {"D", ftDate, akAvg}});
    // Group a: a NULL first in C, M and A, negatives after it. Group b: all-NULL inputs of
    // AVG. Group c: one row. The rows come unsorted.
    AddRow(q, "b", {10, 10, 1, 3, kNull, kNull});
    // The NULL comes first so that the accumulators start out empty. Were its bytes taken as 0,
    // MAX over NULL, -5 and -2 would give 0; the expected value is -2.
    AddRow(q, "a", {1, 1, kNull, kNull, kNull, 100});
    AddRow(q, "c", {7, 7, 1, 7, 7, 7});
    AddRow(q, "a", {2, 2, 1, -5, 2, 101});
    // Completes group a: SUM is 1+2+3 = 6, COUNT sees two inputs, the float average is (2+5)/2 =
    // 3.5 and the date average is 305/3, cut to 101.
    AddRow(q, "a", {3, 3, 1, -2, 5, 104});
    // An all-NULL row must leave b's SUM at 10 and its COUNT at 1. With no input at all, b's
    // averages come out as 0 and not as NULL.
    AddRow(q, "b", {kNull, kNull, kNull, kNull, kNull, kNull});
    GroupBy(q, {1});
    q.SortGrouping();
    // The running sum goes on over the groups in sorted order: 6 for a, 6+10 = 16 for b, 16+7 = 23
    // for c.
    EXPECT_EQ(Rows(q), (std::vector<std::string>{
                           // RUNSUM carries a's total into b and b's into c.
                           "a,6,6,2,-2,3.5,101",
                           "b,10,16,1,3,0.0,0",
                           "c,7,23,1,7,7.0,7",
                       }));
    // One sort serves the whole grouping.
    EXPECT_EQ(q.ResultSortCount, 1);
}

TEST_F(GroupingTest, ACountWhoseGroupHasOnlyNullInputsIsZero) {
    TDataQuery& q = MakeResult("Counts", {{"G", ftString, akNone, 10}, {"C", ftInteger, akCount}});
    // COUNT's input is 1 for a counted row and NULL otherwise. Two NULLs must give 0, where a fold
    // that merely skipped them would leave the column NULL.
    AddRow(q, "x", {kNull});
    AddRow(q, "x", {kNull});
    AddRow(q, "y", {1});
    GroupBy(q, {1});
    q.SortGrouping();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"x,0", "y,1"}));
}

TEST_F(GroupingTest, TopKeepsWholeGroupsAndWithHavingTheFirstThatPass) {
    TDataQuery& q = MakeResult("Top", {{"G", ftString, akNone, 10}, {"S", ftInteger, akSum}});
    // Each letter brings its place in the alphabet, so the sums are a 2, b 2, c 6, d 4 and e 5.
    for (const char* g : {"d", "a", "c", "b", "a", "c", "e"}) AddRow(q, g, {g[0] - 'a' + 1});
    GroupBy(q, {1});
    // TOP counts finished groups, not input rows: the first two sorted rows both belong to a, yet
    // b must appear as well.
    q.TopCount = 2;
    q.SortGrouping();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"a,2", "b,2"}));

    TDataQuery& h = MakeResult("TopHaving", {{"G", ftString, akNone, 10}, {"S", ftInteger, akSum}});
    for (const char* g : {"d", "a", "c", "b", "a", "c", "e"}) AddRow(h, g, {g[0] - 'a' + 1});
    GroupBy(h, {1});
    Having(h, "S > 3");
    // The limit applies after HAVING: a and b fail with 2, c and d fill the two places, and e,
    // which would pass with 5, is no longer wanted.
    h.TopCount = 2;
    h.SortGrouping();
    EXPECT_EQ(Rows(h), (std::vector<std::string>{"c,6", "d,4"}));
}

TEST_F(GroupingTest, HavingSeesTheFinishedAverage) {
    TDataQuery& q = MakeResult("Avg", {{"G", ftString, akNone, 10}, {"A", ftFloat, akAvg}});
    AddRow(q, "a", {1});
    AddRow(q, "a", {2});
    AddRow(q, "b", {4});
    AddRow(q, "b", {kNull});
    GroupBy(q, {1});
    // Group a averages exactly 1.5 and fails the strict comparison, while its bare sum of 3 would
    // pass. Group b must show 4.0, since counting its NULL would make it 2.0.
    Having(q, "A > 1.5 AND G <> 'z'");
    q.SortGrouping();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"b,4.0"}));
}

TEST_F(GroupingTest, AThirtyTwoBitSumThatLeavesItsRangeIsRefusedWithItsColumn) {
    TDataQuery& q = MakeResult("Wide", {{"G", ftString, akNone, 10}, {"S", ftInteger, akSum}});
    // The largest 32-bit value plus 1 must raise an error that names the column, not wrap to a
    // negative sum.
    AddRow(q, "a", {std::numeric_limits<int32_t>::max()});
    AddRow(q, "a", {1});
    GroupBy(q, {1});
    try {
        q.SortGrouping();
        FAIL() << "the sum wrapped";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_FLDLIMIT);
        EXPECT_EQ(e.FieldName(), "S");
    }
}

TEST_F(GroupingTest, TheMeanOfManyDatesIsTheTruncatedMeanDay) {
    TDataQuery& q = MakeResult("Dates", {{"G", ftString, akNone, 10}, {"D", ftDate, akAvg}});
    // 3,000 days near 738,000: their sum passes 2^31 long before the mean is taken.
    int64_t sum = 0;
    for (int i = 0; i < 3000; ++i) {
        // The remainders add up to 8,994, so the mean is 2,214,008,994 / 3,000 = 738,002.998,
        // which truncates to 738002; rounding would give 738003.
        AddRow(q, "a", {738000 + i % 7});
        sum += 738000 + i % 7;
    }
    // A small group for the same rule: 10.5 becomes 10.
    AddRow(q, "b", {10});
    AddRow(q, "b", {11});
    GroupBy(q, {1});
    q.SortGrouping();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"a," + std::to_string(sum / 3000), "b,10"}));
}

TEST_F(GroupingTest, DistinctDropsEqualRowsCaseSensitivelyAndKeepsTheFirst) {
    TDataQuery& q = MakeResult("Distinct", {{"N", ftString, akNone, 10}, {"V", ftInteger, akNone}});
    for (auto [n, v] : std::vector<std::pair<const char*, int>>{
             {"b", 1}, {"a", 2}, {"B", 1}, {"b", 1}, {"a", 2}, {"a", 1}})
        AddRow(q, n, {v});
    q.Distinct = true;
    q.SortGrouping();
    const std::vector<std::string> rows = Rows(q);
    // Six rows hold four different ones: b,1 and a,2 occur twice, and B,1 differs from b,1 by
    // case. The order is not checked, only the count and the two spellings.
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "b,1"), 1);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "B,1"), 1);
}

TEST_F(GroupingTest, OrderByKeepsDuplicatesAndTheProducedOrderOfEqualKeys) {
    TDataQuery& q = MakeResult("Order", {{"N", ftString, akNone, 10}, {"V", ftInteger, akNone}});
    for (auto [n, v] :
         std::vector<std::pair<const char*, int>>{{"b", 1}, {"A", 2}, {"a", 3}, {"B", 4}, {"a", 5}})
        AddRow(q, n, {v});
    // With case ignored, b equals B and A equals a, so each set of equal names must keep the order
    // in which its rows were added, even though the sort is descending.
    OrderBy(q, {{1, true}});
    q.OrderByNoCase = true;
    q.SortOrderBy();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"b,1", "B,4", "A,2", "a,3", "a,5"}));

    // Sorts the same, already reordered table again, now by V. TOP 2 then keeps the rows with 5
    // and 4.
    q.OrderByFields.clear();
    q.OrderByNoCase = false;
    OrderBy(q, {{2, true}});
    q.TopCount = 2;
    q.SortOrderBy();
    EXPECT_EQ(Rows(q), (std::vector<std::string>{"a,5", "B,4"}));
}

// Asks only the predicate, on empty tables; no sort runs. Each change to the query is undone
// before the next, so every false answer has a single cause: case folding, direction, or another
// column.
TEST_F(GroupingTest, AGroupingInOrderByOrderNeedsNoSecondSort) {
    TDataQuery& q = MakeResult("Satisfied", {{"G", ftString, akNone, 10}, {"S", ftInteger, akSum}});
    GroupBy(q, {1});
    OrderBy(q, {{1, false}});
    EXPECT_TRUE(q.OrderBySatisfiedByGrouping());
    q.OrderByNoCase = true;
    EXPECT_FALSE(q.OrderBySatisfiedByGrouping());
    q.OrderByNoCase = false;
    q.OrderByFields[0]->Descending = true;
    EXPECT_FALSE(q.OrderBySatisfiedByGrouping());
    q.OrderByFields[0]->Descending = false;
    q.OrderByFields[0]->ColumnNumber = 2;
    EXPECT_FALSE(q.OrderBySatisfiedByGrouping());

    TDataQuery& d =
        MakeResult("SatisfiedDistinct", {{"N", ftString, akNone, 10}, {"V", ftInteger, akNone}});
    d.Distinct = true;
    OrderBy(d, {{1, false}, {2, false}});
    EXPECT_TRUE(d.OrderBySatisfiedByGrouping());
    // ORDER BY on N alone is a prefix of the DISTINCT columns and still counts as not satisfied;
    // the lists must match in full.
    d.OrderByFields.pop_back();
    EXPECT_FALSE(d.OrderBySatisfiedByGrouping());
}

TEST_F(GroupingTest, UnionChainsFoldFromTheirEndWithTheirBlobs) {
    // A UNION B UNION ALL C: C joins B with its duplicates, then A's UNION drops every one.
    // BLOBs are copied; rows that hold one are never equal to another, NULLs are.
    TDataQuery& a = MakeUnionPart("A", nullptr, true, {{"x", 1, ""}, {"y", 2, "two"}});
    TDataQuery& b = MakeUnionPart("B", &a, false, {{"x", 1, ""}, {"z", 3, ""}});
    TDataQuery& c = MakeUnionPart("C", &b, true, {{"z", 3, ""}, {"w", 4, "four"}});
    a.MergeUnion();
    // C is only read from and keeps its own two rows, while B and A are changed in place.
    EXPECT_EQ(Rows(c).size(), 2u);
    EXPECT_EQ(Rows(b), (std::vector<std::string>{"x,1,-", "z,3,-", "z,3,-", "w,4,four"}));
    const std::vector<std::string> merged = Rows(a);
    // Compared as a multiset, because the UNION that removes duplicates need not keep the rows in
    // the order they were added.
    EXPECT_EQ(std::multiset<std::string>(merged.begin(), merged.end()),
              (std::multiset<std::string>{"x,1,-", "y,2,two", "z,3,-", "w,4,four"}));
    // Copying the memos must leave no blob open on either end of the chain.
    EXPECT_EQ(a.ResultCursor->GetOpenBlobCount(), 0u);
    EXPECT_EQ(c.ResultCursor->GetOpenBlobCount(), 0u);

    TDataQuery& all = MakeUnionPart("All", nullptr, true, {{"x", 1, "one"}});
    MakeUnionPart("AllPart", &all, true, {{"x", 1, "one"}, {"x", 1, ""}});
    all.MergeUnion();
    // UNION ALL appends in order and drops nothing, so the two equal rows with a memo both stay.
    EXPECT_EQ(Rows(all), (std::vector<std::string>{"x,1,one", "x,1,one", "x,1,-"}));
}

TEST_F(GroupingTest, SorterFailuresPassThroughAndLeaveNoRunFile) {
    TDataQuery& q = MakeResult("Runs", {{"G", ftString, akNone, 10}, {"S", ftInteger, akSum}});
    // 20,000 rows over 1,000 keys make 20 rows per group, each adding 1.
    for (int i = 0; i < 20000; ++i) AddRow(q, std::to_string(i % 1000), {1});
    GroupBy(q, {1});
    // A small run size against this many rows, meant to push the sorter into run files.
    q.SortRunBytes = 64 * 1024;
    const std::string temp = session.TempFilesDirectory();
    // Counts the entries of the temp directory. If it cannot be opened, the iterator starts at its
    // end and the count is 0, so a missing directory counts as an empty one.
    const auto filesIn = [&] {
        std::error_code ignored;
        return std::distance(fs::directory_iterator(temp, ignored), fs::directory_iterator());
    };
    const auto before = filesIn();
    {
        // The failing file layer lives only in this block. The open error must come out as its own
        // engine code, and the sort after the block runs on the real files again.
        TFaultFileLayer faults(OSFileLayer());
        TScopedOSFileLayer scoped(faults);
        faults.Arm(TFileOperation::Open, 2, EMFILE);
        EXPECT_EQ(ErrorCodeOf([&] { q.SortGrouping(); }), OSTRIM_OSEMFILE);
    }
    EXPECT_EQ(filesIn(), before);
    // Run files or not, the groups come out whole.
    q.SortGrouping();
    const std::vector<std::string> rows = Rows(q);
    ASSERT_EQ(rows.size(), 1000u);
    EXPECT_EQ(rows.front(), "0,20");
    EXPECT_EQ(filesIn(), before);
}

// Checks the fold of one value into one accumulator without a table: the bytes are in the field's
// layout, and the return value tells whether the result fits.
TEST(AccumulateAggregate, FollowsTheTypeOfItsColumn) {
    const auto i32 = [](int32_t v) {
        std::vector<uint8_t> b(4);
        StoreLE<int32_t>(b.data(), v);
        return b;
    };
    const auto word = [](uint16_t v) {
        std::vector<uint8_t> b(2);
        StoreLE<uint16_t>(b.data(), v);
        return b;
    };
    const auto i16 = [](int16_t v) {
        std::vector<uint8_t> b(2);
        StoreLE<int16_t>(b.data(), v);
        return b;
    };
    // Currency counts in ten-thousandths, so 12500 stands for 1.25.
    const auto bcd = [](Currency v, uint8_t scale) {
        TBcd out;
        CurrencyToBcd(scale, out, v);
        std::vector<uint8_t> b(kBCDSize);
        std::memcpy(b.data(), &out, kBCDSize);
        return b;
    };
    struct Case {
        const char* Name;
        uint8_t Kind;
        uint8_t Type;
        // When set, the accumulator's bytes must be ignored: MIN into NULL starts from zero bytes
        // and must give 9, not 0.
        bool AccumulatorNull;
        std::vector<uint8_t> Accumulator;
        std::vector<uint8_t> Value;
        uint8_t Scale;
        // The expected return value. When it is false, the accumulator must keep its old value, as
        // the sum past 2^31 shows.
        bool Fits;
        std::vector<uint8_t> Expected;
    };
    // The word case tells signed from unsigned: 60000 read as a signed 16-bit number is -5536 and
    // would lose against 5.
    const Case cases[] = {
        {"sum of integers", akSum, ftInteger, false, i32(5), i32(-7), 0, true, i32(-2)},
        {"sum into NULL", akSum, ftInteger, true, i32(0), i32(4), 0, true, i32(4)},
        {"sum past 2^31", akSum, ftInteger, false, i32(INT32_MAX), i32(1), 0, false,
         i32(INT32_MAX)},
        {"min signed", akMin, ftInteger, false, i32(3), i32(-4), 0, true, i32(-4)},
        {"max signed smallint", akMax, ftSmallInt, false, i16(-3), i16(-4), 0, true, i16(-3)},
        {"max of words unsigned", akMax, ftWord, false, word(5), word(60000), 0, true, word(60000)},
        {"min into NULL", akMin, ftInteger, true, i32(0), i32(9), 0, true, i32(9)},
        {"count", akCount, ftInteger, false, i32(2), i32(1), 0, true, i32(3)},
        // 1.00 + 1.25 at one place: 2.25 rounds half away from zero.
        {"bcd sum rounded", akSum, ftBCD, false, bcd(10000, 2), bcd(12500, 2), 1, true,
         bcd(23000, 1)},
        {"bcd min", akMin, ftBCD, false, bcd(12500, 2), bcd(-10000, 2), 2, true, bcd(-10000, 2)},
    };
    for (const Case& c : cases) {
        // A copy, because the fold writes its result in place and the cases are constant.
        std::vector<uint8_t> accumulator = c.Accumulator;
        EXPECT_EQ(AccumulateAggregate(c.Kind, c.Type, c.AccumulatorNull, accumulator.data(),
                                      c.Value.data(), c.Scale),
                  c.Fits)
            << c.Name;
        // BCD results are compared by value and not byte by byte, so the check does not depend on
        // how the digits are laid out.
        if (c.Type == ftBCD)
            EXPECT_EQ(BcdToCurrency(accumulator.data()), BcdToCurrency(c.Expected.data()))
                << c.Name;
        else
            EXPECT_EQ(accumulator, c.Expected) << c.Name;
    }
}

// "Item": ID, Name string(20), Qty, Note memo.
class GroupingBindTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest r;
        r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "Name", ftString, 20),
                    NumberedField(3, "Qty", ftInteger),
                    NumberedField(4, "Note", ftBlob, 0, fstMemo)};
        r.AllowNoPrimary = true;
        CreateLocally("Item", r);
    }
    // The message preparing the statement raised, or "" when it prepared.
    std::string PrepareError(const std::string& sql) {
        // A new statement for each text, so a failed Prepare leaves nothing behind for the next
        // case. Exceptions of other types are not caught and fail the test.
        TQueryStatement s(db);
        try {
            s.Prepare(sql);
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_SQLPARSE) << sql;
            return e.ErrorMessage();
        }
        return "";
    }
};

// Repeated("ID", 3) gives "ID, ID, ID". The tests use 1025 items, one more than the 1024 the
// clauses allow.
std::string Repeated(std::string_view item, int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s.append(i ? ", " : "").append(item);
    return s;
}

// The texts are compared exactly, so rewording a message means changing it here too. A BLOB chosen
// by number is reported differently per clause: ORDER BY 2 calls the number invalid, while GROUP
// BY 1 names the BLOB column.
TEST_F(GroupingBindTest, EachBindingErrorHasItsText) {
    const struct {
        std::string Sql;
        std::string Message;
    } cases[] = {
        {"SELECT ID FROM Item ORDER BY " + Repeated("ID", 1025),
         "Maximum number of columns (1024) in ORDER BY clause exceeded"},
        {"SELECT ID, Name FROM Item ORDER BY 3",
         "Invalid column number '3' specified in ORDER BY clause"},
        {"SELECT ID, Note FROM Item ORDER BY 2",
         "Invalid column number '2' specified in ORDER BY clause"},
        {"SELECT ID FROM Item ORDER BY Nope",
         "Invalid column name 'Nope' or table correlation name '' specified in ORDER BY clause"},
        {"SELECT ID FROM Item i ORDER BY j.ID",
         "Invalid column name 'ID' or table correlation name 'j' specified in ORDER BY clause"},
        // An aggregate is no column of its argument's name.
        {"SELECT Name, SUM(Qty) FROM Item GROUP BY Name ORDER BY Qty",
         "Invalid column name 'Qty' or table correlation name '' specified in ORDER BY clause"},
        {"SELECT ID, Note FROM Item ORDER BY Note",
         "Invalid BLOB column 'Note' specified in ORDER BY clause"},
        {"SELECT ID, COUNT(*) FROM Item GROUP BY " + Repeated("ID", 1025),
         "Maximum number of columns (1024) in GROUP BY clause exceeded"},
        {"SELECT ID, COUNT(*) FROM Item GROUP BY 3",
         "Invalid column number '3' specified in GROUP BY clause"},
        {"SELECT ID, COUNT(*) FROM Item GROUP BY Nope",
         "Invalid column name 'Nope' or table correlation name '' specified in GROUP BY clause"},
        {"SELECT Note, COUNT(*) FROM Item GROUP BY Note",
         "Invalid BLOB column 'Note' specified in GROUP BY clause"},
        {"SELECT Note, COUNT(*) FROM Item GROUP BY 1",
         "Invalid BLOB column 'Note' specified in GROUP BY clause"},
        {"SELECT DISTINCT ID, Note FROM Item",
         "Invalid BLOB column 'Note' specified in DISTINCT clause"},
        {"SELECT Name, SUM(Qty) FROM Item GROUP BY Name HAVING SUM(Qty)",
         "HAVING clause must be a boolean expression"},
        {"SELECT Name, COUNT(*) FROM Item GROUP BY Name HAVING SUM(Qty) > 10",
         "Expression in HAVING clause not found in source columns"},
        {"SELECT Name, SUM(ID) FROM Item GROUP BY Name HAVING SUM(Qty) > 10",
         "Expression in HAVING clause not found in source columns"},
    };
    for (const auto& c : cases) EXPECT_EQ(PrepareError(c.Sql), c.Message) << c.Sql;

    // The select list stops at 1024 columns before DISTINCT could count them.
    TQueryStatement s(db);
    // Fills the select list by hand with 1025 blank fields and calls the check directly, so that
    // DISTINCT's own limit is the one reached.
    TDataQuery q(s);
    for (int i = 0; i < 1025; ++i) q.ResultFields.push_back(std::make_unique<TResultField>(q));
    try {
        q.CheckDistinct();
        ADD_FAILURE() << "1025 DISTINCT columns passed";
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorMessage(), "Maximum number of columns (1024) in DISTINCT clause exceeded");
    }
}

}  // namespace
}  // namespace ostrim
