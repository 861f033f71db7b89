/*
 * Compares SELECTs with a WHERE clause on the engine and on SQLite in two sets: a range and an
 * unindexed condition over the shared cursor table, and searches of generated documents by
 * category. The case lists hold each condition in both dialects, and the engine's runners load a
 * table and then hand over to RunEngineCases, which times the cases and closes the database. Rows
 * are hashed one by one and summed, so their order does not count. For documents SQLite answers
 * each case in two ways, and the faster becomes its result if both agree.
 */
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
            // Pass -1 is the untimed one and pass 0 restarts the clock, so Seconds is the sum over
            // all repeats, with preparing, executing, reading and digesting inside it. With
            // repeats = 0 it would hold the untimed pass instead.
            if (r == 0) start = std::chrono::steady_clock::now();
            TQueryStatement statement(&db);
            statement.RequestLive = true;
            statement.Prepare(sql);
            TDataCursor* cursor = statement.Execute();
            // The statement's own report of a live result is not enough; the case's test has to
            // pass too. The value kept is that of the last pass.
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

// BETWEEN includes both ends, hence the -1: with rows = 1000 the range is 500 to 599, which is 100
// values. Below 10 rows the range is empty, as rows = 8 gives 4 to 3. The price bound for 1000
// rows is 25.0, so a row priced 24.75 is in and one priced 25.0 is out.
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

// Seconds and Live are not compared, so a caller that cares whether the engine answered live has
// to look at Live itself. A row count of -1, which RunSqliteDocList sets when its two forms
// disagree, can never equal a real count and so fails here.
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
        // The loader is closed and destroyed before the cases run, which leaves the holder cursor
        // in RunEngineCases as the one keeping the table open.
        TDataCursor loader(db);
        loader.SetTableName(kCursorTable);
        loader.Open();
        LoadEngineTable(loader, rows);
        loader.Close();
    }
    return RunEngineCases(
        session, db, kCursorTable, MakeSqlCases(rows), repeats,
        [](TQueryStatement& statement, TDataCursor& cursor) {
            // Live here means that the cursor handed out is the source table's own, compared by
            // address, so the rows are read from the table itself and not from a filled copy.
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
            // Preparing inside the timed loop matches the engine's side, where each pass also
            // prepares its statement anew.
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
    // Seeding from i alone lets any caller rebuild the same text later, and DocCategoryNumbers
    // relies on that. The multiplier is odd, so distinct i give distinct seeds even where the
    // product wraps. Raw generator output with % is used because the standard fixes the sequence
    // of mt19937 but not the results of its distributions. The text holds one to three numbers,
    // each after two backslashes, such as \\12\\7, and the same number may occur twice.
    std::mt19937 random(uint32_t(i) * 2654435761u);
    std::string s;
    const int n = 1 + int(random() % 3);
    for (int k = 0; k < n; ++k)
        s.append("\\\\").append(std::to_string(1 + random() % kDocCategories));
    return s;
}

// The categories a case asks for, 9 apart from 7 on: a count of 1 gives 7 alone, and 50 gives 7,
// 16, 25 up to 448. Both sides build their conditions from this list.
std::vector<int> DocCaseCategories(size_t count) {
    std::vector<int> out;
    for (size_t k = 0; k < count; ++k) out.push_back(int(7 + 9 * k));
    return out;
}

// SQLite's default cache_size of -2000 (2000 KiB), given to both sides of the document list.
constexpr int32_t kDocListCacheBytes = 2000 * 1024;

// The cases' numbers of categories, in the order of MakeDocListCases.
constexpr size_t kDocListCounts[] = {1, 50};

// Both sides hash documents through here, so the fixed 0 and empty text cannot make them differ.
uint64_t DigestDoc(int32_t id, std::string_view categories) {
    return DigestRow(kDigestStart, categories, id, 0, "");
}

}  // namespace

