/*
 * Times an ORDER BY, a GROUP BY and a DISTINCT query on the engine and on SQLite over one
 * generated table, and reduces each result to a row count and a digest. GroupRow supplies
 * identical data to both loaders. The row digests normalise the two sides' column types to common
 * bytes, and AddRow combines them either as a chain, where order counts, or as a sum, where it
 * does not. Results match only if the columns come in the same order and with the same kind of
 * value, integer or float, on both sides.
 */
#include "sql_group_pair.h"

#include <bit>
#include <chrono>
#include <cstring>

#include "bench_support.h"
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

namespace {

// The multiplier of both the byte hash and AddRow's chain. It is odd, so multiplying modulo 2^64
// never maps two digests to one.
constexpr uint64_t kPrime = 1099511628211ull;

struct TGroupRow {
    int32_t K, R, V;
    std::string S;
};

// Row i (1-based) of n: the same on both sides.
TGroupRow GroupRow(int i, int rows) {
    // Working in uint64_t keeps the products from overflowing for any positive int. With rows =
    // 1000, i = 1 gives K 919, R 920, V -14239 and S "s13". K and S run through all their 1000
    // values in every 1000 consecutive rows, V stays in -50000..49999, and R has no duplicates
    // unless rows is a multiple of 7919. Distinct R values matter: with ties, ORDER BY R could
    // give two correct but different row orders, and the chained digest would differ.
    const uint64_t u = uint64_t(i);
    return {int32_t(u * 7919u % kSqlGroups), int32_t(u * 7919u % uint64_t(rows)) + 1,
            int32_t(u * 2654435761u % 100000u) - 50000, "s" + std::to_string(u * 13u % kSqlGroups)};
}

// Xors in one byte and multiplies, byte after byte, so the order of bytes and of columns counts. A
// size of zero leaves the digest as it was, which is why NULL needs a marker to differ from an
// empty string.
uint64_t Mix(uint64_t digest, const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < size; ++i) digest = (digest ^ p[i]) * kPrime;
    return digest;
}

// Widening first makes -5 from a 16-bit engine column give the same eight bytes as SQLite's 64-bit
// -5. The bytes are in the machine's own order, so digests are to be compared within one machine's
// byte order.
uint64_t MixInteger(uint64_t digest, int64_t v) {
    return Mix(digest, &v, sizeof v);
}

// The comparison is exact to the last bit: an AVG that differs by one rounding step gives another
// digest, and so do 0.0 and -0.0.
uint64_t MixFloat(uint64_t digest, double v) {
    const uint64_t bits = std::bit_cast<uint64_t>(v);
    return Mix(digest, &bits, sizeof bits);
}

// A row's digest over its visible columns: integers of every width as 64 bits, floats as
// their bits, strings as their bytes, NULL as a marker.
uint64_t DigestEngineRow(const TDataCursor& cursor, std::span<const TDigestColumn> columns,
                         std::span<const uint8_t> record) {
    uint64_t digest = kDigestStart;
    uint8_t value[256];
    for (const TDigestColumn& c : columns) {
        // A true return is taken as NULL. The marker byte is the same one DigestSqliteColumns
        // uses.
        if (cursor.GetFieldValue(c.Position, record, std::span<uint8_t>(value, sizeof value))) {
            digest = Mix(digest, "N", 1);
            continue;
        }
        switch (c.Type) {
            case ftSmallInt:
                digest = MixInteger(digest, LoadLE<int16_t>(value));
                break;
            case ftInteger:
                digest = MixInteger(digest, LoadLE<int32_t>(value));
                break;
            case ftLargeInt:
                digest = MixInteger(digest, LoadLE<int64_t>(value));
                break;
            case ftFloat:
                digest = MixFloat(digest, std::bit_cast<double>(LoadLE<uint64_t>(value)));
                break;
            case ftString:
                digest =
                    Mix(digest, value, strnlen(reinterpret_cast<const char*>(value), sizeof value));
                break;
            default:
                // Other types go in as raw bytes, so c.Size must not exceed the 256 bytes of the
                // buffer.
                digest = Mix(digest, value, c.Size);
        }
    }
    return digest;
}

uint64_t DigestSqliteColumns(sqlite3_stmt* row) {
    uint64_t digest = kDigestStart;
    for (int c = 0; c < sqlite3_column_count(row); ++c) {
        // The type is asked per value, not per column, since SQLite lets it vary from row to row.
        // An integer 1 and a float 1.0 hash differently, so an aggregate must have the same kind
        // on both sides.
        switch (sqlite3_column_type(row, c)) {
            case SQLITE_INTEGER:
                digest = MixInteger(digest, sqlite3_column_int64(row, c));
                break;
            case SQLITE_FLOAT:
                digest = MixFloat(digest, sqlite3_column_double(row, c));
                break;
            case SQLITE_NULL:
                digest = Mix(digest, "N", 1);
                break;
            default:
                digest =
                    Mix(digest, sqlite3_column_text(row, c), size_t(sqlite3_column_bytes(row, c)));
        }
    }
    return digest;
}

// Ordered cases chain the row digests, the others add them up.
void AddRow(TSqlResult& result, bool ordered, uint64_t row) {
    result.Digest = ordered ? (result.Digest ^ row) * kPrime : result.Digest + row;
    ++result.Rows;
}

}  // namespace

