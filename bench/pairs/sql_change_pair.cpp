/*
 * Runs the same four data-changing SQL statements through the engine and through SQLite, timing
 * each and recording what it left behind. Both runners fill src from KeyOf, ValueOf and NameOf,
 * then walk MakeChangeCases in order over one dst table, so a case's result depends on the cases
 * before it. Once a statement has committed and its time is taken, dst is read back and its rows
 * are hashed by DigestChangeRow into a sum. SameChanges compares those sums and counts, so both
 * sides must feed the hash the same columns in the same order.
 */
#include "sql_change_pair.h"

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
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

namespace {

// Row i's values, the same on both sides.
int32_t KeyOf(int32_t i, int rows) {
    // The product is taken in 64 bits because from i = 271182 on it no longer fits an int32_t.
    // Keys lie in 0..rows-1 and, 7919 being prime, are all distinct for i = 1..rows unless rows is
    // a multiple of 7919. With rows = 1000, i = 1 gives 919 and i = 2 gives 838.
    return int32_t((int64_t(i) * 7919) % rows);
}
int32_t ValueOf(int32_t i) {
    return i % 1000;
}
std::string NameOf(int32_t i) {
    return "name " + std::to_string(i % 5000);
}

// Folds the three integers and then the name's bytes into one hash in which position counts, so k
// and v swapped do not pass for the same row. The unsigned casts prevent sign extension, which
// keeps the result independent of whether char is signed.
uint64_t DigestChangeRow(int32_t id, int32_t k, int32_t v, std::string_view name) {
    uint64_t h = 1469598103934665603ull;
    const auto mix = [&](uint64_t x) {
        h ^= x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
        h *= 1099511628211ull;
    };
    mix(uint32_t(id));
    mix(uint32_t(k));
    mix(uint32_t(v));
    for (char c : name) mix(uint8_t(c));
    return h;
}

// Reads the table through a fresh cursor and overwrites Rows and Digest, leaving Seconds and
// Changed alone. Row hashes are added modulo 2^64, so the sum is the same whatever order the
// cursor gives the records in.
void DigestEngineTable(TDataDirectory& db, const char* table, TChangeResult& result) {
    TDataCursor cursor(db);
    cursor.SetTableName(table);
    cursor.Open();
    std::vector<uint8_t> r(cursor.GetRecordSize());
    result.Rows = 0;
    result.Digest = 0;
    cursor.First();
    while (cursor.GetNextRecord(r) == 0) {
        int32_t values[3] = {};
        for (int p = 1; p <= 3; ++p) {
            uint8_t b[4] = {};
            cursor.GetFieldValue(p, r, std::span<uint8_t>(b, 4));
            values[p - 1] = LoadLE<int32_t>(b);
        }
        // One byte more than the CHAR(20) field; strnlen stops at 21 even if no terminator turns
        // up.
        char name[21] = {};
        cursor.GetFieldValue(4, r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(name), 21));
        result.Digest += DigestChangeRow(values[0], values[1], values[2],
                                         std::string_view(name, strnlen(name, 21)));
        ++result.Rows;
    }
    cursor.Close();
}

}  // namespace

std::vector<TChangeCase> MakeChangeCases(int rows) {
    const std::string half = std::to_string(rows / 2);
    const std::string txn = " inside START TRANSACTION ... COMMIT (no flush)";
    const std::string sqlite = " inside BEGIN ... COMMIT, synchronous=OFF, journal in memory";
    return {
        {"SQL INSERT ... SELECT into an indexed table", "INSERT INTO dst SELECT * FROM src",
         "INSERT INTO dst SELECT * FROM src",
         "INSERT INTO dst SELECT * FROM src: the live SELECT's rows appended with their keys in "
         "the primary and the index on K" +
             txn,
         "the same statement, both tables rowid tables with an index on dst.k" + sqlite},
        {"SQL UPDATE computing every row", "UPDATE dst SET V = V * 3 + 1",
         "UPDATE dst SET v = v * 3 + 1",
         "UPDATE dst SET V = V * 3 + 1: every record read, recomputed and written in record "
         "order" +
             txn,
         "the same statement" + sqlite},
        {"SQL UPDATE of the indexed column", "UPDATE dst SET K = K + 7", "UPDATE dst SET k = k + 7",
         "UPDATE dst SET K = K + 7: every record rewritten and its key moved in the index on K" +
             txn,
         "the same statement, its index entries moved" + sqlite},
        {"SQL DELETE through the indexed column", "DELETE FROM dst WHERE K < " + half,
         "DELETE FROM dst WHERE k < " + half,
         "DELETE FROM dst WHERE K < " + half +
             ": the rows found through the index on K, deleted with their keys" + txn,
         "the same statement over the index on k" + sqlite},
    };
}

