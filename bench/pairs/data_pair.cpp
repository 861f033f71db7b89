/*
 * Times the same generated rows being appended and read back, once through the engine's record
 * file and once through SQLite. Each run draws rows 1..count from MakeDataRow, keeps its final
 * flush or commit inside the append time, then restarts the clock and folds the rows into a digest
 * in the order they come back. SameAnswer compares what the two runs read, so their times can be
 * set side by side.
 */
#include "data_pair.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "data_file.h"
#include "pair_report.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

TRow MakeDataRow(int i) {
    // Built on the first call and shared by later ones; a row only copies a finished text.
    static const std::vector<TRow> texts = [] {
        std::vector<TRow> out(1024);
        for (int k = 0; k < 1024; ++k) {
            std::snprintf(out[size_t(k)].Title, sizeof out[size_t(k)].Title,
                          "Document title number %d", k * 977);
            std::snprintf(out[size_t(k)].Note, sizeof out[size_t(k)].Note, "note %d", k);
        }
        return out;
    }();
    // 1024 is a power of two, so the mask is a modulo: row 1023 takes text 1023, row 1024 text 0
    // and row 1025 text 1.
    TRow r = texts[size_t(i) & 1023];
    r.Count = i;
    // Quarters are exact in binary (row 3 costs 0.75), so storing the price as a double loses
    // nothing.
    r.Price = i * 0.25;
    return r;
}

// The seconds are left out: they are the measurement, not the answer.
bool SameAnswer(const TDataRun& a, const TDataRun& b) {
    return a.Rows == b.Rows && a.Digest == b.Digest;
}

TDataRun RunEngineDataFile(const std::filesystem::path& folder, int count) {
    TPlainTableFileOwner owner;
    TDataFile file(owner);
    file.SetFileName((folder / "ROWS.DAT").string());
    const std::vector<FieldDescriptor> fields = RowFields();
    file.InitHeader({0, 0}, 1, 0, false, "", "bench", 0, fields);
    TDataRun run;

    auto start = std::chrono::steady_clock::now();
    // One buffer serves all rows, sized only after InitHeader has been given the fields.
    std::vector<uint8_t> buffer(file.GetRecordSize());
    for (int i = 1; i <= count; ++i) {
        TRecord* r = nullptr;
        file.AllocateRecord(nullptr, r);
        EncodeRow(MakeDataRow(i), buffer.data(), buffer.size());
        r->SetFieldData(buffer.data());
        r->SetDeleted(false);
        r->SetUniqueId(file.NextUniqueId());
        file.ReleaseRecord(r);
    }
    // Released records may still sit in the cache, so writing them out belongs to the append time.
    file.FlushRecords();
    file.WriteHeader(false);
    file.WriteFieldDescriptors();
    run.AppendSeconds = SecondsSince(start);

    // Close and Open fall between the two timed parts.
    file.Close();
    file.Open();
    start = std::chrono::steady_clock::now();
    uint64_t digest = kDigestStart;
    // Record numbers start at 1. The bound comes from the reopened file, not from count, so a lost
    // row shows up in Rows.
    for (int i = 1; i <= file.GetRecordCount(); ++i) {
        TRecord* r = nullptr;
        file.GetRecord(nullptr, i, true, TReadDirection::Forward, false, r);
        digest = DigestStoredRow(digest, r->GetData());
        file.ReleaseRecord(r);
        ++run.Rows;
    }
    run.ReadSeconds = SecondsSince(start);
    run.Digest = digest;
    return run;
}

TDataRun RunSqliteDataFile(const std::filesystem::path& folder, int count) {
    TSqliteDb db((folder / "rows.db").string());
    // Neither side syncs to disk: the data file does not unless the session forces it.
    db.Exec("PRAGMA synchronous=OFF");
    db.Exec(
        "CREATE TABLE rows(id INTEGER PRIMARY KEY, title TEXT, count INTEGER, price REAL, "
        "note TEXT)");
    TDataRun run;
    auto start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO rows VALUES(?,?,?,?,?)");
        for (int i = 1; i <= count; ++i) {
            const TRow row = MakeDataRow(i);
            sqlite3_bind_int(insert.Get(), 1, i);
            // SQLITE_STATIC makes SQLite use the text without copying it; row outlives the Step
            // and Reset of its own iteration.
            sqlite3_bind_text(insert.Get(), 2, row.Title, -1, SQLITE_STATIC);
            sqlite3_bind_int(insert.Get(), 3, row.Count);
            sqlite3_bind_double(insert.Get(), 4, row.Price);
            sqlite3_bind_text(insert.Get(), 5, row.Note, -1, SQLITE_STATIC);
            insert.Step();
            // A statement that has been stepped takes new bindings only after a reset.
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    run.AppendSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    // The id only sorts. The selected columns stand in the order DigestSqliteRow is also given by
    // the edit pair's table.
    TSqliteStatement select(db, "SELECT title, count, price, note FROM rows ORDER BY id");
    uint64_t digest = kDigestStart;
    while (select.Step()) {
        digest = DigestSqliteRow(digest, select.Get());
        ++run.Rows;
    }
    run.ReadSeconds = SecondsSince(start);
    run.Digest = digest;
    return run;
}

}  // namespace nwbench
