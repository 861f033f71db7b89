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

// One generated table: ID (unique), a join key with duplicates, gaps and NULLs, a short
// string (never empty, no trailing blank, sometimes NULL) and a small number.
struct TModelTable {
    const char* Name;
    const char* Key;
    std::vector<int32_t> Ids;
    std::vector<int32_t> Keys;       // -1 NULL
    std::vector<std::string> Texts;  // empty NULL
    std::vector<int32_t> Numbers;    // -1 NULL
};


// The two texts of one generated piece: the engine's and SQLite's.
struct TTwin {
    std::string Engine;
    std::string Model;
};

class TGenerator {
  public:
    explicit TGenerator(uint32_t seed) : random_(seed) {}

    int Pick(int n) { return int(random_() % uint32_t(n)); }
    bool Chance(int percent) { return Pick(100) < percent; }

    // The aliases in the query, and which of them may stand in WHERE.
    std::vector<std::string> Aliases;

    std::string Column(const std::string& alias, int which) const {
        static const char* const kCommon[] = {"ID", "S", "N"};
        if (which == 3) return alias + "." + (alias == "a" ? "K" : alias == "b" ? "AK" : "BK");
        return alias + "." + kCommon[which];
    }
    std::string AnyAlias() { return Aliases[size_t(Pick(int(Aliases.size())))]; }
    std::string Number() { return std::to_string(Pick(12)); }
    std::string Text() {
        static const char* const kTexts[] = {"a", "ab", "b", "ba", "c", "A"};
        return std::string("'") + kTexts[Pick(6)] + "'";
    }

    // Two-valued comparisons in SQLite's words.
    static TTwin Compare(const std::string& l, const std::string& op, const std::string& r,
                         bool text) {
        TTwin t{l + " " + op + " " + r, ""};
        if (op == "=") {
            t.Model = "(" + l + " IS " + r + ")";
        } else if (op == "<>") {
            t.Model = "(" + l + " IS NOT " + r + ")";
        } else if (text) {
            t.Model = "(COALESCE(" + l + ", '') " + op + " COALESCE(" + r + ", ''))";
        } else {
            const bool both = op == "<=" || op == ">=";
            t.Model = "(CASE WHEN " + l + " IS NULL AND " + r + " IS NULL THEN " +
                      (both ? "1" : "0") + " ELSE COALESCE(" + l + " " + op + " " + r + ", 0) END)";
        }
        return t;
    }

    TTwin Atom(bool allowCross, const std::string& subSelectTable) {
        static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
        const std::string alias = AnyAlias();
        switch (Pick(allowCross ? 8 : 7)) {
            case 0:
            case 1: {
                const bool text = Chance(40);
                return Compare(Column(alias, text ? 1 : 2 + Pick(2)), kOps[Pick(6)],
                               text ? Text() : Number(), text);
            }
            case 2: {
                const std::string c = Column(alias, 2);
                const std::string lo = Number();
                const std::string hi = std::to_string(std::stoi(lo) + Pick(5));
                TTwin ge = Compare(c, ">=", lo, false);
                TTwin le = Compare(c, "<=", hi, false);
                return {c + " BETWEEN " + lo + " AND " + hi,
                        "(" + ge.Model + " AND " + le.Model + ")"};
            }
            case 3: {
                const std::string c = Column(alias, 2);
                const std::string list = Number() + ", " + Number() + ", " + Number();
                const bool negated = Chance(30);
                const std::string model = "COALESCE(" + c + " IN (" + list + "), 0)";
                return {c + (negated ? " NOT" : "") + " IN (" + list + ")",
                        negated ? "(NOT " + model + ")" : model};
            }
            case 4: {
                const std::string c = Column(alias, Pick(4));
                const bool negated = Chance(40);
                return {c + (negated ? " IS NOT NULL" : " IS NULL"),
                        c + (negated ? " IS NOT NULL" : " IS NULL")};
            }
            case 5: {
                const std::string c = Column(alias, 1);
                const char* pattern = Chance(50) ? "'a%'" : "'%b'";
                return {c + " LIKE " + pattern, "COALESCE(" + c + " LIKE " + pattern + ", 0)"};
            }
            case 6: {
                // x IN (SELECT key FROM t WHERE n op k): equality as the engine's =, NULL too.
                const std::string c = Column(alias, Chance(50) ? 3 : 2);
                const char* key = subSelectTable == "B" ? "AK" : "BK";
                const std::string k = Number();
                const char* op = Chance(50) ? ">" : "<";
                TTwin inner = Compare(std::string("z.N"), op, k, false);
                const bool negated = Chance(25);
                const std::string computed = Chance(30) ? " + 0" : "";
                std::string engine = c + (negated ? " NOT" : "") + " IN (SELECT " + key + computed +
                                     " FROM " + subSelectTable + " z WHERE z.N " + op + " " + k +
                                     ")";
                std::string exists = "EXISTS (SELECT 1 FROM " + subSelectTable + " z WHERE " +
                                     inner.Model + " AND (z." + key + computed + ") IS " + c + ")";
                return {engine, negated ? "(NOT " + exists + ")" : exists};
            }
            default: {
                // A comparison across two tables, one of them the first: a condition
                // between two joined tables would make a second link to one of them.
                const std::string other = Aliases[size_t(1 + Pick(int(Aliases.size()) - 1))];
                return Chance(50) ? Compare(Column("a", 2), kOps[Pick(6)], Column(other, 2), false)
                                  : Compare(Column(other, 2), kOps[Pick(6)], Column("a", 2), false);
            }
        }
    }

