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
#include "sql_test_support.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using RowList = std::vector<std::string>;

// One statement as each side writes it.
struct TModelStep {
    std::string Engine;
    std::string Sqlite;
};

class ChangeModelTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        ASSERT_EQ(sqlite3_open(":memory:", &lite_), SQLITE_OK);
        Both({"CREATE TABLE p (ID INTEGER, K INTEGER, V INTEGER)",
              "CREATE TABLE p (id INTEGER, k INTEGER, v INTEGER)"});
        Both({"CREATE TABLE q (ID INTEGER, PK INTEGER, W INTEGER)",
              "CREATE TABLE q (id INTEGER, pk INTEGER, w INTEGER)"});
        Both({"CREATE INDEX ByK ON p (K)", "CREATE INDEX byk ON p (k)"});
        Both({"CREATE INDEX ByPK ON q (PK)", "CREATE INDEX bypk ON q (pk)"});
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
    // The next statement of the sequence; q's PK stays unique, so that a row of p meets
    // at most one row of q.
    TModelStep NextStep(std::mt19937& r) {
        const auto n = [&](int limit) { return std::to_string(int(r() % uint32_t(limit))); };
        switch (r() % 10) {
            case 0:
            case 1: {
                const std::string values = std::to_string(nextId_++) + ", " + n(50) + ", " + n(100);
                return {"INSERT INTO p VALUES (" + values + ")",
                        "INSERT INTO p VALUES (" + values + ")"};
            }
            case 2: {
                const std::string values =
                    std::to_string(nextId_) + ", " + std::to_string(nextId_) + ", " + n(100);
                ++nextId_;
                return {"INSERT INTO q VALUES (" + values + ")",
                        "INSERT INTO q VALUES (" + values + ")"};
            }
            case 3: {
                const std::string c = n(100);
                return {"INSERT INTO p SELECT ID, PK, W FROM q WHERE W < " + c,
                        "INSERT INTO p SELECT id, pk, w FROM q WHERE w < " + c};
            }
            case 4: {
                const std::string c = n(30), k = n(50);
                return {"UPDATE p SET V = V + " + c + " WHERE K < " + k,
                        "UPDATE p SET v = v + " + c + " WHERE k < " + k};
            }
            case 5: {
                const std::string c = n(100);
                return {"UPDATE p SET K = K + 1 WHERE V > " + c,
                        "UPDATE p SET k = k + 1 WHERE v > " + c};
            }
            case 6:
                return {"UPDATE p SET V = q.W FROM p INNER JOIN q ON p.ID = q.PK",
                        "UPDATE p SET v = q.w FROM q WHERE p.id = q.pk"};
            case 7: {
                const std::string k = n(60);
                return {"DELETE FROM p WHERE K > " + k, "DELETE FROM p WHERE k > " + k};
            }
            case 8: {
                const std::string c = n(100);
                return {"DELETE FROM p WHERE K IN (SELECT PK FROM q WHERE W > " + c + ")",
                        "DELETE FROM p WHERE k IN (SELECT pk FROM q WHERE w > " + c + ")"};
            }
            default: {
                const std::string c = n(100);
                return {"UPDATE q SET W = W + 7 WHERE W < " + c,
                        "UPDATE q SET w = w + 7 WHERE w < " + c};
            }
        }
    }

    sqlite3* lite_ = nullptr;
    int nextId_ = 1;
};

TEST_F(ChangeModelTest, RandomChangesLeaveBothSidesWithTheSameRows) {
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
            const TModelStep next = NextStep(r);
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
