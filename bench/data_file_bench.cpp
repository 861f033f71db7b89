// Appending and reading back a million records of about 100 bytes through the record
// cache, next to SQLite storing and reading the same rows in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "data_file.h"

namespace {

using namespace ostrim;
using namespace nwbench;
namespace fs = std::filesystem;

constexpr int kRows = 1000000;

// Texts are made once, so that neither timing includes formatting them.
const TRow& RowTexts(int i) {
    static const std::vector<TRow> texts = [] {
        std::vector<TRow> out(1024);
        for (int k = 0; k < 1024; ++k) {
            std::snprintf(out[k].Title, sizeof out[k].Title, "Document title number %d", k * 977);
            std::snprintf(out[k].Note, sizeof out[k].Note, "note %d", k);
        }
        return out;
    }();
    return texts[size_t(i) & 1023];
}

TRow MakeRow(int i) {
    TRow r = RowTexts(i);
    r.Count = i;
    r.Price = i * 0.25;
    return r;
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

// Returns the seconds for the appends and for the reads; checks what it read.
std::pair<double, double> RunDataFile(const fs::path& folder) {
    TPlainTableFileOwner owner;
    TDataFile file(owner);
    file.SetFileName((folder / "ROWS.DAT").string());
    const std::vector<FieldDescriptor> fields = RowFields();
    file.InitHeader({0, 0}, 1, 0, false, "", "bench", 0, fields);

    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> buffer(file.GetRecordSize());
    for (int i = 1; i <= kRows; ++i) {
        TRecord* r = nullptr;
        file.AllocateRecord(nullptr, r);
        EncodeRow(MakeRow(i), buffer.data());
        r->SetFieldData(buffer.data());
        r->SetDeleted(false);
        r->SetUniqueId(file.NextUniqueId());
        file.ReleaseRecord(r);
    }
    file.FlushRecords();
    file.WriteHeader(false);
    file.WriteFieldDescriptors();
    const double append = Seconds(start);

    file.Close();
    file.Open();
    start = std::chrono::steady_clock::now();
    int64_t sum = 0;
    for (int i = 1; i <= kRows; ++i) {
        TRecord* r = nullptr;
        file.GetRecord(nullptr, i, true, TReadDirection::Forward, false, r);
        sum += LoadLE<int32_t>(r->GetData() + 52);
        file.ReleaseRecord(r);
    }
    const double read = Seconds(start);
    if (sum != int64_t(kRows) * (kRows + 1) / 2) std::abort();
    return {append, read};
}

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

std::pair<double, double> RunSQLite(const fs::path& folder) {
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder / "rows.db").c_str(), &db), db);
    // Neither side syncs to disk: the data file does not unless the session forces it.
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
    Check(sqlite3_exec(db,
                       "CREATE TABLE rows(id INTEGER PRIMARY KEY, title TEXT, count INTEGER, "
                       "price REAL, note TEXT)",
                       nullptr, nullptr, nullptr),
          db);
    auto start = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO rows VALUES(?,?,?,?,?)", -1, &insert, nullptr), db);
    for (int i = 1; i <= kRows; ++i) {
        const TRow row = MakeRow(i);
        sqlite3_bind_int(insert, 1, i);
        sqlite3_bind_text(insert, 2, row.Title, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 3, row.Count);
        sqlite3_bind_double(insert, 4, row.Price);
        sqlite3_bind_text(insert, 5, row.Note, -1, SQLITE_STATIC);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    const double append = Seconds(start);

    start = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT id, title, count, price, note FROM rows", -1, &select,
                             nullptr),
          db);
    int64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(select, 1));
        sum += sqlite3_column_int(select, 2);
    }
    sqlite3_finalize(select);
    const double read = Seconds(start);
    sqlite3_close(db);
    if (sum != int64_t(kRows) * (kRows + 1) / 2) std::abort();
    return {append, read};
}

// One run of each, same machine, same rows; counters in records per second and the
// data file's speed as a multiple of SQLite's.
void BM_DataFileVersusSQLite(benchmark::State& state) {
    for (auto _ : state) {
        TBenchFolder ours, theirs;
        const auto [ourAppend, ourRead] = RunDataFile(ours.Path);
        const auto [sqlAppend, sqlRead] = RunSQLite(theirs.Path);
        state.counters["append_rec_per_s"] = kRows / ourAppend;
        state.counters["read_rec_per_s"] = kRows / ourRead;
        state.counters["sqlite_append_rec_per_s"] = kRows / sqlAppend;
        state.counters["sqlite_read_rec_per_s"] = kRows / sqlRead;
        state.counters["append_ratio"] = sqlAppend / ourAppend;
        state.counters["read_ratio"] = sqlRead / ourRead;
    }
}
BENCHMARK(BM_DataFileVersusSQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
