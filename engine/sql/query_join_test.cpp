// Joins: the links planning builds from FROM, JOIN and WHERE, the filters they put on their
// targets, the rows the nested loops give, RIGHT joins and the driving-table choice, and
// IN (SELECT ...) over live and canned sub-selects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canned_test_fixture.h"
#include "cursor_filters.h"
#include "data_cursor.h"
#include "data_query.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using sqltest::CannedTest;
using sqltest::RowList;
using sqltest::Rows;

// "owner>target:kind" for every link, in source order.
std::string LinksOf(const TDataQuery& q) {
    std::string out;
    for (const auto& source : q.SourceTables)
        for (const auto& link : source->JoinLinks) {
            if (!out.empty()) out += ' ';
            out += link->Owner->CorrelationName + ">" + link->Target->CorrelationName + ":" +
                   std::to_string(link->JoinKind);
        }
    return out;
}

TEST_F(CannedTest, JoinedRowsFollowTheirLinkKinds) {
    struct Case {
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        // INNER: doc 3 has no attachment and goes.
        {"SELECT d.DocID, a.Name FROM Doc d JOIN Att a ON d.DocID = a.DocID",
         {"1|a1", "1|b1", "2|a2", "4|a4"}},
        // LEFT: doc 3 once, the attachment's columns NULL, its counter too.
        {"SELECT d.DocID, a.AttID, a.Name FROM Doc d LEFT OUTER JOIN Att a ON a.DocID = d.DocID",
         {"1|1|a1", "1|2|b1", "2|3|a2", "3|-|-", "4|4|a4"}},
        // A comma join whose WHERE holds the condition.
        {"SELECT d.Title, u.Name FROM Doc d, Usr u WHERE d.UserID = u.UserID",
         {"alpha|ann", "beta|bob", "gamma|ann"}},
        // The cross product without a condition.
        {"SELECT u.UserID, u2.UserID FROM Usr u, Usr u2", {"1|1", "1|2", "2|1", "2|2"}},
        // An ordering comparison: the filter on the target is d.UserID > <u.UserID>.
        {"SELECT u.UserID, d.DocID FROM Usr u JOIN Doc d ON u.UserID < d.UserID",
         {"1|2", "1|4", "2|4"}},
        // Three tables through LEFT links from the first.
        {"SELECT d.DocID, u.Name, a.Name FROM Doc d LEFT JOIN Usr u ON d.UserID = u.UserID "
         "LEFT JOIN Att a ON d.DocID = a.DocID WHERE d.DocID > 2",
         {"3|ann|-", "4|-|a4"}},
        // The same as INNER joins.
        {"SELECT d.DocID, u.Name, a.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "JOIN Att a ON d.DocID = a.DocID",
         {"1|ann|a1", "1|ann|b1", "2|bob|a2"}},
        // A WHERE on the target of a LEFT join drops joined rows, never NULL-extends them.
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.Name = 'a1' OR d.DocID = 3",
         {"1|a1", "3|-"}},
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.DocID = 2",
         {"2|a2"}},
        // Across a LEFT join the WHERE comparison is a join filter.
        {"SELECT d.DocID, a.Name FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID "
         "WHERE a.Name <> d.Title",
         {"1|a1", "1|b1", "2|a2", "3|-", "4|a4"}},
        // An OR over two tables is tested per joined row.
        {"SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "WHERE d.DocID = 3 OR u.Name = 'bob'",
         {"2|bob", "3|ann"}},
        // A NOT over two tables keeps its negation.
        {"SELECT d.DocID, u.UserID FROM Doc d, Usr u WHERE NOT (d.UserID = u.UserID)",
         {"1|2", "2|1", "3|2", "4|1", "4|2"}},
        // RIGHT: every document, driven from Doc.
        {"SELECT a.Name, d.DocID FROM Att a RIGHT OUTER JOIN Doc d ON a.DocID = d.DocID",
         {"-|3", "a1|1", "a2|2", "a4|4", "b1|1"}},
        // A condition on the third table over the first two is evaluated for their rows.
        {"SELECT d.DocID, u.UserID, u2.UserID FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "JOIN Usr u2 ON d.UserID = u.UserID",
         {"1|1|1", "1|1|2", "2|2|1", "2|2|2", "3|1|1", "3|1|2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        RowList rows = Select(s, c.Sql, true);
        RowList expected = c.Rows;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(rows, expected);
        // The plan is changed in place at execution; a second run gives the same rows.
        TDataCursor* again = s.Execute();
        ASSERT_NE(again, nullptr);
        RowList second = Rows(*again);
        std::sort(second.begin(), second.end());
        EXPECT_EQ(second, expected);
    }
}