    TTwin Condition(int depth, bool allowCross, const std::string& subSelectTable) {
        if (depth == 0 || Chance(35)) return Atom(allowCross, subSelectTable);
        const int kind = Pick(3);
        if (kind == 2) {
            TTwin inner = Condition(depth - 1, allowCross, subSelectTable);
            return {"NOT (" + inner.Engine + ")", "(NOT " + inner.Model + ")"};
        }
        TTwin l = Condition(depth - 1, allowCross, subSelectTable);
        TTwin r = Condition(depth - 1, allowCross, subSelectTable);
        const char* op = kind == 0 ? " AND " : " OR ";
        return {"(" + l.Engine + op + r.Engine + ")", "(" + l.Model + op + r.Model + ")"};
    }

  private:
    std::mt19937 random_;
};

struct TGeneratedQuery {
    TTwin Sql;
    bool OneTable = false;
    int32_t Top = -1;
};

class SqlModel : public CursorTest {
  protected:
    void SetUp() override {
        CursorTest::SetUp();
        model_.Exec("PRAGMA case_sensitive_like = ON");
        std::mt19937 random(4711);
        MakeTable(random, {"A", "K", {}, {}, {}, {}}, 14, 6);
        MakeTable(random, {"B", "AK", {}, {}, {}, {}}, 16, 8);
        MakeTable(random, {"C", "BK", {}, {}, {}, {}}, 10, 8);
    }

