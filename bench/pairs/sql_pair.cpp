#include "sql_pair.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <random>

#include "bench_support.h"
#include "cursor_pair.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "field_types.h"
#include "little_endian.h"
#include "pair_report.h"
#include "query_statement.h"
#include "row_digest.h"
#include "sqlite_db.h"
#include "table_definition_items.h"

namespace nwbench {

using namespace ostrim;

// Each case's SELECT prepared live, executed and every row read, repeats times after one
// untimed run (each side then reads from its warm caches), beside a cursor that keeps the
// table open as the program keeps its tables open beside its queries (as SQLite's connection
// has its file open). live tells whether the statement was answered as the case wants; digest
// adds a row to the result. The session's database is closed at the end.
template <typename FLive, typename FDigest>
TSqlRun RunEngineCases(TDataSession& session, TDataDirectory& db, const std::string& table,
                       const std::vector<TSqlCase>& cases, int repeats, FLive&& live,
                       FDigest&& digest) {
    auto holder = std::make_unique<TDataCursor>(db);
    holder->SetTableName(table);
    holder->Open();
    TSqlRun run;
    for (const TSqlCase& c : cases) {
        TSqlResult result;
        const std::string sql = "SELECT * FROM " + table + " WHERE " + c.EngineWhere;
        auto start = std::chrono::steady_clock::now();
        for (int r = -1; r < repeats; ++r) {
            if (r == 0) start = std::chrono::steady_clock::now();
            TQueryStatement statement(&db);
            statement.RequestLive = true;
            statement.Prepare(sql);
            TDataCursor* cursor = statement.Execute();
            result.Live = statement.LiveResult && cursor && live(statement, *cursor);
            result.Rows = 0;
            result.Digest = 0;
            ReadResultRows(*cursor, [&](std::span<const uint8_t> record) {
                result.Digest += digest(*cursor, record);
                ++result.Rows;
            });
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    // The cursor goes before its database.
    holder.reset();
    session.CloseDataDirectory(&db);
    return run;
}

std::vector<TSqlCase> MakeSqlCases(int rows) {
    const int low = rows / 2;
    const int high = low + rows / 10 - 1;
    const std::string range =
        "\"Count\" BETWEEN " + std::to_string(low) + " AND " + std::to_string(high);
    // Price is a quarter of the row's number: a tenth of the rows lie below this.
    const std::string price = std::to_string(rows / 40) + ".0";
    return {
        {"SQL live indexed range", range,
         "count BETWEEN " + std::to_string(low) + " AND " + std::to_string(high),
         "SELECT * FROM Rows WHERE " + range +
             " prepared live and read in blocks: the table's cursor filtered through a key range "
             "of "
             "ByCount",
         "SELECT ... WHERE count BETWEEN over an index on count, stepped"},
        {"SQL live unindexed condition", "Price < " + price, "price < " + price,
         "SELECT * FROM Rows WHERE Price < " + price +
             " prepared live and read in blocks: the table's cursor with the condition evaluated "
             "per record",
         "SELECT ... WHERE price < over a table scan, stepped"},
    };
}

bool SameAnswer(const TSqlRun& a, const TSqlRun& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Rows != b[i].Rows || a[i].Digest != b[i].Digest) return false;
    return true;
}

TSqlRun RunEngineSql(const std::filesystem::path& folder, int rows, int repeats) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    CreateCursorTable(db);
    {
        TDataCursor loader(db);
        loader.SetTableName(kCursorTable);
        loader.Open();
        LoadEngineTable(loader, rows);
        loader.Close();
    }
    return RunEngineCases(
        session, db, kCursorTable, MakeSqlCases(rows), repeats,
        [](TQueryStatement& statement, TDataCursor& cursor) {
            return &cursor == statement.MainQuery()->FirstSourceTable()->Cursor.get();
        },
        [](TDataCursor&, std::span<const uint8_t> record) {
            return DigestStoredRow(kDigestStart, record.data());
        });
}

TSqlRun RunSqliteSql(const std::filesystem::path& folder, int rows, int repeats) {
    TSqliteDb db((folder / "rows.db").string());
    LoadSqliteCursorTable(db, rows);
    TSqlRun run;
    for (const TSqlCase& c : MakeSqlCases(rows)) {
        TSqlResult result;
        const std::string sql = "SELECT title, count, price, note FROM t WHERE " + c.SqliteWhere;
        // One untimed run first: each side then reads from its warm caches.
        auto start = std::chrono::steady_clock::now();
        for (int r = -1; r < repeats; ++r) {
            if (r == 0) start = std::chrono::steady_clock::now();
            TSqliteStatement select(db, sql);
            result.Rows = 0;
            result.Digest = 0;
            while (select.Step()) {
                result.Digest += DigestSqliteRow(kDigestStart, select.Get());
                ++result.Rows;
            }
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    return run;
}

namespace {

// Document i's (1-based) categories, the same on both sides.
std::string DocCategories(int i) {
    std::mt19937 random(uint32_t(i) * 2654435761u);
    std::string s;
    const int n = 1 + int(random() % 3);
    for (int k = 0; k < n; ++k)
        s.append("\\\\").append(std::to_string(1 + random() % kDocCategories));
    return s;
}

std::vector<int> DocCaseCategories(size_t count) {
    std::vector<int> out;
    for (size_t k = 0; k < count; ++k) out.push_back(int(7 + 9 * k));
    return out;
}

uint64_t DigestDoc(int32_t id, std::string_view categories) {
    return DigestRow(kDigestStart, categories, id, 0, "");
}

}  // namespace

std::vector<TSqlCase> MakeDocListCases() {
    std::vector<TSqlCase> cases;
    for (size_t count : {size_t(1), size_t(50)}) {
        std::string where, match;
        for (int c : DocCaseCategories(count)) {
            if (!where.empty()) {
                where += " or ";
                match += " OR ";
            }
            where += "TEXTSEARCH(\"" + std::to_string(c) + "\" IN CategoriesID)";
            match += std::to_string(c);
        }
        const std::string name =
            "SQL document list " + std::to_string(count) + " categor" + (count == 1 ? "y" : "ies");
        cases.push_back(
            {name, where, match,
             "SELECT * FROM Article WHERE " + std::to_string(count) +
                 " TEXTSEARCH conditions prepared live and read in blocks: the table's cursor "
                 "filtered through the word record sets of \"Sys Text\"",
             "SELECT rowid, cats FROM docs WHERE docs MATCH '" +
                 (count == 1 ? match : "7 OR 16 OR ...") + "' on an FTS5 table, stepped"});
    }
    return cases;
}

TSqlRun RunEngineDocList(const std::filesystem::path& folder, int rows, int repeats) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    {
        TCreateTableRequest request;
        request.Fields = MakeFields({{"ArticleID", ftInteger, 0}, {"CategoriesID", ftString, 250}});
        request.Indexes[0].Unique = true;
        request.Indexes[0].FieldNumbers[0] = 1;
        request.Indexes[kTextIndexSlot].FieldNumbers[0] = 2;
        for (unsigned c = 1; c <= 32; ++c) request.SpaceChars.Include(uint8_t(c));
        request.SpaceChars.Include('\\');
        for (char c = '0'; c <= '9'; ++c) request.IncludeChars.Include(uint8_t(c));
        TDataCursor creator(db);
        creator.SetTableName("Article");
        creator.SetExclusive(true);
        creator.CreateTable(request);
        TDataCursor loader(db);
        loader.SetTableName("Article");
        loader.SetExclusive(true);
        loader.Open();
        std::vector<uint8_t> r(loader.GetRecordSize());
        for (int i = 1; i <= rows; ++i) {
            std::fill(r.begin(), r.end(), 0);
            uint8_t id[4];
            StoreLE<int32_t>(id, i);
            loader.PutFieldValue(1, r, false, false, std::span<const uint8_t>(id, 4));
            const std::string cats = DocCategories(i);
            loader.PutFieldValue(2, r, false, false,
                                 std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(cats.data()), cats.size()));
            loader.AppendRecord(r, false);
        }
        loader.Close();
    }
    return RunEngineCases(
        session, db, "Article", MakeDocListCases(), repeats,
        [](TQueryStatement& statement, TDataCursor&) {
            const TDataQuery& q = *statement.MainQuery();
            return q.WhereFilter && q.WhereFilter->Expression()->OptimizeLevel == 2;
        },
        [](TDataCursor& cursor, std::span<const uint8_t> record) {
            char cats[251];
            uint8_t id[4];
            cursor.GetFieldValue(1, record, std::span<uint8_t>(id, 4));
            cursor.GetFieldValue(2, record,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(cats), 251));
            return DigestDoc(LoadLE<int32_t>(id), std::string_view(cats, strnlen(cats, 251)));
        });
}

