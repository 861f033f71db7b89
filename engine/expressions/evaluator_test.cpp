/*
 * Runs filter texts through the whole path an expression takes: parsed and checked, prepared, then
 * evaluated over a fake record and over a record of NULLs. A FilterRoad holds the parser side, the
 * reader, the cursor and the locale of one run, and its read and search counters show which
 * operands were really evaluated. One table of filters feeds both the copying reader and a reader
 * that points into the record, so the two must agree row by row. Other tests change or hand-build
 * trees to reach states the parser does not give, such as unknown operator codes and sub-selects.
 * The last one watches the process-wide node pool, whose spare count must come back to where it
 * stood.
 */
#include "evaluator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "expression_stream.h"
#include "expression_test_support.h"
#include "expression_test_table.h"
#include "file_test_support.h"
#include "operator_eval.h"

namespace ostrim {
namespace {

using exptest::FakeRecord;
using exptest::FilterRoad;

// The one preparation option a table row departs from the defaults with; a row cannot ask for two
// at once.
enum class Opt { None, CaseInsensitive, NoPartial };

// A filter and its expected answer on each record. The answers are two-valued: a comparison with a
// NULL operand is plain FALSE and its opposite TRUE, so on the NULL record "Qty = 2" fails while
// "Qty <> 2" and "Qty NOT IN (1, 3)" hold. The date rows follow from Born being 2001-03-01: day 31
// + 28 + 1 = 60 of the year, and a Thursday, which is 4 when Monday is 1.
struct FilterCase {
    std::string_view Text;
    bool OnFixture;
    bool OnNulls;
    // Left out in most rows; the same pattern 'sm*' fails without an option and matches with
    // CaseInsensitive, and 'Sm*' stops matching under NoPartial.
    Opt Options = Opt::None;
};

// Each filter over Smith's record and over its all-NULL twin.
constexpr FilterCase kFilters[] = {
    // comparisons and binding
    {"Qty = 2", true, false},
    {"Qty <> 2", false, true},
    {"Qty > 1 AND Qty < 3", true, false},
    {"Small = 7", true, false},
    {"Big > 8000000000", true, false},
    {"Price = 2.5", true, false},
    {"Amount = 12.5", true, false},
    {"Amount > 12", true, false},
    {"Born = '2001-03-01'", true, false},
    {"Born < '2001-03-02'", true, false},
    {"At >= '10:00'", true, false},
    {"Stamp > '2001-03-01 09:59'", true, false},
    {"Approved", true, false},
    {"NOT Approved", false, true},
    {"Approved = False", false, false},
    {"Name = 'Smith'", true, false},
    {"'Name' = 'Smith'", true, false},
    {"Name = 'Name'", false, false},
    {"Name IS NULL", false, true},
    {"Name IS NOT NULL", true, false},
    {"Qty IS NULL", false, true},
    {"Name > 'Sm'", true, false},
    {"Name + 'x' = 'Smithx'", true, false},
    {"Raw IS NOT NULL", true, false},
    // prefixes and case options
    {"Name = 'Sm*'", true, false},
    {"Name = 'sm*'", false, false},
    {"Name = 'sm*'", true, false, Opt::CaseInsensitive},
    {"Name = 'smith'", true, false, Opt::CaseInsensitive},
    {"Name = 'Sm*'", false, false, Opt::NoPartial},
    {"Name = '*th'", false, false},
    {"Name <> 'Sm*'", false, true},
    {"UPPER(Name) = UPPER('smith')", true, false},
    // LIKE and NOT LIKE
    {"Name LIKE 'Sm%'", true, false},
    {"Name NOT LIKE 'Sm%'", false, true},
    {"Name LIKE '%mith'", true, false},
    {"Name LIKE 'S_ith'", true, false},
    {"Name NOT LIKE 'x%'", true, true},
    {"Notes LIKE '%brown%'", true, false},
    {"Name LIKE ''", false, false},
    {"Name LIKE 'Smith%%'", true, false},
    // functions
    {"UPPER(Name) = 'SMITH'", true, false},
    {"LOWER(Name) = 'smith'", true, false},
    {"SUBSTRING(Name FROM 2 FOR 3) = 'mit'", true, false},
    {"SUBSTRING(Name FROM 4) = 'th'", true, false},
    {"SUBSTRING(Name FROM 1 FOR 2147483647) = 'Smith'", true, false},
    {"SUBSTRING(Name FROM 10) IS NULL", true, true},
    {"TRIM(BOTH 'h' FROM Name) = 'Smit'", true, false},
    {"TRIM(LEADING 'S' FROM Name) = 'mith'", true, false},
    {"POS('ith' IN Name) = 3", true, false},
    {"POS('x' IN Name) = 0", true, true},
    {"OCCURS('i' IN Name) = 1", true, false},
    {"REPLACE('mi' WITH 'MI' IN Name) = 'SMIth'", true, false},
    {"LENGTH(Name) = 5", true, false},
    {"LENGTH(Name) IS NULL", false, true},
    {"EXTRACT(YEAR FROM Born) = 2001", true, false},
    {"EXTRACT(DAYOFWEEK FROM Born) = 4", true, false},
    {"EXTRACT(DAYOFYEAR FROM Born) = 60", true, false},
    {"EXTRACT(HOUR FROM Stamp) = 10", true, false},
    {"EXTRACT(MINUTE FROM At) = 30", true, false},
    {"EXTRACT(YEAR FROM At) = 0", true, false},
    {"ROUND(Price) = 3", true, false},
    {"ROUND(Amount TO 0) = 13", true, false},
    {"COALESCE(Name, 'none') = 'none'", false, true},
    {"IFNULL(Qty THEN -1 ELSE Qty) = -1", false, true},
    {"IF(Approved THEN 1 ELSE 2) = 1", true, false},
    {"ABS(Small - 10) = 3", true, false},
    {"CAST(Qty AS CHAR(5)) = '2'", true, false},
    // IN and BETWEEN
    {"Qty IN (1, 2, 3)", true, false},
    {"Qty NOT IN (1, 3)", true, true},
    {"Name IN ('Jones', 'Smith')", true, false},
    {"Qty BETWEEN 1 AND 2", true, false},
    {"Qty NOT BETWEEN 3 AND 4", true, true},
    {"Born BETWEEN '2001-01-01' AND '2001-12-31'", true, false},
    // full-text search through the cursor; LASTAUTOINC has no table in a filter
    {"TEXTSEARCH('quick fox' IN Notes)", true, false},
    {"TEXTSEARCH('slow' IN Notes)", false, false},
    {"NOT TEXTSEARCH('slow' IN Notes)", true, true},
    {"TEXTSEARCH('12' IN Categories)", true, false},
    {"TEXTOCCURS('fox' IN Notes) = 1", true, false},
    {"LASTAUTOINC('t') = 0", true, true},
    // folded constants
    {"Qty = 1 + 1", true, false},
    {"Qty > 1 + 1", false, false},
    {"Qty = 2.0", true, false},
    {"Qty = 2.5", false, false},
    {"Qty < 2.5", true, false},
    {"Small = 70000", false, false},
    {"Small <> 70000", true, true},
    {"W > -1", true, false},
    {"Price > 2", true, false},
    {"Big = 9000000000", true, false},
    {"Born < CAST('2001-03-01 10:00' AS TIMESTAMP)", true, false},
    {"Born = CAST('2001-03-01' AS TIMESTAMP)", true, false},
    {"Qty * 2 = 4 OR Name = 'x'", true, false},
};

// At most one of the two flags comes out true, and Opt::None gives both as false.
PrepareOptions OptionsOf(Opt o) {
    return {.NoPartialCompare = o == Opt::NoPartial, .CaseInsensitive = o == Opt::CaseInsensitive};
}

TEST(FilterRoadTest, EveryFilterOverTheFixtureAndItsNullTwin) {
    const FakeRecord fixture = FakeRecord::Fixture();
    const FakeRecord nulls = FakeRecord::AllNull();
    for (const FilterCase& c : kFilters) {
        SCOPED_TRACE(std::string(c.Text));
        // A new road for each row, so no reader count or cursor state passes from one filter to
        // the next.
        FilterRoad road;
        try {
            ExpressionTree checked = road.ParseAndCheck(c.Text);
            // The answer is read later as a 16-bit truth value, which means something only for a
            // boolean root. Being an ASSERT, a failure here ends the whole test and not just this
            // row.
            ASSERT_EQ(checked->DataType, ftBoolean);
            ExpressionTree prepared = road.Prepare(*checked, OptionsOf(c.Options));
            EXPECT_EQ(road.Evaluate(*prepared, fixture), c.OnFixture);
            EXPECT_EQ(road.Evaluate(*prepared, nulls), c.OnNulls);
            // The reusable evaluator of filters, record after record.
            ExpressionEvaluator reused(&road.Reader, road.Locale);
            // The records alternate and go round twice, so the second pass over the fixture works
            // on nodes last filled from the NULL record. A NULL flag or value left over in a kept
            // node would change that answer.
            for (int i = 0; i < 2; ++i) {
                // The evaluator takes the record as opaque bytes and only hands it to the reader,
                // which casts it back to a FakeRecord.
                EXPECT_EQ(reused.Holds(*prepared, reinterpret_cast<const uint8_t*>(&fixture)),
                          c.OnFixture);
                EXPECT_EQ(reused.Holds(*prepared, reinterpret_cast<const uint8_t*>(&nulls)),
                          c.OnNulls);
            }
            // A prepared tree also survives the stream (a remote filter travels so).
            std::vector<uint8_t> bytes;
            // Written from the prepared tree, so what preparation added to the nodes has to
            // survive the trip as well.
            WriteExpressionTree(prepared.Get(), bytes);
            ExpressionTree back;
            ReadExpressionTree(bytes, back);
            EXPECT_TRUE(SameExpression(back.Get(), prepared.Get()));
            // Folding never changes an answer: unprepared evaluation agrees wherever the
            // filter has no partial-match star (which only preparation gives its meaning).
            if (c.Options == Opt::None && c.Text.find('*') == std::string_view::npos) {
                // Uses the checked tree, which Prepare must have left as it was: it takes the tree
                // by reference and returns another one.
                EXPECT_EQ(road.Evaluate(*checked, fixture), c.OnFixture) << "unprepared";
                EXPECT_EQ(road.Evaluate(*checked, nulls), c.OnNulls) << "unprepared";
            }
        } catch (const EOSTRIMEngineError& e) {
            // An engine error is charged to the row named by the trace and the loop goes on, so
            // one refused filter does not hide the results of those after it.
            ADD_FAILURE() << e.what();
        }
    }
}

// A reader that points at the values where they stand, as a filter's reader over record
// bytes does: operators take their column operands from it, everything else still copies.
class InPlaceReader : public exptest::FakeReader {
  public:
    // Returning true tells the evaluator that value is filled and no copy into a result node is
    // needed.
    bool ReadColumnInPlace(const TExpToken& column, const uint8_t* record,
                           TOperandValue& value) override {
        // Both rec and v must stay references: value goes on pointing at these bytes after the
        // method returns, and a local copy would be gone by then.
        const auto& rec = *reinterpret_cast<const FakeRecord*>(record);
        // Field numbers count from 1 and the array from 0, so Qty with field number 6 is
        // Values[5].
        const exptest::FakeValue& v = rec.Values[column.FieldNumber - 1u];
        ++InPlaceReads;
        value.Bytes = v.Bytes;
        value.Size = static_cast<int32_t>(v.Bytes.size());
        value.IsNull = v.IsNull;
        return true;
    }
    // Counts the columns served this way, to prove that the evaluator used this method at all.
    int InPlaceReads = 0;
};

// Same table and same expected answers as the copying reader, through the reusable evaluator only.
// The reader is shared by all rows, so its count adds up over the whole table.
TEST(FilterRoadTest, ColumnsReadInPlaceGiveTheSameAnswers) {
    const FakeRecord fixture = FakeRecord::Fixture();
    const FakeRecord nulls = FakeRecord::AllNull();
    InPlaceReader reader;
    for (const FilterCase& c : kFilters) {
        SCOPED_TRACE(std::string(c.Text));
        FilterRoad road;
        try {
            // The checked tree is a temporary that is gone at the end of this statement, so the
            // prepared tree may not lean on any of its nodes.
            ExpressionTree prepared =
                road.Prepare(*road.ParseAndCheck(c.Text), OptionsOf(c.Options));
            ExpressionEvaluator reused(&reader, road.Locale);
            // Twice over both records, as in the copying test, so that kept nodes are reused after
            // a NULL.
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(reused.Holds(*prepared, reinterpret_cast<const uint8_t*>(&fixture)),
                          c.OnFixture);
                EXPECT_EQ(reused.Holds(*prepared, reinterpret_cast<const uint8_t*>(&nulls)),
                          c.OnNulls);
            }
        } catch (const EOSTRIMEngineError& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Without this check the test would pass even if every column had gone through the copying
    // ReadColumn.
    EXPECT_GT(reader.InPlaceReads, 0);
}

// The result shape an arithmetic operator keeps follows its operands when they change.
TEST(FilterRoadTest, KeptArithmeticShapesFollowTheOperands) {
    const FakeRecord fixture = FakeRecord::Fixture();
    const auto* record = reinterpret_cast<const uint8_t*>(&fixture);
    FilterRoad road;
    // One evaluator serves all four expressions, twice round. Each expression brings operands of
    // other types than the one before, so a shape kept from the last tree and not checked against
    // the new operands would show as a wrong type, size or scale.
    ExpressionEvaluator reused(&road.Reader, road.Locale);
    for (int i = 0; i < 2; ++i) {
        for (const char* text : {"Qty + 1", "Price + 1", "Name + 'x'", "Big + Qty"}) {
            SCOPED_TRACE(text);
            ExpressionTree tree = road.ParseAndCheck(text);
            // The one-shot evaluation starts with nothing kept, which makes its result the
            // yardstick for the reused one.
            ExpressionTree once = EvaluateExpression(*tree, record, &road.Reader, road.Locale);
            // This reference is good only until the next Evaluate on the same evaluator, so all
            // comparisons come before the next expression.
            const TExpToken& kept = reused.Evaluate(*tree, record);
            EXPECT_EQ(kept.DataType, once->DataType);
            EXPECT_EQ(kept.DataSize, once->DataSize);
            EXPECT_EQ(kept.Scale, once->Scale);
            EXPECT_EQ(kept.ValueString(), once->ValueString());
            // ValueString stops at the first zero byte, so it sees only part of a number: an
            // integer 3 is stored as 03 00 and so on, and only the 03 would be compared. The byte
            // comparison covers the whole DataSize.
            EXPECT_EQ(std::memcmp(kept.Value(), once->Value(), size_t(once->DataSize)), 0);
        }
    }
}

// AND and OR try the right operand first and read the left only if the right leaves the answer
// open. Each block has its own road, so its counts start from zero.
TEST(FilterRoadTest, AndAndOrLeaveTheLeftUnreadWhenTheRightDecides) {
    const FakeRecord fixture = FakeRecord::Fixture();
    const size_t qty = 5;  // Qty's index in the fake table
    {
        FilterRoad road;
        ExpressionTree tree = road.Prepare(*road.ParseAndCheck("Qty = 1 AND Small = 8"));
        // Small is 7, so "Small = 8" is FALSE and settles the AND by itself.
        EXPECT_FALSE(road.Evaluate(*tree, fixture));
        // Qty would have made the AND false too, so the answer alone proves nothing; the read
        // count shows that the left was skipped.
        EXPECT_EQ(road.Reader.Reads[qty], 0);
        EXPECT_EQ(road.Reader.Reads[4], 1);
    }
    {
        FilterRoad road;
        ExpressionTree tree =
            road.Prepare(*road.ParseAndCheck("Qty = 1 OR TEXTSEARCH('fox' IN Notes)"));
        // Qty is 2, so the left is FALSE and the TRUE can only come from the text search on the
        // right.
        EXPECT_TRUE(road.Evaluate(*tree, fixture));
        EXPECT_EQ(road.Cursor.TextSearches, 1);
        // The search ran once and decided the OR, which leaves Qty unread.
        EXPECT_EQ(road.Reader.Reads[qty], 0);
    }
    {
        FilterRoad road;  // the right does not decide: the left is read
        ExpressionTree tree = road.Prepare(*road.ParseAndCheck("Qty = 2 AND Small = 7"));
        EXPECT_TRUE(road.Evaluate(*tree, fixture));
        // "Small = 7" is TRUE and cannot settle an AND, so Qty has to be read, and just once.
        EXPECT_EQ(road.Reader.Reads[qty], 1);
    }
}

// first, then rest over and over, joined by separator: n terms in all.
std::string FlatChain(std::string_view first, std::string_view separator, std::string_view rest,
                      int n) {
    // The first term already counts as one, so the loop starts at 1: n = 3 with "Qty = 2", " OR "
    // and "Qty = 0" gives "Qty = 2 OR Qty = 0 OR Qty = 0". The first term ends up deepest on the
    // left of the parsed tree.
    std::string text(first);
    for (int i = 1; i < n; ++i) text.append(separator).append(rest);
    return text;
}

// One long chain with its answer on the fixture and the number of column reads for each record. On
// the NULL record all the chains answer FALSE, so that needs no field.
struct ChainCase {
    std::string_view What;
    std::string Text;
    bool OnFixture;
    // How much of the chain evaluation walks: every Qty it reads.
    int ReadsOnFixture;
    // The reads of the NULL evaluation alone; the reader's counter keeps running, so the test adds
    // this to ReadsOnFixture.
    int ReadsOnNulls;
};

// Lists become flat chains (a OR b OR ...) of any length. Their trees are left-deep spines as
// tall as the chain, and the sanitizer build's stack would not take a walk that recursed
// down one: every stage of the road and every whole-tree operation goes through here.
TEST(FilterRoadTest, FlatChainsOfAHundredThousandTermsTravelTheWholeRoad) {
    // With Qty at 2 the sum chain makes 100,000 * 2 = 200,000. Arithmetic has no operand that
    // decides early, so it reads all n columns even when they are NULL, while the AND chain stops
    // after one.
    constexpr int n = 100000;
    const ChainCase cases[] = {
        // Every right operand is tried first: on the fixture the true one comes last.
        {"OR", FlatChain("Qty = 2", " OR ", "Qty = 0", n), true, n, n},
        // The topmost right operand fails on the NULLs and decides at once.
        {"AND", FlatChain("Qty = 2", " AND ", "Qty = 2", n), true, n, 1},
        {"+", FlatChain("Qty", " + ", "Qty", n) + " = " + std::to_string(2 * n), true, n, n},
    };
    const FakeRecord fixture = FakeRecord::Fixture();
    const FakeRecord nulls = FakeRecord::AllNull();
    const size_t qty = 5;
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.What);
        FilterRoad road;
        // One statement parses, checks and prepares the tall tree and also frees the checked one.
        ExpressionTree prepared = road.Prepare(*road.ParseAndCheck(c.Text));
        EXPECT_EQ(road.Evaluate(*prepared, fixture), c.OnFixture);
        EXPECT_EQ(road.Reader.Reads[qty], c.ReadsOnFixture);
        EXPECT_FALSE(road.Evaluate(*prepared, nulls));
        // The counter was not reset after the fixture, so the expected figure is the sum of both
        // evaluations. For the AND chain that is 100,000 + 1.
        EXPECT_EQ(road.Reader.Reads[qty], c.ReadsOnFixture + c.ReadsOnNulls);

        ExpressionTree copy = CloneExpression(prepared.Get());
        EXPECT_TRUE(SameExpression(copy.Get(), prepared.Get()));
        // qty is an index from 0 and FieldNumber counts from 1, hence the + 1.
        EXPECT_EQ(FindColumnReference(prepared.Get())->FieldNumber, qty + 1);
        EXPECT_FALSE(ContainsAggregate(prepared.Get()));
        // Frees the copy now, which puts the release of a spine 100,000 nodes tall under test
        // while the prepared tree is still in use.
        copy.Reset();

        std::vector<uint8_t> bytes;
        const size_t size = WriteExpressionTree(prepared.Get(), bytes);
        ExpressionTree read;
        // The reader must consume exactly as many bytes as the writer reported, neither stopping
        // short nor running on.
        EXPECT_EQ(ReadExpressionTree(bytes, read), size);
        EXPECT_TRUE(SameExpression(read.Get(), prepared.Get()));
        // Comparing nodes does not show that the links were rebuilt in a usable way; evaluating
        // the tree that was read back does.
        EXPECT_EQ(road.Evaluate(*read, fixture), c.OnFixture);
        // The text dump and the old stream form are tried on one chain only; the spine has the
        // same form in each case.
        if (c.What == "OR") {
            EXPECT_EQ(exptest::DumpTree(read.Get()), exptest::DumpTree(prepared.Get()));
            std::vector<uint8_t> old;
            const size_t oldSize = WriteExpressionTreeOld(prepared.Get(), old);
            // The vector started empty, so the reported size has to equal what was appended.
            EXPECT_EQ(oldSize, old.size());
            EXPECT_GT(oldSize, 0u);
        }
    }
}

// A plain filter gives LASTAUTOINC no table and the answer is 0, as the filter table shows. Here a
// binder is passed to the check, so the function gets a cursor and the value comes from it.
TEST(FilterRoadTest, LastAutoIncReadsTheTableAnSqlOwnerBinds) {
    exptest::FakeCursor cursor;
    exptest::FakeBinder binder(cursor, true);
    // The parser is driven by hand because FilterRoad checks expressions as a filter does, without
    // such a binder.
    TExpressionParser parser;
    parser.ErrorCode = OSTRIM_SQLPARSE;
    parser.ContextText = "SQL statement";
    parser.SetText("LASTAUTOINC('orders') = 42");
    parser.NextToken();
    ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
    CheckExpression({OSTRIM_SQLPARSE, "", "", "SQL statement"}, tree.Get(), nullptr, &binder, true,
                    StringColumnBinding::DoubleQuoteOnly);
    // The root is the "=", so the function node that received the cursor is its left operand.
    EXPECT_EQ(tree->Left->Cursor, &cursor);
    // No reader or record is needed: the tree holds no column, and the cursor travels in the node
    // itself.
    ExpressionTree v = EvaluateExpression(*tree, nullptr, nullptr, kAnsiStandard);
    // 1 is TRUE, which requires the cursor's 42; the unbound answer of 0 would give FALSE.
    EXPECT_EQ(v->ValueInt16(), 1);
}

// A missing reader is allowed only for trees without columns. Meeting a column then must raise an
// engine error that names it, not read through the null pointer.
TEST(FilterRoadTest, ColumnWithoutReaderIsAnInternalError) {
    FilterRoad road;
    ExpressionTree tree = road.ParseAndCheck("Qty = 1");
    try {
        EvaluateExpression(*tree, nullptr, nullptr, kAnsiStandard);
        // Reached only if no error was raised, which is itself the failure.
        ADD_FAILURE();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_SQLPARSE);
        EXPECT_EQ(e.ErrorMessage(), "Internal error: Column 'Qty' specified illegally");
    }
}