// Builds both dialects from one list of numbers. For two categories, where is TEXTSEARCH("7" IN
// CategoriesID) or TEXTSEARCH("16" IN CategoriesID), and match is 7 OR 16. The OR in match must
// stay in capitals, since FTS5 takes a lowercase or as a search word. SqliteWhere thus carries a
// MATCH expression here, not an SQL condition.
std::vector<TSqlCase> MakeDocListCases() {
    std::vector<TSqlCase> cases;
    for (size_t count : kDocListCounts) {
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
    // The memory SQLite's page cache has by default, half for the records and half for the
    // pages of the table's three indexes (ArticleID, "Sys Deleted", "Sys Text"), each index
    // taking its share.
    session.SetRecordCacheBytes(kDocListCacheBytes / 2);
    // The setting counts per index, so the page half of 1,024,000 bytes is split by three into
    // 341,333.
    session.SetPageCacheBytes(kDocListCacheBytes / 2 / 3);
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    {
        TCreateTableRequest request;
        request.Fields = MakeFields({{"ArticleID", ftInteger, 0}, {"CategoriesID", ftString, 250}});
        request.Indexes[0].Unique = true;
        request.Indexes[0].FieldNumbers[0] = 1;
        // The text index covers CategoriesID, field 2, while the unique index above covers
        // ArticleID, field 1.
        request.Indexes[kTextIndexSlot].FieldNumbers[0] = 2;
        for (unsigned c = 1; c <= 32; ++c) request.SpaceChars.Include(uint8_t(c));
        // With the backslash as a separator and the digits as word characters, \\12\\7 is indexed
        // as the words 12 and 7. Without the separator the numbers would not stand apart as words
        // a search for "7" can find.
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
            // A missing filter counts as not live. Otherwise the filter's expression has to have
            // reached OptimizeLevel 2, so a run that returns the right rows at another level is
            // still reported as not live.
            return q.WhereFilter && q.WhereFilter->Expression()->OptimizeLevel == 2;
        },
        [](TDataCursor& cursor, std::span<const uint8_t> record) {
            // Room for the 250 characters of CategoriesID and a terminator. Three categories take
            // far less than that, so no document's text is cut.
            char cats[251];
            uint8_t id[4];
            cursor.GetFieldValue(1, record, std::span<uint8_t>(id, 4));
            cursor.GetFieldValue(2, record,
                                 std::span<uint8_t>(reinterpret_cast<uint8_t*>(cats), 251));
            return DigestDoc(LoadLE<int32_t>(id), std::string_view(cats, strnlen(cats, 251)));
        });
}

namespace {

// Document i's category numbers, as DocCategories writes them.
std::vector<int> DocCategoryNumbers(int i) {
    // Reads the numbers back out of the text by skipping backslashes and cutting up to the next
    // one. In \\12\\7 the first number starts at 2 and ends at 4, the second starts at 6 and has
    // no end. There end - at is still huge, substr clips it to the text, and at moves to the size,
    // which ends the loop. stoi never sees an empty piece, because at always stands on a character
    // other than a backslash.
    std::vector<int> out;
    const std::string text = DocCategories(i);
    for (size_t at = 0; at < text.size();) {
        at = text.find_first_not_of('\\', at);
        if (at == std::string::npos) break;
        const size_t end = text.find('\\', at);
        out.push_back(std::stoi(text.substr(at, end - at)));
        at = end == std::string::npos ? text.size() : end;
    }
    return out;
}

// A case's rows through one prepared form, `repeats` times after one untimed run.
template <typename FBind>
TSqlResult RunSqliteDocForm(TSqliteDb& db, const std::string& sql, int repeats, FBind&& bind) {
    // The SQL has to return the document's number first and its categories second, as the columns
    // are read by position. bind runs in every pass because each pass prepares a new statement,
    // which starts with no values bound.
    TSqlResult result;
    auto start = std::chrono::steady_clock::now();
    for (int k = -1; k < repeats; ++k) {
        if (k == 0) start = std::chrono::steady_clock::now();
        TSqliteStatement select(db, sql);
        bind(select.Get());
        result.Rows = 0;
        result.Digest = 0;
        while (select.Step()) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(select.Get(), 1));
            result.Digest += DigestDoc(sqlite3_column_int(select.Get(), 0), text ? text : "");
            ++result.Rows;
        }
    }
    result.Seconds = SecondsSince(start);
    return result;
}

}  // namespace

