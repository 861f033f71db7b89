// Random sequences of INSERT (VALUES and SELECT), UPDATE (one table and FROM a joined
// table) and DELETE (WHERE, IN sub-select) over a pair of tables, run by the engine and by
// SQLite, in and out of transactions that are committed or rolled back; after every
// statement both sides must hold the same rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "engine_error.h"
#include "query_statement.h"
#include "sql_model_cases.h"
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using RowList = std::vector<std::string>;

using sqlmodel::TModelStep;

class ChangeModelTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
        for (const TModelStep& step : sqlmodel::ChangeTableSteps()) Both(step);
    }
    void TearDown() override {
        sqlite3_close(lite_);
        CursorTest::TearDown();
    }
    void Both(const TModelStep& step) {
        sqltest::RunSql(db, step.Engine);
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(lite_, step.Sqlite.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << step.Sqlite << ": " << (error ? error : "");
    }
    RowList EngineRows(const char* table) {
        RowList rows = sqltest::Rows(*OpenLocalCursor(table));
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    RowList SqliteRows(const char* table) {
        RowList rows;
        sqlite3_stmt* select = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table;
        EXPECT_EQ(sqlite3_prepare_v2(lite_, sql.c_str(), -1, &select, nullptr), SQLITE_OK);
        while (sqlite3_step(select) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < 3; ++c) {
                if (c > 0) row += '|';
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select, c));
                row += text ? text : "-";
            }
            rows.push_back(row);
        }
        sqlite3_finalize(select);
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    sqlite3* lite_ = nullptr;
};

TEST_F(ChangeModelTest, RandomChangesLeaveBothSidesWithTheSameRows) {
    // One sequence over all seeds: q's PK stays unique across them.
    sqlmodel::TChangeSequence sequence;
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 r(seed);
        bool inTransaction = false;
        for (int step = 0; step < 120; ++step) {
            if (!inTransaction && r() % 12 == 0) {
                Both({"START TRANSACTION", "BEGIN"});
                inTransaction = true;
            } else if (inTransaction && r() % 6 == 0) {
                const bool commit = r() % 2 == 0;
                Both(commit ? TModelStep{"COMMIT", "COMMIT"} : TModelStep{"ROLLBACK", "ROLLBACK"});
                inTransaction = false;
            }
            const TModelStep next = sequence.Next(r);
            SCOPED_TRACE(next.Engine);
            Both(next);
            ASSERT_EQ(EngineRows("p"), SqliteRows("p"));
            ASSERT_EQ(EngineRows("q"), SqliteRows("q"));
        }
        if (inTransaction) Both({"ROLLBACK", "ROLLBACK"});
        EXPECT_TRUE(NewLocalCursor("p", true)->VerifyOrRepairTable(false, false, false));
    }
}

}  // namespace
}  // namespace ostrim
