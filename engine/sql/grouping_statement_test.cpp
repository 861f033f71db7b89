// Grouping, aggregates, DISTINCT, HAVING, ORDER BY, TOP and UNION through the statement,
// end to end over small tables whose expected rows are written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "data_session.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using sqltest::Bytes;
using sqltest::PutInt;
using sqltest::TextBytes;
using testkit::CursorTest;
using testkit::NumberedField;

namespace fs = std::filesystem;

constexpr int32_t kNull = -999;

std::vector<std::string> ResultRows(TDataCursor& c) {
    return sqltest::VisibleRows(c, {",", "-", 2});
}

using Rows = std::vector<std::string>;

// "T": ID, G string(10), X integer, D date, Note memo; "U" and "V" of one string column A.
class GroupingStatementTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        TCreateTableRequest t;
        t.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "G", ftString, 10),
                    NumberedField(3, "X", ftInteger), NumberedField(4, "D", ftDate),
                    NumberedField(5, "Note", ftBlob, 0, fstMemo)};
        t.AllowNoPrimary = true;
        CreateLocally("T", t);
        auto writer = OpenLocalCursor("T");
        const struct {
            int32_t Id;
            const char* G;
            int32_t X, D;
        } rows[] = {{1, "b", 5, 100},    {2, "a", kNull, 200},  {3, "a", -3, 201},
                    {4, "c", 7, kNull},  {5, "a", -1, 205},     {6, "b", kNull, kNull},
                    {7, "c", kNull, 10}, {8, "d", kNull, kNull}};
        for (const auto& row : rows) {
            Bytes r(writer->GetRecordSize(), 0);
            PutInt(*writer, r, 1, row.Id);
            writer->PutFieldValue(2, r, false, false, TextBytes(row.G));
            if (row.X != kNull) PutInt(*writer, r, 3, row.X);
            if (row.D != kNull) PutInt(*writer, r, 4, row.D);
            writer->AppendRecord(r, false);
        }
        for (const char* name : {"U", "V"}) {
            TCreateTableRequest u;
            u.Fields = {NumberedField(1, "A", ftString, std::string_view(name) == "U" ? 4 : 12)};
            u.AllowNoPrimary = true;
            CreateLocally(name, u);
        }
        AppendStrings("U", {"x", "y", "y", "Z"});
        AppendStrings("V", {"y", "w", "a long value"});
    }
    void AppendStrings(const char* table, std::initializer_list<const char*> values) {
        auto writer = OpenLocalCursor(table);
        for (const char* v : values) {
            Bytes r(writer->GetRecordSize(), 0);
            writer->PutFieldValue(1, r, false, false, TextBytes(v));
            writer->AppendRecord(r, false);
        }
    }
    Rows Select(TQueryStatement& s, const std::string& sql) {
        s.RequestLive = false;
        s.Prepare(sql);
        TDataCursor* result = s.Execute();
        EXPECT_NE(result, nullptr) << sql;
        return result ? ResultRows(*result) : Rows{};
    }
    Rows Select(const std::string& sql) {
        TQueryStatement s(db);
        return Select(s, sql);
    }
};

TEST_F(GroupingStatementTest, GroupsAggregateTheirRowsAsTheAggregatesSay) {
    // a: X NULL first, then -3 and -1; b: 5, NULL; c: 7, NULL; d: X NULL only.
    EXPECT_EQ(Select("SELECT G, SUM(X), RUNSUM(X), COUNT(X), MAX(X), AVG(X), AVG(D), COUNT(*) "
                     "FROM T GROUP BY G"),
              (Rows{"a,-4,-4,2,-1,-2.00,202,3", "b,5,1,1,5,5.00,100,2", "c,7,8,1,7,7.00,10,2",
                    "d,-,8,0,-,0.00,0,1"}));
}

TEST_F(GroupingStatementTest, AggregatesAloneGiveOneRowAlsoOverNoRows) {
    EXPECT_EQ(Select("SELECT RUNSUM(X), SUM(X), MIN(X), AVG(X) FROM T"), (Rows{"8,8,-3,2.00"}));
    EXPECT_EQ(Select("SELECT COUNT(*) FROM T WHERE X > 0"), (Rows{"2"}));
    EXPECT_EQ(Select("SELECT COUNT(*) FROM T WHERE X > 100"), (Rows{"0"}));
    // SUM, MIN and COUNT(x) NULL; AVG finished over a counter of 0.
    EXPECT_EQ(Select("SELECT COUNT(X), SUM(X), MIN(X), AVG(X) FROM T WHERE X > 100"),
              (Rows{"-,-,-,0.00"}));
    // COUNT(*) beside another aggregate folds like the others: NULL over no rows.
    EXPECT_EQ(Select("SELECT COUNT(*), SUM(X) FROM T WHERE X > 100"), (Rows{"-,-"}));
}

