// Grouping, aggregates, HAVING, DISTINCT, ORDER BY, TOP and UNION against SQLite as the
// model: the same generated rows in both, each query written in both dialects, the rows
// compared in order where the ORDER BY is total and as multisets otherwise. The data keeps
// clear of where the dialects differ on purpose: no NULLs, no empty strings, no empty groups
// (see the notes on the SQL dialect).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "engine_error.h"
#include "field_types.h"
#include "little_endian.h"
#include "query_statement.h"
#include "sql_model_cases.h"
#include "sql_test_support.h"
#include "sqlite_model.h"

namespace ostrim {
namespace {

using sqltest::Bytes;
using sqltest::PutInt;
using sqltest::TextBytes;
using testkit::CursorTest;
using testkit::NumberedField;

using Rows = std::vector<std::string>;

Rows EngineRows(TDataCursor& c) {
    return sqltest::VisibleRows(c, {"|", "NULL", 6});
}

class GroupingModelTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        for (const std::string& statement : sqlmodel::MakeGroupingTables(*db))
            model_.Exec(statement);
    }
    Rows Engine(const std::string& sql) {
        TQueryStatement s(db);
        s.RequestLive = false;
        s.Prepare(sql);
        TDataCursor* result = s.Execute();
        return result ? EngineRows(*result) : Rows{};
    }
    sqltest::TSqliteModel model_{"NULL", 6};
};

TEST_F(GroupingModelTest, EachQueryGivesTheModelsRows) {
    for (const sqlmodel::TGroupingCase& c : sqlmodel::GroupingCases()) {
        Rows ours;
        try {
            ours = Engine(c.Engine);
        } catch (const EOSTRIMEngineError& e) {
            ADD_FAILURE() << c.Engine << ": " << e.what();
            continue;
        }
        Rows theirs = model_.Query(c.Model);
        EXPECT_FALSE(theirs.empty()) << c.Model;
        if (!c.Ordered) {
            std::sort(ours.begin(), ours.end());
            std::sort(theirs.begin(), theirs.end());
        }
        EXPECT_EQ(ours, theirs) << c.Engine;
    }
}

}  // namespace
}  // namespace ostrim
