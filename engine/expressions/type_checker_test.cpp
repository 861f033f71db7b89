/*
 * Runs expression texts through the parser and then the type checker, and compares what comes out:
 * an exact error message, a dumped tree, argument kinds or parent links. Most tests are tables
 * whose rows get fresh objects, so nothing carries over from one row to the next. Filter texts go
 * through FilterRoad, which parses and checks in one call. Tests that must alter the tree, supply
 * a statement or choose the string binding drive the parser themselves: SetText, NextToken,
 * ParseExpression, then CheckExpression on the tree. Columns and sub-selects are answered by
 * fakes, so results depend only on the text, the flags and what the binder reports.
 */
#include "type_checker.h"

#include <gtest/gtest.h>

#include <string>

#include "expression_test_support.h"
#include "expression_test_table.h"
#include "file_test_support.h"

namespace ostrim {
namespace {

using exptest::DumpTree;
using exptest::FilterRoad;

// One refused text and the message it must produce, without the closing context words. The views
// point at string literals, which live as long as the program, so the table can be constexpr.
struct ErrorCase {
    std::string_view Text;
    std::string_view Message;
    // The default lets a row leave the flags out. Only the SUM and MIN rows of the table pass
    // their own value.
    ExpParseFlags Flags = epfExtendedPredicates;
};

// Aggregate functions are asked for on top of the extended predicates, not in place of them. The
// row "min(Notes)" is written in lower case on purpose: its message still says MIN.
constexpr ExpParseFlags kAggregates = epfExtendedPredicates | epfAggregates;

// Every message ends with the context, here "filter expression".
constexpr ErrorCase kErrors[] = {
    {"Qty = 'abc'", "Type mismatch between column 'Qty' and constant 'abc' in "},
    {"Qty + 1 = Name", "Type mismatch between expression '+' and column 'Name' in "},
    {"-W = 1", "Type mismatch between '-' operator and 'W' in "},
    {"VB IS NULL", "Type mismatch between column 'VB' and constant 'NULL' in "},
    {"Nope = 1", "Invalid column name 'Nope' or table correlation name '' specified in "},
    {"Born > '31.01.2007'",
     "Date, time, or timestamp expression expected, instead found '31.01.2007' in "},
    {"Born = ''", "Date, time, or timestamp expression expected, instead found '' in "},
    {"'' = Born", "Date, time, or timestamp expression expected, instead found '' in "},
    {"At <> ''", "Date, time, or timestamp expression expected, instead found '' in "},
    {"Stamp < \"\"", "Date, time, or timestamp expression expected, instead found '' in "},
    {"Born IN ('')", "Date, time, or timestamp expression expected, instead found '' in "},
    {"Stamp BETWEEN '2001-01-01' AND ''",
     "Date, time, or timestamp expression expected, instead found '' in "},
    {"UPPER(Qty) = 'A'", "Type mismatch between UPPER function and function argument in "},
    {"LOWER(Qty) = 'a'", "Type mismatch between LOWER function and function argument in "},
    {"SUBSTRING(Qty FROM 1) = 'a'",
     "Expression argument of SUBSTRING function must be a string or memo in "},
    {"SUBSTRING(Name FROM 'a') = 'a'",
     "FROM argument of SUBSTRING function must be an integer value in "},
    {"SUBSTRING(Name FROM 1 FOR 1.5) = 'a'",
     "FOR argument of SUBSTRING function must be an integer value in "},
    {"REPLACE('a' WITH 'b' IN Qty) = 'a'",
     "IN argument of REPLACE function must be a string or memo in "},
    {"REPLACE(1 WITH 'b' IN Name) = 'a'",
     "Type mismatch between REPLACE function and search string argument in "},
    {"REPLACE('a' WITH 2 IN Name) = 'a'",
     "Type mismatch between REPLACE function and replacement string argument in "},
    {"POS('a' IN Qty) = 1", "Type mismatch between POS function and IN argument in "},
    {"POS(1 IN Name) = 1", "Type mismatch between POS function and search string argument in "},
    {"OCCURS('a' IN Qty) = 1", "Type mismatch between OCCURS function and IN argument in "},
    {"TRIM(BOTH '' FROM Name) = 'a'",
     "Trim character argument of TRIM function must be a single character constant in "},
    {"TRIM(BOTH 'ab' FROM Name) = 'a'",
     "Trim character argument of TRIM function must be a single character constant in "},
    {"TRIM(BOTH 'a' FROM Qty) = 'a'",
     "FROM argument of TRIM function must be a string or memo in "},
    {"LENGTH(Qty) = 1", "Type mismatch between LENGTH function and function argument in "},
    {"CAST(Born AS INTEGER) = 1", "Type mismatch between column 'Born' and AS argument in "},
    {"CAST(Name AS CHAR(0)) = 'a'",
     "Length argument must be an integer greater than 0 and less than or equal to 250 in "},
    {"CAST(Name AS CHAR(251)) = 'a'",
     "Length argument must be an integer greater than 0 and less than or equal to 250 in "},
    {"CAST(Qty AS DECIMAL(10, 5)) = 1",
     "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0 "
     "for the BCD data type "},
    {"CAST(Name AS BLOB(1, 4)) = 'a'",
     "BLOB type argument must be an integer with a value of 1,2,3,5, or 7 in "},
    {"EXTRACT(YEAR FROM Qty) = 1",
     "FROM argument of EXTRACT function must be a date, time, or timestamp in "},
    {"EXTRACT(YEAR FROM 'noon') = 1",
     "FROM argument of EXTRACT function must be a date, time, or timestamp in "},
    {"IF(Qty THEN 1 ELSE 2) = 1",
     "First expression argument of IF function must be a boolean type in "},
    {"COALESCE(Qty, 'a') = 1", "Type mismatch between COALESCE expression arguments in "},
    {"COALESCE(NULL, Qty) = 1", "Type mismatch between COALESCE expression arguments in "},
    {"IFNULL(Qty THEN 1 ELSE 'x') = 1", "Type mismatch between IFNULL expression arguments in "},
    {"ABS(Name) = 1",
     "Expression argument of ABS function must be an integer, floating-point, or BCD type in "},
    {"ROUND(Qty) = 1",
     "Expression argument of ROUND function must be a floating-point or BCD type in "},
    {"ROUND(Price TO 33) = 1",
     "Decimal places argument of ROUND function must be an integer constant between 0 and 32 "
     "in "},
    {"ROUND(Price TO Qty) = 1",
     "Decimal places argument of ROUND function must be an integer constant in "},
    {"TEXTSEARCH(1 IN Notes)",
     "Type mismatch between TEXTSEARCH function and search text function argument in "},
    {"TEXTSEARCH(Name IN Notes)",
     "TEXTSEARCH search text function argument must be a string constant in "},
    {"TEXTSEARCH('a' IN 'x')",
     "TEXTSEARCH function column argument must be a valid column name in "},
    {"TEXTSEARCH('a' IN Qty)",
     "Type mismatch between TEXTSEARCH function and column function argument in "},
    {"TEXTOCCURS('a' IN Qty) = 1",
     "Type mismatch between TEXTOCCURS function and column function argument in "},
    {"LASTAUTOINC(1) = 1",
     "Type mismatch between LASTAUTOINC function and table name function argument in "},
    {"IDENT_CURRENT(Name) = 1",
     "IDENT_CURRENT table name function argument must be a string constant in "},
    {"Name LIKE 1", "Type mismatch between LIKE operator and expression '1' in "},
    {"Qty NOT LIKE 'a'", "Type mismatch between NOT LIKE operator and expression 'Qty' in "},
    {"Qty IN (1, 'a')", "Type mismatch between IN operator and expression 'a' in "},
    {"Born IN ('2007-01-01', 'x')",
     "Date, time, or timestamp expression expected, instead found 'x' in "},
    {"Qty NOT BETWEEN 1 AND 'z'",
     "Type mismatch between NOT BETWEEN operator and expression 'z' in "},
    {"SUM(Name) = 1", "SUM aggregate function must contain a numeric expression in ", kAggregates},
    {"min(Notes) = 'a'",
     "MIN aggregate function must contain a numeric, date, time, or timestamp expression in ",
     kAggregates},
};

// Compares error code, table name and the whole message for each row, so a change of wording,
// quoting or spacing in the checker shows up here. A new message needs a row that ends just where
// the context begins.
TEST(TypeCheckerTest, RefusesWithTheExactMessage) {
    for (const ErrorCase& c : kErrors) {
        SCOPED_TRACE(std::string(c.Text));
        FilterRoad road;
        try {
            road.ParseAndCheck(c.Text, c.Flags);
            // ADD_FAILURE records the failure and goes on, so one wrongly accepted text does not
            // hide the results of the rows after it.
            ADD_FAILURE() << "accepted";
        } catch (const EOSTRIMEngineError& e) {
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDFILTER);
            EXPECT_EQ(e.TableName(), "t");
            // For "Qty = 'abc'" the full text is "Type mismatch between column 'Qty' and constant
            // 'abc' in filter expression". The word "in" belongs to the rows and is not added
            // here, because the scale message for DECIMAL runs straight from "data type" into the
            // context.
            EXPECT_EQ(e.ErrorMessage(), std::string(c.Message) + "filter expression");
        }
    }
}

// Trees that do not come from the parser (a stream, a bug) may carry codes no operator has;
// checking refuses them instead of leaving them without a type.
TEST(TypeCheckerTest, RefusesUnknownOperatorCodes) {
    // Text decides the shape of the root (function, LIKE, IN, comparison or unary minus) and Code
    // then replaces its operator. The last two rows show that a comparison and a unary operator
    // report an ordinary type mismatch for a code they do not know, while the others give the
    // internal error with the code's number.
    const struct {
        std::string_view Text;
        // A plain byte, so a row can hold a value such as 99 as well as an enumerator; it is cast
        // to the enum only when put on the tree.
        uint8_t Code;  // put on the root
        std::string_view Message;
    } cases[] = {
        {"UPPER(Name)", 38, "Internal error: unknown operator code 38 of 'UPPER' in "},
        {"LENGTH(Name)", 29, "Internal error: unknown operator code 29 of 'LENGTH' in "},
        {"ABS(Qty)", eocLike, "Internal error: unknown operator code 32 of 'ABS' in "},
        {"Name LIKE 'a'", 35, "Internal error: unknown operator code 35 of 'LIKE' in "},
        {"Qty IN (1)", eocUpper, "Internal error: unknown operator code 36 of 'IN' in "},
        {"Qty = 1", 99, "Type mismatch between column 'Qty' and constant '1' in "},
        {"-Qty", eocNot, "Type mismatch between '-' operator and 'Qty' in "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        FilterRoad road;
        // The parser is driven by hand because the tree has to be changed between parsing and
        // checking, and ParseAndCheck leaves no room for that.
        TExpressionParser parser;
        parser.ContextText = "filter expression";
        parser.SetText(c.Text);
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
        // Only the code changes. The node keeps its text, which is why the expected message pairs
        // number 38 with the name 'UPPER'.
        tree->Code = static_cast<ExpOperatorCode>(c.Code);
        // The error code and context given here are the ones expected back in the error; the
        // parser above had the same context, so both stages would word it alike.
        const auto e = testkit::CatchEngineError([&] {
            CheckExpression({OSTRIM_INVALIDFILTER, "", "t", "filter expression"}, tree.Get(),
                            nullptr, &road.Binder, true, StringColumnBinding::AnyQuote);
        });
        // This must be an ASSERT, since the next lines dereference e. It leaves the whole test, so
        // the remaining rows are not run after such a failure.
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_INVALIDFILTER);
        EXPECT_EQ(e->ErrorMessage(), std::string(c.Message) + "filter expression");
    }
}

// Parses text for a statement that compiles its sub-selects, and checks it with binder.
void CheckWithStatement(std::string_view text, ColumnBinder& binder) {
    // Declared first and so destroyed last: the parser holds its address, and the tree parsed with
    // it must be gone before it.
    exptest::FakeStatement statement;
    TExpressionParser parser(&statement);
    // The parser and the check below get the same error code and context, so a caller sees
    // OSTRIM_SQLPARSE whichever of the two refuses the text.
    parser.ErrorCode = OSTRIM_SQLPARSE;
    parser.ContextText = "SQL statement";
    parser.SetText(text);
    parser.NextToken();
    // Sub-selects are asked for by flag, because the callers pass texts with IN (SELECT ...).
    ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates | epfSubSelects);
    CheckExpression({OSTRIM_SQLPARSE, "", "", "SQL statement"}, tree.Get(), nullptr, &binder, true,
                    StringColumnBinding::DoubleQuoteOnly);
}

