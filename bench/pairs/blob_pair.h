// BLOB values of 5 to 50 KB written through BLOB buffers and the block cache and read back,
// next to SQLite storing and reading the same values as BLOBs in one transaction.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "pair_report.h"
#include "sqlite_db.h"

namespace nwbench {

// The values, made once: sizes spread evenly over 5 to 50 KB, bytes from a fixed seed.
struct TBlobValues {
    explicit TBlobValues(int count);
    int Count() const noexcept { return int(Offsets.size()) - 1; }
    const uint8_t* Data(int i) const { return Bytes.data() + Offsets[size_t(i)]; }
    int32_t Size(int i) const { return int32_t(Offsets[size_t(i) + 1] - Offsets[size_t(i)]); }
    uint64_t TotalBytes() const { return Offsets.back(); }

    std::vector<uint64_t> Offsets;
    std::vector<uint8_t> Bytes;
};

// A cheap check that every byte came back: a sum over 8-byte words and the tail.
uint64_t BlobChecksum(const uint8_t* p, size_t n);

struct TBlobRun {
    double WriteSeconds = 0;
    double ReadSeconds = 0;
    int64_t Values = 0;
    uint64_t Checksum = 0;  // over every byte read back, in the order read
};
bool SameAnswer(const TBlobRun& a, const TBlobRun& b);

// What both SQLite sides of the BLOB pairs do and time: blobs(id INTEGER PRIMARY KEY, data
// BLOB) created; timed, BEGIN, an INSERT prepared once binding value i as a BLOB with id
// i + 1, COMMIT; then timed, the query stepped through, each row handed to onRow.
template <class OnRow>
void TimeSqliteBlobs(TSqliteDb& db, const TBlobValues& values, const char* query, OnRow&& onRow,
                     double& writeSeconds, double& readSeconds) {
    db.Exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, data BLOB)");
    auto start = std::chrono::steady_clock::now();
    db.Exec("BEGIN");
    {
        TSqliteStatement insert(db, "INSERT INTO blobs VALUES(?,?)");
        for (int i = 0; i < values.Count(); ++i) {
            sqlite3_bind_int(insert.Get(), 1, i + 1);
            sqlite3_bind_blob(insert.Get(), 2, values.Data(i), values.Size(i), SQLITE_STATIC);
            insert.Step();
            insert.Reset();
        }
    }
    db.Exec("COMMIT");
    writeSeconds = SecondsSince(start);

    start = std::chrono::steady_clock::now();
    {
        TSqliteStatement select(db, query);
        while (select.Step()) onRow(select.Get());
    }
    readSeconds = SecondsSince(start);
}

// Writes every value, flushes blocks and header (no sync), reopens the file and reads
// every value back.
TBlobRun RunEngineBlobs(const std::filesystem::path& folder, const TBlobValues& values);
// The same with synchronous=OFF, the inserts in one transaction, read in id order.
TBlobRun RunSqliteBlobs(const std::filesystem::path& folder, const TBlobValues& values);

}  // namespace nwbench
