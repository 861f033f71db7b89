// Every syntax error text of the statement parser, each from one short bad statement, and
// the program's own SQL, which must all parse.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_statement_cases.h"

namespace ostrim {
namespace {

// Parses only the first statement of the text and returns the error it raised, or nullopt when it
// parsed. On the failing path it also checks that no parameter marker is left behind, so each test
// that expects an error covers that too.
std::optional<EOSTRIMEngineError> ParseError(std::string_view sql) {
    TQueryStatement statement;
    statement.SetText(sql);
    try {
        statement.ParseNext();
    } catch (const EOSTRIMEngineError& e) {
        EXPECT_TRUE(statement.Params.empty()) << sql;
        return e;
    }
    return std::nullopt;
}

TEST(StatementErrors, EachBadStatementGivesItsTextAsAnSqlErrorWithoutTableContext) {
    for (const sqlcases::ErrorCase& c : sqlcases::kErrorCases) {
        const auto e = ParseError(c.Sql);
        ASSERT_TRUE(e.has_value()) << "parsed: " << c.Sql;
        EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE) << c.Sql;
        EXPECT_EQ(e->ErrorMessage(), c.Message) << c.Sql;
        // The type-argument check of a column names the table being defined.
        const bool typeArgument = c.Message.find(" argument ") != std::string_view::npos;
        EXPECT_EQ(e->TableName(), typeArgument ? "t" : "") << c.Sql;
        EXPECT_TRUE(e->DatabaseName().empty()) << c.Sql;
    }
}

TEST(StatementErrors, NamesLongerThanAShortStringAreRefusedNotCut) {
    // 256 characters are one more than the limit and 255 are the longest name that fits, so the
    // two strings test both sides of the boundary.
    const std::string name(256, 'n');
    const std::string fits(255, 'n');
    // In the DROP INDEX case neither part is too long alone: 200 + 1 + 60 characters make 261,
    // which shows that the limit applies to the joined reference.
    for (const std::string& sql :
         {"SELECT a FROM " + name, "SELECT a FROM db\\" + name, "SELECT a INTO " + name + " FROM t",
          "INSERT INTO " + name + " VALUES (1)", "DROP TABLE " + name,
          "DROP INDEX " + std::string(200, 'd') + "\\" + std::string(60, 't') + ".ix",
          "SELECT a FROM t ENCRYPTED WITH " + name}) {
        const auto e = ParseError(sql);
        ASSERT_TRUE(e.has_value()) << sql.substr(0, 40);
        EXPECT_EQ(e->ErrorCode(), OSTRIM_SQLPARSE);
        EXPECT_NE(e->ErrorMessage().find("longer than 255 characters"), std::string::npos)
            << e->ErrorMessage();
    }
    EXPECT_FALSE(ParseError("SELECT a FROM " + fits).has_value());
}

TEST(StatementErrors, AFailedParseKeepsItsNodesWithTheQueriesAndForgetsTheMarkers) {
    TQueryStatement statement;
    // The stray x comes after a complete SELECT, so the error is raised only at the
    // end-of-statement check, when the result columns, the WHERE tree and the sub-select's query
    // have already been stored.
    statement.SetText("SELECT a, b FROM t WHERE c = ? AND d IN (SELECT e FROM u WHERE f = ?) x");
    EXPECT_THROW(statement.ParseNext(), EOSTRIMEngineError);
    ASSERT_EQ(statement.Queries.size(), 2u);
    EXPECT_EQ(statement.Queries[0]->ResultFields.size(), 2u);
    EXPECT_TRUE(statement.Queries[0]->WhereExpression);
    EXPECT_TRUE(statement.Params.empty());
}

TEST(StatementErrors, NestingIsBoundedAndAUnionChainOfAnyLengthCostsNoStack) {
    // Puts depth sub-selects around one innermost SELECT, so nested(20) makes 20 + 1 = 21 queries.
    auto nested = [](int depth) {
        std::string sql;
        for (int i = 0; i < depth; ++i) sql += "SELECT a FROM t WHERE a IN (";
        sql += "SELECT a FROM t";
        sql.append(static_cast<size_t>(depth), ')');
        return sql;
    };
    TQueryStatement statement;
    statement.SetText(nested(20));
    statement.ParseNext();
    EXPECT_EQ(statement.Queries.size(), 21u);
    // A thousand levels must end in an ordinary parse error instead of running out of stack.
    const auto deep = ParseError(nested(1000));
    ASSERT_TRUE(deep.has_value());
    EXPECT_EQ(deep->ErrorCode(), OSTRIM_SQLPARSE);

    std::string chain = "SELECT a FROM t";
    // One SELECT and 20000 more parts give 20001 queries. Only the last has nothing after it, so
    // its HasUnion stays false.
    for (int i = 0; i < 20000; ++i) chain += " UNION ALL SELECT a FROM t";
    statement.SetText(chain);
    TDataQuery& head = statement.ParseNext();
    EXPECT_EQ(statement.Queries.size(), 20001u);
    EXPECT_TRUE(head.HasUnion);
    EXPECT_FALSE(statement.Queries.back()->HasUnion);
}

TEST(StatementErrors, AnExecutedQueryIsNotParsedAgain) {
    TQueryStatement statement;
    statement.SetText("SELECT a FROM t");
    // Added by hand and marked as executed, the query must leave Parse before anything is reset or
    // read: TopCount keeps its 5 and the lexer still stands on SELECT.
    TDataQuery& query = statement.AddQuery(std::make_unique<TDataQuery>(statement));
    query.Executed = true;
    query.TopCount = 5;
    query.Parse(false, false, nullptr);
    EXPECT_EQ(query.TopCount, 5);
    EXPECT_TRUE(query.ResultFields.empty());
    EXPECT_TRUE(statement.Parser().IsKeyword("SELECT"));
}

TEST(ProgramStatements, EveryStatementTheProgramRunsParsesToTheEnd) {
    const auto statements = sqlcases::ProgramStatements();
    // The fixed total of 100 makes a statement that drops out of the list fail here instead of
    // silently going untested.
    EXPECT_EQ(statements.size(), 66u + 17u + 17u);
    for (const std::string& sql : statements) {
        TQueryStatement statement;
        statement.SetText(sql);
        try {
            TDataQuery& query = statement.ParseNext();
            EXPECT_NE(query.Kind, qkNone);
            EXPECT_TRUE(statement.Parser().IsToken(0)) << sql;
        } catch (const EOSTRIMEngineError& e) {
            ADD_FAILURE() << sql << "\n -> " << e.ErrorMessage();
        }
    }
}

}  // namespace
}  // namespace ostrim
