// Sorting a million result records of about 100 bytes by a string and an integer, in
// memory and through run files, next to SQLite's ORDER BY over the same rows with the
// same memory: its page cache as large as our record cache (and temporary storage in
// memory) when we sort in memory, as large as our run budget when we sort through
// files. Ten million rows through run files are opt-in: NW_BENCH_LARGE=1.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "data_file.h"
#include "result_sort.h"

namespace {

using namespace ostrim;
using namespace nwbench;
namespace fs = std::filesystem;

// The record cache that holds a million rows, and the run budget of a sort through files
// (the default: the session's 16 KiB record cache is below the 4 MiB floor).
constexpr uint32_t kHoldAllCacheBytes = 1u << 30;
constexpr uint32_t kRunBytes = 4u << 20;

// The rows in both engines: titles in random order, each shared by four rows that the
// count then orders.
std::vector<TRow> MakeRows(int rowCount) {
    std::vector<int> order(size_t(rowCount), 0);
    for (int i = 0; i < rowCount; ++i) order[size_t(i)] = i;
    std::mt19937 rng(42);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<TRow> rows(static_cast<size_t>(rowCount));
    for (int i = 0; i < rowCount; ++i) {
        TRow& r = rows[size_t(i)];
        std::snprintf(r.Title, sizeof r.Title, "Document title number %d", order[size_t(i)] / 4);
        r.Count = int32_t(rng() % 1000000);
        r.Price = i * 0.25;
        std::snprintf(r.Note, sizeof r.Note, "note %d", i % 977);
    }
    return rows;
}

void EncodeRow(const TRow& row, uint8_t* record) {
    std::memset(record + kRecordHeaderSize, 0, 97 - kRecordHeaderSize);
    record[9] = 1;
    std::memcpy(record + 10, row.Title, std::strlen(row.Title));
    record[51] = 1;
    StoreLE(record + 52, row.Count);
    record[56] = 1;
    StoreLE(record + 57, row.Price);
    record[65] = 1;
    std::memcpy(record + 66, row.Note, std::strlen(row.Note));
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Fills a result table and sorts it by Title, Count; the seconds of the sort alone.
double RunSort(const fs::path& folder, const std::vector<TRow>& rows, bool holdAll) {
    const int rowCount = int(rows.size());
    TPlainTableFileOwner owner;
    if (holdAll) {
        owner.Settings.RecordCacheBytes = kHoldAllCacheBytes;
        owner.Settings.RecordCacheLimit = uint32_t(2 * rowCount);
    }
    TDataFile file(owner);
    file.SetFileName((folder / "RESULT.DAT").string());
    const std::vector<FieldDescriptor> fields = RowFields();
    file.InitHeader({0, 0}, 1, 0, false, "", "", 0, fields);
    std::vector<uint8_t> buffer(file.GetRecordSize());
    for (const TRow& row : rows) {
        TRecord* r = nullptr;
        file.AllocateRecord(nullptr, r);
        EncodeRow(row, buffer.data());
        r->SetFieldData(buffer.data());
        r->SetDeleted(false);
        r->SetUniqueId(file.NextUniqueId());
        file.ReleaseRecord(r);
    }
    if (!holdAll) file.FlushRecords();

    const std::vector<FieldDescriptor> sortFields = {fields[0], fields[1]};
    TSortRecordsRequest request;
    request.SortFields = sortFields;
    const std::string temp = folder.string();
    request.TempDirectory = temp;
    const auto start = std::chrono::steady_clock::now();
    const TSortRecordsResult result = SortRecords(file, request);
    const double seconds = Seconds(start);
    if (result.RowCount != rowCount || (result.RunCount > 0) == holdAll) std::abort();

    // Spot check of the order.
    TRecord* first = nullptr;
    TRecord* second = nullptr;
    file.GetRecord(nullptr, 1, false, TReadDirection::Forward, false, first);
    file.GetRecord(nullptr, 2, false, TReadDirection::Forward, false, second);
    const char* a = reinterpret_cast<const char*>(first->GetData() + 10);
    const char* b = reinterpret_cast<const char*>(second->GetData() + 10);
    if (std::strcmp(a, b) > 0 ||
        (std::strcmp(a, b) == 0 &&
         LoadLE<int32_t>(first->GetData() + 52) > LoadLE<int32_t>(second->GetData() + 52)))
        std::abort();
    file.ReleaseRecord(first);
    file.ReleaseRecord(second);
    return seconds;
}

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

// The same rows in a SQLite table; the seconds of ORDER BY title, count over all of them,
// with a page cache of cacheBytes and, when asked, temporary storage in memory.
double RunSQLite(const fs::path& folder, const std::vector<TRow>& rows, uint32_t cacheBytes,
                 bool memoryTemp) {
    const int rowCount = int(rows.size());
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder / "rows.db").c_str(), &db), db);
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
    const std::string cache = "PRAGMA cache_size=-" + std::to_string(cacheBytes / 1024);
    Check(sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr), db);
    if (memoryTemp)
        Check(sqlite3_exec(db, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr), db);
    Check(sqlite3_exec(db, "CREATE TABLE rows(title TEXT, count INTEGER, price REAL, note TEXT)",
                       nullptr, nullptr, nullptr),
          db);
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?,?)", -1, &insert, nullptr), db);
    for (const TRow& row : rows) {
        sqlite3_bind_text(insert, 1, row.Title, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, row.Count);
        sqlite3_bind_double(insert, 3, row.Price);
        sqlite3_bind_text(insert, 4, row.Note, -1, SQLITE_STATIC);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);

    const auto start = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT title, count, price, note FROM rows ORDER BY title, count",
                             -1, &select, nullptr),
          db);
    int n = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(select, 0));
        ++n;
    }
    sqlite3_finalize(select);
    const double seconds = Seconds(start);
    sqlite3_close(db);
    if (n != rowCount) std::abort();
    return seconds;
}

// One run of each on the same rows; records per second, and our speed as a multiple of
// SQLite's (above 1: faster).
void Compare(benchmark::State& state, bool holdAll) {
    const int rowCount = int(state.range(0));
    const std::vector<TRow> rows = MakeRows(rowCount);
    for (auto _ : state) {
        TBenchFolder ours, theirs;
        const double sort = RunSort(ours.Path, rows, holdAll);
        const double sqlite =
            RunSQLite(theirs.Path, rows, holdAll ? kHoldAllCacheBytes : kRunBytes, holdAll);
        state.SetIterationTime(sort);
        state.counters["rec_per_s"] = rowCount / sort;
        state.counters["sqlite_rec_per_s"] = rowCount / sqlite;
        state.counters["ratio"] = sqlite / sort;
    }
    // Items per second over the sort's own time (manual time).
    state.SetItemsProcessed(int64_t(state.iterations()) * rowCount);
}

void BM_ResultSortInMemoryVersusSQLite(benchmark::State& state) {
    Compare(state, true);
}
BENCHMARK(BM_ResultSortInMemoryVersusSQLite)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ResultSortRunFilesVersusSQLite(benchmark::State& state) {
    Compare(state, false);
}
BENCHMARK(BM_ResultSortRunFilesVersusSQLite)
    ->Arg(1000000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Ten million rows take a minute and some 3 GB of files: only when asked for.
[[maybe_unused]] const bool kLargeRegistered = [] {
    if (const char* large = std::getenv("NW_BENCH_LARGE"); large && *large && *large != '0') {
        benchmark::RegisterBenchmark("BM_ResultSortRunFilesVersusSQLite",
                                     BM_ResultSortRunFilesVersusSQLite)
            ->Arg(10000000)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace
