/*
 * Exercises the SQL statement layer against a small three-row table, from parsing and preparing
 * text through executing it and reading the result. Tests build a TQueryStatement on the fixture's
 * database, ask for a live result or not, prepare the text, execute it, then inspect the returned
 * cursor, the main TDataQuery behind it or the error raised. Expected rows follow from the
 * fixture's data and its stored order, so changing either alters many expectations. The later
 * tests drive parameter blocks, row limits, hooks and progress reports through the same statement
 * object.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "operator_eval.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::ErrorCodeOf;
using testkit::IndexOver;
using testkit::NumberedField;

using sqltest::Bytes;
using sqltest::FirstColumn;
using sqltest::IntOf;
using sqltest::PutInt;
using sqltest::TextBytes;

// "Item": ID integer, Name string(20), Qty integer, Note memo; a primary index on ID and
// "ByNameQty" on (Name, Qty DESC, ID).
TCreateTableRequest ItemRequest() {
    // IndexOver takes field numbers, not positions, so {2, 3, 1} means Name, Qty, ID.
    // FieldDescending is indexed by position within the index, which is why entry 1 below stands
    // for Qty.
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "Name", ftString, 20),
                NumberedField(3, "Qty", ftInteger), NumberedField(4, "Note", ftBlob, 0, fstMemo)};
    r.Indexes[0] = IndexOver("", {1}, true);
    TIndexDefinition byNameQty = IndexOver("ByNameQty", {2, 3, 1});
    byNameQty.FieldDescending[1] = 1;
    r.Indexes[1] = byNameQty;
    // Ascending on both fields. The live-decision test relies on it to serve ORDER BY Qty, Name,
    // and on there being no index that starts with Qty descending.
    r.Indexes[2] = IndexOver("ByQtyName", {3, 2});
    // Counts the secondary indexes only; the primary one in slot 0 is left out, so adding an index
    // here means raising this number as well.
    r.SecondaryCount = 2;
    return r;
}

// Fixture that gives each test its own Item table holding three rows, plus helpers to run a text
// and to capture an error's message.
class SqlTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        CreateLocally("Item", ItemRequest());
        // The writer is local to SetUp and is released when it returns, so a test that opens Item
        // exclusively does not compete with it.
        auto writer = OpenLocalCursor("Item");
        // Stored in this physical order: IDs 3, 1, 2.
        const struct {
            int32_t Id;
            const char* Name;
            int32_t Qty;
        } rows[] = {{3, "pear", 7}, {1, "apple", 5}, {2, "fig", 9}};
        for (const auto& row : rows) {
            // A fresh zeroed buffer per row keeps one row's bytes out of the next. Note is never
            // written.
            Bytes r(writer->GetRecordSize(), 0);
            PutInt(*writer, r, 1, row.Id);
            writer->PutFieldValue(2, r, false, false, TextBytes(row.Name));
            PutInt(*writer, r, 3, row.Qty);
            writer->AppendRecord(r, false);
        }
    }
    // RequestLive has to be set before Prepare, because preparing is where the live decision is
    // taken. The returned pointer is not owned by the caller: a live result is the cursor held by
    // the query's source table, so it must not be used after the statement is gone.
    TDataCursor* Run(TQueryStatement& s, std::string_view sql, bool live = true) {
        s.RequestLive = live;
        s.Prepare(sql);
        return s.Execute();
    }
    // A call that raises nothing yields a marker text, so a missing error shows up as a readable
    // mismatch. Exceptions of other types pass through.
    static std::string MessageOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const EOSTRIMEngineError& e) {
            return e.ErrorMessage();
        }
        return "(no error)";
    }
};

TEST_F(SqlTest, ALiveSelectIsTheSourceCursorInPhysicalOrderFilteredByWhere) {
    TQueryStatement s(db);
    TDataCursor* result = Run(s, "SELECT ID, Name FROM Item WHERE Qty > 5");
    ASSERT_NE(result, nullptr);
    TDataQuery& q = *s.MainQuery();
    EXPECT_TRUE(s.LiveResult);
    EXPECT_TRUE(s.ResultOwnedBySource);
    EXPECT_EQ(result, q.FirstSourceTable()->Cursor.get());
    EXPECT_EQ(s.RowsAffected, 2);
    // Qty 7 and 9 pass the filter and 5 does not. The order is 3 then 2 because the rows come as
    // stored, not by ID.
    EXPECT_EQ(FirstColumn(*result), (std::vector<int32_t>{3, 2}));
    // The cursor presents the select list.
    ASSERT_EQ(result->GetFieldCount(), 2);
    EXPECT_EQ(result->GetFieldDef(2).Name(), "Name");
    EXPECT_EQ(result->GetFieldDef(2).OriginTable(), "Item.Name");
}

// The statement dies at the end of each round while the holder stays open. The holder must still
// see all three rows afterwards, which shows that the filter put on the live result does not reach
// another cursor on the same table.
TEST_F(SqlTest, LiveResultsComeAndGoBesideAnOpenCursorOnTheTable) {
    auto holder = OpenLocalCursor("Item");
    for (int round = 0; round < 3; ++round) {
        TQueryStatement s(db);
        EXPECT_EQ(FirstColumn(*Run(s, "SELECT * FROM Item WHERE Qty > 5")),
                  (std::vector<int32_t>{3, 2}));
    }
    EXPECT_EQ(FirstColumn(*holder).size(), 3u);
}

TEST_F(SqlTest, SourceColumnsAreReadInPlaceFromTheRecord) {
    TQueryStatement s(db);
    TDataCursor& result = *Run(s, "SELECT * FROM Item");
    TDataQuery& q = *s.MainQuery();
    TExpToken qty;
    qty.Kind = enkColumn;
    qty.ColumnName = "qty";
    // Binding ignores case: the token says "qty" and the field is "Qty". It fills in the field
    // number and table name that the later reads depend on, so a token must be bound before it is
    // read.
    ASSERT_TRUE(q.BindSourceColumn(qty));
    EXPECT_EQ(qty.FieldNumber, 3);
    EXPECT_EQ(qty.TableName, "Item");
    TExpToken missing;
    missing.Kind = enkColumn;
    missing.ColumnName = "nothing";
    EXPECT_FALSE(q.BindSourceColumn(missing));

    Bytes r(result.GetRecordSize(), 0);
    result.First();
    ASSERT_EQ(result.GetNextRecord(r), 0);
    TColumnPlace place;
    ASSERT_TRUE(q.ColumnPlace(qty, place));
    TOperandValue value;
    ASSERT_TRUE(q.ReadColumnInPlace(qty, r.data(), value));
    // Comparing addresses rather than contents proves that the value is a view into the record
    // buffer. Such a value is good only while r lives and is not refilled.
    EXPECT_EQ(value.Bytes.data(), r.data() + place.Value);
    EXPECT_FALSE(value.IsNull);
    // 7 is the Qty of ID 3, the first row in stored order.
    EXPECT_EQ(LoadLE<int32_t>(value.Bytes.data()), 7);
    // A copy where asked for one: a string with its terminator.
    TExpToken name;
    name.Kind = enkColumn;
    name.ColumnName = "Name";
    ASSERT_TRUE(q.BindSourceColumn(name));
    TExpToken copy;
    q.ReadColumn(name, r.data(), copy);
    // Four characters of "pear" plus the terminator make 5, while ValueString gives the text
    // without it.
    EXPECT_EQ(copy.DataSize, 5);
    EXPECT_EQ(copy.ValueString(), "pear");
}

TEST_F(SqlTest, AnAutoIncrementColumnWithoutACurrentRowIsNull) {
    TCreateTableRequest counted;
    counted.Fields = {NumberedField(1, "ID", ftInteger, 0, fstAutoInc),
                      NumberedField(2, "Qty", ftInteger)};
    counted.Indexes[0] = IndexOver("", {1}, true);
    CreateLocally("Counted", counted);
    {
        auto writer = OpenLocalCursor("Counted");
        Bytes r(writer->GetRecordSize(), 0);
        // Only Qty is written. ID is left to the counter, which hands out 1 for the first row.
        PutInt(*writer, r, 2, 8);
        writer->AppendRecord(r, false);
    }
    TQueryStatement s(db);
    TDataCursor& result = *Run(s, "SELECT * FROM Counted");
    TDataQuery& q = *s.MainQuery();
    TSourceTable& source = *q.FirstSourceTable();
    // The source's own buffer must exist before the row is fetched into it, since the reads below
    // that pass no record take their data from there.
    source.AllocRecordBuffer();
    result.First();
    ASSERT_EQ(result.GetNextRecord(source.GetRecordBuffer()), 0);
    struct Case {
        const char* Column;
        bool AtEnd;
        bool Null;
        int32_t Value;
    };
    // The same buffered row serves all four cases; only AtEnd changes. At the end, ID turns NULL
    // although its 1 is still in the buffer, while Qty keeps giving 8.
    const Case cases[] = {
        {"ID", false, false, 1},
        {"ID", true, true, 0},
        // Only the counter: other columns still read the buffer.
        {"Qty", true, false, 8},
        {"Qty", false, false, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Column << (c.AtEnd ? " at the end" : ""));
        TExpToken column;
        column.Kind = enkColumn;
        column.ColumnName = c.Column;
        ASSERT_TRUE(q.BindSourceColumn(column));
        source.AtEnd = c.AtEnd;
        TExpToken value;
        // A null record pointer selects the source's own buffer, the one situation in which AtEnd
        // matters. The call further down passes the same bytes explicitly and gets a value that is
        // not NULL.
        q.ReadColumn(column, nullptr, value);
        EXPECT_EQ(value.IsNull != 0, c.Null);
        if (!c.Null) {
            EXPECT_EQ(LoadLE<int32_t>(value.Value()), c.Value);
        }
        // A record handed in is a row: the rule is for the source's own buffer.
        if (c.AtEnd) {
            TExpToken given;
            q.ReadColumn(column, source.GetRecordBuffer().data(), given);
            EXPECT_EQ(given.IsNull, 0);
        }
    }
    source.AtEnd = false;
}

TEST_F(SqlTest, AComputedColumnOfALiveResultIsEvaluatedPerRecord) {
    // Qty in the select list, and Qty read from a hidden copy behind it.
    for (const char* sql : {"SELECT ID, Qty * 2 AS Twice, Qty FROM Item WHERE ID < 3",
                            "SELECT ID, Qty * 2 AS Twice FROM Item WHERE ID < 3"}) {
        SCOPED_TRACE(sql);
        TQueryStatement s(db);
        TDataCursor& result = *Run(s, sql);
        EXPECT_EQ(result.GetFieldDef(2).Name(), "Twice");
        EXPECT_TRUE(result.GetFieldDef(2).Computed());
        std::vector<int32_t> twice;
        Bytes r(result.GetRecordSize(), 0);
        result.First();
        while (result.GetNextRecord(r) == 0) twice.push_back(IntOf(result, r, 2));
        // ID < 3 leaves IDs 1 and 2 in stored order, with Qty 5 and 9, so doubling gives 10 and
        // 18. The second text has no Qty in its select list and must give the same numbers.
        EXPECT_EQ(twice, (std::vector<int32_t>{10, 18}));
    }
}

TEST_F(SqlTest, ResultNamesAreUniqueAndShortenedFromTheLeft) {
    struct Case {
        const char* Sql;
        std::vector<std::string> Names;
    };
    const std::string alias40(40, 'a');
    // Ten b's and forty a's make a 50-character alias. Names are held to 30 characters by cutting
    // on the left, so only a's remain.
    const std::string aliasSql = "SELECT ID AS " + std::string(10, 'b') + alias40 + " FROM Item";
    // In the first case the first ID clashes with a later written ID and becomes ID_1, the second
    // finds ID_1 taken and becomes ID_2, and the last keeps its name. The generated "Sum Of Qty"
    // works the other way round: the first keeps the plain name and the second gets the suffix.
    const Case cases[] = {
        // A name is compared with the later columns' written names too.
        {"SELECT ID, ID, ID FROM Item", {"ID_1", "ID_2", "ID"}},
        {"SELECT SUM(Qty), SUM(Qty), COUNT(*) FROM Item",
         {"Sum Of Qty", "Sum Of Qty_1", "Count Of *"}},
        {"SELECT * FROM Item a, Item b",
         {"ID", "Name", "Qty", "Note", "ID_1", "Name_1", "Qty_1", "Note_1"}},
        {"SELECT *, ID FROM Item", {"ID_1", "Name", "Qty", "Note", "ID"}},
        {"SELECT Item.* FROM Item", {"ID", "Name", "Qty", "Note"}},
        {"SELECT ID + 1, Qty * 2 FROM Item", {"Expression", "Expression_1"}},
        {aliasSql.c_str(), {std::string(30, 'a')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        s.SetText(c.Sql);
        // Parsing and preparing are done separately so that a refusal in the query's Prepare
        // leaves the query in place and its ResultFields can still be read.
        TDataQuery& q = s.ParseNext();
        q.RequestLive = true;
        // Grouped results cannot be run yet; their names are made before that refusal.
        try {
            q.Prepare();
        } catch (const EOSTRIMEngineError&) {
        }
        std::vector<std::string> names;
        for (const auto& f : s.MainQuery()->ResultFields) names.push_back(f->Alias);
        EXPECT_EQ(names, c.Names);
    }
    // The suffix "_12" takes 3 of the 30 characters, so 27 of the 32 given are kept from the
    // right: 25 x's and "yz". The shorter name below fits and is not cut.
    EXPECT_EQ(TDataQuery::AppendNameSuffix(std::string(30, 'x') + "yz", 12),
              std::string(25, 'x') + "yz_12");
    EXPECT_EQ(TDataQuery::AppendNameSuffix("Sum Of x", 1), "Sum Of x_1");
}

constexpr std::string_view kNotYetGrouped =
    "This SELECT needs grouping or sorting, which cannot be run yet";

TEST_F(SqlTest, TheLiveDecisionRefusesEachDisqualifier) {
    struct Case {
        const char* Sql;
        bool Live;
    };
    // The ordered cases depend on ItemRequest's indexes. Name, Qty DESC is the start of ByNameQty,
    // and Qty, Name matches ByQtyName. Qty DESC and Name DESC match no index in the direction
    // asked, so they need a sort and cannot be live.
    const Case cases[] = {
        {"SELECT * FROM Item", true},
        {"SELECT * FROM Item ORDER BY Name, Qty DESC", true},
        {"SELECT * FROM Item ORDER BY Qty, Name", true},
        {"SELECT * FROM Item ORDER BY Qty DESC", false},
        {"SELECT * FROM Item ORDER BY Name DESC", false},
        {"SELECT * FROM Item TOP 2", false},
        {"SELECT DISTINCT Name FROM Item", false},
        {"SELECT * FROM Item a, Item b", false},
        {"SELECT Name FROM Item GROUP BY Name", false},
        {"SELECT COUNT(*) FROM Item", false},
        {"SELECT 1 + 1 FROM Item", false},
        {"SELECT * INTO Copy FROM Item", false},
        {"SELECT * FROM Item WHERE ID IN (SELECT ID FROM Item)", false},
        {"SELECT ID FROM Item UNION SELECT ID FROM Item", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        s.RequestLive = true;
        try {
            s.Prepare(c.Sql);
            // The stored flag and the recomputed answer must agree, so a change to one side of the
            // decision is caught here.
            EXPECT_EQ(s.MainQuery()->LiveResult, c.Live);
            EXPECT_EQ(s.MainQuery()->CanReturnLive(), c.Live);
        } catch (const EOSTRIMEngineError& e) {
            // Grouping and sorting a result table cannot be run yet: the refusal says so,
            // never a live one.
            EXPECT_FALSE(c.Live) << e.ErrorMessage();
            EXPECT_EQ(e.ErrorMessage(), kNotYetGrouped);
        }
    }
}

// The live decision of one query of a parsed statement (0 the master, then its sub-selects),
// taken by preparing that query alone so that a canned master does not hide it.
bool PreparesLive(TQueryStatement& s, std::string_view sql, size_t query) {
    s.SetText(sql);
    s.ParseNext();
    // An out-of-range number throws from at(), so a case that names a sub-select the parser did
    // not create fails instead of testing the wrong query.
    TDataQuery& q = *s.Queries.at(query);
    q.RequestLive = true;
    try {
        q.Prepare();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorMessage(), kNotYetGrouped);
        EXPECT_FALSE(q.CanReturnLive());
        return false;
    }
    EXPECT_EQ(q.CanReturnLive(), q.LiveResult);
    return q.LiveResult;
}

TEST_F(SqlTest, ComputedBlobsAndComputedSubSelectsAreNeverLive) {
    struct Case {
        const char* Sql;
        size_t Query;
        bool Live;
        bool ComputedBlob;
    };
    // Query 0 is the whole SELECT and 1 the sub-select inside IN. Qty + 1 may be live in the
    // master, yet ID + 0 in a sub-select may not. UPPER(Name) is computed too but is no BLOB, so
    // its refusal comes without the BLOB flag.
    const Case cases[] = {
        // A stored BLOB column is the source's own field; a computed one is not.
        {"SELECT ID, Note FROM Item", 0, true, false},
        {"SELECT ID, Note || 'x' FROM Item", 0, false, true},
        {"SELECT ID, Qty + 1 FROM Item", 0, true, false},
        // A sub-select may be live with plain columns only.
        {"SELECT * FROM Item WHERE ID IN (SELECT ID FROM Item)", 1, true, false},
        {"SELECT * FROM Item WHERE ID IN (SELECT ID + 0 FROM Item)", 1, false, false},
        {"SELECT * FROM Item WHERE Name IN (SELECT UPPER(Name) FROM Item)", 1, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        EXPECT_EQ(PreparesLive(s, c.Sql, c.Query), c.Live);
        // Read only after PreparesLive, which parses the text and fills s.Queries; the flag is set
        // even when the preparation was refused.
        EXPECT_EQ(s.Queries.at(c.Query)->HasComputedBlob, c.ComputedBlob);
    }
}

TEST_F(SqlTest, IndexMatchesOrderComparesFieldsDirectionsAndCaseOnlyForStrings) {
    TIndexDefinition index = IndexOver("i", {2, 3, 1});
    // These definitions never go through table creation, so the field count is set by hand here,
    // which ItemRequest does not do.
    index.FieldCount = 3;
    index.FieldDescending[1] = 1;
    TIndexDefinition wanted = IndexOver("w", {2, 3});
    wanted.FieldCount = 2;
    wanted.FieldDescending[1] = 1;
    EXPECT_TRUE(IndexMatchesOrder(wanted, index, true, true));
    // The wanted order is the first two of the index's three fields, with equal directions. Only
    // the third argument differs from the call above: true accepts such a leading part, false
    // refuses it.
    EXPECT_FALSE(IndexMatchesOrder(wanted, index, false, true));
    wanted.CaseInsensitive = true;
    // Now only the case rule differs. With the last argument true that is a mismatch; with false,
    // as below, it is ignored.
    EXPECT_FALSE(IndexMatchesOrder(wanted, index, true, true));
    EXPECT_TRUE(IndexMatchesOrder(wanted, index, true, false));
    wanted.FieldDescending[1] = 0;
    // Qty is wanted ascending but the index holds it descending, so the match fails even with case
    // left out of the comparison.
    EXPECT_FALSE(IndexMatchesOrder(wanted, index, true, false));
    TIndexDefinition swapped = IndexOver("w", {3, 2});
    swapped.FieldCount = 2;
    EXPECT_FALSE(IndexMatchesOrder(swapped, index, true, false));
}

TEST_F(SqlTest, AnOrderByIndexServesTheLiveResult) {
    TQueryStatement s(db);
    TDataCursor* result = Run(s, "SELECT ID, Name, Qty FROM Item ORDER BY Name, Qty DESC");
    EXPECT_TRUE(s.MainQuery()->OrderByIndexed);
    // 1 is the slot of ByNameQty in ItemRequest. Reading through it gives apple, fig, pear, hence
    // IDs 1, 2, 3 where the stored order would give 3, 1, 2.
    EXPECT_EQ(s.MainQuery()->ResultIndex, 1);
    EXPECT_EQ(FirstColumn(*result), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(SqlTest, ErrorsOfPreparingHaveTheirExactTexts) {
    struct Case {
        const char* Sql;
        const char* Message;
    };
    // Whole messages are compared, so the doubled spaces in the UNION texts are part of what is
    // expected and must not be tidied in one place only.
    const Case cases[] = {
        {"SELECT * AS x FROM Item",
         "Invalid use of column correlation name 'x' for '*' specified in source columns"},
        {"SELECT z.* FROM Item",
         "Invalid column name '*' or table correlation name 'z' specified in source columns"},
        {"SELECT Name, COUNT(*) FROM Item",
         "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing"},
        {"SELECT ID FROM Item HAVING ID > 1",
         "A GROUP BY clause must exist in order to use the HAVING clause"},
        {"SELECT ID FROM Item WHERE Qty + 1", "WHERE or JOIN clause must be a boolean expression"},
        {"SELECT ID FROM Item UNION SELECT ID, Qty FROM Item",
         "The number of columns  in the UNION query must match the  number of columns in the "
         "master query"},
        {"SELECT ID FROM Item UNION ALL SELECT ID, Qty FROM Item",
         "The number of columns  in the UNION ALL query must match the  number of columns in the "
         "master query"},
        {"SELECT ID FROM Item UNION SELECT Name FROM Item",
         "Type mismatch between column expression 'Name' in the UNION query and column "
         "expression 'ID' in the master query"},
        {"SELECT ID, Name, Qty FROM Item ORDER BY 5",
         "Invalid column number '5' specified in ORDER BY clause"},
        {"SELECT ID FROM Item ORDER BY z.Name",
         "Invalid column name 'Name' or table correlation name 'z' specified in ORDER BY clause"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        EXPECT_EQ(MessageOf([&] { Run(s, c.Sql); }), c.Message);
    }
    TQueryStatement missing(db);
    // A table that does not exist must keep its own error code and not be turned into a SQL parse
    // error.
    EXPECT_NE(ErrorCodeOf([&] { Run(missing, "SELECT * FROM Nothing"); }), OSTRIM_SQLPARSE);
}

TEST_F(SqlTest, AccessDeniedToASourceTablePassesThroughWithItsTable) {
    // Held exclusively elsewhere: the source cannot be opened.
    auto holder = OpenLocalCursor("Item", true);
    for (const char* sql : {"SELECT * FROM Item", "SELECT ID FROM Item WHERE Qty > 1"}) {
        SCOPED_TRACE(sql);
        TQueryStatement s(db);
        try {
            Run(s, sql);
            ADD_FAILURE() << "the query ran";
        } catch (const EOSTRIMEngineError& e) {
            // The engine's own code and table name must arrive unchanged through the SQL layer,
            // whether or not the query has a WHERE clause.
            EXPECT_EQ(e.ErrorCode(), OSTRIM_OSEACCES);
            EXPECT_EQ(e.TableName(), "Item");
        }
        // A preparation that failed leaves no main query behind, so callers have to allow for null
        // here.
        EXPECT_EQ(s.MainQuery(), nullptr);
    }
    // Once the holder lets go the same text runs.
    holder.reset();
    TQueryStatement s(db);
    EXPECT_EQ(Run(s, "SELECT * FROM Item")->GetRecordCount(), 3);
}

TEST_F(SqlTest, MoreThan1024ResultColumnsAreRefused) {
    TCreateTableRequest wide;
    for (uint16_t i = 1; i <= 1024; ++i)
        wide.Fields.push_back(NumberedField(i, "F" + std::to_string(i), ftSmallInt));
    // The table defines no index at all, so it has to be allowed explicitly to go without a
    // primary one.
    wide.AllowNoPrimary = true;
    CreateLocally("Wide", wide);
    TQueryStatement s(db);
    // The star brings 1024 columns, exactly the limit, and the extra F1 makes 1025.
    EXPECT_EQ(MessageOf([&] { Run(s, "SELECT *, F1 FROM Wide"); }),
              "Maximum number of columns (1024) in result set exceeded");
}

TEST_F(SqlTest, ScriptsAddRowsAndRunAgainFromTheirStart) {
    TQueryStatement s(db);
    Run(s, "SELECT * FROM Item WHERE Qty > 5; SELECT * FROM Item;  /* done */ ");
    // 2 rows from the filtered SELECT plus 3 from the full one. The trailing blanks and comment
    // count as no statement, and the second Execute starts again from the first SELECT and from
    // zero, giving 5 and not 10.
    EXPECT_EQ(s.RowsAffected, 5);
    s.Execute();
    EXPECT_EQ(s.RowsAffected, 5);
    TQueryStatement single(db);
    Run(single, "SELECT * FROM Item WHERE ID = 1;   ");
    EXPECT_EQ(single.RowsAffected, 1);
    single.Execute();
    EXPECT_EQ(single.RowsAffected, 1);
}

TEST_F(SqlTest, ATransactionsRolledBackRowsLeaveTheTotal) {
    TQueryStatement s(db);
    Run(s, "SELECT * FROM Item WHERE ID = 1; START TRANSACTION; SELECT * FROM Item; ROLLBACK");
    // The first SELECT adds 1 and the one inside the transaction adds 3, which ROLLBACK takes off
    // again. In the second script COMMIT keeps the 3, and the earlier 1 is not carried over.
    EXPECT_EQ(s.RowsAffected, 1);
    EXPECT_FALSE(db->InTransaction);
    Run(s, "START TRANSACTION; SELECT * FROM Item; COMMIT");
    EXPECT_EQ(s.RowsAffected, 3);
    EXPECT_FALSE(db->InTransaction);
}

TEST_F(SqlTest, LastAutoIncReadsItsTableOpenedOnceForThePreparation) {
    TQueryStatement s(db);
    TDataCursor* result =
        Run(s, "SELECT ID FROM Item WHERE LASTAUTOINC('Item') >= 0 AND IDENT_CURRENT('Item') >= 0");
    EXPECT_EQ(s.RowsAffected, 3);
    // Both functions name Item and share one opened table. Executing again reuses it, so the count
    // stays 1 instead of growing with each run.
    EXPECT_EQ(s.MainQuery()->FunctionTables.size(), 1u);
    EXPECT_NE(result, nullptr);
    s.Execute();
    EXPECT_EQ(s.MainQuery()->FunctionTables.size(), 1u);
}

TEST_F(SqlTest, TimesComeFromTheInjectedClock) {
    // Static storage lets the lambda use the counter without capturing it. It moves on by 250 per
    // reading, so the result depends on how often the clock is read while a script runs.
    static int64_t now = 0;
    SetQueryClock([] { return now += 250; });
    TQueryStatement s(db);
    Run(s, "SELECT * FROM Item; SELECT * FROM Item");
    // The clock is set outside the statement and would outlive this test, so it is put back before
    // the result is checked.
    SetQueryClock(nullptr);
    // The two SELECTs together account for two steps of 250, and 500 clock units are reported as
    // 0.5, a division by 1000.
    EXPECT_DOUBLE_EQ(s.ExecutionTime, 0.5);
}

// Describes one slot in TSqlParamBlock::Values. The offset is where the slot starts: first a flag
// byte, 0 for NULL and 1 for a value, then the value itself.
FieldDescriptor ParamDescriptor(uint8_t type, uint8_t physicalSize, uint16_t offset,
                                uint8_t subType = 0) {
    FieldDescriptor d;
    d.SetDataType(type);
    d.SetSubType(subType);
    d.SetPhysicalSize(physicalSize);
    d.SetOffset(offset);
    return d;
}

TEST_F(SqlTest, ParametersBindToTheFirstStatementAndExtraDescriptorsAreIgnored) {
    TSqlParamBlock block;
    block.Values.assign(64, 0);
    // An integer slot takes 5 bytes, flag and value, so the second at offset 8 does not touch the
    // first. The text has a single marker, which takes 6 from the first slot; had the second
    // slot's 1 been used, all three rows would match.
    block.Descriptors = {ParamDescriptor(ftInteger, 4, 0), ParamDescriptor(ftInteger, 4, 8)};
    block.Values[0] = 1;
    StoreLE<int32_t>(&block.Values[1], 6);
    block.Values[8] = 1;
    StoreLE<int32_t>(&block.Values[9], 1);
    TQueryStatement s(db);
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Item WHERE Qty > ?");
    EXPECT_EQ(FirstColumn(*s.Execute(2, &block)), (std::vector<int32_t>{3, 2}));
    block.Values[0] = 0;  // NULL: nothing compares greater
    s.Execute(1, &block);
    EXPECT_EQ(s.RowsAffected, 0);
    // A marker without a value is NULL, not the value of the last Execute.
    block.Values[0] = 1;
    s.Execute(1, &block);
    EXPECT_EQ(s.RowsAffected, 2);
    s.Execute(0, nullptr);
    EXPECT_EQ(s.RowsAffected, 0);
}

TEST_F(SqlTest, MemoAndBadParameterSlotsAreCodedErrors) {
    TSqlParamBlock block;
    block.Values.assign(16, 0);
    block.Descriptors = {ParamDescriptor(ftBlob, 8, 0, fstMemo)};
    block.Values[0] = 1;
    // For a memo the slot holds a length at byte 1 and a BLOB number at byte 5. The number counts
    // from 1, so 1 picks Blobs[0] and 2 is already out of range.
    StoreLE<int32_t>(&block.Values[1], 4);
    StoreLE<int32_t>(&block.Values[5], 1);
    block.Blobs = {Bytes{'p', 'e', 'a', 'r'}};
    TQueryStatement s(db);
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Item WHERE Name = ?");
    EXPECT_EQ(FirstColumn(*s.Execute(1, &block)), (std::vector<int32_t>{3}));
    StoreLE<int32_t>(&block.Values[5], 2);  // no such BLOB value
    EXPECT_EQ(ErrorCodeOf([&] { s.Execute(1, &block); }), OSTRIM_SQLPARSE);
    StoreLE<int32_t>(&block.Values[5], 1);
    StoreLE<int32_t>(&block.Values[1], 5);  // longer than the value
    EXPECT_EQ(ErrorCodeOf([&] { s.Execute(1, &block); }), OSTRIM_SQLPARSE);
    // The slot needs 1 + 8 bytes, so from offset 12 it would end at 21 in a block of 16. The flag
    // byte at 12 is 0, so the bounds have to be checked even for a slot that reads as NULL.
    block.Descriptors[0].SetOffset(12);  // slot past the block
    EXPECT_EQ(ErrorCodeOf([&] { s.Execute(1, &block); }), OSTRIM_SQLPARSE);
}

TEST_F(SqlTest, TheRowLimitStartsUnlimitedAndReachesTheMainQuery) {
    TQueryStatement s(db);
    EXPECT_EQ(s.MaxRowCount, -1);
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Item");
    EXPECT_EQ(s.MainQuery()->MaxRowCount, -1);
    s.SetMaxRowCount(2);
    // The limit set after Prepare also reaches the query that is already prepared.
    EXPECT_EQ(s.MainQuery()->MaxRowCount, 2);
    // Other kinds run without a limit and writable.
    s.Prepare("START TRANSACTION");
    // The statement's limit of 2 is still set at this point, but a transaction statement does not
    // take it over.
    EXPECT_EQ(s.MainQuery()->MaxRowCount, -1);
    EXPECT_TRUE(s.MainQuery()->RequestLive);
    EXPECT_EQ(s.Kind, qkStartTransaction);
    s.Execute();
    EXPECT_TRUE(db->InTransaction);
    s.Prepare("ROLLBACK");
    s.Execute();
    EXPECT_FALSE(db->InTransaction);
}

TEST_F(SqlTest, TheInfoHookHearsTheKindAndTheResultFlags) {
    struct Heard {
        uint8_t Kind = 0;
        bool Live = false, Owned = false, All = false;
        int Calls = 0;
    } heard;
    TQueryStatement s(db);
    s.InfoHook = {&heard,
                  [](void* owner, TQueryStatement&, uint8_t kind, bool live, bool owned, bool all) {
                      auto& h = *static_cast<Heard*>(owner);
                      // The call count is read from the old contents before the assignment
                      // replaces them, so it survives the overwrite.
                      h = {kind, live, owned, all, h.Calls + 1};
                  }};
    s.RequestLive = true;
    s.Prepare("SELECT * FROM Item");
    // Execute is not called here: the hook is heard once, during Prepare.
    EXPECT_EQ(heard.Calls, 1);
    EXPECT_EQ(heard.Kind, qkSelect);
    EXPECT_TRUE(heard.Live && heard.Owned && heard.All);
}

TEST_F(SqlTest, HooksAreAnsweredAndAbsentOnesAreHarmless) {
    TQueryStatement s(db);
    // Without a hook the password request is answered with false, and the progress call leaves the
    // abort flag as it was.
    EXPECT_FALSE(s.CallPasswordHook(nullptr));
    bool abort = false;
    s.CallProgressHook(10, abort);
    EXPECT_FALSE(abort);
    std::vector<uint16_t> seen;
    s.ProgressHook = {&seen, [](void* owner, TQueryStatement&, uint16_t percent, bool& stop) {
                          static_cast<std::vector<uint16_t>*>(owner)->push_back(percent);
                          stop = percent >= 50;
                      }};
    // The step is 5 here, and the hook's stop argument is the abort variable itself. The hook
    // raises it at 50, which ends the loop after eleven reports, well short of 100.
    for (uint16_t p = 0; p <= 100 && !abort; p = uint16_t(p + s.GetProgressStep()))
        s.CallProgressHook(p, abort);
    EXPECT_TRUE(abort);
    EXPECT_EQ(seen, (std::vector<uint16_t>{0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50}));
}

TEST_F(SqlTest, ARowWalkReportsRisingPercentagesAtTheSessionsStep) {
    TQueryStatement s(db);
    std::vector<uint16_t> seen;
    struct Heard {
        std::vector<uint16_t>* Seen;
        // Percentages end at 100, so 101 means the hook never asks to stop.
        uint16_t StopAt;
    } heard{&seen, 101};
    s.ProgressHook = {&heard, [](void* owner, TQueryStatement&, uint16_t percent, bool& stop) {
                          auto* h = static_cast<Heard*>(owner);
                          h->Seen->push_back(percent);
                          stop = percent >= h->StopAt;
                      }};
    TDataCursor* result = Run(s, "SELECT * FROM Item");
    TDataQuery& query = *s.MainQuery();
    struct Case {
        uint16_t Steps;
        int64_t Total;
        uint16_t StopAt;
        std::vector<uint16_t> Expected;
        bool Aborted;
    };
    // Percentages are whole numbers rounded down: 1 of 3 rows is 33, 2 of 3 is 66. The first case
    // also shows that finishing after a reported 100 does not report it twice.
    const Case cases[] = {
        // Step 5: every row moves far enough.
        {20, 3, 101, {33, 66, 100}, false},
        // Step 50: 33 is too small a move, 66 is enough, 100 then is not; the end says 100.
        {2, 3, 101, {66, 100}, false},
        // The hook's stop ends the reports.
        {20, 3, 50, {33, 66}, true},
        // Nothing to walk: 100 at the end.
        {20, 0, 101, {100}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Steps << " steps over " << c.Total);
        // The number of steps divides 100 percent: 20 steps report at moves of 5, 2 steps at moves
        // of 50. It is set before TRowProgress is created for the case.
        db->Session.SetProgressSteps(c.Steps);
        // Dropping earlier entries keeps one case's reports, and anything heard while the query
        // itself ran, out of the comparison.
        seen.clear();
        heard.StopAt = c.StopAt;
        TRowProgress progress(query, c.Total);
        bool stopped = false;
        if (c.Total > 0) {
            // The cases share one cursor, which the previous walk left at its end or at the row
            // where it stopped, so it is rewound first.
            result->First();
            Bytes r(result->GetRecordSize(), 0);
            while (!stopped && result->GetNextRecord(r) == 0) stopped = progress.Advance();
        }
        // Finish belongs to a walk that ran to its end. After a stop it is skipped, so the third
        // case ends at 66 with no closing 100.
        if (!stopped) progress.Finish();
        EXPECT_EQ(seen, c.Expected);
        EXPECT_EQ(progress.Aborted(), c.Aborted);
    }
}

}  // namespace
}  // namespace ostrim