// Just the ORDER BY case is marked ordered, because SQL promises no row order for GROUP BY or
// DISTINCT. With at least 1000 rows loaded, the last two return 1000 rows each, while the first
// returns the whole table.
std::vector<TSqlGroupCase> MakeSqlGroupCases() {
    return {
        {"SQL ORDER BY unindexed", "SELECT R, V FROM G ORDER BY R", "SELECT r, v FROM g ORDER BY r",
         true,
         "SELECT R, V FROM G ORDER BY R (no index on R) prepared canned: the result table filled "
         "by the row loop and sorted in place, read in blocks",
         "SELECT r, v FROM g ORDER BY r (no index on r), stepped to the end"},
        {"SQL GROUP BY 1000 groups",
         "SELECT K, COUNT(*), SUM(V), AVG(V), MIN(V), MAX(V) FROM G GROUP BY K",
         "SELECT k, COUNT(*), SUM(v), AVG(v), MIN(v), MAX(v) FROM g GROUP BY k", false,
         "SELECT K, COUNT(*), SUM(V), AVG(V), MIN(V), MAX(V) FROM G GROUP BY K prepared canned: "
         "the result table sorted by K with the aggregates merged as groups stream past",
         "the same GROUP BY k (no index on k), stepped to the end"},
        {"SQL DISTINCT one column", "SELECT DISTINCT S FROM G", "SELECT DISTINCT s FROM g", false,
         "SELECT DISTINCT S FROM G prepared canned: the result table sorted on S dropping equal "
         "rows",
         "SELECT DISTINCT s FROM g, stepped to the end"},
    };
}

TSqlRun RunEngineSqlGroups(const std::filesystem::path& folder, int rows, int repeats) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    {
        TCreateTableRequest request;
        request.Fields = MakeFields(
            {{"K", ftInteger, 0}, {"R", ftInteger, 0}, {"V", ftInteger, 0}, {"S", ftString, 10}});
        // No index is defined on the table, so the request has to allow a table without a primary
        // one.
        request.AllowNoPrimary = true;
        TDataCursor creator(db);
        creator.SetTableName("G");
        creator.SetExclusive(true);
        creator.CreateTable(request);
        TDataCursor loader(db);
        loader.SetTableName("G");
        loader.SetExclusive(true);
        loader.Open();
        std::vector<uint8_t> r(loader.GetRecordSize());
        uint8_t b[4];
        for (int i = 1; i <= rows; ++i) {
            const TGroupRow row = GroupRow(i, rows);
            std::fill(r.begin(), r.end(), 0);
            int position = 1;
            // Positions count from 1 in the order of the field list above: K, R and V take 1 to 3,
            // and S is written at 4.
            for (int32_t v : {row.K, row.R, row.V}) {
                StoreLE<int32_t>(b, v);
                loader.PutFieldValue(position++, r, false, false, std::span<const uint8_t>(b, 4));
            }
            loader.PutFieldValue(4, r, false, false,
                                 std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(row.S.data()), row.S.size()));
            loader.AppendRecord(r, false);
        }
    }
    TSqlRun run;
    for (const TSqlGroupCase& c : MakeSqlGroupCases()) {
        TSqlResult result;
        auto start = std::chrono::steady_clock::now();
        for (int r = -1; r < repeats; ++r) {
            // Pass -1 warms the caches and the clock restarts at pass 0, so Seconds is the total
            // of all repeats, not the time of one. With repeats = 0 the clock is not restarted and
            // Seconds holds the warming pass.
            if (r == 0) start = std::chrono::steady_clock::now();
            TQueryStatement statement(&db);
            // Must be set before Prepare, so that the statement is prepared for a result table of
            // its own and not for a live cursor.
            statement.RequestLive = false;
            statement.Prepare(c.EngineSql);
            TDataCursor* cursor = statement.Execute();
            result.Live = statement.LiveResult;
            result.Rows = 0;
            result.Digest = kDigestStart;
            // The columns are taken from the result cursor after Execute, since they belong to the
            // query's result and not to G.
            const std::vector<TDigestColumn> columns = DigestColumnsOf(*cursor);
            ReadResultRows(*cursor, [&](std::span<const uint8_t> record) {
                AddRow(result, c.Ordered, DigestEngineRow(*cursor, columns, record));
            });
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    session.CloseDataDirectory(&db);
    return run;
}

TSqlRun RunSqliteSqlGroups(const std::filesystem::path& folder, int rows, int repeats) {
    TSqliteDb db((folder / "groups.db").string());
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("CREATE TABLE g(k INTEGER, r INTEGER, v INTEGER, s TEXT)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO g VALUES(?,?,?,?)");
        for (int i = 1; i <= rows; ++i) {
            const TGroupRow row = GroupRow(i, rows);
            // The same values as in the engine's loader, bound by position in the column order of
            // g.
            sqlite3_bind_int(insert.Get(), 1, row.K);
            sqlite3_bind_int(insert.Get(), 2, row.R);
            sqlite3_bind_int(insert.Get(), 3, row.V);
            sqlite3_bind_text(insert.Get(), 4, row.S.c_str(), -1, SQLITE_TRANSIENT);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    TSqlRun run;
    for (const TSqlGroupCase& c : MakeSqlGroupCases()) {
        TSqlResult result;
        auto start = std::chrono::steady_clock::now();
        for (int r = -1; r < repeats; ++r) {
            if (r == 0) start = std::chrono::steady_clock::now();
            TSqliteStatement select(db, c.SqliteSql);
            // Count and digest start over in each pass, so the result describes the last pass
            // alone while the time covers them all. Digest begins at kDigestStart as on the
            // engine's side, or the two could not be equal.
            result.Rows = 0;
            result.Digest = kDigestStart;
            while (select.Step()) AddRow(result, c.Ordered, DigestSqliteColumns(select.Get()));
        }
        result.Seconds = SecondsSince(start);
        run.push_back(result);
    }
    return run;
}

}  // namespace nwbench