TEST_F(CannedTest, PlanningBuildsOneLinkPerJoinedTable) {
    struct Case {
        const char* Sql;
        const char* Links;
        bool JoinFilter;
    };
    const Case cases[] = {
        {"SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID NOJOINOPTIMIZE", "d>a:1", false},
        // Two conditions on one INNER link.
        {"SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID AND a.Name > d.Title "
         "NOJOINOPTIMIZE",
         "d>a:1", false},
        {"SELECT * FROM Doc d LEFT JOIN Att a ON d.DocID = a.DocID WHERE d.Title = a.Name", "d>a:2",
         true},
        {"SELECT * FROM Doc d, Usr u WHERE d.UserID = 1 OR u.UserID = 2", "d>u:0", true},
        // RIGHT becomes LEFT from the other side.
        {"SELECT * FROM Att a RIGHT JOIN Doc d ON a.DocID = d.DocID", "d>a:2", false},
        {"SELECT * FROM Doc d, Usr u, Att a WHERE a.DocID = d.DocID AND u.UserID = d.UserID "
         "NOJOINOPTIMIZE",
         "d>u:1 d>a:1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        TQueryStatement s(db);
        s.Prepare(c.Sql);
        const TDataQuery& q = *s.MainQuery();
        EXPECT_EQ(LinksOf(q), c.Links);
        EXPECT_EQ(q.HasJoinFilter, c.JoinFilter);
    }
    // The two conditions of one link are joined by AND.
    TQueryStatement s(db);
    s.Prepare("SELECT * FROM Doc d, Att a WHERE d.DocID = a.DocID AND a.Name > d.Title");
    const TJoin& link = *s.MainQuery()->SourceTables[0]->JoinLinks.at(0);
    EXPECT_EQ(link.Condition->Code, eocAnd);
}

TEST_F(CannedTest, TheLinkFilterHasTheTargetsColumnLeftAndTheOwnersValueRight) {
    TQueryStatement s(db);
    s.Prepare(
        "SELECT u.UserID, d.DocID FROM Usr u JOIN Doc d ON u.UserID < d.UserID "
        "NOJOINOPTIMIZE");
    TDataCursor& result = *s.Execute();
    EXPECT_EQ(Rows(result).size(), 3u);
    const TJoin& link = *s.MainQuery()->SourceTables[0]->JoinLinks.at(0);
    ASSERT_NE(link.Filter, nullptr);
    const TExpToken& filter = *link.Filter->Expression();
    EXPECT_EQ(filter.Code, eocGreater);
    ASSERT_NE(filter.Left, nullptr);
    EXPECT_EQ(filter.Left->Kind, enkColumn);
    EXPECT_EQ(filter.Left->ColumnName, "UserID");
    EXPECT_EQ(filter.Right->Kind, enkConstant);
    // Replaced per owner row, never added again.
    EXPECT_EQ(link.Target->Cursor->GetFilterCount(), 1u);
}

TEST_F(CannedTest, TheSmallestInnerJoinedTableDrivesUnlessNoJoinOptimize) {
    for (const bool optimize : {true, false}) {
        SCOPED_TRACE(optimize);
        TQueryStatement s(db);
        const std::string sql =
            std::string("SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID") +
            (optimize ? "" : " NOJOINOPTIMIZE");
        const RowList rows = Select(s, sql, true);
        EXPECT_EQ(rows, (RowList{"1|ann", "2|bob", "3|ann"}));
        EXPECT_EQ(s.MainQuery()->FirstSourceTable()->CorrelationName, optimize ? "u" : "d");
        // An index-served WHERE makes Doc the smaller one.
        TQueryStatement filtered(db);
        Select(filtered,
               "SELECT d.DocID FROM Usr u JOIN Doc d ON d.UserID = u.UserID WHERE d.DocID = 2" +
                   std::string(optimize ? "" : " NOJOINOPTIMIZE"));
        EXPECT_EQ(filtered.MainQuery()->FirstSourceTable()->CorrelationName, optimize ? "d" : "u");
    }
}

TEST_F(CannedTest, InSubSelectsTestEveryOuterRowAgainstTheSubSelectsResult) {
    struct Case {
        const char* Sql;
        RowList Rows;
    };
    const Case cases[] = {
        {"SELECT DocID FROM Doc WHERE DocID IN (SELECT DocID FROM Att)", {"1", "2", "4"}},
        {"SELECT DocID FROM Doc WHERE DocID NOT IN (SELECT DocID FROM Att)", {"3"}},
        // A canned sub-select: its column is the result table's.
        {"SELECT DocID FROM Doc WHERE DocID IN (SELECT DocID + 0 FROM Att WHERE Name LIKE 'a%')",
         {"1", "2", "4"}},
        {"SELECT d.DocID, u.Name FROM Doc d JOIN Usr u ON d.UserID = u.UserID "
         "WHERE d.DocID IN (SELECT DocID FROM Att WHERE Name = 'b1')",
         {"1|ann"}},
        {"SELECT Name FROM Usr WHERE UserID IN (SELECT UserID FROM Doc WHERE Title > 'b')",
         {"ann", "bob"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Sql);
        for (const bool live : {false, true}) {
            TQueryStatement s(db);
            s.RequestLive = live;
            EXPECT_EQ(Select(s, c.Sql, true), c.Rows) << "live " << live;
            // Every outer row after the first replaced the filter's expression.
            for (const auto& query : s.Queries)
                if (query->IsSubSelect && query->ResultCursor) {
                    EXPECT_LE(query->ResultCursor->GetFilterCount(), 2u);
                }
        }
    }
}

}  // namespace
}  // namespace ostrim
