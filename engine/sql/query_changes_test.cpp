#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "data_query.h"
#include "data_table.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;

using sqltest::Bytes;
using sqltest::FirstColumn;
using sqltest::PutInt;
using sqltest::Rows;
using sqltest::RunSql;
using sqltest::SqlErrorOf;

using RowList = std::vector<std::string>;

class ChangeTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        db->CommitObserverOwner = &commits;
        db->CommitObserver = [](void* owner, bool end) {
            static_cast<std::vector<bool>*>(owner)->push_back(end);
        };
    }
    void TearDown() override {
        db->CommitObserver = nullptr;
        CursorTest::TearDown();
    }
    int32_t Run(std::string_view sql) { return RunSql(db, sql); }
    RowList RowsOf(const std::string& table) { return Rows(*OpenLocalCursor(table)); }
    // Rows 1..count of (ID, Qty) with Qty = ID unless given.
    void Numbers(const std::string& table, int count,
                 const std::function<int32_t(int32_t)>& qty = nullptr) {
        auto w = OpenLocalCursor(table);
        Bytes r(w->GetRecordSize(), 0);
        for (int32_t i = 1; i <= count; ++i) {
            w->ClearRecordBuffer(r);
            PutInt(*w, r, 1, i);
            PutInt(*w, r, 2, qty ? qty(i) : i);
            w->AppendRecord(r, false);
        }
    }
    std::vector<bool> commits;
};