// The SQL text is the same for each row, so the outcome turns only on the column count and the
// field name the fake binder reports for the sub-select. 'Big' is accepted beside 'Qty' and 'Name'
// is not, which shows that the result column takes part in the type check of IN like a listed
// value.
TEST(TypeCheckerTest, SubSelectsBindToTheirOneResultColumn) {
    const struct {
        int32_t Columns;
        std::string_view Field;
        std::string_view Message;  // empty: accepted
    } cases[] = {
        {1, "Qty", ""},
        {1, "Big", ""},
        {2, "Qty", "More than 1 column for sub-select  specified in SQL statement"},
        {1, "Nope",
         "Invalid column name 'Nope' or table correlation name '' specified in SQL "
         "statement"},
        {1, "Name", "Type mismatch between IN operator and expression 'SELECT' in SQL statement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Field) + " of " + std::to_string(c.Columns));
        exptest::FakeCursor cursor;
        exptest::FakeBinder binder(cursor, true);
        // Both answers must be set before the check starts, as the binder is asked for them while
        // the tree is being checked.
        binder.SubSelectColumns = c.Columns;
        binder.SubSelectField = c.Field;
        const auto e = testkit::CatchEngineError(
            [&] { CheckWithStatement("Qty IN (SELECT x FROM t2)", binder); });
        // The streamed message is evaluated only when the expectation fails, which is when e holds
        // an error, so an accepted text never dereferences an empty e.
        if (c.Message.empty()) {
            EXPECT_FALSE(e) << e->ErrorMessage();
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
            // An exact comparison: the two spaces after "sub-select" in the message for two
            // columns count as well.
            EXPECT_EQ(e->ErrorMessage(), c.Message);
        }
    }
}

// An owner that binds columns and nothing else: a sub-select it was never told to answer
// fails loudly instead of passing for one column or no match, while the table argument of
// LASTAUTOINC and IDENT_CURRENT stays unbound, as in every owner but a compiled query.
class ColumnsOnlyBinder : public ColumnBinder {
  public:
    // Column lookups go to the fake; whatever else the checker asks for gets the behaviour of the
    // base class, which is what the test is about.
    bool BindColumn(TExpToken& column) override { return fields_.BindColumn(column); }

  private:
    // Members are initialized in order of declaration, so the cursor has to stay above the binder
    // that is constructed from it.
    exptest::FakeCursor cursor_;
    exptest::FakeBinder fields_{cursor_};
};

TEST(TypeCheckerTest, AnOwnerThatForgetsAServiceFailsLoudly) {
    for (std::string_view text : {"LASTAUTOINC('orders') = 1", "IDENT_CURRENT('orders') = 1"}) {
        SCOPED_TRACE(std::string(text));
        ColumnsOnlyBinder binder;
        EXPECT_NO_THROW(CheckWithStatement(text, binder));
    }
    for (std::string_view text : {"Qty IN (SELECT x FROM t2)", "Qty NOT IN (SELECT x FROM t2)"}) {
        SCOPED_TRACE(std::string(text));
        ColumnsOnlyBinder binder;
        const auto e = testkit::CatchEngineError([&] { CheckWithStatement(text, binder); });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
        // rfind with position 0 can match only at the start, so it gives 0 when the message begins
        // with this prefix and npos otherwise. The rest of the message, which tells the missing
        // service, is left open.
        EXPECT_EQ(e->ErrorMessage().rfind("Internal error: the expression's owner does not ", 0),
                  0u)
            << e->ErrorMessage();
    }
}

// Qty has a type, but it is only the value being tested; the result type has to come from the THEN
// and ELSE values, and both are NULL. The context stands in the middle of this message, so it
// cannot be a row of kErrors.
TEST(TypeCheckerTest, CommonArgumentsNeedOneValue) {
    FilterRoad road;
    try {
        road.ParseAndCheck("IFNULL(Qty THEN NULL ELSE NULL) = 1");
        ADD_FAILURE();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorMessage(),
                  "At least one of the IFNULL expression arguments in filter expression must be a "
                  "non-NULL value");
    }
}