TEST_F(GroupingStatementTest, HavingAndTopKeepWholeGroups) {
    EXPECT_EQ(Select("SELECT G, SUM(X) FROM T GROUP BY G HAVING SUM(X) > 0"), (Rows{"b,5", "c,7"}));
    EXPECT_EQ(Select("SELECT G, COUNT(*) FROM T GROUP BY G TOP 2"), (Rows{"a,3", "b,2"}));
    EXPECT_EQ(Select("SELECT G, COUNT(ID) FROM T GROUP BY G HAVING COUNT(ID) < 3 TOP 2"),
              (Rows{"b,2", "c,2"}));
    // A running sum goes on through a group HAVING drops.
    EXPECT_EQ(Select("SELECT G, RUNSUM(X) FROM T GROUP BY G HAVING G <> 'a'"),
              (Rows{"b,1", "c,8", "d,8"}));
    // HAVING reads plain group columns too, and an aggregate by its result name.
    EXPECT_EQ(Select("SELECT G, COUNT(*) AS N FROM T GROUP BY G HAVING N = 2 AND G <> 'c'"),
              (Rows{"b,2"}));
}

TEST_F(GroupingStatementTest, AnOrderByTheGroupingGivesNeedsNoSecondSort) {
    TQueryStatement same(db);
    EXPECT_EQ(Select(same, "SELECT G, COUNT(*) FROM T GROUP BY G ORDER BY G"),
              (Rows{"a,3", "b,2", "c,2", "d,1"}));
    EXPECT_EQ(same.MainQuery()->ResultSortCount, 1);
    TQueryStatement down(db);
    EXPECT_EQ(Select(down, "SELECT G, COUNT(*) FROM T GROUP BY G ORDER BY G DESC TOP 3"),
              (Rows{"d,1", "c,2", "b,2"}));
    EXPECT_EQ(down.MainQuery()->ResultSortCount, 2);
    // By an aggregate's result name, ties in the order the grouping gave.
    EXPECT_EQ(Select("SELECT G, COUNT(*) AS N FROM T GROUP BY G ORDER BY N DESC"),
              (Rows{"a,3", "b,2", "c,2", "d,1"}));
}

TEST_F(GroupingStatementTest, DistinctAndOrderByOverPlainRows) {
    EXPECT_EQ(Select("SELECT DISTINCT G FROM T"), (Rows{"a", "b", "c", "d"}));
    EXPECT_EQ(Select("SELECT ID, X FROM T WHERE X IS NOT NULL ORDER BY X DESC, ID"),
              (Rows{"4,7", "1,5", "5,-1", "3,-3"}));
    // Byte order, and without regard to case.
    EXPECT_EQ(Select("SELECT A FROM U ORDER BY 1"), (Rows{"Z", "x", "y", "y"}));
    EXPECT_EQ(Select("SELECT A FROM U ORDER BY A NOCASE"), (Rows{"x", "y", "y", "Z"}));
}

TEST_F(GroupingStatementTest, UnionsMergeTheirPartsAndOrderTheWhole) {
    // U's column is four characters wide: V's longer value is kept whole.
    EXPECT_EQ(Select("SELECT A FROM U UNION SELECT A FROM V ORDER BY A"),
              (Rows{"Z", "a long value", "w", "x", "y"}));
    EXPECT_EQ(Select("SELECT A FROM U UNION ALL SELECT A FROM V ORDER BY A DESC TOP 4"),
              (Rows{"y", "y", "y", "x"}));
    // TOP without ORDER BY counts the merged rows.
    EXPECT_EQ(Select("SELECT A FROM U UNION ALL SELECT A FROM V TOP 5"),
              (Rows{"x", "y", "y", "Z", "y"}));
    EXPECT_EQ(Select("SELECT A FROM U UNION SELECT A FROM V TOP 2").size(), 2u);
    // U's y twice, V's y and w again from the third part: ALL keeps them until the first
    // UNION drops every duplicate.
    EXPECT_EQ(Select("SELECT A FROM U UNION SELECT A FROM V UNION ALL SELECT A FROM V "
                     "ORDER BY A"),
              (Rows{"Z", "a long value", "w", "x", "y"}));
    EXPECT_EQ(Select("SELECT A FROM V UNION ALL SELECT A FROM V UNION SELECT A FROM U "
                     "ORDER BY A"),
              (Rows{"Z", "a long value", "a long value", "w", "w", "x", "y", "y"}));
}

// The shapes the program itself sends.
TEST_F(GroupingStatementTest, TheProgramsOwnGroupingStatements) {
    EXPECT_EQ(Select("select Count(ID) from T where X > 0"), (Rows{"2"}));
    EXPECT_EQ(Select("Select G from T group by G"), (Rows{"a", "b", "c", "d"}));
    EXPECT_EQ(Select("SELECT DISTINCT G, X FROM T WHERE \r(X < 0) and (G = 'a')"),
              (Rows{"a,-3", "a,-1"}));
}

