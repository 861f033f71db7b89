/*
 * Checks the expression parser from text to tree and from malformed text to error code and
 * message. Tables of cases feed a fixture that sets up the parser as a filter or as part of an SQL
 * statement, fetches the first token and parses. The resulting tree is compared as one dumped
 * string, together with the token left current. Further tests cover what the parser shares with
 * its surroundings: the statement that takes over sub-selects and collects parameters, the clock,
 * the nesting limit and the pool of nodes. Error cases run in both settings, since code and
 * wording depend on the caller.
 */
#include "expression_parser.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "engine_error.h"
#include "expression_test_support.h"
#include "field_types.h"

namespace ostrim {
namespace {

using exptest::DumpTree;
using exptest::FakeStatement;

// Filters here may use LIKE, BETWEEN, IN and IS NULL but nothing else that needs a flag.
// Aggregates, the star column, sub-selects and parameters have flags of their own, which a case
// adds when its text contains one and should be accepted.
constexpr ExpParseFlags kFilter = epfExtendedPredicates;

// A fixed reading keeps the dumps of CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP constant
// from run to run.
ExpClockReading FixedClock() {
    // Day 731281 is 7 March 2003 and 45296789 ms is 12:34:56.789. The timestamp case joins the two
    // as milliseconds: 731281 * 86400000 + 45296789 = 63182723696789. Changing either number means
    // changing the three dumps in the table of valid expressions.
    return {731281, 45296789};
}

// A parser set up as a filter on the table t (or, with sql, as an SQL statement's).
struct ParserFixture {
    // A null statement is a setting worth testing, not just a default: parameters are then only
    // marked, and a sub-select is refused even when its flag is set.
    explicit ParserFixture(std::string_view text, bool sql = false,
                           ExpressionStatement* st = nullptr)
        : Parser(st) {
        // Code, table name and context words go in before the first token is fetched, because the
        // lexer can already raise an error there, for example on an unclosed quote or comment, and
        // such an error must carry the caller's code and wording too.
        Parser.ErrorCode = sql ? OSTRIM_SQLPARSE : OSTRIM_INVALIDFILTER;
        // The filter form of the full error text names the table ('t'), while the SQL form has no
        // place for one.
        Parser.TableName = sql ? "" : "t";
        // These words end the parser's messages, as in "Right parentheses expected, instead found
        // '' in filter expression". The error test swaps one phrase for the other, so both must
        // match its literals exactly.
        Parser.ContextText = sql ? "SQL statement" : "filter expression";
        Parser.SetClock(FixedClock);
        Parser.SetText(text);
    }
    // Returns what ParseExpression returns and does not check that the text was used up. A test
    // that cares looks at the current token afterwards. It can be called again once Parser has
    // been given a new text.
    ExpressionTree Parse(ExpParseFlags flags) {
        // The parser starts from the current token, and SetText alone does not make one current,
        // so the first token has to be fetched here.
        Parser.NextToken();
        return Parser.ParseExpression(flags);
    }
    // Open to the tests, which read the token left current, call ParseDataType directly or set a
    // second text on the same object.
    TExpressionParser Parser;
};

// One valid text with the flags it is parsed under and the exact tree expected. The views refer to
// string literals, so they stay valid for the whole run.
struct TreeCase {
    ExpParseFlags Flags;
    std::string_view Text;
    // The tree as DumpTree writes it: each node is in braces, starting with its kind, operator
    // code, text and data type, with its children nested in order. Parentheses of the text leave
    // no node, so grouping shows only in how the braces nest.
    std::string_view Dump;
    std::string_view Rest;  // the token left current
};

// The cases fix precedence and where an expression stops. NOT binds tighter than AND and looser
// than "=", and "a - b - c" groups from the left. Comparisons do not chain: "a = b = c" gives the
// tree of "a = b" and leaves the second "=" current. NOT is not repeated either: in "NOT NOT a"
// the second NOT is read as a column of that name and "a" is left over. Text left over is no error
// at this level, because the caller decides what may follow.
TEST(ExpressionParser, TreesOfValidExpressions) {
    // Numbers take the smallest type that holds them: 2147483647 is a 4-byte integer, 2147483648
    // an 8-byte one and 9223372036854775808 a float. The sign is a separate unary node, so
    // "-2147483648" negates an 8-byte constant. Strings have a size one above their length, as
    // 'abc' has 4, and '' is marked null. Two-character comparisons are dumped with a space, "<
    // >", however they were typed. The LIKE inside IF passes with no flags at all, so IF allows
    // extended predicates in its condition by itself.
    const TreeCase cases[] = {
        {kFilter, R"~(NOT a = 1 AND b = 2)~",
         R"~({2,10,"AND",4,0 {1,9,"NOT",4,0 {2,3,"=",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}}} {2,3,"=",4,0 {4,0,"b",0,0 c=b} {5,0,"2",6,4 v=2}}})~",
         ""},
        {kFilter, R"~(a OR b AND c)~",
         R"~({2,11,"OR",4,0 {4,0,"a",0,0 c=a} {2,10,"AND",4,0 {4,0,"b",0,0 c=b} {4,0,"c",0,0 c=c}}})~",
         ""},
        {kFilter, R"~(1 + 2 * 3)~",
         R"~({2,17,"+",6,0 {5,0,"1",6,4 v=1} {2,19,"*",6,0 {5,0,"2",6,4 v=2} {5,0,"3",6,4 v=3}}})~",
         ""},
        {kFilter, R"~(a - b - c)~",
         R"~({2,18,"-",0,0 {2,18,"-",0,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b}} {4,0,"c",0,0 c=c}})~",
         ""},
        {kFilter, R"~(a / b * c)~",
         R"~({2,19,"*",0,0 {2,20,"/",0,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b}} {4,0,"c",0,0 c=c}})~",
         ""},
        {kFilter, R"~(a <> 1)~", R"~({2,4,"< >",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a < > 1)~", R"~({2,4,"< >",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a<>1)~", R"~({2,4,"< >",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a >= 1)~", R"~({2,7,"> =",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a <= 1)~", R"~({2,8,"< =",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a < 1)~", R"~({2,6,"<",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a > 1)~", R"~({2,5,">",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(x IS NULL)~",
         R"~({2,3,"IS NULL",4,0 {4,0,"x",0,0 c=x} {5,0,"NULL",0,0 null}})~", ""},
        {kFilter, R"~(x is not null)~",
         R"~({2,4,"is not null",4,0 {4,0,"x",0,0 c=x} {5,0,"NULL",0,0 null}})~", ""},
        {kFilter, R"~('abc')~", R"~({5,0,"abc",1,4 q' v=abc})~", ""},
        {kFilter, R"~('')~", R"~({5,0,"",1,1 null q'})~", ""},
        {kFilter, R"~("abc")~", R"~({5,0,"abc",1,4 q" v=abc})~", ""},
        {kFilter, R"~('it''s')~", R"~({5,0,"it's",1,5 q' v=it's})~", ""},
        {kFilter, R"~(#65)~", R"~({5,0,"65",1,2 v=A})~", ""},
        {kFilter, R"~(#0)~", R"~({5,0,"0",1,2 v=})~", ""},
        {kFilter, R"~(2147483647)~", R"~({5,0,"2147483647",6,4 v=2147483647})~", ""},
        {kFilter, R"~(2147483648)~", R"~({5,0,"2147483648",18,8 v=2147483648})~", ""},
        {kFilter, R"~(9223372036854775807)~",
         R"~({5,0,"9223372036854775807",18,8 v=9223372036854775807})~", ""},
        {kFilter, R"~(9223372036854775808)~",
         R"~({5,0,"9223372036854775808",7,8 v=9.2233720368547758e+18})~", ""},
        {kFilter, R"~(1.5)~", R"~({5,0,"1.5",7,8 v=1.5})~", ""},
        {kFilter, R"~(.5)~", R"~({5,0,".5",7,8 v=0.5})~", ""},
        {kFilter, R"~(5.)~", R"~({5,0,"5.",7,8 v=5})~", ""},
        {kFilter, R"~(1e3)~", R"~({5,0,"1e3",7,8 v=1000})~", ""},
        {kFilter, R"~(a LIKE 'x%')~",
         R"~({12,32,"LIKE",4,0 {4,0,"a",0,0 c=a} {5,0,"x%",1,3 q' v=x%}})~", ""},
        {kFilter, R"~(a not like 'x%')~",
         R"~({12,43,"not like",4,0 {4,0,"a",0,0 c=a} {5,0,"x%",1,3 q' v=x%}})~", ""},
        {kFilter, R"~(a BETWEEN 1 AND 2)~",
         R"~({12,41,"BETWEEN",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(a NOT BETWEEN 1 AND 2 + 3)~",
         R"~({12,42,"NOT BETWEEN",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {2,17,"+",6,0 {5,0,"2",6,4 v=2} {5,0,"3",6,4 v=3}}})~",
         ""},
        {kFilter, R"~(a IN (1))~", R"~({12,33,"IN",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(a NOT IN (1, 'b', c))~",
         R"~({12,44,"NOT IN",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {5,0,"b",1,2 q' v=b} {4,0,"c",0,0 c=c}})~",
         ""},
        {kFilter | epfSubSelects, R"~(a IN (SELECT x FROM t2 WHERE y = ?))~",
         R"~({12,34,"IN",4,0 {4,0,"a",0,0 c=a} {6,0,"SELECT",0,0 query}})~", ""},
        {kFilter, R"~([order date])~", R"~({4,0,"order date",0,0 c=order date})~", ""},
        {kFilter, R"~(t.a)~", R"~({4,0,"t.a",0,0 c=a t=t})~", ""},
        {kFilter, R"~([t].[a])~", R"~({4,0,"t.a",0,0 c=a t=t})~", ""},
        {kFilter, R"~('t'."a")~", R"~({4,0,"t.a",0,0 c=a t=t})~", ""},
        {kFilter, R"~('c:\data\Orders.DAT'.Qty)~",
         R"~({4,0,"c:\data\Orders.DAT.Qty",0,0 c=Qty t=Orders})~", ""},
        {kFilter | epfStarColumn, R"~(t.*)~", R"~({4,0,"t.*",0,0 c=* t=t})~", ""},
        {kFilter | epfStarColumn, R"~(*)~", R"~({4,0,"*",0,0 c=*})~", ""},
        {kFilter, R"~(LOWER(a))~", R"~({10,37,"LOWER",1,0 {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(upper(a || 'x'))~",
         R"~({10,36,"upper",1,0 {2,17,"||",0,0 {4,0,"a",0,0 c=a} {5,0,"x",1,2 q' v=x}}})~", ""},
        {kFilter, R"~(LENGTH(a))~", R"~({10,53,"LENGTH",6,0 {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(SUBSTRING(a FROM 2 FOR 3))~",
         R"~({10,46,"SUBSTRING",1,0 {4,0,"a",0,0 c=a} {5,0,"2",6,4 v=2} {5,0,"3",6,4 v=3}})~", ""},
        {kFilter, R"~(SUBSTRING(a FROM 2))~",
         R"~({10,46,"SUBSTRING",1,0 {4,0,"a",0,0 c=a} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(REPLACE('x' WITH 'y' IN a))~",
         R"~({10,47,"REPLACE",1,0 {5,0,"x",1,2 q' v=x} {5,0,"y",1,2 q' v=y} {4,0,"a",0,0 c=a}})~",
         ""},
        {kFilter, R"~(POS('x' IN a))~",
         R"~({10,48,"POS",6,0 {5,0,"x",1,2 q' v=x} {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(OCCURS('x' IN a))~",
         R"~({10,49,"OCCURS",6,0 {5,0,"x",1,2 q' v=x} {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(CAST(a AS INTEGER))~", R"~({10,54,"CAST",6,0 {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(CAST(a AS DECIMAL(10, 2)))~",
         R"~({10,54,"CAST",8,0 {4,0,"a",0,0 c=a} {5,0,"10",6,4 v=10} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(CAST(a AS CHAR(20)))~",
         R"~({10,54,"CAST",1,0 {4,0,"a",0,0 c=a} {5,0,"20",6,4 v=20}})~", ""},
        {kFilter, R"~(CAST(a AS BLOB(1, 2)))~",
         R"~({10,54,"CAST",3,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(TRIM(LEADING ' ' FROM a))~",
         R"~({10,50,"TRIM",1,0 {5,0," ",1,2 q' v= } {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(TRIM(trailing '*' FROM a))~",
         R"~({10,51,"TRIM",1,0 {5,0,"*",1,2 q' v=*} {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(TRIM(BOTH #32 FROM a))~",
         R"~({10,52,"TRIM",1,0 {5,0,"32",1,2 v= } {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(EXTRACT(YEAR FROM d))~", R"~({10,55,"EXTRACT",6,0 {4,0,"d",0,0 c=d}})~", ""},
        {kFilter, R"~(EXTRACT(second FROM d))~", R"~({10,63,"EXTRACT",6,0 {4,0,"d",0,0 c=d}})~",
         ""},
        {kFilter, R"~(ABS(-a))~", R"~({10,67,"ABS",0,0 {1,15,"-",0,0 {4,0,"a",0,0 c=a}}})~", ""},
        {kFilter, R"~(ROUND(1.5 TO 2))~",
         R"~({10,68,"ROUND",7,8 {5,0,"1.5",7,8 v=1.5} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(ROUND(x))~", R"~({10,68,"ROUND",0,0 {4,0,"x",0,0 c=x}})~", ""},
        {0, R"~(IF(a LIKE 'x%', 1, 2))~",
         R"~({10,64,"IF",0,0 {12,32,"LIKE",4,0 {4,0,"a",0,0 c=a} {5,0,"x%",1,3 q' v=x%}} {5,0,"1",6,4 v=1} {5,0,"2",6,4 v=2}})~",
         ""},
        {kFilter, R"~(IF(a THEN 1 ELSE 2))~",
         R"~({10,64,"IF",0,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(IFNULL(a, 1, 2))~",
         R"~({10,66,"IFNULL",0,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1} {5,0,"2",6,4 v=2}})~", ""},
        {kFilter, R"~(COALESCE(a, b, c))~",
         R"~({10,65,"COALESCE",0,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b} {4,0,"c",0,0 c=c}})~", ""},
        {kFilter, R"~(TEXTSEARCH('x' IN a))~",
         R"~({10,69,"TEXTSEARCH",4,0 {5,0,"x",1,2 q' v=x} {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(TEXTOCCURS('x' IN a))~",
         R"~({10,70,"TEXTOCCURS",12,0 {5,0,"x",1,2 q' v=x} {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(LASTAUTOINC('t'))~", R"~({10,71,"LASTAUTOINC",6,0 {5,0,"t",1,2 q' v=t}})~",
         ""},
        {kFilter, R"~(IDENT_CURRENT('t'))~",
         R"~({10,72,"IDENT_CURRENT",6,0 {5,0,"t",1,2 q' v=t}})~", ""},
        {epfAggregates, R"~(SUM(a))~", R"~({10,23,"SUM",0,0 {4,0,"a",0,0 c=a}})~", ""},
        {epfAggregates | epfStarColumn, R"~(count(*))~",
         R"~({10,25,"count",0,0 {4,0,"*",0,0 c=*}})~", ""},
        {epfAggregates, R"~(AVG(a + 1))~",
         R"~({10,28,"AVG",0,0 {2,17,"+",0,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}}})~", ""},
        {kFilter, R"~(TRUE)~", R"~({5,0,"TRUE",4,2 v=1})~", ""},
        {kFilter, R"~(false)~", R"~({5,0,"false",4,2 v=0})~", ""},
        {kFilter, R"~(NULL)~", R"~({5,0,"NULL",0,0 null})~", ""},
        {kFilter, R"~(CURRENT_DATE)~", R"~({5,0,"CURRENT_DATE",2,4 v=731281})~", ""},
        {kFilter, R"~(CURRENT_TIME())~", R"~({5,0,"CURRENT_TIME",10,4 v=45296789})~", ""},
        {kFilter, R"~(CURRENT_TIMESTAMP)~", R"~({5,0,"CURRENT_TIMESTAMP",11,8 v=63182723696789})~",
         ""},
        {kFilter | epfParameters, R"~(a = ? AND b = ?)~",
         R"~({2,10,"AND",4,0 {2,3,"=",4,0 {4,0,"a",0,0 c=a} {5,0,"?",0,0 param}} {2,3,"=",4,0 {4,0,"b",0,0 c=b} {5,0,"?",0,0 param}}})~",
         ""},
        {kFilter, R"~(a || b)~", R"~({2,17,"||",0,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b}})~", ""},
        {kFilter, R"~(a | | b)~", R"~({2,17,"||",0,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b}})~", ""},
        {kFilter, R"~(- 1)~", R"~({1,15,"-",6,0 {5,0,"1",6,4 v=1}})~", ""},
        {kFilter, R"~(+a)~", R"~({1,16,"+",0,0 {4,0,"a",0,0 c=a}})~", ""},
        {kFilter, R"~(NOT NOT a)~", R"~({1,9,"NOT",4,0 {4,0,"NOT",0,0 c=NOT}})~", "a"},
        {kFilter, R"~(a = b = c)~", R"~({2,3,"=",4,0 {4,0,"a",0,0 c=a} {4,0,"b",0,0 c=b}})~", "="},
        {kFilter, R"~(a = 1 extra)~", R"~({2,3,"=",4,0 {4,0,"a",0,0 c=a} {5,0,"1",6,4 v=1}})~",
         "extra"},
        {kFilter, R"~([Length])~", R"~({4,0,"Length",0,0 c=Length})~", ""},
        {kFilter, R"~(-2147483648)~", R"~({1,15,"-",18,0 {5,0,"2147483648",18,8 v=2147483648}})~",
         ""},
    };
    // The checks in this loop are EXPECT ones, so a wrong case is reported with its text and the
    // remaining cases still run.
    for (const auto& c : cases) {
        // A new statement for each case, declared before the fixture and the tree so that it is
        // destroyed after both. The parser holds a pointer to it, and the sub-select case needs it
        // to parse the query inside the parentheses.
        FakeStatement statement;
        ParserFixture f(c.Text, false, &statement);
        try {
            ExpressionTree tree = f.Parse(c.Flags);
            EXPECT_EQ(DumpTree(tree.Get()), c.Dump) << c.Text;
            // An empty Rest means the whole text was consumed, as the end token has no text. This
            // is what tells "a = 1 extra", where "extra" stays current, from a parse that
            // swallowed too much or too little.
            EXPECT_EQ(f.Parser.TokenText(), c.Rest) << c.Text;
        } catch (const EOSTRIMEngineError& e) {
            // An error is turned into a failure of this one case. Left uncaught, it would end the
            // test and hide the results of the cases after it.
            ADD_FAILURE() << c.Text << ": " << e.what();
        }
    }
}

// Runs each type name through CAST, the place in an expression where a type is written. Lower-case
// "word" shows that the names are matched without regard to case. BLOB gets the binary sub-type
// when it stands alone, but sub-type 0 when it is given arguments.
TEST(ExpressionParser, EveryDataTypeName) {
    const struct {
        std::string_view Type;
        uint8_t DataType, SubType;
        // Counts the value being cast as argument 0, so a bare type gives 1, DECIMAL(10) gives 2
        // and NUMERIC(10, 2) gives 3. Character and byte types are listed only with a length,
        // because CAST(a AS CHAR) is a syntax error.
        size_t Arguments;
    } cases[] = {
        {"SMALLINT", ftSmallInt, 0, 1},
        {"word", ftWord, 0, 1},
        {"INTEGER", ftInteger, 0, 1},
        {"INT", ftInteger, 0, 1},
        {"LARGEINT", ftLargeInt, 0, 1},
        {"AUTOINC", ftInteger, fstAutoInc, 1},
        {"DECIMAL", ftBCD, 0, 1},
        {"DECIMAL(10)", ftBCD, 0, 2},
        {"NUMERIC(10, 2)", ftBCD, 0, 3},
        {"FLOAT", ftFloat, 0, 1},
        {"FLOAT(15)", ftFloat, 0, 2},
        {"FLOAT(15, 2)", ftFloat, 0, 3},
        {"MONEY", ftFloat, fstMoney, 1},
        {"CHARACTER(5)", ftString, 0, 2},
        {"CHAR(5)", ftString, 0, 2},
        {"VARCHAR(5)", ftString, 0, 2},
        {"BYTES(5)", ftBytes, 0, 2},
        {"VARBYTES(5)", ftBytes, 0, 2},
        {"BINARY(5)", ftBytes, 0, 2},
        {"VARBINARY(5)", ftBytes, 0, 2},
        {"DATE", ftDate, 0, 1},
        {"TIME", ftTime, 0, 1},
        {"TIMESTAMP", ftTimeStamp, 0, 1},
        {"BOOLEAN", ftBoolean, 0, 1},
        {"BOOL", ftBoolean, 0, 1},
        {"BIT", ftBoolean, 0, 1},
        {"BLOB", ftBlob, fstBinary, 1},
        {"BLOB(1, 2)", ftBlob, 0, 3},
        {"LONGVARBINARY", ftBlob, fstBinary, 1},
        {"LONGVARCHAR", ftBlob, fstMemo, 1},
        {"MEMO", ftBlob, fstMemo, 1},
        {"GRAPHIC", ftBlob, fstGraphic, 1},
    };
    for (const auto& c : cases) {
        ParserFixture f("CAST(a AS " + std::string(c.Type) + ")");
        ExpressionTree tree = f.Parse(kFilter);
        EXPECT_EQ(tree->Code, eocCast) << c.Type;
        EXPECT_EQ(tree->DataType, c.DataType) << c.Type;
        EXPECT_EQ(tree->SubType, c.SubType) << c.Type;
        EXPECT_EQ(tree->ArgumentCount(), c.Arguments) << c.Type;
        // Reaching the end shows that both closing parentheses were taken, that of the type's
        // arguments and that of CAST itself.
        EXPECT_TRUE(f.Parser.IsToken(tkEnd)) << c.Type;
    }
}

// Column definitions use the type parser without a CAST around it, on a node the caller supplies.
// The parser must stop at the first token that is not part of the type, since the rest of the
// definition belongs to the caller's grammar.
TEST(ExpressionParser, DataTypeAloneForColumnDefinitions) {
    ParserFixture f("VARCHAR(20) NOT NULL", true);
    f.Parser.NextToken();
    ExpressionTree node = NewExpToken();
    f.Parser.ParseDataType(*node, 0, false);
    EXPECT_EQ(node->DataType, ftString);
    // The length goes to argument 1 even though no value is being cast. Argument 0 is reserved for
    // the CAST operand, so code reading a type finds its arguments at the same places in both
    // uses.
    EXPECT_EQ(DumpTree(node->GetArgument(1)), R"({5,0,"20",6,4 v=20})");
    // NOT must still be current. If the type parser had moved past it, the caller would see only
    // NULL and take the column to be nullable.
    EXPECT_TRUE(f.Parser.IsKeyword("NOT"));

    // With quiet set, a word that is no type name leaves both the node and the current token
    // untouched, so a caller can try for an optional type and carry on with PRIMARY. Without
    // quiet, such a word raises "SQL data type keyword expected".
    ParserFixture quiet("PRIMARY KEY", true);
    quiet.Parser.NextToken();
    ExpressionTree other = NewExpToken();
    quiet.Parser.ParseDataType(*other, 0, true);
    EXPECT_EQ(other->DataType, ftNone);
    EXPECT_TRUE(quiet.Parser.IsKeyword("PRIMARY"));
}

// The nine extract codes must be consecutive and in the order of this list, since the expected
// code is computed from the position: YEAR is eocExtractYear + 0, DAYOFWEEK is + 4 and SECOND is +
// 8. A new part needs the same place in the list and among the codes, and a higher loop bound.
// DAY, DAYOFWEEK and DAYOFYEAR begin alike, so they also show that whole words are compared.
TEST(ExpressionParser, EveryExtractPartHasItsCode) {
    const char* parts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",   "DAYOFWEEK",
                           "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND"};
    for (int i = 0; i < 9; ++i) {
        ParserFixture f(std::string("EXTRACT(") + parts[i] + " FROM d)");
        EXPECT_EQ(f.Parse(kFilter)->Code, eocExtractYear + i) << parts[i];
    }
}

// One text that must be refused. The message is stored once in its filter wording, and the SQL
// wording is made from it, so a case needs no second string.
struct ErrorCase {
    ExpParseFlags Flags;
    std::string_view Text;
    std::string_view Message;  // in its filter form
};

// Replaces the last occurrence of from, not all of them. The context words stand at the end of a
// message, after any quoted piece of the input, so searching from the back finds the right place.
// A text without from comes back unchanged.
std::string Replace(std::string_view text, std::string_view from, std::string_view to) {
    std::string s(text);
    const size_t at = s.rfind(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Each text goes through the parser as a filter and as SQL. The messages quote the token at which
// parsing stopped, and '' means that the text ended there. Errors found by the lexer, such as an
// unclosed quote, bracket or comment, have to arrive with the same code and context as those of
// the grammar.
TEST(ExpressionParser, MalformedTextsRaiseTheCallersCodeAndMessage) {
    // Some refusals are easy to lose in a change. "- -1" fails because one sign is allowed before
    // an operand. "1.2.3" is read as one constant and refused whole. "#99999999999999999999999"
    // must give the range error instead of wrapping round to a small value. After an operand, NOT
    // has to lead to LIKE, BETWEEN or IN, so "a NOT x" is an error and not the end of the
    // expression. IFNULL passes its flags on unchanged, so LIKE inside it is refused without the
    // predicate flag.
    const ErrorCase cases[] = {
        {kFilter, R"~()~", R"~(Unknown or unexpected symbol '' found in filter expression)~"},
        {kFilter, R"~(   /* only a comment */  )~",
         R"~(Unknown or unexpected symbol '' found in filter expression)~"},
        {kFilter, R"~(a =)~", R"~(Unknown or unexpected symbol '' found in filter expression)~"},
        {kFilter, R"~((a)~",
         R"~(Right parentheses expected, instead found '' in filter expression)~"},
        {kFilter, R"~(a + ))~", R"~(Unknown or unexpected symbol ')' found in filter expression)~"},
        {kFilter, R"~(- -1)~", R"~(Unknown or unexpected symbol '-' found in filter expression)~"},
        {kFilter, R"~(1.2.3)~",
         R"~(Constant '1.2.3' is not a valid number  in filter expression)~"},
        {kFilter, R"~(12E)~", R"~(Constant '12E' is not a valid number  in filter expression)~"},
        {kFilter, R"~(1..2)~", R"~(Constant '1..2' is not a valid number  in filter expression)~"},
        {kFilter, R"~(1E400)~",
         R"~(Constant '1E400' is not a valid number  in filter expression)~"},
        {kFilter, R"~(#256)~",
         R"~(Character constants (#) must be within the range of 0 to 255 in filter expression)~"},
        {kFilter, R"~(#)~",
         R"~(Character constants (#) must be within the range of 0 to 255 in filter expression)~"},
        {kFilter, R"~(#99999999999999999999999)~",
         R"~(Character constants (#) must be within the range of 0 to 255 in filter expression)~"},
        {0, R"~(a LIKE 'x')~",
         R"~(Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression)~"},
        {0, R"~(x IS NULL)~",
         R"~(Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression)~"},
        {0, R"~(a NOT IN (1))~",
         R"~(Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression)~"},
        {kFilter, R"~(a NOT x)~", R"~(Unknown or unexpected symbol 'x' in filter expression)~"},
        {kFilter, R"~(x IS 1)~",
         R"~(Unknown or unexpected symbol '1' found in filter expression)~"},
        {kFilter, R"~(x IS NOT 1)~",
         R"~(Unknown or unexpected symbol '1' found in filter expression)~"},
        {kFilter, R"~(a BETWEEN 1 OR 2)~",
         R"~(Expected AND operator in BETWEEN operator, instead found 'OR' in filter expression)~"},
        {kFilter, R"~(a NOT BETWEEN 1 OR 2)~",
         R"~(Expected AND operator in NOT BETWEEN operator, instead found 'OR' in filter expression)~"},
        {kFilter, R"~(a IN 1)~",
         R"~(Expected left parentheses for IN operator, instead found '1' in filter expression)~"},
        {kFilter, R"~(a NOT IN 1)~",
         R"~(Expected left parentheses for NOT IN operator, instead found '1' in filter expression)~"},
        {kFilter, R"~(a IN (1, 2)~",
         R"~(Expected right parentheses after IN operator, instead found '' in filter expression)~"},
        {kFilter, R"~(a NOT IN (1 2))~",
         R"~(Expected right parentheses after NOT IN operator, instead found '2' in filter expression)~"},
        {kFilter | epfSubSelects, R"~(a IN (SELECT x FROM t2 y)~",
         R"~(Expected right parentheses for IN operator, instead found 'y' in filter expression)~"},
        {kFilter | epfSubSelects, R"~(a NOT IN (SELECT x FROM t2 y)~",
         R"~(Expected right parentheses for NOT IN operator, instead found 'y' in filter expression)~"},
        {kFilter, R"~(a IN (SELECT x FROM t2))~",
         R"~(Sub-select queries are not allowed in filter expression)~"},
        {kFilter, R"~(a | b)~",
         R"~(Second concatenation symbol '|' expected after first concatentation symbol, instead found 'b' in filter expression)~"},
        {kFilter, R"~(count(a))~", R"~(Aggregate functions are not allowed in filter expression)~"},
        {epfAggregates, R"~(count a)~",
         R"~(Left parentheses expected after aggregate function 'count', instead found 'a' in filter expression)~"},
        {epfAggregates, R"~(SUM(a)~",
         R"~(Right parentheses expected after aggregate SUM function argument, instead found '' in filter expression)~"},
        {kFilter, R"~(*)~", R"~(* (all columns) symbol is not allowed in filter expression)~"},
        {kFilter, R"~(t.*)~", R"~(* (all columns) symbol is not allowed in filter expression)~"},
        {kFilter, R"~(t.()~",
         R"~(Symbol or string expression expected after table correlation name separator '.', instead found '(' in filter expression)~"},
        {kFilter, R"~(t.)~",
         R"~(Symbol or string expression expected after table correlation name separator '.', instead found '' in filter expression)~"},
        {kFilter, R"~(?)~", R"~(Parameters are not allowed in filter expression)~"},
        {kFilter, R"~(foo(1))~",
         R"~(Unknown or unexpected function 'foo' found in filter expression)~"},
        {kFilter, R"~(LOWER a)~",
         R"~(Left parentheses expected after LOWER keyword, instead found 'a' in filter expression)~"},
        {kFilter, R"~(LOWER(a)~",
         R"~(Right parentheses expected after LOWER function argument, instead found '' in filter expression)~"},
        {kFilter, R"~(UPPER(a)~",
         R"~(Right parentheses expected after UPPER function argument, instead found '' in filter expression)~"},
        {kFilter, R"~(LENGTH(a)~",
         R"~(Right parentheses expected after LENGTH function argument, instead found '' in filter expression)~"},
        {kFilter, R"~(SUBSTRING(a, 1))~",
         R"~(FROM keyword expected after first SUBSTRING function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(SUBSTRING(a FROM 1, 2))~",
         R"~(Right parentheses expected after SUBSTRING function arguments, instead found ',' in filter expression)~"},
        {kFilter, R"~(REPLACE(a IN b))~",
         R"~(WITH keyword expected after first REPLACE function argument, instead found 'IN' in filter expression)~"},
        {kFilter, R"~(REPLACE(a WITH b WITH c))~",
         R"~(IN keyword expected after second REPLACE function argument, instead found 'WITH' in filter expression)~"},
        {kFilter, R"~(REPLACE(a WITH b IN c d))~",
         R"~(Right parentheses expected after REPLACE function arguments, instead found 'd' in filter expression)~"},
        {kFilter, R"~(POS(a, b))~",
         R"~(IN keyword expected after first POS function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(POS(a IN b c))~",
         R"~(Right parentheses expected after POS function arguments, instead found 'c' in filter expression)~"},
        {kFilter, R"~(OCCURS(a, b))~",
         R"~(IN keyword expected after first OCCURS function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(OCCURS(a IN b c))~",
         R"~(Right parentheses expected after OCCURS function arguments, instead found 'c' in filter expression)~"},
        {kFilter, R"~(CAST(a, INTEGER))~",
         R"~(AS keyword expected after first CAST function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(CAST(a AS INTEGER x))~",
         R"~(Right parentheses expected after CAST function arguments, instead found 'x' in filter expression)~"},
        {kFilter, R"~(CAST(a AS VARCHARX))~",
         R"~(SQL data type keyword expected, instead found 'VARCHARX' in filter expression)~"},
        {kFilter, R"~(CAST(a AS CHAR))~",
         R"~(Left parentheses expected after CHAR data type, instead found ')' in filter expression)~"},
        {kFilter, R"~(CAST(a AS VARCHAR(10 2)))~",
         R"~(Right parentheses expected after VARCHAR data type arguments, instead found '2' in filter expression)~"},
        {kFilter, R"~(CAST(a AS DECIMAL(10; 2)))~",
         R"~(Comma expected after first DECIMAL argument, instead found ';' in filter expression)~"},
        {kFilter, R"~(CAST(a AS NUMERIC(10, 2 3)))~",
         R"~(Right parentheses expected after NUMERIC data type arguments, instead found '3' in filter expression)~"},
        {kFilter, R"~(CAST(a AS FLOAT(1 2)))~",
         R"~(Comma expected after first FLOAT argument, instead found '2' in filter expression)~"},
        {kFilter, R"~(CAST(a AS FLOAT(1, 2 3)))~",
         R"~(Right parentheses expected after FLOAT data type arguments, instead found '3' in filter expression)~"},
        {kFilter, R"~(CAST(a AS BLOB(1)))~",
         R"~(Comma expected after first BLOB argument, instead found ')' in filter expression)~"},
        {kFilter, R"~(CAST(a AS BLOB(1, 2 3)))~",
         R"~(Right parentheses expected after BLOB data type arguments, instead found '3' in filter expression)~"},
        {kFilter, R"~(CAST(a AS BYTES 10))~",
         R"~(Left parentheses expected after BYTES data type, instead found '10' in filter expression)~"},
        {kFilter, R"~(TRIM(' ' FROM a))~",
         R"~(LEADING, TRAILING, or BOTH keyword expected after TRIM keyword, instead found ' ' in filter expression)~"},
        {kFilter, R"~(TRIM(LEADING ' ' IN a))~",
         R"~(FROM keyword expected after second TRIM function argument, instead found 'IN' in filter expression)~"},
        {kFilter, R"~(TRIM(LEADING ' ' FROM a b))~",
         R"~(Right parentheses expected after TRIM function arguments, instead found 'b' in filter expression)~"},
        {kFilter, R"~(EXTRACT(CENTURY FROM d))~",
         R"~(YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, or SECOND keyword expected after EXTRACT keyword, instead found 'CENTURY' in filter expression)~"},
        {kFilter, R"~(EXTRACT(YEAR IN d))~",
         R"~(FROM keyword expected after second EXTRACT function argument, instead found 'IN' in filter expression)~"},
        {kFilter, R"~(EXTRACT(YEAR FROM d x))~",
         R"~(Right parentheses expected after EXTRACT function arguments, instead found 'x' in filter expression)~"},
        {kFilter, R"~(ABS(a b))~",
         R"~(Right parentheses expected after ABS function argument, instead found 'b' in filter expression)~"},
        {kFilter, R"~(ROUND(a b))~",
         R"~(Right parentheses expected after ROUND function arguments, instead found 'b' in filter expression)~"},
        {kFilter, R"~(IF(a; 1, 2))~",
         R"~(THEN keyword or comma expected after first IF function argument, instead found ';' in filter expression)~"},
        {kFilter, R"~(IF(a, 1; 2))~",
         R"~(ELSE keyword or comma expected after second IF function argument, instead found ';' in filter expression)~"},
        {kFilter, R"~(IF(a, 1, 2 3))~",
         R"~(Right parentheses expected after IF function arguments, instead found '3' in filter expression)~"},
        {0, R"~(IFNULL(a LIKE 'x', 1, 2))~",
         R"~(Extended predicate operators (LIKE, BETWEEN, IN, IS NULL) are not allowed in filter expression)~"},
        {kFilter, R"~(IFNULL(a; 1, 2))~",
         R"~(THEN keyword or comma expected after first IFNULL function argument, instead found ';' in filter expression)~"},
        {kFilter, R"~(IFNULL(a, 1; 2))~",
         R"~(ELSE keyword or comma expected after second IFNULL function argument, instead found ';' in filter expression)~"},
        {kFilter, R"~(IFNULL(a, 1, 2 3))~",
         R"~(Right parentheses expected after IFNULL function arguments, instead found '3' in filter expression)~"},
        {kFilter, R"~(COALESCE(a, b c))~",
         R"~(Expected right parentheses after COALESCE expression arguments, instead found 'c' in filter expression)~"},
        {kFilter, R"~(TEXTSEARCH(a, b))~",
         R"~(IN keyword expected after first TEXTSEARCH function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(TEXTSEARCH(a IN b c))~",
         R"~(Right parentheses expected after TEXTSEARCH function argument, instead found 'c' in filter expression)~"},
        {kFilter, R"~(TEXTOCCURS(a, b))~",
         R"~(IN keyword expected after first TEXTOCCURS function argument, instead found ',' in filter expression)~"},
        {kFilter, R"~(TEXTOCCURS(a IN b c))~",
         R"~(Right parentheses expected after TEXTOCCURS function argument, instead found 'c' in filter expression)~"},
        {kFilter, R"~(LASTAUTOINC(a b))~",
         R"~(Right parentheses expected after LASTAUTOINC function argument, instead found 'b' in filter expression)~"},
        {kFilter, R"~(IDENT_CURRENT(a b))~",
         R"~(Right parentheses expected after IDENT_CURRENT function argument, instead found 'b' in filter expression)~"},
        {kFilter, R"~(CURRENT_DATE(1))~",
         R"~(Right parentheses expected after first CURRENT_DATE function parentheses, instead found '1' in filter expression)~"},
        {kFilter, R"~(CURRENT_TIME()~",
         R"~(Right parentheses expected after first CURRENT_TIME function parentheses, instead found '' in filter expression)~"},
        {kFilter, R"~(CURRENT_TIMESTAMP(x))~",
         R"~(Right parentheses expected after first CURRENT_TIMESTAMP function parentheses, instead found 'x' in filter expression)~"},
        {kFilter, R"~('x'.)~",
         R"~(Symbol or string expression expected after table correlation name separator '.', instead found '' in filter expression)~"},
        {kFilter, R"~(a = 'abc)~", R"~(Missing single quote after 'abc' in filter expression)~"},
        {kFilter, R"~(a = "abc)~", R"~(Missing double quote after 'abc' in filter expression)~"},
        {kFilter, R"~([abc)~", R"~(Missing right bracket after 'abc' in filter expression)~"},
        {kFilter, R"~(a /* x)~",
         R"~(Missing ending comment slash and asterisk in filter expression)~"},
    };
    for (const auto& c : cases) {
        for (bool sql : {false, true}) {
            FakeStatement statement;
            // The statement is handed over only where the case allows sub-selects, so that the
            // query is parsed and the error comes from the token after it, as with 'y' in "FROM t2
            // y". The other cases run without a statement, and their errors must not depend on
            // one.
            ParserFixture f(c.Text, sql, (c.Flags & epfSubSelects) ? &statement : nullptr);
            try {
                ExpressionTree tree = f.Parse(c.Flags);
                // Reached only when the parse succeeded, which for these texts is the failure.
                ADD_FAILURE() << "no error for " << c.Text;
            } catch (const EOSTRIMEngineError& e) {
                // For example "Sub-select queries are not allowed in filter expression" becomes
                // "Sub-select queries are not allowed in SQL statement".
                const std::string message =
                    sql ? Replace(c.Message, "filter expression", "SQL statement")
                        : std::string(c.Message);
                EXPECT_EQ(e.ErrorCode(), sql ? OSTRIM_SQLPARSE : OSTRIM_INVALIDFILTER) << c.Text;
                // ErrorMessage() is the parser's own sentence. what() puts the engine's prefix
                // before it, with the error number and, for a filter, the table name, and is
                // compared separately below.
                EXPECT_EQ(e.ErrorMessage(), message) << c.Text;
                EXPECT_EQ(
                    std::string(e.what()),
                    sql ? "OSTRIM Engine Error # 11949 SQL error - " + message
                        : "OSTRIM Engine Error # 10051 Filter error for the table 't' - " + message)
                    << c.Text;
            }
        }
    }
}

// No table name is longer than a short string; the file-name helper that strips one down
// would raise the system's file error, which is no answer to a mistyped text.
TEST(ExpressionParser, OverlongTableNameIsTheCallersSyntaxError) {
    // 255 characters is the longest name accepted. 300 is clearly beyond it, and the texts use it
    // in each way of writing a table name: bare, in brackets, in either kind of quotes, as a file
    // path and inside a nested expression.
    const std::string longName(300, 'c'), longest(255, 'c');
    const std::string texts[] = {
        longName + ".x = 1",
        "[" + longName + "].x = 1",
        "'" + longName + "'.x = 1",
        "\"" + longName + "\".\"x\" = 1",
        "'/kb/data/" + longName + ".DAT'.x = 1",
        "x = 1 AND (y = 2 OR " + longName + ".* = 1)",
    };
    for (const std::string& text : texts) {
        for (bool sql : {false, true}) {
            // The trace is cut to 20 characters, which is enough to tell the kinds of quoting
            // apart without printing a 300-character name.
            SCOPED_TRACE(text.substr(0, 20) + (sql ? " (SQL)" : " (filter)"));
            ParserFixture f(text, sql);
            try {
                // The star flag is set for the last text, which ends in ".*", so that the length
                // of its table name is the only thing wrong with it.
                ExpressionTree tree = f.Parse(kFilter | epfStarColumn);
                ADD_FAILURE() << "no error";
            } catch (const EOSTRIMEngineError& e) {
                EXPECT_EQ(e.ErrorCode(), sql ? OSTRIM_SQLPARSE : OSTRIM_INVALIDFILTER);
                EXPECT_EQ(e.ErrorMessage(), std::string("Table correlation name is too long in ") +
                                                (sql ? "SQL statement" : "filter expression"));
            }
        }
    }
    // The longest name there is still names a table.
    ParserFixture f("[" + longest + "].x");
    // The boundary itself: 255 characters must still parse, and the name must come back whole,
    // separate from the column name.
    ExpressionTree tree = f.Parse(kFilter);
    EXPECT_EQ(tree->TableName, longest);
    EXPECT_EQ(tree->ColumnName, "x");
}

// A query inside IN is read by the statement from the same tokens, and the expression then goes on
// behind it. Here the outer query contains a second one, so control passes from parser to
// statement and back twice before "AND b" is read. The flags given do not include parameters, yet
// the inner "?" is accepted, because the statement parses its own clauses with flags of its own.
TEST(ExpressionParser, SubSelectIsParsedByTheStatementFromTheSharedLexer) {
    FakeStatement statement;
    ParserFixture f("a NOT IN (SELECT x FROM t2 WHERE y IN (SELECT z FROM t3 WHERE w = ?)) AND b",
                    true, &statement);
    ExpressionTree tree = f.Parse(kFilter | epfSubSelects);
    // ASSERT, because the lines below index into Queries. The outer query comes first: Queries[0]
    // selects x, and Queries[1] is the one with "w = ?".
    ASSERT_EQ(statement.Queries.size(), 2u);
    const TExpToken* in = tree->Left;
    EXPECT_EQ(in->Code, eocNotInSubSelect);
    ASSERT_EQ(in->ArgumentCount(), 2u);
    EXPECT_EQ(in->GetArgument(1)->Kind, enkSubSelect);
    // The node must point to the very query the statement keeps, not to a copy. The tree is
    // declared after the statement and so is destroyed first, while the query still exists.
    EXPECT_EQ(in->GetArgument(1)->SubQuery, statement.Queries[0].get());
    EXPECT_TRUE(statement.Queries[0]->RequestLive);
    EXPECT_EQ(DumpTree(statement.Queries[0]->Column.Get()), R"({4,0,"x",0,0 c=x})");
    EXPECT_EQ(statement.Queries[1]->Where->Code, eocEqual);
    EXPECT_EQ(statement.Parameters.size(), 1u);
    // Finding b as the right operand of AND shows that parsing resumed at the right token after
    // the closing parenthesis of the sub-select.
    EXPECT_EQ(DumpTree(tree->Right), R"({4,0,"b",0,0 c=b})");
}

// The flag alone is not enough, as without a statement nobody can read the query. The answer must
// be the same syntax error as for a missing flag, not a call through a null pointer.
TEST(ExpressionParser, SubSelectWithoutAStatementIsASyntaxError) {
    ParserFixture f("a IN (SELECT x FROM t2)");
    try {
        f.Parse(kFilter | epfSubSelects);
        FAIL();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDFILTER);
        EXPECT_EQ(e.ErrorMessage(), "Sub-select queries are not allowed in filter expression");
    }
}

// Parameters are bound by position, so their order must be that of the question marks in the text,
// whatever the shape of the tree. The one inside the IN list is second, although it sits as an
// argument of a predicate and the others are right operands.
TEST(ExpressionParser, ParametersGoToTheStatementInOrderOfAppearance) {
    FakeStatement statement;
    ParserFixture f("a = ? AND b IN (?, 2) OR c = ?", true, &statement);
    ExpressionTree tree = f.Parse(kFilter | epfParameters);
    ASSERT_EQ(statement.Parameters.size(), 3u);
    // Pointers are compared, not contents: the statement must hold the nodes that really ended up
    // in the tree. If linking replaced a node by a copy, a value set through the statement would
    // never reach the expression.
    EXPECT_EQ(statement.Parameters[0], tree->Left->Left->Right);
    EXPECT_EQ(statement.Parameters[1], tree->Left->Right->GetArgument(1));
    EXPECT_EQ(statement.Parameters[2], tree->Right->Right);
    for (const TExpToken* p : statement.Parameters) EXPECT_TRUE(p->IsParameter);

    // Without a statement a filter's parameters are only marked.
    ParserFixture filter("a = ?");
    EXPECT_TRUE(filter.Parse(kFilter | epfParameters)->Right->IsParameter);
}

// Compares the real clock with a day number worked out another way, by counting days from 1970.
// The fixed clock of the other tests cannot show an error in ReadLocalClock itself.
TEST(ExpressionParser, LocalClockGivesTodaysDayNumber) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    const ExpClockReading r = ReadLocalClock();
    tm midnight = local;
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    // timegm reads the local calendar date as if it were UTC, so the count follows the local day
    // and the zone offset drops out. With the time set to midnight the division is exact: 2
    // January 1970 gives 86400 / 86400 = 1, which is day 719164.
    const int64_t daysSince1970 = static_cast<int64_t>(timegm(&midnight)) / 86400;
    // One day of tolerance, because midnight may pass between the call to time() and the clock
    // reading.
    EXPECT_NEAR(r.Day, daysSince1970 + 719163, 1);  // 1 January 1970 is day 719163
    EXPECT_GE(r.Milliseconds, 0);
    // A day has 24 * 60 * 60 * 1000 = 86400000 ms, so the last valid value is 86399999.
    EXPECT_LT(r.Milliseconds, 86400000);
}

// Holds a string of its own, unlike the other case types, because these texts are put together at
// run time and no literal exists to refer to.
struct NestingCase {
    std::string Text;
    bool Refused;
};

// Returns s written n times, and an empty string when n is zero or less.
std::string Repeat(std::string_view s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

// The constant inside the brackets is a primary too. With a limit of 128, 127 brackets around "1"
// make 128 levels and pass, while 128 brackets make 129 and are refused. In the case with the most
// links, a level adds seven that count towards the height (the right sides of OR, AND, =, + and *,
// and the operands of NOT and the minus), so 127 levels give 889, below 1024. The unclosed texts
// must fail by depth long before their missing brackets are noticed.
TEST(ExpressionParser, DeepNestingIsRefusedWithACodedError) {
    const int most = TExpressionParser::kMaxNesting;
    const NestingCase cases[] = {
        {Repeat("(", most - 1) + "1" + Repeat(")", most - 1), false},
        {Repeat("(", most) + "1" + Repeat(")", most), true},
        {Repeat("(", 100000), true},
        {Repeat("LOWER(", 100000), true},
        {Repeat("-(", 100000), true},
        // Flat chains are as long as the text makes them: the walks loop down their spines.
        {"a" + Repeat(" OR a", 100000), false},
        {"a" + Repeat(" AND a", 100000), false},
        {"1" + Repeat(" + 1", 100000), false},
        {"1" + Repeat(" * 1", 100000), false},
        {"(a" + Repeat(" OR (a", most - 2) + Repeat(")", most - 1), false},
        // The most links a level of brackets can add, at the deepest nesting: within height.
        {Repeat("a OR b AND NOT c = d + e * -(", most - 1) + "1" + Repeat(")", most - 1), false},
        {Repeat("NOT (", 100000), true},
        {Repeat("a IN (SELECT x FROM t WHERE ", 10000), true},
    };
    for (const auto& c : cases) {
        // Needed by the last case, where each level is a sub-select. The statement goes on with
        // the same parser, so the nesting count has to carry through its queries, or such a text
        // would recurse without limit.
        FakeStatement statement;
        ParserFixture f(c.Text, false, &statement);
        try {
            // The tree is freed at the end of this block, so the flat chains of 100000 operators
            // also test that freeing a long left spine does not use up the stack.
            ExpressionTree tree = f.Parse(kFilter | epfSubSelects);
            EXPECT_FALSE(c.Refused) << c.Text.substr(0, 40);
        } catch (const EOSTRIMEngineError& e) {
            // The text is cut to 40 characters in the output, since some cases run to 600000
            // characters.
            EXPECT_TRUE(c.Refused) << c.Text.substr(0, 40) << ": " << e.ErrorMessage();
            EXPECT_EQ(e.ErrorCode(), OSTRIM_INVALIDFILTER);
            EXPECT_EQ(e.ErrorMessage(), "Expression too complex in filter expression");
        }
    }
}

// The first text fails while four brackets and a LOWER call are still open. The second is nested
// exactly as deep as allowed, so a single level left over in the count from the failed parse would
// make it "too complex".
TEST(ExpressionParser, StaysUsableAfterAnError) {
    ParserFixture f("((((LOWER(a");
    EXPECT_THROW(f.Parse(kFilter), EOSTRIMEngineError);
    f.Parser.SetText(std::string(TExpressionParser::kMaxNesting - 1, '(') + "1" +
                     std::string(TExpressionParser::kMaxNesting - 1, ')'));
    EXPECT_EQ(DumpTree(f.Parse(kFilter).Get()), R"({5,0,"1",6,4 v=1})");
}

// When an error unwinds the parser, the nodes already built but not yet part of a returned tree
// must go back to the pool. Emptying the pool first makes its spare count start at zero, and the
// drained nodes stay in held until the test ends, so they cannot blur the count.
TEST(ExpressionParser, AFailedParseGivesEveryNodeBackToThePool) {
    // Drain the pool so that what comes back is only what the failed parse took.
    std::vector<ExpressionTree> held;
    while (ExpTokenPool().SpareCount() > 0) held.push_back(NewExpToken());
    // The error is the ")" where the right operand of "+" should be, inside two nested calls.
    // Operands waiting on several levels are therefore released together, and the "+" node already
    // exists although it has only one operand. "OR x" is never reached and adds nothing to the
    // count.
    ParserFixture f("a = 1 AND IF(b, c, COALESCE(d, e, f + )) OR x");
    EXPECT_THROW(f.Parse(kFilter), EOSTRIMEngineError);
    // a, 1, =, AND, IF, b, c, COALESCE, d, e, f, +
    EXPECT_EQ(ExpTokenPool().SpareCount(), 12u);
}

}  // namespace
}  // namespace ostrim
