// Writing and reading back 10,000 BLOB values of 5 to 50 KB through BLOB buffers and the
// block cache, next to SQLite storing and reading the same values as BLOBs in one
// transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "blob_buffer.h"
#include "blob_file.h"

namespace {

using namespace ostrim;
using namespace nwbench;
namespace fs = std::filesystem;

constexpr int kValues = 10000;

// The values, made once: sizes spread evenly over 5 to 50 KB, bytes from a fixed seed.
struct TValues {
    TValues() {
        std::mt19937 rng(20261215);
        std::uniform_int_distribution<uint32_t> size(5 * 1024, 50 * 1024);
        Offsets.reserve(kValues + 1);
        Offsets.push_back(0);
        for (int i = 0; i < kValues; ++i) Offsets.push_back(Offsets.back() + size(rng));
        Bytes.resize(Offsets.back());
        for (size_t i = 0; i < Bytes.size(); ++i) Bytes[i] = uint8_t(rng());
    }
    const uint8_t* Data(int i) const { return Bytes.data() + Offsets[size_t(i)]; }
    int32_t Size(int i) const { return int32_t(Offsets[size_t(i) + 1] - Offsets[size_t(i)]); }
    uint64_t TotalBytes() const { return Offsets.back(); }

    std::vector<uint64_t> Offsets;
    std::vector<uint8_t> Bytes;
};

const TValues& Values() {
    static const TValues values;
    return values;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A cheap check that every byte came back: a sum over 8-byte words and the tail.
uint64_t Checksum(const uint8_t* p, size_t n) {
    uint64_t sum = n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum = sum * 31 + w;
    }
    for (; i < n; ++i) sum = sum * 31 + p[i];
    return sum;
}

uint64_t ExpectedChecksum() {
    static const uint64_t expected = [] {
        uint64_t sum = 0;
        for (int i = 0; i < kValues; ++i)
            sum += Checksum(Values().Data(i), size_t(Values().Size(i)));
        return sum;
    }();
    return expected;
}

// Returns the seconds for writing and for reading; checks what it read.
std::pair<double, double> RunBlobFile(const fs::path& folder) {
    const TValues& values = Values();
    TPlainTableFileOwner owner;
    TBlobFile file(owner);
    file.SetFileName((folder / "VALUES.BLB").string());
    file.SetBlockSize(0);
    file.CreateFile();
    std::vector<int32_t> firstBlocks(kValues);

    auto start = std::chrono::steady_clock::now();
    {
        TBlobBuffer buffer(file, nullptr);
        for (int i = 0; i < kValues; ++i) {
            buffer.SetFirstBlock(0);
            buffer.SetSize(values.Size(i));
            std::memcpy(buffer.GetData(), values.Data(i), size_t(values.Size(i)));
            buffer.Save(i + 1);
            firstBlocks[size_t(i)] = buffer.GetFirstBlock();
        }
    }
    file.FlushBlocks();
    file.WriteHeader(false);
    file.TrimBlockCache();
    const double write = Seconds(start);

    file.Close();
    file.Open();
    start = std::chrono::steady_clock::now();
    uint64_t sum = 0;
    {
        TBlobBuffer buffer(file, nullptr);
        for (int i = 0; i < kValues; ++i) {
            buffer.SetBlobId(i + 1);
            buffer.SetFirstBlock(firstBlocks[size_t(i)]);
            buffer.Load();
            sum += Checksum(buffer.GetData(), size_t(buffer.GetSize()));
        }
    }
    const double read = Seconds(start);
    if (sum != ExpectedChecksum()) std::abort();
    return {write, read};
}

void Check(int rc, sqlite3* db) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::abort();
    }
}

std::pair<double, double> RunSQLite(const fs::path& folder) {
    const TValues& values = Values();
    sqlite3* db = nullptr;
    Check(sqlite3_open((folder / "values.db").c_str(), &db), db);
    // Neither side syncs to disk: the BLOB file does not unless the session forces it.
    Check(sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
    Check(sqlite3_exec(db, "CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)", nullptr,
                       nullptr, nullptr),
          db);
    auto start = std::chrono::steady_clock::now();
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    Check(sqlite3_prepare_v2(db, "INSERT INTO blobs VALUES(?,?)", -1, &insert, nullptr), db);
    for (int i = 0; i < kValues; ++i) {
        sqlite3_bind_int(insert, 1, i + 1);
        sqlite3_bind_blob(insert, 2, values.Data(i), values.Size(i), SQLITE_STATIC);
        Check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    const double write = Seconds(start);

    start = std::chrono::steady_clock::now();
    sqlite3_stmt* select = nullptr;
    Check(sqlite3_prepare_v2(db, "SELECT data FROM blobs ORDER BY id", -1, &select, nullptr), db);
    uint64_t sum = 0;
    while (sqlite3_step(select) == SQLITE_ROW) {
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(select, 0));
        sum += Checksum(p, size_t(sqlite3_column_bytes(select, 0)));
    }
    sqlite3_finalize(select);
    const double read = Seconds(start);
    sqlite3_close(db);
    if (sum != ExpectedChecksum()) std::abort();
    return {write, read};
}

// One run of each, same machine, same values; counters in MB/s and the BLOB file's speed
// as a multiple of SQLite's.
void BM_BlobFileVersusSQLite(benchmark::State& state) {
    ExpectedChecksum();  // the values are made before any clock starts
    const double mb = double(Values().TotalBytes()) / 1e6;
    for (auto _ : state) {
        TBenchFolder ours, theirs;
        const auto [ourWrite, ourRead] = RunBlobFile(ours.Path);
        const auto [sqlWrite, sqlRead] = RunSQLite(theirs.Path);
        state.counters["write_MB_per_s"] = mb / ourWrite;
        state.counters["read_MB_per_s"] = mb / ourRead;
        state.counters["sqlite_write_MB_per_s"] = mb / sqlWrite;
        state.counters["sqlite_read_MB_per_s"] = mb / sqlRead;
        state.counters["write_ratio"] = sqlWrite / ourWrite;
        state.counters["read_ratio"] = sqlRead / ourRead;
    }
    // Both engines wrote and read every byte once.
    state.SetBytesProcessed(int64_t(Values().TotalBytes()) * 4);
}
BENCHMARK(BM_BlobFileVersusSQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