TEST_F(GroupingStatementTest, AStatementRunAgainGivesTheSameRows) {
    TQueryStatement s(db);
    const Rows first = Select(s,
                              "SELECT G, SUM(X) AS S, AVG(D) FROM T GROUP BY G HAVING S > 0 "
                              "ORDER BY S DESC");
    EXPECT_EQ(first, (Rows{"c,7,10", "b,5,100"}));
    EXPECT_EQ(ResultRows(*s.Execute()), first);
    const Rows union_ = Select(s, "SELECT A FROM U UNION SELECT A FROM V ORDER BY A TOP 2");
    EXPECT_EQ(ResultRows(*s.Execute()), union_);
}

TEST_F(GroupingStatementTest, AggregateLoopsReportTheirProgress) {
    std::vector<uint16_t> percents;
    TQueryStatement s(db);
    s.ProgressHook = {&percents, [](void* owner, TQueryStatement&, uint16_t percent, bool&) {
                          static_cast<std::vector<uint16_t>*>(owner)->push_back(percent);
                      }};
    EXPECT_EQ(Select(s, "SELECT SUM(X) FROM T"), (Rows{"8"}));
    ASSERT_GT(percents.size(), 1u);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(percents.back(), 100);
    // The filtered count is read at once: only its end is reported.
    percents.clear();
    EXPECT_EQ(Select(s, "SELECT COUNT(*) FROM T WHERE X > 0"), (Rows{"2"}));
    EXPECT_EQ(percents, (std::vector<uint16_t>{100}));
}

// A result that fits the sort memory is kept cached and sorted where it is; a larger one
// is written as it fills and sorted through run files. Both give the same rows, equal keys
// in the order the rows were produced, and neither leaves a file in the private folder.
TEST_F(GroupingStatementTest, ResultsInsideAndBeyondTheSortMemoryGiveTheSameRows) {
    TCreateTableRequest big;
    big.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "K", ftInteger),
                  NumberedField(3, "S", ftString, 6)};
    big.AllowNoPrimary = true;
    CreateLocally("Big", big);
    constexpr int kRows = 20000;
    {
        auto writer = OpenLocalCursor("Big");
        for (int i = 1; i <= kRows; ++i) {
            Bytes r(writer->GetRecordSize(), 0);
            PutInt(*writer, r, 1, i);
            PutInt(*writer, r, 2, int32_t(uint32_t(i) * 7919u % 997u));
            writer->PutFieldValue(3, r, false, false,
                                  TextBytes("s" + std::to_string(i * 13 % 300)));
            writer->AppendRecord(r, false);
        }
    }
    const std::vector<std::string> statements = {
        "SELECT K, ID FROM Big ORDER BY K DESC",
        "SELECT K, COUNT(*), SUM(ID), MIN(ID) FROM Big GROUP BY K",
        "SELECT DISTINCT S FROM Big",
        "SELECT ID, K * 2 + 1 AS X FROM Big WHERE K < 50",
    };
    const auto temporaryFiles = [&] {
        std::error_code ignored;
        return std::distance(fs::directory_iterator(db->Session.TempFilesDirectory(), ignored),
                             fs::directory_iterator());
    };
    const auto filesBefore = temporaryFiles();
    std::vector<Rows> inMemory;
    for (const std::string& sql : statements) inMemory.push_back(Select(sql));
    db->Session.SetSortMemoryBytes(64 * 1024);
    for (size_t i = 0; i < statements.size(); ++i)
        EXPECT_EQ(Select(statements[i]), inMemory[i]) << statements[i];
    EXPECT_EQ(temporaryFiles(), filesBefore);

    ASSERT_EQ(inMemory[0].size(), size_t(kRows));
    EXPECT_EQ(inMemory[1].size(), 997u);
    EXPECT_EQ(inMemory[2].size(), 300u);
    // Keys descending, and within a key the rows as produced: IDs ascending.
    const auto split = [](const std::string& row) {
        const size_t comma = row.find(',');
        return std::pair{std::stoi(row.substr(0, comma)), std::stoi(row.substr(comma + 1))};
    };
    for (size_t i = 1; i < inMemory[0].size(); ++i) {
        const auto [k0, id0] = split(inMemory[0][i - 1]);
        const auto [k1, id1] = split(inMemory[0][i]);
        ASSERT_TRUE(k0 > k1 || (k0 == k1 && id0 < id1)) << inMemory[0][i - 1] << " " << inMemory[0][i];
    }
}

int64_t gTicks = 0;
int64_t TickingClock() {
    return gTicks += 1000;
}

TEST_F(GroupingStatementTest, TheStatementCountsTheRowsOfEveryPartAndEachTimeOnce) {
    SetQueryClock(&TickingClock);
    TQueryStatement s(db);
    const Rows rows = Select(s, "SELECT A FROM U UNION SELECT A FROM V UNION ALL SELECT A FROM V");
    SetQueryClock(nullptr);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_EQ(s.RowsAffected, 4 + 3 + 3);
    // Three runs of a second each and two merges of a second each.
    EXPECT_DOUBLE_EQ(s.ExecutionTime, 5.0);
}

}  // namespace
}  // namespace ostrim
