/*
 * Times the same sort in the engine and in SQLite. MakeSortRows supplies the rows, each runner
 * loads them before its timer starts, then sorts and reads every row back into a digest.
 * SameAnswer compares row counts and digests, so the two sides must agree on the order as well as
 * on the values.
 */
#include "sort_pair.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <string_view>

#include "data_file.h"
#include "pair_report.h"
#include "result_sort.h"
#include "row_digest.h"
#include "sqlite_db.h"

namespace nwbench {

using namespace ostrim;

// The fixed seed repeats the same shuffles on each call. Dividing the shuffled number by 4 makes
// the shared titles: with 8 rows, 0 to 3 give title 0 and 4 to 7 give title 1. A count that is no
// multiple of 4 leaves the last title with fewer rows.
std::vector<TRow> MakeSortRows(int count) {
    std::vector<int> order(static_cast<size_t>(count)), counts(static_cast<size_t>(count));
    std::iota(order.begin(), order.end(), 0);
    std::iota(counts.begin(), counts.end(), 0);
    std::mt19937 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    std::shuffle(counts.begin(), counts.end(), rng);
    std::vector<TRow> rows(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        TRow& r = rows[size_t(i)];
        std::snprintf(r.Title, sizeof r.Title, "Document title number %d", order[size_t(i)] / 4);
        r.Count = counts[size_t(i)];
        // Quarters are exact in a double, so the digest can compare the price's raw bytes.
        r.Price = i * 0.25;
        std::snprintf(r.Note, sizeof r.Note, "note %d", i % 977);
    }
    return rows;
}

// Timings and the number of run files are left out, as they may differ between equal answers.
bool SameAnswer(const TSortRun& a, const TSortRun& b) {
    return a.Rows == b.Rows && a.OrderDigest == b.OrderDigest;
}

TSortRun RunEngineSort(const std::filesystem::path& folder, const std::vector<TRow>& rows,
                       bool holdAll, uint32_t cacheBytes, size_t runBytes) {
    TPlainTableFileOwner owner;
    if (holdAll) {
        owner.Settings.RecordCacheBytes = cacheBytes;
        // Twice the row count, which leaves the limit above the number of rows loaded.
        owner.Settings.RecordCacheLimit = uint32_t(2 * rows.size());
    }
    TDataFile file(owner);
    file.SetFileName((folder / "RESULT.DAT").string());
    const std::vector<FieldDescriptor> fields = RowFields();
    file.InitHeader({0, 0}, 1, 0, false, "", "", 0, fields);
    // One buffer serves all rows. EncodeRow clears it from the title on, so nothing of a longer
    // earlier text remains.
    std::vector<uint8_t> buffer(file.GetRecordSize());
    for (const TRow& row : rows) {
        TRecord* r = nullptr;
        file.AllocateRecord(nullptr, r);
        EncodeRow(row, buffer.data(), buffer.size());
        r->SetFieldData(buffer.data());
        r->SetDeleted(false);
        r->SetUniqueId(file.NextUniqueId());
        file.ReleaseRecord(r);
    }
    // Done before the timer starts, so this writing is not counted in the sort.
    if (!holdAll) file.FlushRecords();

    // Title, then Count, the same keys as SQLite's ORDER BY. These fields and the temp path below
    // are locals that outlive the SortRecords call using them.
    const std::vector<FieldDescriptor> sortFields = {fields[0], fields[1]};
    TSortRecordsRequest request;
    request.SortFields = sortFields;
    request.RunBytes = runBytes;
    const std::string temp = folder.string();
    request.TempDirectory = temp;
    TSortRun run;
    const auto start = std::chrono::steady_clock::now();
    const TSortRecordsResult result = SortRecords(file, request);
    // Shares its start with Seconds, so Seconds minus SortSeconds is the read-back.
    run.SortSeconds = SecondsSince(start);
    run.RunFiles = result.RunCount;
    uint64_t digest = kDigestStart;
    // Records are numbered from 1, and after the sort their numbers follow the sorted order.
    for (int32_t n = 1; n <= result.RowCount; ++n) {
        TRecord* r = nullptr;
        file.GetRecord(nullptr, n, true, TReadDirection::Forward, false, r);
        // The digest reads the record's own data, so it has to come before the release.
        digest = DigestStoredRow(digest, r->GetData());
        file.ReleaseRecord(r);
        ++run.Rows;
    }
    run.Seconds = SecondsSince(start);
    run.OrderDigest = digest;
    return run;
}

TSortRun RunSqliteSort(const std::filesystem::path& folder, const std::vector<TRow>& rows,
                       bool inMemory, uint32_t cacheBytes) {
    TSqliteDb db((folder / "rows.db").string());
    db.Exec("PRAGMA synchronous=OFF");
    // The same memory as the engine's sort: its whole cache, or its run budget.
    db.Exec("PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024));
    if (inMemory) db.Exec("PRAGMA temp_store=MEMORY");
    db.Exec("CREATE TABLE rows(title TEXT, count INTEGER, price REAL, note TEXT)");
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO rows VALUES(?,?,?,?)");
        for (const TRow& row : rows) {
            // SQLITE_STATIC makes SQLite keep the pointer without copying. That holds here because
            // rows outlives the statement.
            sqlite3_bind_text(insert.Get(), 1, row.Title, -1, SQLITE_STATIC);
            sqlite3_bind_int(insert.Get(), 2, row.Count);
            sqlite3_bind_double(insert.Get(), 3, row.Price);
            sqlite3_bind_text(insert.Get(), 4, row.Note, -1, SQLITE_STATIC);
            insert.Step();
            // A stepped statement must be reset before new values can be bound for the next row.
            insert.Reset();
        }
    }
    db.Exec("COMMIT");

    TSortRun run;
    const auto start = std::chrono::steady_clock::now();
    // Prepared after the timer starts, so compiling the query counts too. The column order is the
    // one DigestSqliteRow reads by index.
    TSqliteStatement select(db, "SELECT title, count, price, note FROM rows ORDER BY title, count");
    uint64_t digest = kDigestStart;
    while (select.Step()) {
        digest = DigestSqliteRow(digest, select.Get());
        ++run.Rows;
    }
    run.Seconds = SecondsSince(start);
    run.OrderDigest = digest;
    return run;
}

}  // namespace nwbench