// Dump is compared with the output of DumpTree character by character, including the blanks
// between nested nodes.
struct ShapeCase {
    std::string_view Text;
    std::string_view Dump;
    ExpParseFlags Flags = epfExtendedPredicates;
};

// In the string rows the second number after the quoted text is one more than the length: 4 for
// 'abc', 251 for CHAR(250). COALESCE takes the largest of its arguments, 41 out of 41, 21 and 21.
// The date string ends up as v=732707, the day number of 2007-01-31 when 0001-01-01 is day 1.
TEST(TypeCheckerTest, ShapesOfCheckedTrees) {
    const ShapeCase cases[] = {
        // bare booleans of conditions become comparisons with True
        {"Approved", R"({2,3,"=",4,2 {4,0,"Approved",4,2 c=Approved} {5,0,"True",4,2 v=1}})"},
        {"NOT Approved",
         R"({1,9,"NOT",4,2 {2,3,"=",4,2 {4,0,"Approved",4,2 c=Approved} {5,0,"True",4,2 v=1}}})"},
        {"Approved = False",
         R"({2,3,"=",4,2 {4,0,"Approved",4,2 c=Approved} {5,0,"False",4,2 v=0}})"},
        // a string names a column where one exists, and not against its own column
        {"'Name' = 'abc'", R"({2,3,"=",4,2 {4,0,"Name",1,21 c=Name} {5,0,"abc",1,4 q' v=abc}})"},
        {"Name = 'Name'", R"({2,3,"=",4,2 {4,0,"Name",1,21 c=Name} {5,0,"Name",1,5 q' v=Name}})"},
        // date strings become dates
        {"Born > '2007-01-31'",
         R"({2,5,">",4,2 {4,0,"Born",2,4 c=Born} {5,0,"2007-01-31",2,4 q' v=732707}})"},
        {"SUM(Small)", R"({10,23,"SUM",6,4 {4,0,"Small",5,2 c=Small}})", kAggregates},
        {"SUM(Qty)", R"({10,23,"SUM",18,8 {4,0,"Qty",6,4 c=Qty}})", kAggregates},
        {"AVG(Qty)", R"({10,28,"AVG",7,8 {4,0,"Qty",6,4 c=Qty}})", kAggregates},
        {"MAX(Id)", R"({10,27,"MAX",6,4 {4,0,"Id",6,4 st=29 c=Id}})", kAggregates},
        {"CAST(Qty AS CHAR(250))",
         R"({10,54,"CAST",1,251 {4,0,"Qty",6,4 c=Qty} {5,0,"250",6,4 v=250}})"},
        {"COALESCE(Categories, Name, 'abcdefghijklmnopqrst')",
         R"({10,65,"COALESCE",1,41 {4,0,"Categories",1,41 c=Categories} {4,0,"Name",1,21 c=Name} {5,0,"abcdefghijklmnopqrst",1,21 q' v=abcdefghijklmnopqrst}})"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::string(c.Text));
        // Declared before the tree, so the objects the columns were bound through are still there
        // when the tree is dumped and destroyed.
        FilterRoad road;
        ExpressionTree tree = road.ParseAndCheck(c.Text, c.Flags);
        EXPECT_EQ(DumpTree(tree.Get()), c.Dump);
    }
}