TSqlRun RunSqliteDocList(const std::filesystem::path& folder, int rows, int repeats) {
    TSqliteDb db((folder / "docs.db").string());
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("CREATE VIRTUAL TABLE docs USING fts5(cats)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO docs(rowid, cats) VALUES(?,?)");
        for (int i = 1; i <= rows; ++i) {
            const std::string cats = DocCategories(i);
            sqlite3_bind_int(insert.Get(), 1, i);
            sqlite3_bind_text(insert.Get(), 2, cats.c_str(), -1, SQLITE_TRANSIENT);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    TSqlRun run;
    for (const TSqlCase& c : MakeDocListCases()) {
        TSqlResult result;
        // One untimed run first: each side then reads from its warm caches.
        auto start = std::chrono::steady_clock::now();
        for (int k = -1; k < repeats; ++k) {
            if (k == 0) start = std::chrono::steady_clock::now();
            TSqliteStatement select(db, "SELECT rowid, cats FROM docs WHERE docs MATCH ?");
            sqlite3_bind_text(select.Get(), 1, c.SqliteWhere.c_str(), -1, SQLITE_TRANSIENT);
            result.Rows = 0;
            result.Digest = 0;
            while (select.Step()) {
                const auto* text =
                    reinterpret_cast<const char*>(sqlite3_column_text(select.Get(), 1));
                result.Digest += DigestDoc(sqlite3_column_int(select.Get(), 0), text ? text : "");
                ++result.Rows;
            }
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    return run;
}

}  // namespace nwbench