TSqlRun RunSqliteDocList(const std::filesystem::path& folder, int rows, int repeats) {
    TSqliteDb db((folder / "docs.db").string());
    db.Exec("PRAGMA synchronous=OFF");
    // A negative cache_size is a size in KiB, not a number of pages, so this asks for 2000 KiB.
    db.Exec("PRAGMA cache_size=-" + std::to_string(kDocListCacheBytes / 1024));
    // The same documents twice: in an FTS5 table, and as a plain table with a junction
    // table of (category, document) pairs clustered by category.
    db.Exec("CREATE VIRTUAL TABLE docs USING fts5(cats)");
    db.Exec("CREATE TABLE arts(id INTEGER PRIMARY KEY, cats TEXT NOT NULL)");
    // WITHOUT ROWID stores the rows in primary key order, so the documents of one category lie
    // next to each other and are read as one stretch.
    db.Exec(
        "CREATE TABLE art_cat(cat INTEGER NOT NULL, doc INTEGER NOT NULL, "
        "PRIMARY KEY(cat, doc)) WITHOUT ROWID");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO docs(rowid, cats) VALUES(?,?)");
        TSqliteStatement art(db, "INSERT INTO arts(id, cats) VALUES(?,?)");
        // OR IGNORE is needed because a document may name a category twice, and the second pair
        // would break the primary key. It also makes the join for a single category return each
        // document once.
        TSqliteStatement pair(db, "INSERT OR IGNORE INTO art_cat(cat, doc) VALUES(?,?)");
        for (int i = 1; i <= rows; ++i) {
            const std::string cats = DocCategories(i);
            // Both statements take the document's number as parameter 1 and its text as parameter
            // 2, so one loop fills the two tables alike.
            for (TSqliteStatement* s : {&insert, &art}) {
                sqlite3_bind_int(s->Get(), 1, i);
                sqlite3_bind_text(s->Get(), 2, cats.c_str(), -1, SQLITE_TRANSIENT);
                s->Step();
                s->Reset();
            }
            for (int c : DocCategoryNumbers(i)) {
                sqlite3_bind_int(pair.Get(), 1, c);
                sqlite3_bind_int(pair.Get(), 2, i);
                pair.Step();
                pair.Reset();
            }
        }
    }
    db.Exec("COMMIT");
    // Gathers statistics after the load, when the tables have their final contents, for the
    // planner to use in the queries below.
    db.Exec("ANALYZE");
    TSqlRun run;
    const std::vector<TSqlCase> cases = MakeDocListCases();
    // The index ties each case to its entry in kDocListCounts, so MakeDocListCases has to keep
    // producing one case per count in that order.
    for (size_t at = 0; at < cases.size(); ++at) {
        const TSqlCase& c = cases[at];
        const TSqlResult fts = RunSqliteDocForm(
            db, "SELECT rowid, cats FROM docs WHERE docs MATCH ?", repeats, [&](sqlite3_stmt* s) {
                sqlite3_bind_text(s, 1, c.SqliteWhere.c_str(), -1, SQLITE_TRANSIENT);
            });
        const std::vector<int> numbers = DocCaseCategories(kDocListCounts[at]);
        std::string list;
        for (int n : numbers) list += (list.empty() ? "" : ",") + std::to_string(n);
        // One category: each of its pairs names a document once, so a join is exact; several
        // may name one document more than once, so the documents are those IN the pairs.
        const std::string junctionSql =
            numbers.size() == 1
                ? "SELECT a.id, a.cats FROM art_cat j CROSS JOIN arts a ON a.id = j.doc "
                  "WHERE j.cat = " +
                      list
                : "SELECT id, cats FROM arts WHERE id IN (SELECT doc FROM art_cat WHERE cat IN (" +
                      list + "))";
        TSqlResult junction = RunSqliteDocForm(db, junctionSql, repeats, [](sqlite3_stmt*) {});
        const bool same = fts.Rows == junction.Rows && fts.Digest == junction.Digest;
        TSqlResult best = fts;
        // On equal times FTS5 stays the result. Either way SqliteDoes is rewritten to say which
        // form was measured, since the text in the case describes FTS5 alone.
        if (junction.Seconds < fts.Seconds) {
            best = junction;
            best.SqliteDoes =
                (numbers.size() == 1 ? std::string("SELECT a.id, a.cats FROM art_cat JOIN arts ON "
                                                   "id = doc WHERE cat = ")
                                     : std::string("SELECT id, cats FROM arts WHERE id IN "
                                                   "(SELECT doc FROM art_cat WHERE cat IN (")) +
                (numbers.size() == 1 ? list : "7, 16, ...))") +
                ": a junction table of (category, document) clustered by category, stepped "
                "(faster than FTS5 MATCH here)";
        } else {
            best.SqliteDoes = c.SqliteDoes + " (faster than the junction-table form here)";
        }
        // The two forms must agree, or the pair must not.
        if (!same) best.Rows = -1;
        run.push_back(best);
    }
    return run;
}

}  // namespace nwbench