// The values of IF and IFNULL name columns exactly where the caller lets strings do so.
TEST(TypeCheckerTest, IfAndIfNullKeepTheCallersStringBinding) {
    constexpr auto never = StringColumnBinding::Never, any = StringColumnBinding::AnyQuote,
                   dq = StringColumnBinding::DoubleQuoteOnly;
    // With AnyQuote a single-quoted 'Name' becomes a column, with DoubleQuoteOnly just "Name"
    // does, and with Never both stay constants. The text repeats from row to row, so the trace
    // below prints the binding too.
    const struct {
        std::string_view Text;
        StringColumnBinding Binding;
        uint8_t Kind;  // of argument 1
    } cases[] = {
        {"IF(Approved THEN 'Name' ELSE 'x')", any, enkColumn},
        {"IF(Approved THEN 'Name' ELSE 'x')", dq, enkConstant},
        {R"(IF(Approved THEN "Name" ELSE 'x'))", dq, enkColumn},
        {"IF(Approved THEN 'Name' ELSE 'x')", never, enkConstant},
        {R"(IF(Approved THEN "Name" ELSE 'x'))", never, enkConstant},
        {"IFNULL(Qty THEN 'Name' ELSE 'x')", any, enkColumn},
        {"IFNULL(Qty THEN 'Name' ELSE 'x')", dq, enkConstant},
        {R"(IFNULL(Qty THEN "Name" ELSE 'x'))", dq, enkColumn},
        {R"(IFNULL(Qty THEN "Name" ELSE 'x'))", never, enkConstant},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " binding " + std::to_string(int(c.Binding)));
        FilterRoad road;
        TExpressionParser parser;
        parser.ContextText = "update values";
        parser.SetText(c.Text);
        parser.NextToken();
        ExpressionTree tree = parser.ParseExpression(epfExtendedPredicates);
        // These texts yield values and not conditions, and the fifth argument is false here where
        // the checks of conditions above pass true.
        CheckExpression({OSTRIM_SQLPARSE, "", "", "update values"}, tree.Get(), nullptr,
                        &road.Binder, false, c.Binding);
        // Argument 0 is the condition or the tested value, argument 1 the 'Name' string and
        // argument 2 the 'x'. No column is called x, so argument 2 stays a constant under each
        // binding.
        EXPECT_EQ(tree->Arguments[1]->Kind, c.Kind);
        EXPECT_EQ(tree->Arguments[2]->Kind, enkConstant);
    }
}

// The checker inserts nodes, here an "=" between NOT and Approved, and an inserted node must be
// linked both to its parent and to its children.
TEST(TypeCheckerTest, ParentLinksAreSet) {
    FilterRoad road;
    ExpressionTree tree = road.ParseAndCheck("Qty = 1 AND NOT Approved");
    EXPECT_EQ(tree->Parent, nullptr);
    EXPECT_EQ(tree->Left->Parent, tree.Get());
    EXPECT_EQ(tree->Left->Left->Parent, tree->Left);
    const TExpToken* notNode = tree->Right;
    EXPECT_EQ(notNode->Left->Parent, notNode);  // the "=" made of Approved
    // Climbs from Approved to the inserted "=" and asks from there, so a wrong link on either side
    // of the new node would miss the NOT.
    EXPECT_TRUE(HasNotAncestor(notNode->Left->Left->Parent));
}

}  // namespace
}  // namespace ostrim
