// Canned results: the result table (where it lives, what it holds), the row loop's limits,
// BLOB copies, WITH LOCKS and progress, over a small set of documents, users and attachments.
#include <gtest/gtest.h>

#include <algorithm>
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

using sqltest::CannedTest;
using sqltest::RowList;
using sqltest::Rows;
using testkit::ErrorCodeOf;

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

}  // namespace
}  // namespace ostrim