bool SameChanges(const TChangeRun& a, const TChangeRun& b) {
    // The sizes are checked first because the loop indexes both runs by a's length. Seconds takes
    // no part, as the times are expected to differ.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].Changed != b[i].Changed || a[i].Rows != b[i].Rows || a[i].Digest != b[i].Digest)
            return false;
    return true;
}

TChangeRun RunEngineChanges(const std::filesystem::path& folder, int rows) {
    std::filesystem::create_directories(folder / "private");
    TDataSession session(false);
    session.SetPrivateDirectory((folder / "private").string());
    TDataDirectory& db = session.OpenDataDirectory("Bench", folder.string());
    const auto run = [&](const std::string& sql) {
        TQueryStatement statement(&db);
        statement.Prepare(sql);
        statement.Execute();
        return statement.RowsAffected;
    };
    run("CREATE TABLE src (ID INTEGER, K INTEGER, V INTEGER, Name CHAR(20), PRIMARY KEY (ID))");
    run("CREATE TABLE dst (ID INTEGER, K INTEGER, V INTEGER, Name CHAR(20), PRIMARY KEY (ID))");
    run("CREATE INDEX ByK ON dst (K)");
    {
        TDataCursor loader(db);
        loader.SetTableName("src");
        loader.SetExclusive(true);
        loader.Open();
        std::vector<uint8_t> r(loader.GetRecordSize());
        for (int32_t i = 1; i <= rows; ++i) {
            // The buffer is reused, so it is cleared per row to keep a longer name's tail out of a
            // shorter one: "name 0" at i = 5000 follows "name 4999".
            std::fill(r.begin(), r.end(), 0);
            const int32_t values[3] = {i, KeyOf(i, rows), ValueOf(i)};
            for (int p = 1; p <= 3; ++p) {
                uint8_t b[4];
                StoreLE<int32_t>(b, values[p - 1]);
                loader.PutFieldValue(p, r, false, false, std::span<const uint8_t>(b, 4));
            }
            const std::string name = NameOf(i);
            loader.PutFieldValue(4, r, false, false,
                                 std::span<const uint8_t>(
                                     reinterpret_cast<const uint8_t*>(name.data()), name.size()));
            loader.AppendRecord(r, false);
        }
        loader.Close();
    }
    TChangeRun out;
    for (const TChangeCase& c : MakeChangeCases(rows)) {
        TChangeResult result;
        const auto start = std::chrono::steady_clock::now();
        run("START TRANSACTION");
        result.Changed = run(c.EngineSql);
        run("COMMIT");
        // The clock stops after COMMIT and before the read-back, so the digest's cost stays out of
        // the measured time.
        result.Seconds = SecondsSince(start);
        DigestEngineTable(db, "dst", result);
        out.push_back(result);
    }
    session.CloseDataDirectory(&db);
    return out;
}

TChangeRun RunSqliteChanges(const std::filesystem::path& folder, int rows) {
    TSqliteDb db((folder / "changes.db").string());
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec("PRAGMA journal_mode=MEMORY");
    db.Exec("CREATE TABLE src (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, name TEXT)");
    db.Exec("CREATE TABLE dst (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, name TEXT)");
    db.Exec("CREATE INDEX byk ON dst (k)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO src VALUES (?, ?, ?, ?)");
        for (int32_t i = 1; i <= rows; ++i) {
            const std::string name = NameOf(i);
            sqlite3_bind_int(insert.Get(), 1, i);
            sqlite3_bind_int(insert.Get(), 2, KeyOf(i, rows));
            sqlite3_bind_int(insert.Get(), 3, ValueOf(i));
            // SQLITE_TRANSIENT makes SQLite copy the text, since name is destroyed at the end of
            // the pass.
            sqlite3_bind_text(insert.Get(), 4, name.c_str(), -1, SQLITE_TRANSIENT);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    TChangeRun out;
    for (const TChangeCase& c : MakeChangeCases(rows)) {
        TChangeResult result;
        const auto start = std::chrono::steady_clock::now();
        db.Exec("BEGIN");
        db.Exec(c.SqliteSql);
        // sqlite3_changes reports on the latest completed INSERT, UPDATE or DELETE, so it is read
        // before another such statement runs. The COMMIT below does not alter it.
        result.Changed = sqlite3_changes(db.Get());
        db.Exec("COMMIT");
        result.Seconds = SecondsSince(start);
        // The statement is destroyed at the end of the pass, so no read is still open when the
        // next case begins its transaction.
        TSqliteStatement select(db, "SELECT id, k, v, name FROM dst");
        while (select.Step()) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(select.Get(), 3));
            result.Digest += DigestChangeRow(sqlite3_column_int(select.Get(), 0),
                                             sqlite3_column_int(select.Get(), 1),
                                             sqlite3_column_int(select.Get(), 2), name ? name : "");
            ++result.Rows;
        }
        out.push_back(result);
    }
    return out;
}

}  // namespace nwbench