    void MakeTable(std::mt19937& random, TModelTable t, int rows, int keyRange) {
        static const char* const kTexts[] = {"a", "ab", "b", "ba", "c", "A", "abc"};
        for (int i = 0; i < rows; ++i) {
            // Gaps in the ids; duplicates, gaps and NULLs in the keys.
            t.Ids.push_back(i * 3 + 1 + int(random() % 2));
            t.Keys.push_back(random() % 6 == 0 ? -1 : int32_t(random() % uint32_t(keyRange)) * 2);
            t.Texts.push_back(random() % 5 == 0 ? "" : kTexts[random() % 7]);
            t.Numbers.push_back(random() % 6 == 0 ? -1 : int32_t(random() % 12));
        }
        TCreateTableRequest r;
        r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, t.Key, ftInteger),
                    NumberedField(3, "S", ftString, 10), NumberedField(4, "N", ftInteger)};
        r.Indexes[0] = IndexOver("", {1}, true);
        r.Indexes[1] = IndexOver(std::string("By") + t.Key, {2});
        r.Indexes[2] = IndexOver("ByS", {3});
        r.SecondaryCount = 2;
        CreateLocally(t.Name, r);
        auto w = OpenLocalCursor(t.Name);
        model_.Exec(std::string("CREATE TABLE ") + t.Name + " (ID INTEGER, " + t.Key +
                    " INTEGER, S TEXT, N INTEGER)");
        std::string insert = std::string("INSERT INTO ") + t.Name + " VALUES ";
        const auto sqlValue = [](int32_t v) {
            return v < 0 ? std::string("NULL") : std::to_string(v);
        };
        for (size_t i = 0; i < t.Ids.size(); ++i) {
            Bytes rec(w->GetRecordSize(), 0);
            PutInt(*w, rec, 1, t.Ids[i]);
            if (t.Keys[i] >= 0) PutInt(*w, rec, 2, t.Keys[i]);
            if (!t.Texts[i].empty()) w->PutFieldValue(3, rec, false, false, TextBytes(t.Texts[i]));
            if (t.Numbers[i] >= 0) PutInt(*w, rec, 4, t.Numbers[i]);
            w->AppendRecord(rec, false);
            insert += (i ? ", (" : "(") + std::to_string(t.Ids[i]) + ", " + sqlValue(t.Keys[i]) +
                      ", " + (t.Texts[i].empty() ? "NULL" : "'" + t.Texts[i] + "'") + ", " +
                      sqlValue(t.Numbers[i]) + ")";
        }
        model_.Exec(insert);
    }

    TGeneratedQuery Generate(TGenerator& g) {
        TGeneratedQuery q;
        const int tables = 1 + g.Pick(3);
        g.Aliases = {"a"};
        std::string from = "A a";
        std::string modelFrom = "A a";
        std::vector<TTwin> where;
        // 0 comma, 1 INNER, 2 LEFT, 3 RIGHT (two tables only).
        const int style = tables == 1 ? 0 : g.Pick(tables == 2 ? 4 : 3);
        for (int t = 1; t < tables; ++t) {
            const std::string alias = t == 1 ? "b" : "c";
            const std::string table = t == 1 ? "B" : "C";
            const std::string key = t == 1 ? "AK" : "BK";
            // Every join condition over the first table, so that nesting is what SQL means.
            std::string on = "a.K = " + alias + "." + key;
            std::string modelOn = "a.K IS " + alias + "." + key;
            if (style != 0 && g.Chance(25)) {
                TTwin extra = TGenerator::Compare(alias + ".N", ">", g.Number(), false);
                on += " AND " + extra.Engine;
                modelOn += " AND " + extra.Model;
            }
            g.Aliases.push_back(alias);
            if (style == 0) {
                from += ", " + table + " " + alias;
                modelFrom += ", " + table + " " + alias;
                if (g.Chance(85)) where.push_back({on, modelOn});
                continue;
            }
            const int kind = style == 3 ? 3 : style == 2 || (t == 2 && g.Chance(50)) ? 2 : 1;
            const char* word = kind == 1   ? " JOIN "
                               : kind == 2 ? " LEFT OUTER JOIN "
                                           : " RIGHT OUTER JOIN ";
            from += word + table + " " + alias + " ON " + on;
            modelFrom += word + table + " " + alias + " ON " + modelOn;
        }
        q.OneTable = tables == 1;
        if (g.Chance(75)) where.push_back(g.Condition(2, tables > 1, g.Chance(50) ? "B" : "C"));
        // The select list: a few columns of the tables and sometimes a computed one.
        std::string list;
        std::string modelList;
        const int columns = 1 + g.Pick(3);
        for (int i = 0; i < columns; ++i) {
            const std::string c = g.Column(g.AnyAlias(), g.Pick(4));
            list += (i ? ", " : "") + c;
            modelList += (i ? ", " : "") + c;
        }
        if (g.Chance(30)) {
            const std::string c = g.Column(g.AnyAlias(), 2);
            list += ", " + c + " * 2 + 1 AS X";
            modelList += ", " + c + " * 2 + 1";
        }
        if (g.Chance(15)) {
            const std::string c = g.Column(g.AnyAlias(), 1);
            list += ", " + c + " + 'x' AS Y";
            modelList += ", COALESCE(" + c + ", '') || 'x'";
        }
        q.Sql.Engine = "SELECT " + list + " FROM " + from;
        q.Sql.Model = "SELECT " + modelList + " FROM " + modelFrom;
        for (size_t i = 0; i < where.size(); ++i) {
            q.Sql.Engine += (i ? " AND " : " WHERE ") + where[i].Engine;
            q.Sql.Model += (i ? " AND " : " WHERE ") + where[i].Model;
        }
        if (g.Chance(10)) q.Top = g.Pick(6);
        return q;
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
        const TGeneratedQuery q = Generate(g);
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
