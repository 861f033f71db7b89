// The generated data sets and statements of the model-based SQL tests: the three tables
// and the SELECT generator of the join model, the grouping model's tables and queries, and
// the change model's tables and statement sequences. Each piece is written in the engine's
// words and in SQLite's; the tests against SQLite use both, the runs through the server only
// the engine's.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "data_cursor.h"
#include "data_cursor_testing.h"
#include "data_directory.h"
#include "field_types.h"
#include "little_endian.h"
#include "sql_test_support.h"

namespace ostrim::sqlmodel {

using sqltest::Bytes;
using sqltest::PutInt;
using sqltest::TextBytes;
using testkit::IndexOver;
using testkit::NumberedField;

// ---- the join model --------------------------------------------------------------------------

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

// One generated table made in db with its rows; the statements that load the same rows into
// SQLite are added to model.
inline void MakeSelectTable(TDataDirectory& db, std::mt19937& random, TModelTable t, int rows,
                            int keyRange, std::vector<std::string>& model) {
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
    {
        TDataCursor creator(db);
        creator.SetTableName(t.Name);
        creator.SetExclusive(true);
        creator.CreateTable(r);
    }
    auto w = std::make_unique<TDataCursor>(db);
    w->SetTableName(t.Name);
    w->Open();
    model.push_back(std::string("CREATE TABLE ") + t.Name + " (ID INTEGER, " + t.Key +
                    " INTEGER, S TEXT, N INTEGER)");
    std::string insert = std::string("INSERT INTO ") + t.Name + " VALUES ";
    const auto sqlValue = [](int32_t v) { return v < 0 ? std::string("NULL") : std::to_string(v); };
    for (size_t i = 0; i < t.Ids.size(); ++i) {
        Bytes rec(w->GetRecordSize(), 0);
        PutInt(*w, rec, 1, t.Ids[i]);
        if (t.Keys[i] >= 0) PutInt(*w, rec, 2, t.Keys[i]);
        if (!t.Texts[i].empty()) w->PutFieldValue(3, rec, false, false, TextBytes(t.Texts[i]));
        if (t.Numbers[i] >= 0) PutInt(*w, rec, 4, t.Numbers[i]);
        w->AppendRecord(rec, false);
        insert += (i ? ", (" : "(") + std::to_string(t.Ids[i]) + ", " + sqlValue(t.Keys[i]) + ", " +
                  (t.Texts[i].empty() ? "NULL" : "'" + t.Texts[i] + "'") + ", " +
                  sqlValue(t.Numbers[i]) + ")";
    }
    model.push_back(insert);
}

// The join model's three tables A, B and C; the statements that load them into SQLite.
inline std::vector<std::string> MakeSelectTables(TDataDirectory& db) {
    std::vector<std::string> model;
    std::mt19937 random(4711);
    MakeSelectTable(db, random, {"A", "K", {}, {}, {}, {}}, 14, 6, model);
    MakeSelectTable(db, random, {"B", "AK", {}, {}, {}, {}}, 16, 8, model);
    MakeSelectTable(db, random, {"C", "BK", {}, {}, {}, {}}, 10, 8, model);
    return model;
}

// A SELECT of one to three of the tables, in the engine's and in SQLite's words.
inline TGeneratedQuery GenerateSelect(TGenerator& g) {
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

// ---- the grouping model ----------------------------------------------------------------------

// One grouping query in both dialects.
struct TGroupingCase {
    std::string Engine;
    std::string Model;
    // The ORDER BY is total: the order must match too.
    bool Ordered;
};

// One table of the grouping model: ID, a group text, a small number H and a value X; no
// NULLs, no empty strings.
template <size_t N>
void MakeGroupingTable(TDataDirectory& db, const std::string& name, int count,
                       const char* const (&values)[N], std::mt19937& random,
                       std::vector<std::string>& model) {
    TCreateTableRequest r;
    r.Fields = {NumberedField(1, "ID", ftInteger), NumberedField(2, "G", ftString, 4),
                NumberedField(3, "H", ftSmallInt), NumberedField(4, "X", ftInteger)};
    r.AllowNoPrimary = true;
    {
        TDataCursor creator(db);
        creator.SetTableName(name);
        creator.SetExclusive(true);
        creator.CreateTable(r);
    }
    model.push_back("CREATE TABLE " + name + "(ID INTEGER, G TEXT, H INTEGER, X INTEGER)");
    TDataCursor writer(db);
    writer.SetTableName(name);
    writer.Open();
    for (int i = 1; i <= count; ++i) {
        const std::string group = values[random() % N];
        const int32_t h = int32_t(random() % 4);
        const int32_t x = int32_t(random() % 81) - 20;
        Bytes b(writer.GetRecordSize(), 0);
        PutInt(writer, b, 1, i);
        writer.PutFieldValue(2, b, false, false, TextBytes(group));
        uint8_t hb[2];
        StoreLE<int16_t>(hb, int16_t(h));
        writer.PutFieldValue(3, b, false, false, std::span<const uint8_t>(hb, 2));
        PutInt(writer, b, 4, x);
        writer.AppendRecord(b, false);
        model.push_back("INSERT INTO " + name + " VALUES(" + std::to_string(i) + ",'" + group +
                        "'," + std::to_string(h) + "," + std::to_string(x) + ")");
    }
}

// The grouping model's tables M and M2; the statements that load them into SQLite.
inline std::vector<std::string> MakeGroupingTables(TDataDirectory& db) {
    std::vector<std::string> model;
    std::mt19937 random(20261217);
    const char* groups[] = {"a", "b", "B", "c", "Ab", "ab", "A"};
    const char* others[] = {"b", "d", "E", "ab", "zz"};
    MakeGroupingTable(db, "M", 400, groups, random, model);
    MakeGroupingTable(db, "M2", 60, others, random, model);
    return model;
}

inline std::vector<TGroupingCase> GroupingCases() {
    return {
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
}

// ---- the change model ------------------------------------------------------------------------

// One statement as each side writes it.
struct TModelStep {
    std::string Engine;
    std::string Sqlite;
};

// The change model's tables p and q with their indexes.
inline std::vector<TModelStep> ChangeTableSteps() {
    return {{"CREATE TABLE p (ID INTEGER, K INTEGER, V INTEGER)",
             "CREATE TABLE p (id INTEGER, k INTEGER, v INTEGER)"},
            {"CREATE TABLE q (ID INTEGER, PK INTEGER, W INTEGER)",
             "CREATE TABLE q (id INTEGER, pk INTEGER, w INTEGER)"},
            {"CREATE INDEX ByK ON p (K)", "CREATE INDEX byk ON p (k)"},
            {"CREATE INDEX ByPK ON q (PK)", "CREATE INDEX bypk ON q (pk)"}};
}

// The change model's random statements: INSERT (VALUES and SELECT), UPDATE (one table and
// FROM a joined table) and DELETE (WHERE, IN sub-select).
class TChangeSequence {
  public:
    // The next statement of the sequence; q's PK stays unique, so that a row of p meets
    // at most one row of q.
    TModelStep Next(std::mt19937& r) {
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

  private:
    int nextId_ = 1;
};

}  // namespace ostrim::sqlmodel
