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
    return sqltest::VisibleRows(c, "|", "NULL", 6);
}


struct TModelRow {
    int32_t Id;
    std::string G;
    int32_t H, X;
};

class GroupingModelTest : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        std::mt19937 random(20261217);
        const char* groups[] = {"a", "b", "B", "c", "Ab", "ab", "A"};
        const char* others[] = {"b", "d", "E", "ab", "zz"};
        Load("M", 400, groups, random);
        Load("M2", 60, others, random);
    }
    template <size_t N>
    void Load(const std::string& name, int count, const char* const (&values)[N],
              std::mt19937& random) {
        TCreateTableRequest r;
        r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "G", ftString, 4),
                    NumberedField(3, "H", ftSmallInt), NumberedField(4, "X", ftInteger)};
        r.AllowNoPrimary = true;
        CreateLocally(name, r);
        model_.Exec("CREATE TABLE " + name + "(ID INTEGER, G TEXT, H INTEGER, X INTEGER)");
        auto writer = OpenLocalCursor(name);
        for (int i = 1; i <= count; ++i) {
            const TModelRow row{i, values[random() % N], int32_t(random() % 4),
                                int32_t(random() % 81) - 20};
            Bytes b(writer->GetRecordSize(), 0);
            PutInt(*writer, b, 1, row.Id);
            writer->PutFieldValue(2, b, false, false, TextBytes(row.G));
            uint8_t h[2];
            StoreLE<int16_t>(h, int16_t(row.H));
            writer->PutFieldValue(3, b, false, false, std::span<const uint8_t>(h, 2));
            PutInt(*writer, b, 4, row.X);
            writer->AppendRecord(b, false);
            model_.Exec("INSERT INTO " + name + " VALUES(" + std::to_string(row.Id) + ",'" + row.G +
                        "'," + std::to_string(row.H) + "," + std::to_string(row.X) + ")");
        }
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
    const struct {
        std::string Engine;
        std::string Model;
        // The ORDER BY is total: the order must match too.
        bool Ordered;
    } cases[] = {
        {"SELECT G, COUNT(*), SUM(X), MIN(X), MAX(X), AVG(X) FROM M GROUP BY G",
         "SELECT G, COUNT(*), SUM(X), MIN(X), MAX(X), AVG(X) FROM M GROUP BY G", false},
        {"SELECT G, H, COUNT(X), SUM(X), AVG(H) FROM M GROUP BY G, H HAVING SUM(X) > 50",
         "SELECT G, H, COUNT(X), SUM(X), AVG(H) FROM M GROUP BY G, H HAVING SUM(X) > 50", false},
        {"SELECT H, MIN(X), COUNT(ID) FROM M WHERE X < 30 GROUP BY H HAVING COUNT(ID) > 60",
         "SELECT H, MIN(X), COUNT(ID) FROM M WHERE X < 30 GROUP BY H HAVING COUNT(ID) > 60", false},
        {"SELECT DISTINCT G, H FROM M", "SELECT DISTINCT G, H FROM M", false},
        {"SELECT DISTINCT H FROM M WHERE X > 0 ORDER BY H DESC",
         "SELECT DISTINCT H FROM M WHERE X > 0 ORDER BY H DESC", true},
        {"SELECT G, SUM(X) AS S FROM M GROUP BY G ORDER BY S DESC, G",
         "SELECT G, SUM(X) AS S FROM M GROUP BY G ORDER BY S DESC, G", true},
        {"SELECT G, MAX(X) FROM M GROUP BY G ORDER BY G TOP 3",
         "SELECT G, MAX(X) FROM M GROUP BY G ORDER BY G LIMIT 3", true},
        {"SELECT ID, G FROM M ORDER BY G, ID NOCASE",
         "SELECT ID, G FROM M ORDER BY G COLLATE NOCASE, ID", true},
        {"SELECT ID, X FROM M ORDER BY X DESC, ID TOP 7",
         "SELECT ID, X FROM M ORDER BY X DESC, ID LIMIT 7", true},
        {"SELECT G, RUNSUM(X) FROM M GROUP BY G",
         "SELECT G, SUM(SUM(X)) OVER (ORDER BY G) FROM M GROUP BY G ORDER BY G", true},
        {"SELECT G, H, RUNSUM(X) FROM M WHERE H < 2 GROUP BY G, H",
         "SELECT G, H, SUM(SUM(X)) OVER (ORDER BY G, H) FROM M WHERE H < 2 GROUP BY G, H "
         "ORDER BY G, H",
         true},
        {"SELECT G FROM M UNION SELECT G FROM M2", "SELECT G FROM M UNION SELECT G FROM M2", false},
        {"SELECT G, H FROM M WHERE X > 50 UNION ALL SELECT G, H FROM M2",
         "SELECT G, H FROM M WHERE X > 50 UNION ALL SELECT G, H FROM M2", false},
        {"SELECT G, H FROM M WHERE X > 40 UNION SELECT G, H FROM M2 ORDER BY G, H TOP 9",
         "SELECT G, H FROM M WHERE X > 40 UNION SELECT G, H FROM M2 ORDER BY G, H LIMIT 9", true},
        {"SELECT G FROM M2 UNION ALL SELECT G FROM M2 UNION SELECT G FROM M WHERE X = 3",
         "SELECT G FROM M2 UNION ALL SELECT * FROM (SELECT G FROM M2 UNION SELECT G FROM M "
         "WHERE X = 3)",
         false},
    };
    for (const auto& c : cases) {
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
