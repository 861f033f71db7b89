// The engine's SELECT against SQLite as the model: a generated three-table data set loaded
// into both, and thousands of generated SELECTs (one to three tables, comma, INNER, LEFT and
// RIGHT joins, WHERE trees, IN lists and sub-selects, computed columns, TOP) whose rows must
// be the same multiset. The SQLite text is written so that it means what the engine's
// two-valued logic means: = and <> as IS and IS NOT, ordering comparisons and LIKE with a
// NULL operand FALSE (two NULLs: <= and >= TRUE), a NULL text ordering as the empty text,
// LIKE case-sensitive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_query.h"
#include "engine_error.h"
#include "field_types.h"
#include "query_statement.h"
#include "sql_model_cases.h"
#include "sql_test_support.h"
#include "sqlite_model.h"

namespace ostrim {
namespace {

using testkit::CursorTest;
using testkit::IndexOver;
using testkit::NumberedField;

using sqltest::Bytes;
using sqltest::PutInt;
using sqltest::Rows;
using sqltest::TextBytes;

using RowList = std::vector<std::string>;

using sqlmodel::TGeneratedQuery;
using sqlmodel::TGenerator;

class SqlModel : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        model_.Exec("PRAGMA case_sensitive_like = ON");
        for (const std::string& statement : sqlmodel::MakeSelectTables(*db)) model_.Exec(statement);
    }

    RowList RunEngine(const std::string& sql, bool live, int32_t top) {
        TQueryStatement s(db);
        s.RequestLive = live;
        s.Prepare(top >= 0 ? sql + " TOP " + std::to_string(top) : sql);
        RowList rows = Rows(*s.Execute());
        EXPECT_EQ(s.RowsAffected, int32_t(rows.size()));
        return rows;
    }

    sqltest::TSqliteModel model_;
};

TEST_F(SqlModel, GeneratedSelectsGiveTheRowsOfTheModel) {
    // Every statement is generated; by default every sixth runs, so that the test stays
    // short under the sanitizers. NW_SQL_MODEL_STRIDE=1 runs them all.
    constexpr int kStatements = 3000;
    const char* env = std::getenv("NW_SQL_MODEL_STRIDE");
    const int stride = env ? std::max(1, std::atoi(env)) : 6;
    TGenerator g(20261217);
    int failures = 0;
    int nonEmpty = 0;
    int run = 0;
    for (int i = 0; i < kStatements && failures < 10; ++i) {
        const TGeneratedQuery q = sqlmodel::GenerateSelect(g);
        if (i % stride != 0) continue;
        ++run;
        SCOPED_TRACE(q.Sql.Engine + "\n  model: " + q.Sql.Model);
        RowList expected = model_.Query(q.Sql.Model);
        std::sort(expected.begin(), expected.end());
        if (!expected.empty()) ++nonEmpty;
        for (const bool live : {false, true}) {
            if (live && !q.OneTable) continue;
            RowList got;
            try {
                got = RunEngine(q.Sql.Engine, live, q.Top);
            } catch (const EOSTRIMEngineError& e) {
                ADD_FAILURE() << "engine error: " << e.ErrorMessage();
                ++failures;
                continue;
            }
            std::sort(got.begin(), got.end());
            if (q.Top < 0) {
                if (got != expected) {
                    ++failures;
                    ADD_FAILURE() << (live ? "live" : "canned") << ": " << got.size()
                                  << " rows, model " << expected.size();
                }
                continue;
            }
            // TOP without ORDER BY: as many rows as asked for or there are, all of them rows
            // of the whole result.
            EXPECT_EQ(got.size(), std::min(expected.size(), size_t(q.Top)));
            EXPECT_TRUE(std::includes(expected.begin(), expected.end(), got.begin(), got.end()));
        }
    }
    // The generated statements mostly find rows, so the comparison means something.
    EXPECT_GT(nonEmpty, run / 3);
}

}  // namespace
}  // namespace ostrim
