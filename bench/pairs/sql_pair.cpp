#include "sql_pair.h"

#include <chrono>
#include <memory>

#include "bench_support.h"
#include "cursor_pair.h"
#include "data_cursor.h"
#include "data_directory.h"
#include "data_session.h"
#include "pair_report.h"
#include "query_statement.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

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
             " prepared live and read: the table's cursor filtered through a key range of "
             "ByCount",
         "SELECT ... WHERE count BETWEEN over an index on count, stepped"},
        {"SQL live unindexed condition", "Price < " + price, "price < " + price,
         "SELECT * FROM Rows WHERE Price < " + price +
             " prepared live and read: the table's cursor with the condition evaluated per record",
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
    TSqlRun run;
    for (const TSqlCase& c : MakeSqlCases(rows)) {
        TSqlResult result;
        const std::string sql =
            std::string("SELECT * FROM ") + kCursorTable + " WHERE " + c.EngineWhere;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
            TQueryStatement statement(&db);
            statement.RequestLive = true;
            statement.Prepare(sql);
            TDataCursor* cursor = statement.Execute();
            result.Live = statement.LiveResult && cursor &&
                          cursor == statement.MainQuery()->FirstSourceTable()->Cursor.get();
            std::vector<uint8_t> buffer(cursor->GetRecordSize());
            result.Rows = 0;
            result.Digest = 0;
            cursor->First();
            while (cursor->GetNextRecord(buffer) == 0) {
                result.Digest += DigestStoredRow(kDigestStart, buffer.data());
                ++result.Rows;
            }
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    session.CloseDataDirectory(&db);
    return run;
}

TSqlRun RunSqliteSql(const std::filesystem::path& folder, int rows, int repeats) {
    TSqliteDb db((folder / "rows.db").string());
    LoadSqliteCursorTable(db, rows);
    TSqlRun run;
    for (const TSqlCase& c : MakeSqlCases(rows)) {
        TSqlResult result;
        const std::string sql = "SELECT title, count, price, note FROM t WHERE " + c.SqliteWhere;
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < repeats; ++r) {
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

}  // namespace nwbench