// A code no operator has is an internal error, never an answer of 0 or FALSE.
TEST(FilterRoadTest, UnknownOperatorCodesAreInternalErrors) {
    const struct {
        std::string_view Text;
        bool OnLeft;  // the code goes on the root's left operand, else on the root
        // A plain byte and not the enum, so that the table can hold numbers that no operator has.
        uint8_t Code;
    } cases[] = {
        {"UPPER(Name) = 'SMITH'", true, 38},
        {"LENGTH(Name) = 5", true, 29},
        {"ABS(Qty) = 2", true, eocNotLike},
        {"Name LIKE 'S%h'", false, 35},
        {"Qty IN (1, 2)", false, eocUpper},
        {"Qty = 2", false, 99},
        {"Qty + 1 = 3", true, 21},
        {"NOT (Qty = 2)", false, 12},
        {"-Qty = -2", true, eocNot + 1},
        {"Name = 'Sm*'", false, 99},  // prepared into a prefix comparison
    };
    const FakeRecord fixture = FakeRecord::Fixture();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        FilterRoad road;
        // The tree is prepared with its proper code first; the change comes afterwards, so
        // evaluation is the stage that meets it.
        ExpressionTree tree = road.Prepare(*road.ParseAndCheck(c.Text));
        TExpToken& node = c.OnLeft ? *tree->Left : *tree;
        // Only the code changes and Kind stays. A code that is good for one kind is thus unknown
        // for another: eocUpper belongs to functions, and on the IN predicate it must be refused.
        node.Code = static_cast<ExpOperatorCode>(c.Code);
        const auto e = testkit::CatchEngineError([&] { road.Evaluate(*tree, fixture); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
        // rfind with position 0 finds the text only at the very start, so this is a starts-with
        // test; whatever follows the code number in the message is left open.
        EXPECT_EQ(e->ErrorMessage().rfind(
                      "Internal error: unknown operator code " + std::to_string(c.Code), 0),
                  0u)
            << e->ErrorMessage();
    }
}

// The sub-select side of IN: records what it was handed, and owns it.
class SubSelectReader : public exptest::FakeReader {
  public:
    int32_t FilterSubSelect(SubSelectQuery&, ExpressionTree equalNode) override {
        ++Calls;
        // After the move equalNode is empty, which is why the value is read through Last. Storing
        // here also releases the node kept from the call before.
        Last = std::move(equalNode);  // kept until the next call, as the SQL side may
        const TExpToken& value = *Last->Left;
        // Acts as a sub-select with the single value 2: one match for 2 and none for anything
        // else.
        return value.ValueInt32() == 2 ? 1 : 0;
    }
    int Calls = 0;
    ExpressionTree Last;
};

// A query object that does nothing. The tests need only its address, since a sub-select node
// without a query is an error.
class NoQuery : public SubSelectQuery {
  public:
    void SetRequestLive(bool) override {}
    void ParseSubSelect(TExpressionParser&) override {}
};

// Builds "2 NOT IN (sub-select)" by hand, because the query is a stub that parses nothing.
TEST(FilterRoadTest, InSubSelectHandsTheSqlSideANodeItOwns) {
    NoQuery query;
    ExpressionTree in = NewExpToken();
    in->Kind = enkPredicate;
    in->Code = eocNotInSubSelect;
    in->DataType = ftBoolean;
    // SetArgument makes the list long enough, so Arguments[0] may be used only after it.
    in->SetArgument(0, AllocExpToken());
    in->Arguments[0]->Kind = enkConstant;
    in->Arguments[0]->DataType = ftInteger;
    // Also sets DataSize to 4. The sub-select node holds no value of its own and has its size set
    // directly.
    in->Arguments[0]->SetValueInt32(2);
    in->SetArgument(1, AllocExpToken());
    in->Arguments[1]->Kind = enkSubSelect;
    in->Arguments[1]->SubQuery = &query;
    in->Arguments[1]->DataType = ftInteger;
    in->Arguments[1]->SetDataSize(4);

    SubSelectReader reader;
    // The reader keeps the node from each call, so the evaluator has to hand over a new one every
    // time; a node it went on using itself would change under the reader.
    for (int i = 0; i < 3; ++i) {
        ExpressionTree v = EvaluateExpression(*in, nullptr, &reader, kAnsiStandard);
        EXPECT_EQ(v->ValueInt16(), 0);  // 2 is in the sub-select: NOT IN is false
    }
    EXPECT_EQ(reader.Calls, 3);
    ASSERT_TRUE(reader.Last);
    // The reader receives the test as an ordinary comparison: the tested value on the left, the
    // sub-select's column on the right.
    EXPECT_EQ(reader.Last->Code, eocEqual);
    EXPECT_EQ(reader.Last->Right->Kind, enkColumn);
}

// Three ways to lack an answer: no query on the node, a reader without sub-select support, and no
// reader at all. Each must raise an error, since a quiet FALSE would look like an empty
// sub-select.
TEST(FilterRoadTest, AReaderThatCannotFilterSubSelectsFailsLoudly) {
    NoQuery query;
    ExpressionTree in = NewExpToken();
    in->Kind = enkPredicate;
    in->Code = eocInSubSelect;
    in->DataType = ftBoolean;
    in->SetArgument(0, AllocExpToken());
    in->Arguments[0]->Kind = enkConstant;
    in->Arguments[0]->DataType = ftInteger;
    in->Arguments[0]->SetValueInt32(2);
    in->SetArgument(1, AllocExpToken());
    in->Arguments[1]->Kind = enkSubSelect;
    in->Arguments[1]->DataType = ftInteger;
    in->Arguments[1]->SetDataSize(4);

    exptest::FakeReader filterReader;  // a filter's reader: no sub-selects of its own
    const auto withoutQuery = testkit::CatchEngineError(
        [&] { EvaluateExpression(*in, nullptr, &filterReader, kAnsiStandard); });
    ASSERT_TRUE(withoutQuery);
    EXPECT_EQ(withoutQuery->ErrorCode(), OSTRIM_SQLPARSE);

    // From here the node is complete, so the errors below come from the reader side.
    in->Arguments[1]->SubQuery = &query;
    // The casts give both list elements one type, which the braced list needs to be deduced.
    for (ColumnValueReader* reader : {static_cast<ColumnValueReader*>(&filterReader),
                                      static_cast<ColumnValueReader*>(nullptr)}) {
        const auto e = testkit::CatchEngineError(
            [&] { EvaluateExpression(*in, nullptr, reader, kAnsiStandard); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
    }
}

// A result is a copy of the evaluated node: its text and names come with its value.
TEST(FilterRoadTest, ResultsKeepTheNodesTextAndNames) {
    // Names the column as the result node it fills says it.
    class NamingReader : public exptest::FakeReader {
      public:
        void ReadColumn(const TExpToken& column, const uint8_t* record,
                        TExpToken& result) override {
            // Taken before the base class fills the value, so it shows what the evaluator had
            // already put into the result: a reader may rely on the names being there.
            Seen = result.TableName + "." + result.ColumnName;
            FakeReader::ReadColumn(column, record, result);
        }
        std::string Seen;
    };
    const FakeRecord fixture = FakeRecord::Fixture();
    const auto* record = reinterpret_cast<const uint8_t*>(&fixture);
    FilterRoad road;
    ExpressionTree column = road.ParseAndCheck("Qty");
    // Set after the check, to values that differ from the parsed text, so they can reach the
    // result only from this node.
    column->TableName = "orders";
    column->Text = "orders.Qty";
    NamingReader reader;
    ExpressionEvaluator reused(&reader, road.Locale);
    // The second round meets a reused node, whose strings must again be those of the column.
    for (int i = 0; i < 2; ++i) {
        ExpressionTree v = EvaluateExpression(*column, record, &reader, road.Locale);
        for (const TExpToken* r :
             {static_cast<const TExpToken*>(v.Get()), &reused.Evaluate(*column, record)}) {
            EXPECT_EQ(r->Text, "orders.Qty");
            EXPECT_EQ(r->ColumnName, "Qty");
            EXPECT_EQ(r->TableName, "orders");
            EXPECT_EQ(r->FieldNumber, 6);
            EXPECT_EQ(r->ValueInt32(), 2);
            EXPECT_EQ(r->Left, nullptr);
            EXPECT_EQ(reader.Seen, "orders.Qty");
        }
    }
    // For a computed result the text is that of the evaluated node alone: "Qty + 1" gives "+", not
    // the whole expression.
    const struct {
        std::string_view Text;
        std::string_view ResultText;
    } cases[] = {
        {"Qty + 1", "+"},         {"Qty = 2", "="},
        {"UPPER(Name)", "UPPER"}, {"Qty = 2 AND Small = 7", "AND"},
        {"Qty IN (1, 2)", "IN"},  {"'abc'", "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        ExpressionTree tree = road.ParseAndCheck(c.Text);
        ExpressionTree v = EvaluateExpression(*tree, record, &road.Reader, road.Locale);
        EXPECT_EQ(v->Text, c.ResultText);
        EXPECT_EQ(reused.Evaluate(*tree, record).Text, c.ResultText);
    }
}

// The count of 2147483647 is the largest 32-bit value, and one more for the terminator would
// overflow. The result has to be sized by the characters found.
TEST(FilterRoadTest, SubstringSizesItsResultByWhatItReturns) {
    FilterRoad road;
    const FakeRecord fixture = FakeRecord::Fixture();
    ExpressionTree tree = road.ParseAndCheck("SUBSTRING(Name FROM 2 FOR 2147483647)");
    ExpressionTree v = EvaluateExpression(*tree, reinterpret_cast<const uint8_t*>(&fixture),
                                          &road.Reader, road.Locale);
    EXPECT_EQ(v->ValueString(), "mith");
    // Four characters of "mith" and the terminator.
    EXPECT_EQ(v->DataSize, 5);
    // The value still fits the first block, so the huge count led to no larger allocation.
    EXPECT_EQ(v->ValueCapacity(), kExpValueBlock);
}

// The trees are checked but not prepared, so the functions run in the evaluator and are not folded
// beforehand. Among the rows, a start of 0 counts as 1, and REPLACE goes on after each match
// without looking again at what it inserted: 'aaaaa' with 'aa' made 'a' gives a, a and the
// left-over a.
TEST(FilterRoadTest, FunctionEdgeValues) {
    struct Case {
        std::string_view Text;
        std::string_view Value;
    };
    const Case cases[] = {
        {"SUBSTRING('abcdef' FROM 3 FOR 2)", "cd"},
        {"SUBSTRING('abcdef' FROM 0 FOR 2)", "ab"},
        {"TRIM(BOTH '*' FROM '**ab**')", "ab"},
        {"UPPER('abc')", "ABC"},
        {"CAST(12 AS CHAR(1))", "1"},  // cut to its size, the terminator in its last byte
        {"COALESCE(NULL, 'x')", "x"},
        {"REPLACE('a' WITH 'xyz' IN 'banana')", "bxyznxyznxyz"},
        {"REPLACE('aa' WITH 'a' IN 'aaaaa')", "aaa"},  // non-overlapping, from the left
        {"REPLACE('x' WITH 'y' IN 'abc')", "abc"},
        {"REPLACE('b' WITH 'b' IN 'abc')", "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        FilterRoad road;
        ExpressionTree tree;
        try {
            tree = road.ParseAndCheck(c.Text);
        } catch (const EOSTRIMEngineError& e) {
            // COALESCE(NULL, ...) is refused by the checker: NULL may not come first.
            EXPECT_EQ(c.Text.substr(0, 8), "COALESCE") << e.ErrorMessage();
            // The row has no tree to evaluate; the check above made sure that only a COALESCE row
            // may end here.
            continue;
        }
        ExpressionTree v = EvaluateExpression(*tree, nullptr, nullptr, road.Locale);
        EXPECT_EQ(v->ValueString(), c.Value);
    }
    // Functions that leave no characters return NULL and not an empty string: a start of 10 lies
    // beyond the 6 letters, a count of -1 takes none, and the trim and the replacement remove
    // everything. LENGTH of an empty text is NULL as well, not 0.
    const char* nullResults[] = {"SUBSTRING('abcdef' FROM 10)", "SUBSTRING('abc' FROM 1 FOR -1)",
                                 "TRIM(LEADING 'x' FROM 'xxx')", "LENGTH('')",
                                 "REPLACE('abc' WITH '' IN 'abc')"};
    for (const char* text : nullResults) {
        SCOPED_TRACE(text);
        FilterRoad road;
        ExpressionTree tree = road.ParseAndCheck(text);
        EXPECT_TRUE(EvaluateExpression(*tree, nullptr, nullptr, road.Locale)->IsNull);
    }
}

TEST(FilterRoadTest, ReplaceSizesItsResultAndRefusesOneBeyond32Bits) {
    // Turns a node into a string constant and returns it, so it can be used inside SetArgument and
    // again later to overwrite the same node.
    auto text = [](TExpToken* node, std::string_view value) {
        node->Kind = enkConstant;
        node->DataType = ftString;
        node->SetValueString(value);
        return node;
    };
    ExpressionTree replace = NewExpToken();
    replace->Kind = enkFunction;
    replace->Code = eocReplace;
    replace->DataType = ftString;
    // The argument order is the text sought, its replacement, then the text searched, the order of
    // REPLACE(a WITH b IN c).
    replace->SetArgument(0, text(AllocExpToken(), "a"));
    replace->SetArgument(1, text(AllocExpToken(), "xy"));
    replace->SetArgument(2, text(AllocExpToken(), "banana"));
    ExpressionTree v = EvaluateExpression(*replace, nullptr, nullptr, kAnsiStandard);
    EXPECT_EQ(v->ValueString(), "bxynxynxy");
    // "banana" has 6 characters and three matches that each grow by one: 6 + 3 = 9, and the
    // terminator makes 10.
    EXPECT_EQ(v->DataSize, 10);

    // 70,000 occurrences each grown by 39,999 characters: far past 32 bits.
    text(replace->Arguments[1], std::string(40000, 'b'));
    text(replace->Arguments[2], std::string(70000, 'a'));
    // The result would take 70,000 * 40,000 = 2,800,000,000 bytes, above the 2,147,483,647 a
    // DataSize can hold. The refusal must be an engine error, and it must come from 64-bit
    // arithmetic before any result is built.
    const auto e = testkit::CatchEngineError(
        [&] { EvaluateExpression(*replace, nullptr, nullptr, kAnsiStandard); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
}

// Measures leaks by the pool's spare count: a node taken and not returned leaves it lower. The
// filter mixes a function, an IN list and a text search to cover several kinds of intermediate
// result.
TEST(FilterRoadTest, EvaluationTakesNoNodeItDoesNotGiveBack) {
    const FakeRecord fixture = FakeRecord::Fixture();
    FilterRoad road;
    ExpressionTree tree = road.Prepare(*road.ParseAndCheck(
        "SUBSTRING(Name FROM 2 FOR 3) = 'mit' AND Qty IN (1, 2) AND TEXTSEARCH('fox' IN Notes)"));
    road.Evaluate(*tree, fixture);  // warms the pool
    const size_t spares = ExpTokenPool().SpareCount();
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(road.Evaluate(*tree, fixture));
    EXPECT_EQ(ExpTokenPool().SpareCount(), spares);
    {
        // The scope matters: the evaluator holds nodes for reuse while it lives and gives them
        // back when destroyed, so the count is compared after the block.
        ExpressionEvaluator reused(&road.Reader, road.Locale);
        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE(reused.Holds(*tree, reinterpret_cast<const uint8_t*>(&fixture)));
    }
    EXPECT_EQ(ExpTokenPool().SpareCount(), spares);

    // An error half-way gives every node back as well.
    ExpressionTree bad = road.ParseAndCheck("Qty = 1 AND Small = 7");
    // The new tree itself took nodes from the pool, so a new baseline is needed.
    const size_t afterParse = ExpTokenPool().SpareCount();
    for (int i = 0; i < 10; ++i) {
        try {
            // There is no reader, so the first column raises an error while result nodes are
            // already taken.
            EvaluateExpression(*bad, nullptr, nullptr, road.Locale);
        } catch (const EOSTRIMEngineError&) {
        }
    }
    EXPECT_EQ(ExpTokenPool().SpareCount(), afterParse);
}

}  // namespace
}  // namespace ostrim