TEST_F(ChangeTest, InsertValuesFillsDefaultsConvertsAndAppends) {
    Run("CREATE TABLE Item (ID AUTOINC, Name CHAR(10) DEFAULT 'none', Qty SMALLINT, Day DATE, "
        "Note MEMO, PRIMARY KEY (ID))");
    EXPECT_EQ(Run("INSERT INTO Item (Qty, Day) VALUES (5, '2024-02-28')"), 1);
    // NOAUTOINC keeps the written counter; a longer text is cut to the field.
    EXPECT_EQ(Run("INSERT INTO Item VALUES (7, \"abcdefghijklmn\", 70000 - 69993, NULL, "
                  "'memo text') NOAUTOINC"),
              1);
    EXPECT_EQ(Run("INSERT INTO Item (Name) VALUES ('x' || 'y')"), 1);
    const RowList rows = RowsOf("Item");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 9), "1|none|5|");
    EXPECT_NE(rows[0], "1|none|5|-|-");
    EXPECT_EQ(rows[0].substr(rows[0].size() - 2), "|-");
    EXPECT_EQ(rows[1], "7|abcdefghij|7|-|memo text");
    EXPECT_EQ(rows[2], "8|xy|-|-|-");
    // A date converted at preparation is the same date as a date read from the table.
    EXPECT_EQ(Run("DELETE FROM Item WHERE Day = '2024-02-28'"), 1);
    // A duplicate key names the target table, and nothing was appended.
    const auto e = testkit::CatchEngineError(
        [&] { Run("INSERT INTO Item VALUES (7, 'again', 1, NULL, NULL) NOAUTOINC"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(e->TableName(), "Item");
    EXPECT_EQ(RowsOf("Item").size(), 2u);
}

TEST_F(ChangeTest, BindingAndCheckingErrorsHaveTheirTexts) {
    Run("CREATE TABLE Item (ID INTEGER, Qty INTEGER, Day DATE, Name CHAR(10), PRIMARY KEY (ID))");
    Run("INSERT INTO Item VALUES (1, 2, NULL, 'n')");
    const struct {
        const char* Sql;
        const char* Message;
    } cases[] = {
        {"INSERT INTO Item VALUES (1, 2)",
         "The number of values must match the number of table columns"},
        {"INSERT INTO Item (Nope) VALUES (1)",
         "Invalid column name 'Nope' or table correlation name '' specified in table columns"},
        {"UPDATE Item x SET y.Qty = 1",
         "Invalid column name 'Qty' or table correlation name 'y' specified in table columns"},
        {"INSERT INTO Item (Day) VALUES ('2024-02-30')",
         "Date, time, or timestamp expression expected, instead found ''2024-02-30'' in update "
         "values"},
        {"INSERT INTO Item (Qty) VALUES ('abc')",
         "Type mismatch between column 'Qty' and constant ''abc'' in update values"},
        {"UPDATE Item SET Qty = 'abc'",
         "Type mismatch between column 'Qty' and constant ''abc'' in update values"},
        {"INSERT INTO Item (Day) VALUES ('x' || 'y')",
         "Type mismatch between column Day and constant value 'x' || 'y' in INSERT statement"},
        {"UPDATE Item SET Day = Name",
         "Type mismatch between column Day and constant value Name "
         "in UPDATE statement"},
        {"CREATE TABLE z (a INTEGER, PRIMARY KEY (c))",
         "Invalid field name 'c' specified for index ''"},
        {"CREATE INDEX ByX ON Item (Nope)", "Invalid field name 'Nope' specified for index 'ByX'"},
        {"CREATE TABLE z (a CHAR(5), TEXT INDEX (b))",
         "Invalid field name 'b' specified for text index"},
        {"ALTER TABLE Item DROP Nope", "Column Nope not found"},
        {"ALTER TABLE Item REDEFINE nope INTEGER", "Column nope not found"},
        {"ALTER TABLE Item ADD PRIMARY KEY (Qty)",
         "Cannot REDEFINE the primary key using the ADD keyword"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Sql);
        EXPECT_EQ(SqlErrorOf(db, c.Sql), c.Message);
    }
    EXPECT_EQ(RowsOf("Item"), (RowList{"1|2|-|n"}));
    EXPECT_FALSE(db->TableExists("z", false));
    EXPECT_FALSE(OpenLocalCursor("Item")->IndexExists("ByX"));
}

// A named result that a sort shortened (DISTINCT, GROUP BY, TOP) is a table like any other
// afterwards: it verifies, and rows added and deleted later come back as they should.
TEST_F(ChangeTest, ANamedResultShortenedByItsSortStaysASoundTable) {
    Run("CREATE TABLE K (ID INTEGER, k INTEGER)");
    Numbers("K", 300, [](int32_t i) { return i % 7; });
    struct TCase {
        const char* Select;
        int32_t Rows, Sixes;
    };
    const TCase cases[] = {
        {"SELECT DISTINCT k INTO R FROM K", 7, 1},
        {"SELECT k, COUNT(*) INTO R FROM K GROUP BY k", 7, 1},
        {"SELECT ID, k INTO R FROM K ORDER BY k DESC, ID TOP 5", 5, 5},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Select);
        Run(c.Select);
        EXPECT_EQ(RowsOf("R").size(), size_t(c.Rows));
        EXPECT_TRUE(NewLocalCursor("R", true)->VerifyOrRepairTable(false, false, false));
        EXPECT_EQ(Run("DELETE FROM R WHERE k = 6"), c.Sixes);
        EXPECT_EQ(Run("INSERT INTO R (k) VALUES (40)"), 1);
        EXPECT_EQ(Run("INSERT INTO R (k) VALUES (41)"), 1);
        EXPECT_EQ(RowsOf("R").size(), size_t(c.Rows - c.Sixes + 2));
        EXPECT_TRUE(NewLocalCursor("R", true)->VerifyOrRepairTable(false, false, false));
    }
}

TEST_F(ChangeTest, UpdateChangesEveryQualifyingRowExactlyOnce) {
    Run("CREATE TABLE K (ID INTEGER, k INTEGER)");
    Run("CREATE INDEX ByK ON K (k)");
    Numbers("K", 20);
    // The index serves the WHERE, and every update moves its key forward in that index.
    EXPECT_EQ(Run("UPDATE K SET k = k + 1 WHERE k > 5"), 15);
    RowList expected;
    for (int i = 1; i <= 20; ++i)
        expected.push_back(std::to_string(i) + "|" + std::to_string(i > 5 ? i + 1 : i));
    EXPECT_EQ(RowsOf("K"), expected);
    // Rows that leave the filter by their own update count once, and the walk goes on.
    EXPECT_EQ(Run("UPDATE K SET k = 0 WHERE k >= 10"), 12);
    EXPECT_EQ(Run("UPDATE K SET k = k + 100"), 20);
    EXPECT_EQ(Run("UPDATE K SET k = ID, ID = k WHERE ID = 1"), 1);
    EXPECT_EQ(RowsOf("K").front(), "101|1");
    EXPECT_EQ(Run("UPDATE K SET k = k + 1 WHERE k = 100"), 12);
    EXPECT_TRUE(NewLocalCursor("K", true)->VerifyOrRepairTable(false, false, false));
}

// A run of posts takes the key moves too: one that meets a later row's key fails there, the
// rows before it moved with their keys, the index still sound.
TEST_F(ChangeTest, AKeyMovedOntoALaterRowsKeyFailsThereAndTheRowsBeforeItStayMoved) {
    Run("CREATE TABLE u (ID INTEGER, k INTEGER, PRIMARY KEY (k))");
    for (const char* row : {"1, 10", "2, 20", "3, 30", "4, 31", "5, 40"})
        Run(std::string("INSERT INTO u VALUES (") + row + ")");
    const RowList before = RowsOf("u");
    Run("START TRANSACTION");
    const auto e = testkit::CatchEngineError([&] { Run("UPDATE u SET k = k + 1"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(RowsOf("u"), (RowList{"1|11", "2|21", "3|30", "4|31", "5|40"}));
    EXPECT_EQ(Run("UPDATE u SET k = k + 100 WHERE ID >= 3"), 3);
    Run("ROLLBACK");
    EXPECT_EQ(RowsOf("u"), before);
    EXPECT_EQ(Run("UPDATE u SET k = 100 - k"), 5);
    EXPECT_EQ(RowsOf("u"), (RowList{"5|60", "4|69", "3|70", "2|80", "1|90"}));
    EXPECT_TRUE(NewLocalCursor("u", true)->VerifyOrRepairTable(false, false, false));
}

// A run's moves of keys no index refuses wait for its end and go there sorted, each index's
// in one pass: a row failing on the way (a maximum passed, a unique key taken) ends the
// statement there with the rows before it moved in every index and the rows from it on as
// they were, as posts one after another leave them; the commits between runs fall as ever.
// A sorted pass that fails (a row's key missing from a damaged index) is taken back and the
// rows go one by one, the damaged row failing alone; outside an explicit transaction the
// statement then fails whole, every row as it was.
TEST_F(ChangeTest, KeyMovesWaitingForTheRunsEndLeaveTheIndexesAsSinglePostsWould) {
    constexpr int kRows = 1200;
    constexpr int kFailing = 700;
    struct TCase {
        const char* Name;
        const char* Prepare;  // makes row kFailing fail, or empty
        const char* Update;
        uint16_t Error;  // row kFailing's, 0 for none
        bool LosesKey;   // row kFailing's key taken out of ByK beforehand
        bool Alone = false;  // outside an explicit transaction: the statement fails whole
    };
    const TCase cases[] = {
        {"every key moved over committed intervals", "",
         "UPDATE m SET K = K + 1 COMMIT INTERVAL 500", 0, false},
        {"a maximum passed", "UPDATE m SET K = 5000 WHERE ID = 700", "UPDATE m SET K = K + 1",
         OSTRIM_MAXVALERR, false},
        {"a unique key taken", "UPDATE m SET U = -5 WHERE ID = 700",
         "UPDATE m SET K = K + 1, U = ABS(U)", OSTRIM_KEYVIOL, false},
        {"a key missing", "", "UPDATE m SET K = K + 1", OSTRIM_INDEXCORRUPT, true},
        {"a key missing, no transaction", "", "UPDATE m SET K = K + 1", OSTRIM_INDEXCORRUPT,
         true, true},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Run("CREATE TABLE m (ID INTEGER, K INTEGER MAXIMUM 5000, U INTEGER, PRIMARY KEY (U))");
        Run("CREATE INDEX ByK ON m (K)");
        {
            auto w = OpenLocalCursor("m");
            Bytes r(w->GetRecordSize(), 0);
            for (int32_t i = 1; i <= kRows; ++i) {
                w->ClearRecordBuffer(r);
                PutInt(*w, r, 1, i);
                PutInt(*w, r, 2, i * 7 % kRows);
                PutInt(*w, r, 3, i);
                w->AppendRecord(r, false);
            }
        }
        if (*c.Prepare) Run(c.Prepare);
        if (c.LosesKey) {
            auto damaging = OpenLocalCursor("m", true);
            damaging->SetIndexName("ByK");
            testkit::RemoveRecordKey(*damaging, damaging->GetIndexNumber(), kFailing);
        }
        const RowList before = RowsOf("m");
        if (c.Error) {
            if (!c.Alone) Run("START TRANSACTION");
            const auto e = testkit::CatchEngineError([&] { Run(c.Update); });
            ASSERT_TRUE(e);
            EXPECT_EQ(e->ErrorCode(), c.Error);
            if (!c.Alone) Run("COMMIT");
        } else {
            EXPECT_EQ(Run(c.Update), kRows);
        }
        const int moved = c.Alone ? 0 : c.Error ? kFailing - 1 : kRows;
        // Rows read "ID|K|U" in U's order, which stays: those moved have K one higher.
        RowList expected;
        int low = 0;
        for (const std::string& row : before) {
            const size_t bar = row.find('|');
            const int32_t k = std::stoi(row.substr(bar + 1)) + (std::stoi(row) <= moved ? 1 : 0);
            low += k < 600 ? 1 : 0;
            expected.push_back(row.substr(0, bar + 1) + std::to_string(k) +
                               row.substr(row.find('|', bar + 1)));
        }
        EXPECT_EQ(RowsOf("m"), expected);
        EXPECT_EQ(Run("SELECT ID FROM m WHERE U = 5"), 1);
        if (!c.LosesKey) {
            EXPECT_EQ(Run("SELECT ID FROM m WHERE K < 600"), low);
            EXPECT_TRUE(NewLocalCursor("m", true)->VerifyOrRepairTable(false, false, false));
        }
        Run("DROP TABLE m");
    }
}

// Waiting key moves that reverse the keys' order, of two indexes over the moved field (one
// of them over two fields), with rows whose keys stay among those that move: every index
// then finds each row by its new values only, alone or under a transaction.
TEST_F(ChangeTest, WaitingKeyMovesReversingTheOrderLeaveEveryIndexRight) {
    constexpr int kRows = 2500;
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "transaction" : "alone");
        Run("CREATE TABLE w (ID INTEGER, A INTEGER, B INTEGER, U INTEGER, PRIMARY KEY (U))");
        Run("CREATE INDEX ByA ON w (A)");
        Run("CREATE INDEX ByAB ON w (A, B)");
        Run("CREATE INDEX ByB ON w (B)");
        std::vector<int32_t> a(kRows + 1), b(kRows + 1);
        {
            auto w = OpenLocalCursor("w");
            Bytes r(w->GetRecordSize(), 0);
            for (int32_t i = 1; i <= kRows; ++i) {
                a[size_t(i)] = i * 13 % 997;
                b[size_t(i)] = i % 11;
                w->ClearRecordBuffer(r);
                PutInt(*w, r, 1, i);
                PutInt(*w, r, 2, a[size_t(i)]);
                PutInt(*w, r, 3, b[size_t(i)]);
                PutInt(*w, r, 4, i);
                w->AppendRecord(r, false);
            }
        }
        if (inTransaction) Run("START TRANSACTION");
        EXPECT_EQ(Run("UPDATE w SET A = 3000 - A * 2 WHERE ID < 2400 AND B <> 3"),
                  [&] {
                      int n = 0;
                      for (int32_t i = 1; i < 2400; ++i) n += b[size_t(i)] != 3 ? 1 : 0;
                      return n;
                  }());
        if (inTransaction) Run("COMMIT");
        for (int32_t i = 1; i <= kRows; ++i)
            if (i < 2400 && b[size_t(i)] != 3) a[size_t(i)] = 3000 - a[size_t(i)] * 2;
        EXPECT_TRUE(NewLocalCursor("w", true)->VerifyOrRepairTable(false, false, false));
        // Each index by a range of its keys, against the values.
        const auto count = [&](auto&& holds) {
            int n = 0;
            for (int32_t i = 1; i <= kRows; ++i) n += holds(i) ? 1 : 0;
            return n;
        };
        EXPECT_EQ(Run("SELECT ID FROM w WHERE A >= 1500 AND A < 2600"),
                  count([&](int32_t i) { return a[size_t(i)] >= 1500 && a[size_t(i)] < 2600; }));
        EXPECT_EQ(Run("SELECT ID FROM w WHERE A = 1000"),
                  count([&](int32_t i) { return a[size_t(i)] == 1000; }));
        EXPECT_EQ(Run("SELECT ID FROM w WHERE A = 2000 AND B = 6"),
                  count([&](int32_t i) { return a[size_t(i)] == 2000 && b[size_t(i)] == 6; }));
        EXPECT_EQ(Run("SELECT ID FROM w WHERE A < 500"),
                  count([&](int32_t i) { return a[size_t(i)] < 500; }));
        // Walked along ByA, the rows come in A's order, each once.
        auto byA = OpenLocalCursor("w");
        byA->SetIndexName("ByA");
        Bytes r(byA->GetRecordSize(), 0);
        std::vector<int32_t> seen;
        int32_t last = std::numeric_limits<int32_t>::min();
        byA->First();
        while (byA->GetNextRecord(r) == 0) {
            const int32_t id = sqltest::IntOf(*byA, r, 1);
            const int32_t value = sqltest::IntOf(*byA, r, 2);
            EXPECT_LE(last, value);
            EXPECT_EQ(value, a[size_t(id)]);
            last = value;
            seen.push_back(id);
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(seen.size(), size_t(kRows));
        EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
        byA.reset();
        Run("DROP TABLE w");
    }
}

TEST_F(ChangeTest, ComputedValuesReadTheRowBeforeAnyIsPutAndCarryNullsAndTypes) {
    Run("CREATE TABLE P (ID INTEGER, I INTEGER, S SMALLINT, F FLOAT, L LARGEINT, T CHAR(8))");
    Run("CREATE INDEX ByS ON P (S)");
    Run("INSERT INTO P VALUES (1, 5, 2, 1.5, 10, 'a')");
    Run("INSERT INTO P VALUES (2, NULL, 3, NULL, NULL, 'b')");
    Run("INSERT INTO P VALUES (3, -4, NULL, 0.25, 9000000000, NULL)");
    // A SMALLINT target takes an INTEGER value, a FLOAT one a sum with an INTEGER, and each
    // value reads the row as it was: I and S swap through their expressions.
    EXPECT_EQ(Run("UPDATE P SET I = S * 3 + 1, S = I, F = F * 2 + I, L = L - I"), 3);
    EXPECT_EQ(RowsOf("P"),
              (RowList{"1|7|5|8.000000|5|a", "2|10|-|-|-|b", "3|-|-4|-3.500000|9000000004|-"}));
    // A value become null is stored as every null is: its bytes zero, not those it had;
    // also the one value of an UPDATE.
    const auto thirdRowsField = [&](int field, size_t size) {
        auto c = OpenLocalCursor("P");
        Bytes r(c->GetRecordSize(), 0);
        c->First();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c->GetNextRecord(r), 0);
        const auto at = r.begin() + ptrdiff_t(c->GetFieldDefByNumber(field).Offset());
        return Bytes(at, at + ptrdiff_t(size) + 1);
    };
    EXPECT_EQ(thirdRowsField(2, 4), Bytes(5, 0));
    EXPECT_NE(thirdRowsField(4, 8), Bytes(9, 0));
    EXPECT_EQ(Run("UPDATE P SET F = F * I WHERE ID = 3"), 1);
    EXPECT_EQ(thirdRowsField(4, 8), Bytes(9, 0));
    // The index on S moved with the values it was built from.
    EXPECT_EQ(Run("UPDATE P SET T = 'x' WHERE S = 5"), 1);
    EXPECT_EQ(Run("UPDATE P SET T = 'y' WHERE S = -4"), 1);
    EXPECT_EQ(RowsOf("P").front(), "1|7|5|8.000000|5|x");
    EXPECT_TRUE(NewLocalCursor("P", true)->VerifyOrRepairTable(false, false, false));
}

TEST_F(ChangeTest, AnUpdateMeetingARecordAnotherCursorHoldsFailsAndChangesNothing) {
    Run("CREATE TABLE H (ID INTEGER, Qty INTEGER)");
    Numbers("H", 10);
    const RowList before = RowsOf("H");
    auto holder = OpenLocalCursor("H");
    Bytes r(holder->GetRecordSize(), 0);
    holder->First();
    for (int i = 0; i < 4; ++i) ASSERT_EQ(holder->GetNextRecord(r), 0);
    ASSERT_EQ(holder->GetCurrentRecord(r, true), 0);
    const auto e = testkit::CatchEngineError([&] { Run("UPDATE H SET Qty = Qty * 2"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_RECLOCKFAILED);
    EXPECT_FALSE(db->InTransaction);
    holder->CancelRecord();
    EXPECT_EQ(RowsOf("H"), before);
    EXPECT_EQ(Run("UPDATE H SET Qty = Qty * 2"), 10);
    EXPECT_EQ(RowsOf("H").back(), "10|20");
}

TEST_F(ChangeTest, BlobsAreWrittenWholeAndSetToNullEmpty) {
    Run("CREATE TABLE Doc (ID INTEGER, Body MEMO, Raw BLOB)");
    Run("INSERT INTO Doc VALUES (1, 'hello', NULL)");
    EXPECT_EQ(RowsOf("Doc"), (RowList{"1|hello|-"}));
    // Values read the row as it was: Raw takes the old text. An empty BLOB keeps no
    // blocks, and reads as NULL.
    Run("UPDATE Doc SET Body = NULL, Raw = Body");
    EXPECT_EQ(RowsOf("Doc"), (RowList{"1|-|hello"}));
    Run("UPDATE Doc SET Body = 'xy' || 'z'");
    EXPECT_EQ(RowsOf("Doc"), (RowList{"1|xyz|hello"}));
    EXPECT_EQ(SqlErrorOf(db, "UPDATE Doc SET Raw = 'abc'"),
              "Type mismatch between column 'Raw' and constant ''abc'' in update values");
}

TEST_F(ChangeTest, DeleteRemovesTheRowsOfTheWhereAndTakesParameters) {
    Run("CREATE TABLE Article (ArticleID INTEGER, Qty INTEGER, PRIMARY KEY (ArticleID))");
    Numbers("Article", 10);
    EXPECT_EQ(Run("DELETE FROM Article WHERE Qty > 7 OR Qty = 2"), 4);
    EXPECT_EQ(FirstColumn(*OpenLocalCursor("Article")), (std::vector<int32_t>{1, 3, 4, 5, 6, 7}));
    TQueryStatement s(db);
    s.Prepare("Delete from Article where ArticleID=?");
    TSqlParamBlock params;
    FieldDescriptor d = MakeFieldDescriptor("ID", ftInteger);
    d.SetPhysicalSize(4);
    d.SetOffset(0);
    params.Descriptors.push_back(d);
    params.Values = {1, 0, 0, 0, 0};
    StoreLE<int32_t>(params.Values.data() + 1, 5);
    s.Execute(1, &params);
    EXPECT_EQ(s.RowsAffected, 1);
    StoreLE<int32_t>(params.Values.data() + 1, 3);
    s.Execute(1, &params);
    EXPECT_EQ(FirstColumn(*OpenLocalCursor("Article")), (std::vector<int32_t>{1, 4, 6, 7}));
    EXPECT_EQ(Run("DELETE FROM Article"), 4);
    EXPECT_TRUE(RowsOf("Article").empty());

    Run("CREATE TABLE DBManagerCS (ID INTEGER, StartUp BOOLEAN)");
    Run("INSERT INTO DBManagerCS VALUES (1, true)");
    Run("INSERT INTO DBManagerCS VALUES (2, true)");
    Run("INSERT INTO DBManagerCS VALUES (3, NULL)");
    EXPECT_EQ(Run("UPDATE DBManagerCS SET StartUp = false where ID<>2"), 2);
    EXPECT_EQ(RowsOf("DBManagerCS"), (RowList{"1|F", "2|T", "3|F"}));
}

// A DELETE through an index takes its records a run at a time: every index loses exactly
// their keys, a rollback brings all of it back, and the freed records go to the free chain
// as deletes one by one give them, so that rows appended afterwards take the same places.
TEST_F(ChangeTest, DeletesInRunsKeepTheIndexesAndTheFreeChainAsSingleDeletesWould) {
    const auto qty = [](int32_t i) { return int32_t((int64_t(i) * 7919) % 1000); };
    for (const std::string name : {"A", "B"}) {
        Run("CREATE TABLE " + name + " (ID INTEGER, Qty INTEGER, PRIMARY KEY (ID))");
        Run("CREATE INDEX " + name + "ByQty ON " + name + " (Qty)");
        Numbers(name, 3000, qty);
    }
    const RowList before = RowsOf("A");
    Run("START TRANSACTION");
    EXPECT_EQ(Run("DELETE FROM A WHERE Qty < 500"), 1500);
    Run("ROLLBACK");
    EXPECT_EQ(RowsOf("A"), before);
    EXPECT_EQ(Run("DELETE FROM A WHERE Qty < 500"), 1500);
    Run("START TRANSACTION");
    for (int32_t i = 1; i <= 3000; ++i) {
        if (qty(i) < 500) {
            ASSERT_EQ(Run("DELETE FROM B WHERE ID = " + std::to_string(i)), 1);
        }
    }
    Run("COMMIT");
    for (const std::string name : {"A", "B"}) {
        auto w = OpenLocalCursor(name);
        Bytes r(w->GetRecordSize(), 0);
        for (int32_t i = 3001; i <= 3400; ++i) {
            w->ClearRecordBuffer(r);
            PutInt(*w, r, 1, i);
            PutInt(*w, r, 2, qty(i));
            w->AppendRecord(r, false);
        }
    }
    EXPECT_EQ(RowsOf("A"), RowsOf("B"));
    for (const std::string name : {"A", "B"}) {
        SCOPED_TRACE(name);
        auto c = OpenLocalCursor(name);
        c->SetIndexName(name + "ByQty");
        EXPECT_EQ(c->GetRecordCount(), 1900);
        c->First();
        Bytes r(c->GetRecordSize(), 0);
        int32_t last = -1;
        int32_t below = 0;
        while (c->GetNextRecord(r) == 0) {
            const int32_t q = sqltest::IntOf(*c, r, 2);
            EXPECT_GE(q, last);
            last = q;
            below += q < 500 ? 1 : 0;
        }
        EXPECT_EQ(below, 198);
        c->Close();
        EXPECT_TRUE(NewLocalCursor(name, true)->VerifyOrRepairTable(false, false, false));
    }
}

// A DELETE in runs passes the records within its locks ahead unread, counting each as a
// row: the progress hook stops it at the row where it stops deletes one by one, the first
// report at 40% or more, with the matching rows before that one gone; inside a transaction
// and outside one, for steps of the progress a run spans or not.
TEST_F(ChangeTest, ADeleteInRunsStoppedByTheProgressHookStopsAtTheSameRow) {
    const auto qty = [](int32_t i) { return int32_t((int64_t(i) * 7919) % 1000); };
    struct Case {
        uint16_t Steps;
        int32_t Deleted;  // the rows before the one the first report at 40% or more meets
    };
    const Case cases[] = {{3, 989}, {10, 599}, {100, 599}};
    for (const Case& c : cases) {
        db->Session.SetProgressSteps(c.Steps);
        RowList expected;
        int32_t matching = 0;
        for (int32_t i = 1; i <= 3000; ++i)
            if (qty(i) >= 500 || ++matching > c.Deleted)
                expected.push_back(std::to_string(i) + "|" + std::to_string(qty(i)));
        for (const std::string way : {"A", "B"}) {
            const std::string name = way + std::to_string(c.Steps);
            SCOPED_TRACE(name);
            Run("CREATE TABLE " + name + " (ID INTEGER, Qty INTEGER, PRIMARY KEY (ID))");
            Run("CREATE INDEX " + name + "ByQty ON " + name + " (Qty)");
            Numbers(name, 3000, qty);
            const bool inTransaction = way == "A";
            if (inTransaction) Run("START TRANSACTION");
            TQueryStatement s(db);
            s.ProgressHook.Call = [](void*, TQueryStatement&, uint16_t percent, bool& abort) {
                if (percent >= 40) abort = true;
            };
            s.Prepare("DELETE FROM " + name + " WHERE Qty < 500");
            s.Execute();
            if (inTransaction) Run("COMMIT");
            EXPECT_EQ(s.RowsAffected, c.Deleted);
            EXPECT_EQ(RowsOf(name), expected);
        }
    }
}

TEST_F(ChangeTest, InsertSelectTakesTheRowsOfAnotherTableOrItsOwnOnce) {
    Run("CREATE TABLE u (ID INTEGER, Name CHAR(10), Note MEMO)");
    Run("CREATE TABLE t (ID INTEGER, Name CHAR(4), Note MEMO)");
    Run("INSERT INTO u VALUES (1, 'one', 'first')");
    Run("INSERT INTO u VALUES (2, 'two', NULL)");
    Run("INSERT INTO u VALUES (3, 'three', 'third')");
    EXPECT_EQ(Run("INSERT INTO t SELECT * FROM u WHERE ID <> 2"), 2);
    EXPECT_EQ(Run("INSERT INTO t (Name, ID) SELECT Name, ID * 10 FROM u WHERE ID = 2"), 1);
    EXPECT_EQ(RowsOf("t"), (RowList{"1|one|first", "3|thre|third", "20|two|-"}));
    // The SELECT over the target is fixed before the first row goes in: each row once.
    EXPECT_EQ(Run("INSERT INTO t SELECT * FROM t"), 3);
    EXPECT_EQ(RowsOf("t").size(), 6u);
    EXPECT_EQ(SqlErrorOf(db, "INSERT INTO t SELECT ID, Name FROM u"),
              "The number of values must match the number of table columns");
    // An aggregate-only SELECT gives its one row.
    EXPECT_EQ(Run("INSERT INTO t (ID) SELECT COUNT(*) FROM u"), 1);
    EXPECT_EQ(RowsOf("t").back(), "3|-|-");
}

TEST_F(ChangeTest, InsertSelectGivesColumnsOfTheTargetsTypeAsTheyAre) {
    Run("CREATE TABLE s (ID INTEGER, Flag BOOLEAN, Day DATE, Amount FLOAT, Name CHAR(6), "
        "Small SMALLINT)");
    Run("CREATE TABLE d (ID INTEGER, Flag BOOLEAN, Day DATE, Amount FLOAT, Name CHAR(6), "
        "Small INTEGER, PRIMARY KEY (ID))");
    Run("INSERT INTO s VALUES (1, true, '2024-02-28', 1.5, 'abc', 7)");
    Run("INSERT INTO s VALUES (2, NULL, NULL, NULL, NULL, NULL)");
    Run("INSERT INTO s VALUES (3, false, '1999-12-31', -2.25, 'abcdef', -3)");
    EXPECT_EQ(Run("INSERT INTO d SELECT * FROM s"), 3);
    const RowList source = RowsOf("s");
    EXPECT_EQ(RowsOf("d"), source);
    EXPECT_EQ(source[1], "2|-|-|-|-|-");
    // Named out of order, a computed value beside the columns given as they are.
    EXPECT_EQ(Run("INSERT INTO d (Name, ID, Day, Small) SELECT Name, ID + 10, Day, Small FROM s"),
              3);
    const auto split = [](const std::string& row) {
        std::vector<std::string> values(1);
        for (char c : row) {
            if (c == '|')
                values.emplace_back();
            else
                values.back().push_back(c);
        }
        return values;
    };
    const RowList rows = RowsOf("d");
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        const std::vector<std::string> from = split(source[i]);
        EXPECT_EQ(rows[3 + i],
                  std::to_string(i + 11) + "|-|" + from[2] + "|-|" + from[4] + "|" + from[5]);
    }
    // A key given as it is still meets the primary's check; the statement's rows go back.
    const auto e = testkit::CatchEngineError([&] { Run("INSERT INTO d SELECT * FROM s"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    EXPECT_EQ(RowsOf("d").size(), 6u);
}

TEST_F(ChangeTest, InSubSelectsOverTheTargetSeeTheRowsAsTheyWereBefore) {
    Run("CREATE TABLE Emp (ID INTEGER, DeptID INTEGER, Name CHAR(10))");
    Run("INSERT INTO Emp VALUES (1, 10, 'Ann')");
    Run("INSERT INTO Emp VALUES (2, 10, 'Bob')");
    Run("INSERT INTO Emp VALUES (3, 20, 'Cid')");
    Run("INSERT INTO Emp VALUES (4, 10, 'Dan')");
    EXPECT_EQ(Run("DELETE FROM Emp WHERE DeptID IN (SELECT DeptID FROM Emp WHERE Name = 'Ann')"),
              3);
    EXPECT_EQ(RowsOf("Emp"), (RowList{"3|20|Cid"}));
    Run("INSERT INTO Emp VALUES (5, 30, 'Eve')");
    EXPECT_EQ(Run("UPDATE Emp SET DeptID = 30 WHERE DeptID IN (SELECT DeptID FROM Emp WHERE "
                  "Name = 'Cid')"),
              1);
    EXPECT_EQ(RowsOf("Emp"), (RowList{"3|30|Cid", "5|30|Eve"}));
}

TEST_F(ChangeTest, UpdateFromJoinedTablesReadsTheirCurrentRows) {
    Run("CREATE TABLE Article (ArticleID INTEGER, Author CHAR(30), UserID INTEGER)");
    Run("CREATE TABLE User (UserID INTEGER, Name CHAR(10), Surname CHAR(10))");
    Run("INSERT INTO User VALUES (7, 'Ann', 'Lee')");
    Run("INSERT INTO User VALUES (8, 'Bob', 'Ray')");
    Run("INSERT INTO Article VALUES (1, 'Bob Ray', NULL)");
    Run("INSERT INTO Article VALUES (2, 'Nobody', NULL)");
    Run("INSERT INTO Article VALUES (3, 'Ann Lee', NULL)");
    EXPECT_EQ(Run("UPDATE \"Article\" SET Article.UserID=User.UserID FROM Article LEFT JOIN "
                  "User ON Article.Author=User.Name || ' ' || User.Surname;"),
              3);
    EXPECT_EQ(RowsOf("Article"), (RowList{"1|Bob Ray|8", "2|Nobody|-", "3|Ann Lee|7"}));
    EXPECT_EQ(Run("UPDATE Article SET UserID = 0 FROM Article INNER JOIN User ON "
                  "Article.UserID = User.UserID WHERE User.Name = 'Ann'"),
              1);
    EXPECT_EQ(RowsOf("Article"), (RowList{"1|Bob Ray|8", "2|Nobody|-", "3|Ann Lee|0"}));
}

// The program's deletion of a category: its documents' attachments, its documents (found
// through the full-text index), then the category, in one transaction of the caller's.
class CategoryDeletionTest : public ChangeTest {
  protected:
    void SetUp() override {
        ChangeTest::SetUp();
        Run("CREATE TABLE Article (ArticleID INTEGER, Title CHAR(20), CategoriesID CHAR(250), "
            "PRIMARY KEY (ArticleID) TEXT INDEX (Title, CategoriesID))");
        Run("CREATE TABLE Attachment (ID INTEGER, ArticleID INTEGER, PRIMARY KEY (ID))");
        Run("CREATE INDEX ArticleID ON Attachment (ArticleID)");
        Run("CREATE TABLE Category (CategoryID INTEGER, Name CHAR(20), PRIMARY KEY (CategoryID))");
        Run("INSERT INTO Category VALUES (5, 'five')");
        Run("INSERT INTO Category VALUES (7, 'seven')");
        const char* categories[] = {"c5", "c7", "c5 c7", "c7", "c5"};
        for (int i = 0; i < 5; ++i) {
            Run("INSERT INTO Article VALUES (" + std::to_string(i + 1) + ", 'doc', '" +
                categories[i] + "')");
            for (int k = 0; k < 2; ++k)
                Run("INSERT INTO Attachment VALUES (" + std::to_string(10 * (i + 1) + k) + ", " +
                    std::to_string(i + 1) + ")");
        }
        before = {RowsOf("Article"), RowsOf("Attachment"), RowsOf("Category")};
    }
    int32_t Run(const std::string& sql) { return RunSql(db, sql); }
    void DeleteCategory() {
        EXPECT_EQ(Run("Delete from Attachment where ArticleID in (select ArticleID from Article "
                      "Where TEXTSEARCH(\"c5\" IN CategoriesID))"),
                  6);
        EXPECT_EQ(Run("Delete from Article Where TEXTSEARCH(\"c5\" IN CategoriesID)"), 3);
        EXPECT_EQ(Run("Delete from Category Where CategoryID=5"), 1);
    }
    std::vector<RowList> before;
};

TEST_F(CategoryDeletionTest, CommittedWithFlushEverythingOfTheCategoryIsGone) {
    db->StartTransaction(false);
    DeleteCategory();
    EXPECT_TRUE(commits.empty());
    Run("COMMIT FLUSH");
    EXPECT_EQ(commits, (std::vector<bool>{true}));
    EXPECT_EQ(RowsOf("Article"), (RowList{"2|doc|c7", "4|doc|c7"}));
    EXPECT_EQ(RowsOf("Attachment"), (RowList{"20|2", "21|2", "40|4", "41|4"}));
    EXPECT_EQ(RowsOf("Category"), (RowList{"7|seven"}));
    for (const char* table : {"Article", "Attachment", "Category"})
        EXPECT_TRUE(NewLocalCursor(table, true)->VerifyOrRepairTable(false, false, false)) << table;
}

TEST_F(CategoryDeletionTest, RolledBackEveryTableIsAsItWas) {
    Run("START TRANSACTION");
    DeleteCategory();
    Run("ROLLBACK");
    EXPECT_EQ((std::vector<RowList>{RowsOf("Article"), RowsOf("Attachment"), RowsOf("Category")}),
              before);
    EXPECT_EQ(Run("SELECT * FROM Article WHERE TEXTSEARCH(\"c5\" IN CategoriesID)"), 3);
}

// 100-byte records: 9 + (4 + 1) + (85 + 1).
class IntervalTest : public ChangeTest {
  protected:
    void SetUp() override {
        ChangeTest::SetUp();
        Run("CREATE TABLE t (ID INTEGER, Qty INTEGER, Pad CHAR(79))");
        ASSERT_EQ(OpenLocalCursor("t")->GetRecordSize(), 100);
        Numbers("t", 1000);
    }
    // How many of the records from..to the cursor's table holds locked.
    static int32_t LockedRecords(const TDataCursor& cursor, int32_t from, int32_t to) {
        int32_t n = 0;
        for (int32_t r = from; r <= to; ++r)
            n += cursor.GetTable()->GetLockedRecords().IsSet(r) ? 1 : 0;
        return n;
    }
    int Changed(int32_t from) {
        int n = 0;
        for (int32_t q : Column(2)) n += q >= from ? 1 : 0;
        return n;
    }
    // Table e: 20 rows whose Qty + 60 passes its maximum at the tenth alone.
    void CreateFailingTable() {
        Run("CREATE TABLE e (ID INTEGER, Qty INTEGER MAXIMUM 100)");
        auto w = OpenLocalCursor("e");
        Bytes r(w->GetRecordSize(), 0);
        for (int32_t i = 1; i <= 20; ++i) {
            w->ClearRecordBuffer(r);
            PutInt(*w, r, 1, i);
            PutInt(*w, r, 2, i == 10 ? 50 : 1);
            w->AppendRecord(r, false);
        }
    }
    std::vector<int32_t> Column(int position) {
        auto c = OpenLocalCursor("t");
        std::vector<int32_t> out;
        Bytes r(c->GetRecordSize(), 0);
        c->First();
        while (c->GetNextRecord(r) == 0) out.push_back(sqltest::IntOf(*c, r, position));
        return out;
    }
};

TEST_F(IntervalTest, AStatementOfItsOwnCommitsEveryIntervalAndAtTheEnd) {
    ASSERT_EQ(OpenLocalCursor("t")->GetRecordSize(), 100);
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 10000"), 1000);
    // The session's defaults give 327 rows of 100 bytes.
    EXPECT_EQ(commits, (std::vector<bool>{false, false, false, true}));
    EXPECT_FALSE(db->InTransaction);
    commits.clear();
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 10000 COMMIT INTERVAL 400"), 1000);
    EXPECT_EQ(commits, (std::vector<bool>{false, false, true}));
    // Written as 0: once, at the end.
    commits.clear();
    EXPECT_EQ(Run("DELETE FROM t WHERE ID > 990 COMMIT INTERVAL 0"), 10);
    EXPECT_EQ(commits, (std::vector<bool>{true}));
    EXPECT_EQ(Changed(20000), 990);
    // INSERT ... SELECT of 990 rows into an empty table of the same records.
    Run("CREATE TABLE copy (ID INTEGER, Qty INTEGER, Pad CHAR(79))");
    commits.clear();
    EXPECT_EQ(Run("INSERT INTO copy SELECT * FROM t"), 990);
    EXPECT_EQ(commits, (std::vector<bool>{false, false, false, true}));
}

TEST_F(IntervalTest, InTheCallersTransactionOnlyAWrittenIntervalCommits) {
    Run("START TRANSACTION");
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 10000"), 1000);
    EXPECT_TRUE(commits.empty());
    Run("ROLLBACK");
    EXPECT_EQ(Changed(10000), 0);

    Run("START TRANSACTION");
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 10000 WHERE ID <= 120 COMMIT INTERVAL 50"), 120);
    EXPECT_EQ(commits, (std::vector<bool>{false, false}));
    // Still the caller's: its later statements start none of their own, and it ends it.
    EXPECT_TRUE(db->InTransaction);
    EXPECT_EQ(Run("UPDATE t SET Qty = 0 WHERE ID = 1000"), 1);
    EXPECT_EQ(commits.size(), 2u);
    Run("ROLLBACK");
    EXPECT_FALSE(db->InTransaction);
    // The rows of the two intervals stay; the rest was rolled back.
    EXPECT_EQ(Changed(10000), 100);
    EXPECT_EQ(Column(2).back(), 1000);
    Run("START TRANSACTION");
    Run("UPDATE t SET Qty = 5 WHERE ID = 1 COMMIT INTERVAL 1");
    Run("COMMIT");
    EXPECT_EQ(Column(2).front(), 5);
}

TEST_F(IntervalTest, AFailureRollsBackToTheLastIntervalAndAnAbortCommitsWhatWasDone) {
    CreateFailingTable();
    const auto e =
        testkit::CatchEngineError([&] { Run("UPDATE e SET Qty = Qty + 60 COMMIT INTERVAL 5"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->TableName(), "e");
    EXPECT_FALSE(db->InTransaction);
    RowList expected;
    for (int i = 1; i <= 20; ++i)
        expected.push_back(std::to_string(i) + "|" + (i <= 5 ? "61" : i == 10 ? "50" : "1"));
    EXPECT_EQ(RowsOf("e"), expected);

    // The progress hook stops the walk half way: the rows done are committed and counted.
    TQueryStatement s(db);
    s.ProgressHook.Call = [](void*, TQueryStatement&, uint16_t percent, bool& abort) {
        if (percent >= 50) abort = true;
    };
    s.Prepare("UPDATE t SET Qty = Qty + 10000");
    s.Execute();
    EXPECT_FALSE(db->InTransaction);
    EXPECT_GT(s.RowsAffected, 0);
    EXPECT_LT(s.RowsAffected, 1000);
    EXPECT_EQ(Changed(10000), s.RowsAffected);
}

// Rows gathered and appended a run at a time still fail one by one: the rows before the
// failing one stay as the transaction rules say, and the commits fall where they did.
TEST_F(IntervalTest, AnInsertSelectFailingAtARowKeepsTheRowsBeforeIt) {
    CreateFailingTable();
    Run("CREATE TABLE f (ID INTEGER, Qty INTEGER MAXIMUM 100, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByQty ON f (Qty)");
    const auto ids = [&] {
        std::vector<int32_t> out;
        auto c = OpenLocalCursor("f");
        c->SetIndexName("ByQty");
        for (int32_t id : FirstColumn(*c)) out.push_back(id);
        return out;
    };
    const auto upTo = [](int32_t last) {
        std::vector<int32_t> out;
        for (int32_t i = 1; i <= last; ++i) out.push_back(i);
        return out;
    };
    // Row 10's Qty of 150 passes the maximum.
    EXPECT_TRUE(testkit::CatchEngineError(
        [&] { Run("INSERT INTO f SELECT ID, Qty * 3 FROM e COMMIT INTERVAL 4"); }));
    EXPECT_EQ(commits, (std::vector<bool>{false, false}));
    EXPECT_FALSE(db->InTransaction);
    EXPECT_EQ(ids(), upTo(8));
    Run("CREATE TABLE g (ID INTEGER)");
    for (int32_t id : {101, 102, 100, 101, 103})
        Run("INSERT INTO g VALUES (" + std::to_string(id) + ")");
    // Emptied by a new table: a table with freed records takes its rows one by one.
    Run("DROP TABLE f");
    Run("CREATE TABLE f (ID INTEGER, Qty INTEGER MAXIMUM 100, PRIMARY KEY (ID))");
    Run("CREATE INDEX ByQty ON f (Qty)");
    commits.clear();
    Run("START TRANSACTION");
    EXPECT_TRUE(testkit::CatchEngineError([&] { Run("INSERT INTO f SELECT ID, Qty * 3 FROM e"); }));
    EXPECT_TRUE(commits.empty());
    EXPECT_EQ(ids(), upTo(9));
    // A key taken by a row of the same statement (g's fourth) fails that row alone.
    const auto e = testkit::CatchEngineError([&] { Run("INSERT INTO f SELECT ID, 1 FROM g"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_KEYVIOL);
    std::vector<int32_t> expected{101, 102, 100};
    for (int32_t id : upTo(9)) expected.push_back(id);
    EXPECT_EQ(ids(), expected);
    Run("ROLLBACK");
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(Run("INSERT INTO f SELECT ID, Qty FROM e"), 20);
    EXPECT_EQ(ids().size(), 20u);
}

// A SELECT whose rows fill several of the blocks its result is read in: each row goes in
// once, in the result's order, the commits fall every interval rows, and a stop by the
// progress hook leaves exactly the rows before it.
TEST_F(IntervalTest, InsertSelectOverManyBlocksOfRowsTakesEachOnce) {
    const auto qty = [](int32_t i) { return int32_t((int64_t(i) * 7919) % 1000); };
    // 600 KB of 100-byte records, a scattered 70% of them picked.
    Run("CREATE TABLE big (ID INTEGER, Qty INTEGER, Pad CHAR(79))");
    Numbers("big", 6000, qty);
    RowList picked;
    for (int32_t i = 1; i <= 6000; ++i)
        if (qty(i) < 700) picked.push_back(std::to_string(i) + "|" + std::to_string(qty(i)) + "|-");
    const RowList reversed(picked.rbegin(), picked.rend());
    struct Case {
        const char* Select;
        const RowList* Expected;
        bool Live;  // a canned result is made whole first, and the hook stops its making
    };
    const Case cases[] = {{"SELECT * FROM big WHERE Qty < 700", &picked, true},
                          {"SELECT * FROM big WHERE Qty < 700 ORDER BY ID DESC", &reversed, false}};
    int made = 0;
    const auto newCopy = [&] {
        const std::string name = "copy" + std::to_string(++made);
        Run("CREATE TABLE " + name + " (ID INTEGER, Qty INTEGER, Pad CHAR(79))");
        return name;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Select);
        const std::string whole = newCopy();
        commits.clear();
        EXPECT_EQ(Run("INSERT INTO " + whole + " " + c.Select + " COMMIT INTERVAL 1000"),
                  int32_t(picked.size()));
        std::vector<bool> expectedCommits(picked.size() / 1000, false);
        expectedCommits.push_back(true);
        EXPECT_EQ(commits, expectedCommits);
        EXPECT_EQ(RowsOf(whole), *c.Expected);
        if (!c.Live) continue;

        const std::string stopped = newCopy();
        TQueryStatement s(db);
        s.ProgressHook.Call = [](void*, TQueryStatement&, uint16_t percent, bool& abort) {
            if (percent >= 50) abort = true;
        };
        s.Prepare("INSERT INTO " + stopped + " " + c.Select);
        s.Execute();
        ASSERT_GT(s.RowsAffected, 0);
        ASSERT_LT(size_t(s.RowsAffected), picked.size());
        EXPECT_EQ(RowsOf(stopped),
                  RowList(c.Expected->begin(), c.Expected->begin() + s.RowsAffected));
    }
}

// Inside the caller's transaction the records a statement changed stay locked to its end,
// and no others: not those its WHERE passed over, nor those after a failing row.
TEST_F(IntervalTest, InTheCallersTransactionExactlyTheChangedRecordsStayLocked) {
    Run("CREATE INDEX ById ON t (ID)");
    auto c = OpenLocalCursor("t");
    const auto locked = [&](int32_t from, int32_t to) { return LockedRecords(*c, from, to); };
    Run("START TRANSACTION");
    EXPECT_EQ(Run("DELETE FROM t WHERE ID > 700"), 300);
    EXPECT_EQ(locked(1, 700), 0);
    EXPECT_EQ(locked(701, 1000), 300);
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 1 WHERE ID <= 100 COMMIT INTERVAL 30"), 100);
    // The commits in between gave back all but the last ten rows' locks.
    EXPECT_EQ(locked(1, 90), 0);
    EXPECT_EQ(locked(91, 100), 10);
    EXPECT_EQ(locked(101, 700), 0);
    Run("COMMIT");
    EXPECT_EQ(locked(1, 1000), 0);

    CreateFailingTable();
    Run("CREATE INDEX EById ON e (ID)");
    auto e = OpenLocalCursor("e");
    const TDataTable& other = *e->GetTable();
    Run("START TRANSACTION");
    EXPECT_TRUE(testkit::CatchEngineError([&] { Run("UPDATE e SET Qty = Qty + 60"); }));
    for (int32_t r = 1; r <= 20; ++r) {
        if (r == 10) continue;
        EXPECT_EQ(other.GetLockedRecords().IsSet(r), r < 10) << r;
    }
    Run("ROLLBACK");
    for (int32_t r = 1; r <= 20; ++r) EXPECT_FALSE(other.GetLockedRecords().IsSet(r)) << r;

    // Through a filter the walk's place is not the record's number: the locks taken ahead
    // and never used go back all the same, wherever the records lie.
    Run("START TRANSACTION");
    EXPECT_TRUE(
        testkit::CatchEngineError([&] { Run("UPDATE e SET Qty = Qty + 60 WHERE ID > 4"); }));
    for (int32_t r = 1; r <= 20; ++r) {
        if (r == 10) continue;
        EXPECT_EQ(other.GetLockedRecords().IsSet(r), r > 4 && r < 10) << r;
    }
    Run("ROLLBACK");
    for (int32_t r = 1; r <= 20; ++r) EXPECT_FALSE(other.GetLockedRecords().IsSet(r)) << r;
}


// A DELETE's records wait over several steps of locks ahead and go together, but never past
// a commit in between: the intervals commit at their rows, the last one's records stay
// locked to the caller's end, and its rollback brings back exactly those.
TEST_F(IntervalTest, DeletesInRunsCommitAtTheirIntervalsAndLockTheLastOnesRecords) {
    Run("CREATE INDEX ByQty ON t (Qty)");
    auto c = OpenLocalCursor("t");
    const auto locked = [&](int32_t from, int32_t to) { return LockedRecords(*c, from, to); };
    Run("START TRANSACTION");
    EXPECT_EQ(Run("DELETE FROM t WHERE Qty > 100 COMMIT INTERVAL 250"), 900);
    EXPECT_EQ(commits, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(locked(1, 850), 0);
    EXPECT_EQ(locked(851, 1000), 150);
    Run("ROLLBACK");
    EXPECT_EQ(locked(1, 1000), 0);
    std::vector<int32_t> expected;
    for (int32_t i = 1; i <= 1000; ++i)
        if (i <= 100 || i > 850) expected.push_back(i);
    EXPECT_EQ(Column(2), expected);
    c->Close();
    EXPECT_TRUE(NewLocalCursor("t", true)->VerifyOrRepairTable(false, false, false));
}

// An UPDATE's posts go in runs that share the table's write lock: a record another session
// holds stops the run there with the error of a single post, the intervals committed before
// it stay, and no lock of the run is left behind.
TEST_F(IntervalTest, ARunStoppedByARecordAnotherSessionHoldsKeepsItsCommittedIntervals) {
    auto second = SecondSession();
    auto holder = second->OpenCursor("t");
    testkit::ReadForEdit(*holder, 25);
    const auto e = testkit::CatchEngineError(
        [&] { Run("UPDATE t SET Qty = Qty + 10000 COMMIT INTERVAL 10"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_RECLOCKFAILED);
    EXPECT_FALSE(db->InTransaction);
    const std::vector<int32_t> qty = Column(2);
    ASSERT_EQ(qty.size(), 1000u);
    for (int32_t i = 1; i <= 1000; ++i) EXPECT_EQ(qty[size_t(i - 1)], i <= 20 ? i + 10000 : i) << i;
    auto c = OpenLocalCursor("t");
    const TDataTable& table = *c->GetTable();
    EXPECT_FALSE(table.IsWriteLocked());
    for (int32_t r = 1; r <= 1000; ++r) {
        if (r == 25) continue;
        EXPECT_FALSE(table.GetLockedRecords().IsSet(r)) << r;
    }
    holder->CancelRecord();
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 10000 COMMIT INTERVAL 10"), 1000);
    EXPECT_EQ(Changed(20000), 20);
}

// Inside a transaction the posts that keep their keys go a run at a time: over deleted
// records and past a filter, each visible record is changed once and locked to the end; a
// record another cursor holds stops the statement there, the records before it changed.
TEST_F(IntervalTest, InPlaceRunsInATransactionChangeEachVisibleRecordOnceUpToAHeldOne) {
    EXPECT_EQ(Run("DELETE FROM t WHERE ID > 900"), 100);
    auto holder = OpenLocalCursor("t");
    testkit::ReadForEdit(*holder, 600);
    const TDataTable& table = *holder->GetTable();
    Run("START TRANSACTION");
    const auto e = testkit::CatchEngineError([&] { Run("UPDATE t SET Qty = Qty + 10000"); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_RECLOCKFAILED);
    std::vector<int32_t> qty = Column(2);
    ASSERT_EQ(qty.size(), 900u);
    for (int32_t i = 1; i <= 900; ++i) {
        EXPECT_EQ(qty[size_t(i - 1)], i < 600 ? i + 10000 : i) << i;
        EXPECT_EQ(table.GetLockedRecords().IsSet(i), i <= 600) << i;
    }
    Run("ROLLBACK");
    holder->CancelRecord();
    EXPECT_EQ(Changed(10000), 0);

    Run("START TRANSACTION");
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty * 3 + 1 WHERE ID > 100"), 800);
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty - 1 WHERE Qty > 2000"), 234);
    Run("COMMIT");
    qty = Column(2);
    for (int32_t i = 1; i <= 900; ++i) {
        const int32_t once = i > 100 ? i * 3 + 1 : i;
        EXPECT_EQ(qty[size_t(i - 1)], once > 2000 ? once - 1 : once) << i;
    }
    for (int32_t r = 1; r <= 1000; ++r) EXPECT_FALSE(table.GetLockedRecords().IsSet(r)) << r;
    holder.reset();
    EXPECT_TRUE(NewLocalCursor("t", true)->VerifyOrRepairTable(false, false, false));
}

// In one run, posts that leave every key byte alone are written over the cached records and
// posts that move a key go through the indexes; a rollback takes both back.
TEST_F(IntervalTest, PostsThatKeepOrMoveTheirKeysShareARunAndRollBack) {
    Run("CREATE INDEX ByQty ON t (Qty)");
    EXPECT_EQ(Run("UPDATE t SET Qty = NULL WHERE ID > 500"), 500);
    // The null quantities stay null: their keys keep their bytes.
    EXPECT_EQ(Run("UPDATE t SET Qty = Qty * 2, Pad = 'p' COMMIT INTERVAL 64"), 1000);
    EXPECT_EQ(Run("SELECT ID FROM t WHERE Qty = 40"), 1);
    EXPECT_EQ(Run("SELECT ID FROM t WHERE Qty IS NULL"), 500);
    EXPECT_EQ(Run("SELECT ID FROM t WHERE Pad = 'p'"), 1000);
    EXPECT_TRUE(NewLocalCursor("t", true)->VerifyOrRepairTable(false, false, false));

    Run("START TRANSACTION");
    EXPECT_EQ(Run("UPDATE t SET Pad = 'q' WHERE Qty IS NULL OR Qty > 100"), 950);
    EXPECT_EQ(Run("UPDATE t SET Qty = 0 WHERE Qty > 100"), 450);
    Run("ROLLBACK");
    EXPECT_EQ(Run("SELECT ID FROM t WHERE Pad = 'p'"), 1000);
    EXPECT_EQ(Run("SELECT ID FROM t WHERE Qty > 100"), 450);
    EXPECT_TRUE(NewLocalCursor("t", true)->VerifyOrRepairTable(false, false, false));
}

// A transaction's posts that keep their keys wait for its end as rows of their own, those it
// appended changed where they lie: its own reads see every change, a post after such a read
// included; another session sees the committed rows; a rollback drops them all, a commit
// writes them.
TEST_F(IntervalTest, ATransactionsChangedRowsAreItsOwnUntilItEnds) {
    auto second = SecondSession();
    const auto seenBySecond = [&] {
        auto c = second->OpenCursor("t");
        std::vector<int32_t> out;
        Bytes r(c->GetRecordSize(), 0);
        c->First();
        while (c->GetNextRecord(r) == 0) out.push_back(sqltest::IntOf(*c, r, 2));
        return out;
    };
    const std::vector<int32_t> committed = Column(2);
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        Run("START TRANSACTION");
        EXPECT_EQ(Run("INSERT INTO t SELECT ID + 1000, Qty, Pad FROM t"), 1000);
        EXPECT_EQ(Run("UPDATE t SET Qty = Qty * 2"), 2000);
        EXPECT_EQ(Run("UPDATE t SET Qty = Qty + 1 WHERE ID > 1500"), 500);
        std::vector<int32_t> expected;
        for (int32_t i = 1; i <= 2000; ++i)
            expected.push_back(2 * ((i - 1) % 1000 + 1) + (i > 1500));
        EXPECT_EQ(Column(2), expected);
        EXPECT_EQ(Run("UPDATE t SET Qty = Qty - 1 WHERE ID <= 10 OR ID > 1990"), 20);
        for (int32_t i = 1; i <= 2000; ++i) expected[size_t(i - 1)] -= i <= 10 || i > 1990;
        EXPECT_EQ(seenBySecond(), committed);
        Run(commit ? "COMMIT" : "ROLLBACK");
        EXPECT_EQ(Column(2), commit ? expected : committed);
        EXPECT_EQ(seenBySecond(), commit ? expected : committed);
        EXPECT_TRUE(NewLocalCursor("t", true)->VerifyOrRepairTable(false, false, false));
    }
}

}  // namespace
}  // namespace ostrim
